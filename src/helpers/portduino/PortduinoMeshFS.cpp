#include "PortduinoMeshFS.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Logging.h>
#include <PortduinoFS.h>

PortduinoMeshFS::PortduinoMeshFS() : PortduinoMeshFS(std::make_shared<fs::VFSImpl>()) {}

PortduinoMeshFS::PortduinoMeshFS(std::shared_ptr<fs::VFSImpl> impl) : fs::FS(impl), _vfs(std::move(impl)) {}

bool PortduinoMeshFS::begin() {
  const char* mp = portduinoVFS ? portduinoVFS->mountpoint() : nullptr;
  if (mp == nullptr) {
    arduino::log_e("MeshFS: Portduino has mounted no file system");
    return false;
  }
  _vfs->mountpoint(mp);
  return true;
}

const char* PortduinoMeshFS::root() const {
  const char* mp = _vfs->mountpoint();
  if (mp != nullptr) return mp;
  return portduinoVFS ? portduinoVFS->mountpoint() : nullptr;
}

bool PortduinoMeshFS::hostPath(const char* path, char* dest, size_t dest_size) const {
  std::string host;
  if (!_vfs->hostPath(path, host) || host.size() >= dest_size) return false;
  memcpy(dest, host.c_str(), host.size() + 1);
  return true;
}

fs::File PortduinoMeshFS::open(const char* path, const char* mode, bool create) {
  bool writing = mode != nullptr && mode[0] != '\0' && mode[0] != 'r';
  if (create && writing && path != nullptr && path[0] == '/') {
    char part[256];
    size_t len = strlen(path);
    for (size_t i = 1; i < len && i < sizeof(part); i++) {
      if (path[i] != '/') continue;
      memcpy(part, path, i);
      part[i] = '\0';
      if (!exists(part)) mkdir(part);
    }
  }
  if (writing) {
    // Create the file owner-only before the framework's fopen truncates or
    // appends to it: the identity file holds the private key. An existing
    // file keeps its mode.
    char host[512];
    if (hostPath(path, host, sizeof(host))) {
      int fd = ::open(host, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) ::close(fd);
    }
  }
  return fs::FS::open(path, mode, create);
}

namespace {

bool g_walk_failed;

int removeEntry(const char* fpath, const struct stat*, int, struct FTW* ftwbuf) {
  if (ftwbuf->level == 0) return 0;  // the root stays
  if (::remove(fpath) != 0) {
    arduino::log_e("MeshFS: cannot remove %s", fpath);
    g_walk_failed = true;
    return 1;  // stops the walk
  }
  return 0;
}

int g_temporaries_removed;

int removeTemporary(const char* fpath, const struct stat* st, int type, struct FTW*) {
  size_t len = strlen(fpath);
  if (type == FTW_F && S_ISREG(st->st_mode) && len > 4 && strcmp(fpath + len - 4, ".tmp") == 0) {
    if (::unlink(fpath) == 0) {
      g_temporaries_removed++;
    } else {
      arduino::log_e("MeshFS: cannot remove %s", fpath);
    }
  }
  return 0;
}

}  // namespace

int PortduinoMeshFS::removeTemporaries() {
  const char* r = root();
  if (r == nullptr) return 0;
  g_temporaries_removed = 0;
  nftw(r, removeTemporary, 16, FTW_PHYS);
  return g_temporaries_removed;
}

bool PortduinoMeshFS::format() {
  const char* r = root();
  if (r == nullptr) return false;
  g_walk_failed = false;
  int rc = nftw(r, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  return rc == 0 && !g_walk_failed;
}

bool PortduinoMeshFS::syncDir(const char* path) {
  char host[512];
  if (!hostPath(path, host, sizeof(host))) return false;
  char* slash = strrchr(host, '/');
  if (slash == nullptr) return false;
  if (slash == host) {
    slash[1] = '\0';
  } else {
    *slash = '\0';
  }
  int fd = ::open(host, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// ---- ReplaceFile ----

ReplaceFile::ReplaceFile(PortduinoMeshFS& fs, const char* path) : _fs(fs) {
  _path[0] = _tmp[0] = '\0';
  int n = snprintf(_path, sizeof(_path), "%s", path);
  if (n < 0 || (size_t)n >= sizeof(_path)) {
    _done = true;  // path too long: the file stays invalid, nothing to clean up
    return;
  }
  snprintf(_tmp, sizeof(_tmp), "%s.tmp", path);
  // A temporary left by an interrupted save is replaced by a fresh one, so
  // it is created with the owner-only mode whatever the old one had.
  _fs.remove(_tmp);
  _file = _fs.open(_tmp, FILE_WRITE, true);
}

ReplaceFile::~ReplaceFile() {
  if (!_done) discard();
}

void ReplaceFile::discard() {
  _file.close();
  _fs.remove(_tmp);
  _done = true;
}

bool ReplaceFile::commit(bool ok) {
  if (_done || !_file) return false;
  if (!ok || !_file.sync()) {
    discard();
    return false;
  }
  _file.close();
  if (!_fs.rename(_tmp, _path)) {
    _fs.remove(_tmp);
    _done = true;
    return false;
  }
  _done = true;
  // The new content is in place; a failed directory sync only weakens the
  // guarantee against power loss, so it does not turn the save into a failure.
  _fs.syncDir(_path);
  return true;
}
