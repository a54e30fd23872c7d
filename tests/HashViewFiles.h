// Files of Hash View's tests, and what crc32, md5sum and sha1sum say of them.
#pragma once
#include <cstdint>
#include <string>

namespace vktest {

// The same bytes on every run and in both builds.
inline std::string Content(int64_t size) {
  std::string s(static_cast<size_t>(size), '\0');
  uint32_t x = 20240601;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

struct HashFileRec {
  int64_t size;
  // What crc32, md5sum and sha1sum say of Content(size) (upper case).
  const char* crc;
  const char* md5;
  const char* sha1;
};
inline const HashFileRec kHashFiles[] = {
    {0, "00000000", "D41D8CD98F00B204E9800998ECF8427E", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
    {1, "916B06E7", "2510C39011C5BE704182423E3A695E91", "27D5482EEBD075DE44389774FCE28C69F45C8A75"},
    {1048576, "E2EF5321", "9F8E5EDEFBC08E00768BE20C775BB89E", "803AE3B2BE2F5EB7857FB68B6439107D82BE4791"},
    {1048577, "8DE588D6", "18C9724730A5BD79D19BE252944858EB", "B72744A06E9CA3243D79AA801A46A68AACFD3097"},
    {21 * 1048576 + 12345, "41F5C755", "ABD1670B06A726873E824FB34D21AEBC", "4083E82ED8B3FEC8F85CCEC9D7D6605C0BBDEF7B"},
};

}  // namespace vktest
