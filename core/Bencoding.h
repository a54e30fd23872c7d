// Bencode primitives. Readers work in place on a raw buffer: `pos` is moved
// past the value on success and left alone on failure; no index above `end`
// is ever looked at. Dictionaries and lists are handled by the walkers.
#pragma once
#include <cstdint>
#include <string>

#include "core/Structures.h"

namespace plat { class File; }

namespace vk {

// Payload of a string: [first, end). Both 0 for an empty string.
struct BencodeSpan {
  int64_t first = 0;
  int64_t end = 0;
};

// Reads "<digits>:" at pos: 1 to 17 digits, the colon at pos + 17 at most and
// at end at most. Sets the payload start and the declared length. Does not
// check the payload against end and does not move pos.
bool Bencode_ReadStringHeader(const uint8_t* buf, int64_t pos, int64_t end, int64_t& payload, int64_t& length);

// 0 on success, 1 on failure.
uint8_t Bencode_ReadStringSpan(const uint8_t* buf, int64_t& pos, int64_t end, BencodeSpan& span);
// The decoded text (UTF-8), cut at its first zero character; "" and err = 1 on failure.
std::string TorrentFiles_ReadBencodeString(const uint8_t* buf, int64_t& pos, int64_t end, TextFormat format,
                                           uint8_t& err);
// Returns 0 without touching err when the byte at pos is not "i"/"I".
int64_t TorrentFiles_ReadBencodeInt(const uint8_t* buf, int64_t& pos, int64_t end, uint8_t& err);

// Writers into memory: dst needs room for the value plus one zero byte.
int64_t Bencode_WriteIntToBuffer(uint8_t* dst, int64_t value);
// Ansi or Utf8; an empty text writes nothing. A zero byte follows, not counted.
int64_t Bencode_WriteStringToBuffer(uint8_t* dst, const std::string& text, TextFormat format);
// Appending forms, for composing messages in a std::string.
void Bencode_AppendInt(std::string& out, int64_t value);
void Bencode_AppendString(std::string& out, const std::string& text);  // UTF-8; nothing when empty

// Writers into an open file (UTF-8). Return false when the write failed.
bool TorrentFiles_WriteBencodeIntToFile(plat::File& file, int64_t value);
bool TorrentFiles_WriteBencodeStringToFile(plat::File& file, const std::string& text);

}  // namespace vk
