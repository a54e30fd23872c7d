/*
 * Wraps the Win32 file, directory and path calls behind UTF-8 paths, which pass through Wide on
 * the way in and Narrow on the way out. File keeps one synchronous handle, and its read, write and
 * seek share that handle's position, while read_at states an offset of its own. SequentialReader
 * keeps an unbuffered overlapped handle, two events and its own offset, so that cancel can end a
 * read that is waiting. Failures come back as false or -1, and the reader also hands out an error
 * code.
 */
#include "platform/file.h"

#include "platform/win32/wide.h"

namespace plat {

// Drops the handle held before and turns the mode into an access and a disposition. When the
// system refuses, the object stays closed.
bool File::open(const std::string& path, OpenMode mode) {
  close();
  DWORD access = 0, disposition = 0;
  switch (mode) {
    case OpenMode::Read: access = GENERIC_READ; disposition = OPEN_EXISTING; break;
    // Write empties an existing file, Create below keeps its contents, and ReadWrite fails when
    // there is no file.
    case OpenMode::Write: access = GENERIC_WRITE; disposition = CREATE_ALWAYS; break;
    case OpenMode::ReadWrite: access = GENERIC_READ | GENERIC_WRITE; disposition = OPEN_EXISTING; break;
    case OpenMode::Create: access = GENERIC_READ | GENERIC_WRITE; disposition = OPEN_ALWAYS; break;
  }
  // Sharing for deletion lets others rename or delete the file while this handle is open.
  HANDLE h = CreateFileW(Wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  h_ = reinterpret_cast<intptr_t>(h);
  return true;
}

void File::close() {
  if (h_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(h_));
  // Resetting to kNone lets close run again without closing the same handle twice.
  h_ = kNone;
}

// Repeats until n bytes are in or the file ends, so a short count means the end of the file or a
// failure after some bytes had arrived. -1 is left for a closed file, a negative n or a failure
// before the first byte.
int64_t File::read(void* buf, int64_t n) {
  if (h_ == kNone || n < 0) return -1;
  char* p = static_cast<char*>(buf);
  int64_t done = 0;
  while (done < n) {
    // ReadFile counts in a 32-bit DWORD, so a request goes out in pieces of at most 1 GiB: 2.5 GiB
    // takes reads of 1, 1 and 0.5 GiB.
    DWORD want = static_cast<DWORD>(n - done > (1 << 30) ? (1 << 30) : n - done), got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(h_), p + done, want, &got, nullptr)) return done > 0 ? done : -1;
    if (got == 0) break;
    done += got;
  }
  return done;
}

