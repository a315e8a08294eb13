/*
 * Serves the framework's file calls from a host directory through stdio and POSIX calls. Path
 * operations go through hostPath first, so a refused path never reaches the host. open hands back
 * a shared VFSFileImpl, which owns its FILE* and keeps the caller's path rather than the host path
 * for path() and name().
 */
#include "VFS.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace fs {

namespace {

// One open host file. The FILE* is used for both directions; stdio requires a
// positioning call between a write and a following read, so we remember the
// direction of the last operation.
class VFSFileImpl : public FileImpl {
public:
  // Takes ownership of `f`; close() or the destructor releases it.
  VFSFileImpl(FILE* f, std::string path, bool is_dir)
      : _f(f), _path(std::move(path)), _is_dir(is_dir) {}
  ~VFSFileImpl() override { close(); }

  size_t write(const uint8_t* buf, size_t size) override {
    if (_f == nullptr || _is_dir || size == 0) return 0;
    switchTo(Writing);
    return fwrite(buf, 1, size, _f);
  }

  size_t read(uint8_t* buf, size_t size) override {
    if (_f == nullptr || _is_dir || size == 0) return 0;
    switchTo(Reading);
    return fread(buf, 1, size, _f);
  }

  int peek() override {
    if (_f == nullptr || _is_dir) return -1;
    switchTo(Reading);
    int c = fgetc(_f);
    if (c == EOF) return -1;
    // The byte goes back into the stream, so the next read returns it again.
    ungetc(c, _f);
    return c;
  }

  void flush() override {
    if (_f != nullptr) fflush(_f);
  }

  bool sync() override {
    if (_f == nullptr) return false;
    // fflush hands stdio's buffer to the kernel and fsync then pushes it to the disk, so the order
    // matters.
    if (fflush(_f) != 0) return false;
    return fsync(fileno(_f)) == 0;
  }

  bool seek(uint32_t pos, SeekMode mode) override {
    if (_f == nullptr || _is_dir) return false;
    int whence = mode == SeekCur ? SEEK_CUR : mode == SeekEnd ? SEEK_END : SEEK_SET;
    // The fseek below is itself a positioning call, so the next operation may go in either
    // direction.
    _last = None;
    return fseek(_f, static_cast<long>(pos), whence) == 0;
  }

  size_t position() const override {
    if (_f == nullptr) return 0;
    long p = ftell(_f);
    return p < 0 ? 0 : static_cast<size_t>(p);
  }

  size_t size() const override {
    if (_f == nullptr) return 0;
    // Without the flush, fstat would miss bytes still in stdio's buffer.
    fflush(_f);
    struct stat st;
    if (fstat(fileno(_f), &st) != 0) return 0;
    return static_cast<size_t>(st.st_size);
  }

  void close() override {
    if (_f != nullptr) fclose(_f);
    // The null marks the file closed, so a second close, such as the destructor's, does nothing.
    _f = nullptr;
  }

  bool isOpen() const override { return _f != nullptr; }
  bool isDirectory() const override { return _is_dir; }
  const char* path() const override { return _path.c_str(); }
  const char* name() const override {
    const char* slash = strrchr(_path.c_str(), '/');
    return slash != nullptr ? slash + 1 : _path.c_str();
  }

private:
  enum Direction { None, Reading, Writing };

  void switchTo(Direction d) {
    // Moving by 0 keeps the position but meets stdio's rule for changing direction.
    if (_last != None && _last != d) fseek(_f, 0, SEEK_CUR);
    _last = d;
  }

  FILE* _f;
  std::string _path;
  bool _is_dir;
  Direction _last = None;
};

}  // namespace

bool VFSImpl::hostPath(const char* path, std::string& out) const {
  const char* mp = mountpoint();
  if (mp == nullptr || path == nullptr || path[0] != '/') return false;
  // Refuse ".." elements so that no path can leave the mount point.
  for (const char* p = path; (p = strstr(p, "..")) != nullptr; p += 2) {
    // p[-1] stays in bounds because path[0] is '/', so a match starts at index 1 or later.
    // "/a/../b" is refused, "/a..b" is accepted.
    bool starts = p[-1] == '/';
    bool ends = p[2] == '/' || p[2] == '\0';
    if (starts && ends) return false;
  }
  out = mp;
  // The path brings its own slash: "/data" and "/a" give "/data/a".
  out += path;
  return true;
}

FileImplPtr VFSImpl::open(const char* path, const char* mode, bool create) {
  (void)create;
  std::string host;
  if (mode == nullptr || !hostPath(path, host)) return FileImplPtr();
  FILE* f = fopen(host.c_str(), mode);
  if (f == nullptr) return FileImplPtr();
  struct stat st;
  // fopen can open a directory for reading on the host, so the type has to be asked for.
  bool is_dir = fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode);
  return std::make_shared<VFSFileImpl>(f, path, is_dir);
}

bool VFSImpl::exists(const char* path) {
  std::string host;
  if (!hostPath(path, host)) return false;
  FILE* f = fopen(host.c_str(), "r");
  if (f == nullptr) return false;
  fclose(f);
  return true;
}

bool VFSImpl::rename(const char* from, const char* to) {
  std::string a, b;
  // Both paths must be accepted before the host is asked to rename anything.
  return hostPath(from, a) && hostPath(to, b) && ::rename(a.c_str(), b.c_str()) == 0;
}

bool VFSImpl::remove(const char* path) {
  std::string host;
  return hostPath(path, host) && unlink(host.c_str()) == 0;
}

bool VFSImpl::mkdir(const char* path) {
  std::string host;
  return hostPath(path, host) && ::mkdir(host.c_str(), 0700) == 0;
}

bool VFSImpl::rmdir(const char* path) {
  std::string host;
  return hostPath(path, host) && ::rmdir(host.c_str()) == 0;
}

}  // namespace fs
