/*
 * Works on files and folders through POSIX descriptors, turning backslashes in paths into slashes
 * before the system sees them. An open file is a descriptor kept in h_: open() closes the old one
 * first, so a failed open leaves the object closed. SequentialReader reads front to back with its
 * own offset, and checks a cancel flag that another thread may set while a read loop runs.
 */
#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace plat {
namespace {
// A name that itself holds a backslash can't be reached: "logs\a.txt" is looked up as
// "logs/a.txt".
std::string Native(const std::string& path) {
  std::string p = path;
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}
}  // namespace

bool File::open(const std::string& path, OpenMode mode) {
  close();
  int flags = O_CLOEXEC;
  // Write empties an existing file, ReadWrite demands that the file exists, and Create makes a
  // missing one but keeps old content.
  switch (mode) {
    case OpenMode::Read: flags |= O_RDONLY; break;
    case OpenMode::Write: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case OpenMode::ReadWrite: flags |= O_RDWR; break;
    case OpenMode::Create: flags |= O_RDWR | O_CREAT; break;
  }
  int fd = ::open(Native(path).c_str(), flags, 0644);
  if (fd < 0) return false;
  struct stat st;
  // Opening a folder read-only succeeds on POSIX, so folders are turned away here.
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return false;
  }
  h_ = fd;
  return true;
}

void File::close() {
  if (h_ != kNone) ::close(static_cast<int>(h_));
  h_ = kNone;
}

// Loops because one ::read may give less than asked. A count below n means the end of the file or
// an error after some bytes; an error before the first byte gives -1.
int64_t File::read(void* buf, int64_t n) {
  if (h_ == kNone || n < 0) return -1;
  char* p = static_cast<char*>(buf);
  int64_t done = 0;
  while (done < n) {
    ssize_t r = ::read(static_cast<int>(h_), p + done, static_cast<size_t>(n - done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? done : -1;
    }
    if (r == 0) break;
    done += r;
  }
  return done;
}

// pread leaves the file position alone, so this can be mixed with read() and seek().
int64_t File::read_at(void* buf, int64_t n, int64_t offset) const {
  if (h_ == kNone || n < 0 || offset < 0) return -1;
  char* p = static_cast<char*>(buf);
  int64_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(static_cast<int>(h_), p + done, static_cast<size_t>(n - done), offset + done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? done : -1;
    }
    if (r == 0) break;
    done += r;
  }
  return done;
}

