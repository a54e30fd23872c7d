// Records shared between modules.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

namespace vk {

// Encoding of a text's bytes at a file or wire boundary.
enum class TextFormat : uint8_t { Ansi = 0, Utf8 = 1, Utf16 = 2 };

// Size arithmetic of pieces, always in 64 bits. Every module that needs "how
// long is piece n" or "where does byte x lie" asks this instead of
// multiplying on its own.
struct PieceGeometry {
  int64_t total = 0;         // bytes in the torrent
  int64_t piece_length = 0;  // nominal piece length, > 0

  constexpr int64_t PieceCount() const {
    return piece_length <= 0 ? 0 : (total + piece_length - 1) / piece_length;
  }
  // Real size of piece n (the last one is short); 0 outside the torrent.
  constexpr int64_t PieceSize(int64_t n) const {
    if (n < 0 || n >= PieceCount()) return 0;
    int64_t start = n * piece_length;
    return total - start < piece_length ? total - start : piece_length;
  }
  constexpr int64_t PieceStart(int64_t n) const { return n * piece_length; }
  constexpr int64_t PieceOf(int64_t offset) const { return piece_length <= 0 ? 0 : offset / piece_length; }
  // True when [begin, begin + length) lies inside piece n.
  constexpr bool InPiece(int64_t n, int64_t begin, int64_t length) const {
    int64_t size = PieceSize(n);
    return begin >= 0 && length >= 0 && begin <= size && length <= size - begin;
  }
};

struct PieceHashRec {
  std::string HashHex;               // 40 lower-case hexadecimal digits
  std::array<uint8_t, 20> Hash{};    // raw digest
};

struct TierUrlsRec {
  std::list<std::string> Urls;
};

struct MetaFileRec {
  int64_t Length = 0;
  std::list<std::string> Path;  // components as read from the .torrent file
  uint8_t Want = 0;             // 1 download, 3 do not download, 0 unset
};

// A parsed .torrent file.
struct TorrentMetaRec {
  std::string Announce;
  std::list<std::string> UrlList;
  std::list<TierUrlsRec> AnnounceList;
  std::string Publisher;
  std::string PublisherUrl;
  std::string Comment;
  std::string CreatedBy;
  int32_t CreationDate = 0;
  TextFormat Encoding = TextFormat::Utf8;
  std::string InfoHashHex;
  std::array<uint8_t, 20> InfoHash{};
  uint8_t MultiFile = 0;
  std::string Name;
  std::list<MetaFileRec> Files;
  int64_t TotalLength = 0;
  int32_t PieceLength = 0;
  std::vector<PieceHashRec> Pieces;
  uint8_t Private = 0;
  uint8_t Error = 0;
  std::string ErrorFile;

  PieceGeometry Geometry() const { return PieceGeometry{TotalLength, PieceLength}; }
};

// Progress of a create-torrent run, shown by the window.
struct CreateProgressRec {
  std::string CurrentFile;
  float Percent = 0;
};

using CreateProgressCallback = int (*)(const std::string& text, float percent, void* arg);

// The order and result of one create-torrent run.
struct CreateTorrentJobRec {
  std::string TorrentPath;
  std::string SourcePath;
  std::string CreatedBy;
  std::atomic<uint8_t> Cancel{0};
  uint8_t IsFolder = 0;
  std::list<std::string> UrlList;
  std::list<TierUrlsRec> AnnounceList;
  std::string Publisher;
  std::string PublisherUrl;
  std::string Comment;
  int32_t PieceLength = 0;
  uint8_t Private = 0;
  CreateProgressCallback ProgressCallback = nullptr;
  void* ProgressArg = nullptr;
  std::atomic<uint8_t> Error{0};
  std::string ErrorDetail;
  std::atomic<uint8_t> Done{0};
};

// One file found for a new torrent.
struct ScanFileRec {
  std::string RelativePath;  // below the base folder, "\" between components
  int64_t Size = 0;
};

}  // namespace vk