// Returns the same results as read, but each piece names its position, offset + done, so no seek
// has to come first.
int64_t File::read_at(void* buf, int64_t n, int64_t offset) const {
  if (h_ == kNone || n < 0 || offset < 0) return -1;
  char* p = static_cast<char*>(buf);
  int64_t done = 0;
  while (done < n) {
    DWORD want = static_cast<DWORD>(n - done > (1 << 30) ? (1 << 30) : n - done), got = 0;
    OVERLAPPED at{};
    const uint64_t pos = static_cast<uint64_t>(offset + done);
    // The position is split into two halves: 5 GiB is 0x140000000 and gives Offset 0x40000000 and
    // OffsetHigh 1.
    at.Offset = static_cast<DWORD>(pos);
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    if (!ReadFile(reinterpret_cast<HANDLE>(h_), p + done, want, &got, &at)) {
      // With an OVERLAPPED given, a read at the end of the file fails with this code instead of
      // succeeding with zero bytes.
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return done > 0 ? done : -1;
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

// True means that all n bytes went out. After false, earlier pieces may already be in the file.
bool File::write(const void* buf, int64_t n) {
  if (h_ == kNone || n < 0) return false;
  const char* p = static_cast<const char*>(buf);
  int64_t done = 0;
  while (done < n) {
    DWORD want = static_cast<DWORD>(n - done > (1 << 30) ? (1 << 30) : n - done), put = 0;
    // A write that succeeds with zero bytes would keep the loop going for ever, so it counts as a
    // failure.
    if (!WriteFile(reinterpret_cast<HANDLE>(h_), p + done, want, &put, nullptr) || put == 0) return false;
    done += put;
  }
  return true;
}

bool File::seek(int64_t offset) {
  LARGE_INTEGER li;
  li.QuadPart = offset;
  return h_ != kNone && SetFilePointerEx(reinterpret_cast<HANDLE>(h_), li, nullptr, FILE_BEGIN);
}

int64_t File::size() {
  LARGE_INTEGER li;
  if (h_ == kNone || !GetFileSizeEx(reinterpret_cast<HANDLE>(h_), &li)) return -1;
  return li.QuadPart;
}

bool File::flush() { return h_ != kNone && FlushFileBuffers(reinterpret_cast<HANDLE>(h_)); }

// Moves the position to size and sets the end of the file there, so the position is left at size.
// A size beyond the old end lengthens the file.
bool File::truncate(int64_t size) {
  LARGE_INTEGER li;
  li.QuadPart = size;
  return h_ != kNone && size >= 0 && SetFilePointerEx(reinterpret_cast<HANDLE>(h_), li, nullptr, FILE_BEGIN) &&
         SetEndOfFile(reinterpret_cast<HANDLE>(h_));
}

bool File_CreateSized(const std::string& path, int64_t size) {
  if (size < 0) return false;
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // An empty file needs no mapping, and the system refuses to map one.
  bool ok = size == 0;
  if (size > 0) {
    // A mapping of the full size gives the file that length at once.
    HANDLE m = CreateFileMappingW(h, nullptr, PAGE_READWRITE, static_cast<DWORD>(static_cast<uint64_t>(size) >> 32),
                                  static_cast<DWORD>(size & 0xFFFFFFFF), nullptr);
    if (m) {
      ok = true;
      CloseHandle(m);
    }
  }
  CloseHandle(h);
  return ok;
}

// Gives the bytes the calling user may still take, which a quota can make fewer than the disk has
// free.
int64_t Disk_FreeBytes(const std::string& path) {
  // The drive root: the first three characters, such as "C:\".
  if (path.size() < 3) return -1;
  ULARGE_INTEGER avail;
  if (!GetDiskFreeSpaceExW(Wide(path.substr(0, 3)).c_str(), &avail, nullptr, nullptr)) return -1;
  if (avail.QuadPart > static_cast<ULONGLONG>(INT64_MAX)) return INT64_MAX;
  return static_cast<int64_t>(avail.QuadPart);
}

bool Path_IsFile(const std::string& path) {
  DWORD a = GetFileAttributesW(Wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool Path_IsDir(const std::string& path) {
  DWORD a = GetFileAttributesW(Wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Asks by path without opening the file. A missing path and a directory both give -1.
int64_t File_GetSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &d)) return -1;
  if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return -1;
  return (static_cast<int64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
}

bool File_Delete(const std::string& path) { return DeleteFileW(Wide(path).c_str()) != 0; }

bool Dir_Create(const std::string& path) {
  if (CreateDirectoryW(Wide(path).c_str(), nullptr)) return true;
  // The system also reports ALREADY_EXISTS when a file has the name, so only an existing directory
  // counts as success.
  return GetLastError() == ERROR_ALREADY_EXISTS && Path_IsDir(path);
}

bool Dir_Remove(const std::string& path) { return RemoveDirectoryW(Wide(path).c_str()) != 0; }

// Write-through holds the return back until the move has reached the disk. Copying is not allowed
// for, so a move to another volume fails.
bool File_Replace(const std::string& from, const std::string& to) {
  return MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// Appends to out without clearing it, so entries from an earlier call stay.
bool Dir_List(const std::string& path, std::vector<DirEntry>& out) {
  std::string pattern = path;
  if (pattern.empty() || pattern.back() != '\\') pattern += '\\';
  pattern += "*.*";
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(Wide(pattern).c_str(), &fd);
  // A drive root has no "." entry, so an empty one finds nothing at all; that is an empty list and
  // not a failure.
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    std::wstring name = fd.cFileName;
    // continue jumps to the loop condition, so the search still moves on to the next entry.
    if (name == L"." || name == L"..") continue;
    DirEntry e;
    e.name = Narrow(name);
    e.is_dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    e.size = e.is_dir ? 0 : ((static_cast<int64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow);
    out.push_back(std::move(e));
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return true;
}

// --- sequential reader ---------------------------------------------------------

bool SequentialReader::open(const std::string& path, uint32_t& error) {
  close();
  // A cancel meant for the previous file must not stop the new one.
  cancelled_ = false;
  offset_ = 0;
  // Never created; another program may read it but not write it meanwhile.
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_NO_BUFFERING | FILE_FLAG_OVERLAPPED | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return false;
  }
  // Both events are manual-reset and start unset: read resets the first before each use, and the
  // second stays set once cancel has fired.
  HANDLE io = CreateEventW(nullptr, TRUE, FALSE, nullptr), cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!io || !cancel) {
    error = GetLastError();
    if (io) CloseHandle(io);
    if (cancel) CloseHandle(cancel);
    CloseHandle(h);
    return false;
  }
  // The members are filled only when all three handles exist, so a failed open leaves the reader
  // closed.
  h_ = reinterpret_cast<intptr_t>(h);
  io_event_ = reinterpret_cast<intptr_t>(io);
  cancel_event_ = reinterpret_cast<intptr_t>(cancel);
  return true;
}

void SequentialReader::close() {
  if (h_ != -1) CloseHandle(reinterpret_cast<HANDLE>(h_));
  if (io_event_) CloseHandle(reinterpret_cast<HANDLE>(io_event_));
  if (cancel_event_) CloseHandle(reinterpret_cast<HANDLE>(cancel_event_));
  h_ = -1;
  io_event_ = cancel_event_ = 0;
}

int64_t SequentialReader::size() {
  LARGE_INTEGER li;
  if (h_ == -1 || !GetFileSizeEx(reinterpret_cast<HANDLE>(h_), &li)) return -1;
  return li.QuadPart;
}

// Starts one overlapped read at offset_ and waits for it or for cancel. The file is opened
// unbuffered, so buf and n have to fit the disk's sector size and alignment. offset_ moves on only
// after success.
int64_t SequentialReader::read(void* buf, uint32_t n, uint32_t& error) {
  error = 0;
  if (cancelled_.load()) {
    error = kReadErrCancelled;
    return -1;
  }
  HANDLE h = reinterpret_cast<HANDLE>(h_), io = reinterpret_cast<HANDLE>(io_event_);
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset_);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset_) >> 32);
  ov.hEvent = io;
  ResetEvent(io);
  DWORD got = 0;
  if (!ReadFile(h, buf, n, nullptr, &ov)) {
    const DWORD e = GetLastError();
    if (e != ERROR_IO_PENDING) {
      error = e;
      return -1;
    }
    HANDLE waits[2] = {io, reinterpret_cast<HANDLE>(cancel_event_)};
    // When both events are set, the lower index is reported, so a finished read wins over a
    // cancel.
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
      // Cancelled: the buffer is the caller's again only once the read has ended.
      CancelIoEx(h, &ov);
      GetOverlappedResult(h, &ov, &got, TRUE);
      error = kReadErrCancelled;
      return -1;
    }
  }
  // ReadFile was given no place for the count, so it is fetched here for reads that finished at
  // once as well as for pending ones.
  if (!GetOverlappedResult(h, &ov, &got, FALSE)) {
    error = GetLastError();
    return -1;
  }
  offset_ += got;
  return got;
}

// The flag stops reads that have not started yet, and the event wakes one that is waiting. The
// flag stays set until the next open.
void SequentialReader::cancel() {
  cancelled_ = true;
  if (cancel_event_) SetEvent(reinterpret_cast<HANDLE>(cancel_event_));
}

}  // namespace plat
