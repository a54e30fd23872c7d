/*
 * Computes SHA-1 and MD5 through libgcrypt, in one call or in parts, and CRC-32 through zlib. Both
 * digest routes set up the library first, once per process. A Hasher takes data through Update and
 * yields its digest through Finish, which resets it for the next run.
 */
#include "platform/digest.h"

#include <gcrypt.h>
#include <zlib.h>

#include <cstring>
#include <mutex>

namespace plat {
namespace {
void InitGcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}
int GcryAlgo(Hasher::Algo a) { return a == Hasher::kSha1 ? GCRY_MD_SHA1 : GCRY_MD_MD5; }
}  // namespace

Sha1Digest Sha1(const void* data, size_t n) {
  InitGcrypt();
  Sha1Digest d;
  gcry_md_hash_buffer(GCRY_MD_SHA1, d.data(), data, n);
  return d;
}

Md5Digest Md5(const void* data, size_t n) {
  InitGcrypt();
  Md5Digest d;
  gcry_md_hash_buffer(GCRY_MD_MD5, d.data(), data, n);
  return d;
}

std::string HexLower(const uint8_t* bytes, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = kHex[bytes[i] >> 4];
    s[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return s;
}

Hasher::Hasher(Algo algo) : algo_(algo) {
  InitGcrypt();
  gcry_md_hd_t h = nullptr;
  // On failure h_ stays null: Update then does nothing, Finish returns 0 and FinishHex gives an
  // empty string.
  if (gcry_md_open(&h, GcryAlgo(algo), 0) == 0) h_ = h;
}

Hasher::~Hasher() {
  if (h_) gcry_md_close(static_cast<gcry_md_hd_t>(h_));
}

void Hasher::Update(const void* data, size_t n) {
  if (h_ && n) gcry_md_write(static_cast<gcry_md_hd_t>(h_), data, n);
}

size_t Hasher::Finish(uint8_t* out) {
  if (!h_) return 0;
  auto h = static_cast<gcry_md_hd_t>(h_);
  size_t len = gcry_md_get_algo_dlen(GcryAlgo(algo_));
  // The result lies inside the handle, so it is copied out before the reset.
  std::memcpy(out, gcry_md_read(h, GcryAlgo(algo_)), len);
  gcry_md_reset(h);
  return len;
}

std::string Hasher::FinishHex() {
  uint8_t d[64];
  size_t n = Finish(d);
  return HexLower(d, n);
}

uint32_t Crc32(uint32_t crc, const void* data, size_t n) {
  const Bytef* p = static_cast<const Bytef*>(data);
  while (n > 0) {
    // zlib takes a 32-bit length, so 2.5 GiB goes in as parts of 1, 1 and 0.5 GiB, each continuing
    // the previous crc.
    uInt part = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
    crc = static_cast<uint32_t>(crc32(crc, p, part));
    p += part;
    n -= part;
  }
  return crc;
}

}  // namespace plat