// False can come after part of the data was written, with the position moved past that part.
bool File::write(const void* buf, int64_t n) {
  if (h_ == kNone || n < 0) return false;
  const char* p = static_cast<const char*>(buf);
  int64_t done = 0;
  while (done < n) {
    ssize_t w = ::write(static_cast<int>(h_), p + done, static_cast<size_t>(n - done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += w;
  }
  return true;
}

bool File::seek(int64_t offset) {
  return h_ != kNone && lseek(static_cast<int>(h_), offset, SEEK_SET) == offset;
}

int64_t File::size() {
  struct stat st;
  if (h_ == kNone || fstat(static_cast<int>(h_), &st) != 0) return -1;
  return st.st_size;
}

bool File::flush() { return h_ != kNone && fsync(static_cast<int>(h_)) == 0; }

bool File::truncate(int64_t size) {
  if (h_ == kNone || size < 0) return false;
  int r;
  do r = ftruncate(static_cast<int>(h_), size);
  while (r != 0 && errno == EINTR);
  return r == 0;
}

bool File_CreateSized(const std::string& path, int64_t size) {
  if (size < 0) return false;
  int fd = ::open(Native(path).c_str(), O_CLOEXEC | O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, size) == 0;
  if (ok && size > 0) {
    // Reserves the blocks; a file system that cannot keeps the file sparse.
    int r = posix_fallocate(fd, 0, size);
    // posix_fallocate returns its error code and leaves errno alone.
    if (r != 0 && r != EOPNOTSUPP && r != EINVAL) ok = false;
  }
  ::close(fd);
  return ok;
}

int64_t Disk_FreeBytes(const std::string& path) {
  // The nearest folder of the path that exists stands for its drive.
  std::string dir = Native(path);
  // With only /data present, /data/a/b is cut to /data/a and then to /data. A relative path with
  // no slash left gives -1.
  for (;;) {
    struct stat st;
    if (!dir.empty() && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) break;
    size_t cut = dir.find_last_of('/');
    if (cut == std::string::npos) return -1;
    dir = cut == 0 ? "/" : dir.substr(0, cut);
  }
  struct statvfs vs;
  if (statvfs(dir.c_str(), &vs) != 0) return -1;
  // f_bavail counts the blocks open to ordinary users in units of f_frsize: 1000 blocks of 4096
  // bytes give 4096000.
  return static_cast<int64_t>(vs.f_bavail) * static_cast<int64_t>(vs.f_frsize);
}

bool Path_IsFile(const std::string& path) {
  struct stat st;
  return stat(Native(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Path_IsDir(const std::string& path) {
  struct stat st;
  return stat(Native(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t File_GetSize(const std::string& path) {
  struct stat st;
  if (stat(Native(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

bool File_Delete(const std::string& path) { return unlink(Native(path).c_str()) == 0; }

bool Dir_Create(const std::string& path) {
  if (mkdir(Native(path).c_str(), 0755) == 0) return true;
  // A folder that is already there counts as success; a file of that name does not.
  return errno == EEXIST && Path_IsDir(path);
}

bool Dir_Remove(const std::string& path) { return rmdir(Native(path).c_str()) == 0; }

// rename replaces an existing target in one step, but fails when the two paths lie on different
// file systems.
bool File_Replace(const std::string& from, const std::string& to) {
  return rename(Native(from).c_str(), Native(to).c_str()) == 0;
}

// Adds to out without clearing it.
bool Dir_List(const std::string& path, std::vector<DirEntry>& out) {
  std::string dir = Native(path);
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // lstat sees the link itself; the second stat follows it, so a link is listed as its target
    // and a dangling one is skipped.
    if (lstat((dir + name).c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode) && stat((dir + name).c_str(), &st) != 0) continue;
    DirEntry de;
    de.name = name;
    de.is_dir = S_ISDIR(st.st_mode);
    de.size = de.is_dir ? 0 : st.st_size;
    if (!de.is_dir && !S_ISREG(st.st_mode)) continue;
    out.push_back(std::move(de));
  }
  closedir(d);
  return true;
}

// --- sequential reader ---------------------------------------------------------

namespace {
// Marks an error value as an errno code: ENOENT, 2 on Linux, is reported as 0x20000002.
constexpr uint32_t kPosixErrorBit = 0x20000000;
}

bool SequentialReader::open(const std::string& path, uint32_t& error) {
  close();
  cancelled_ = false;
  offset_ = 0;
  int fd = ::open(Native(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = kPosixErrorBit | static_cast<uint32_t>(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = kPosixErrorBit | static_cast<uint32_t>(EISDIR);
    ::close(fd);
    return false;
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  h_ = fd;
  return true;
}

void SequentialReader::close() {
  if (h_ >= 0) ::close(static_cast<int>(h_));
  h_ = -1;
}

int64_t SequentialReader::size() {
  struct stat st;
  if (h_ < 0 || fstat(static_cast<int>(h_), &st) != 0) return -1;
  return st.st_size;
}

int64_t SequentialReader::read(void* buf, uint32_t n, uint32_t& error) {
  error = 0;
  for (;;) {
    // The flag is looked at before each pread, so cancel() does not interrupt one already under
    // way.
    if (cancelled_.load()) {
      error = kReadErrCancelled;
      return -1;
    }
    ssize_t r = ::pread(static_cast<int>(h_), buf, n, offset_);
    if (r < 0) {
      if (errno == EINTR) continue;
      error = kPosixErrorBit | static_cast<uint32_t>(errno);
      return -1;
    }
    // A single pread may give less than n; 0 means the end of the file.
    offset_ += r;
    return r;
  }
}

void SequentialReader::cancel() { cancelled_ = true; }

}  // namespace plat
