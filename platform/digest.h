// SHA-1, MD5 (libgcrypt) and CRC-32 (zlib): the same code in both builds.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace plat {

using Sha1Digest = std::array<uint8_t, 20>;
using Md5Digest = std::array<uint8_t, 16>;

Sha1Digest Sha1(const void* data, size_t n);
Md5Digest Md5(const void* data, size_t n);
std::string HexLower(const uint8_t* bytes, size_t n);
inline std::string Sha1Hex(const void* data, size_t n) {
  Sha1Digest d = Sha1(data, n);
  return HexLower(d.data(), d.size());
}

// Incremental digest, for data read in parts.
class Hasher {
 public:
  enum Algo { kSha1, kMd5 };
  explicit Hasher(Algo algo);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  bool ok() const { return h_ != nullptr; }
  void Update(const void* data, size_t n);
  // The digest of everything so far; the hasher then starts over.
  std::string FinishHex();
  size_t Finish(uint8_t* out);  // returns the digest size

 private:
  void* h_ = nullptr;
  Algo algo_;
};

uint32_t Crc32(uint32_t crc, const void* data, size_t n);

}  // namespace plat
