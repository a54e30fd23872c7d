// Files and folders. Paths are UTF-8 text with "\" as the separator, as on
// Windows; the POSIX back end turns each "\" into "/".
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

enum class OpenMode {
  Read,       // existing file, read only
  Write,      // create or truncate, write only
  ReadWrite,  // existing file, read and write
  Create      // open or create without truncating, read and write
};

class File {
 public:
  File() = default;
  ~File() { close(); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& o) noexcept : h_(o.h_) { o.h_ = kNone; }
  File& operator=(File&& o) noexcept {
    if (this != &o) { close(); h_ = o.h_; o.h_ = kNone; }
    return *this;
  }

  bool open(const std::string& path, OpenMode mode);
  bool is_open() const { return h_ != kNone; }
  void close();
  // Reads up to n bytes; returns the count read (0 at the end), -1 on error.
  int64_t read(void* buf, int64_t n);
  // Reads up to n bytes at offset, whatever the position; several threads
  // may read one file so at once. The count read, -1 on error.
  int64_t read_at(void* buf, int64_t n, int64_t offset) const;
  // Writes n bytes; returns false unless all were written.
  bool write(const void* buf, int64_t n);
  bool write(const std::string& s) { return write(s.data(), static_cast<int64_t>(s.size())); }
  bool seek(int64_t offset);
  int64_t size();  // -1 on error
  bool flush();    // to the disk
  // Sets the length to size bytes; seek before the next read or write.
  bool truncate(int64_t size);

 private:
  static constexpr intptr_t kNone = -1;
  intptr_t h_ = kNone;
};

struct DirEntry {
  std::string name;  // without the folder
  bool is_dir = false;
  int64_t size = 0;
};

bool Path_IsFile(const std::string& path);
bool Path_IsDir(const std::string& path);
int64_t File_GetSize(const std::string& path);  // -1 when missing or not a file
bool File_Delete(const std::string& path);
bool Dir_Create(const std::string& path);        // one level; true when it exists afterwards
bool Dir_Remove(const std::string& path);        // empty folder only
// Renames from over to, replacing to when it exists (same folder: atomic).
bool File_Replace(const std::string& from, const std::string& to);
// Creates path (an existing file is truncated) with size bytes reserved
// for it; false when it could not be made at that size.
bool File_CreateSized(const std::string& path, int64_t size);
// Bytes the caller may still write on the drive that holds path, -1 when
// that cannot be found.
int64_t Disk_FreeBytes(const std::string& path);
// Every entry of a folder ("." and ".." left out, hidden and system entries
// kept) in the order the file system returns them.
bool Dir_List(const std::string& path, std::vector<DirEntry>& out);

// A whole file read once from its start, for digesting it: an existing file
// only (never created), shared for reading only, unbuffered where the system
// allows it. Buffers and read sizes are multiples of kSequentialAlign.
inline constexpr uint32_t kSequentialAlign = 4096;
// The system's end-of-file and cancelled-read codes (POSIX errors are
// reported with bit 29 set, so they never read as one of these).
inline constexpr uint32_t kReadErrEndOfFile = 38;
inline constexpr uint32_t kReadErrCancelled = 995;

class SequentialReader {
 public:
  SequentialReader() = default;
  ~SequentialReader() { close(); }
  SequentialReader(const SequentialReader&) = delete;
  SequentialReader& operator=(const SequentialReader&) = delete;

  // false with error = the system's error code.
  bool open(const std::string& path, uint32_t& error);
  void close();
  int64_t size();  // -1 on error
  // One read at the current offset: the bytes read (0 at the end), or -1
  // with error = the system's code (kReadErrCancelled after cancel()).
  int64_t read(void* buf, uint32_t n, uint32_t& error);
  // From any thread: the read under way and every later one end cancelled.
  void cancel();

 private:
  intptr_t h_ = -1;
  // Events of the overlapped reads; the POSIX back end has none.
  [[maybe_unused]] intptr_t io_event_ = 0;
  [[maybe_unused]] intptr_t cancel_event_ = 0;
  int64_t offset_ = 0;
  std::atomic<bool> cancelled_{false};
};

}  // namespace plat
