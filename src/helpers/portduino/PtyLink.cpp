/*
 * Creates a pseudo-terminal pair and manages the symbolic link that leads to it. Setup opens the
 * master, then the terminal side, then the inotify watch, and a failure at any of these steps
 * releases what was already opened. Link placement first judges what occupies the path, then swaps
 * a new link in; removal acts only while the link still names the given device.
 */
#include "PtyLink.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Empty on any failure, including a path that is not a link. readlink adds no terminator, so the
// returned count sets the length.
std::string readLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

}  // namespace

bool PtyLink::make(std::string& error) {
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[PATH_MAX];
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
      ptsname_r(master, name, sizeof(name)) != 0) {
    // The message is built before close(), whose system calls may change errno.
    error = std::string("cannot open a pseudo-terminal: ") + strerror(errno);
    close();
    return false;
  }
  device = name;
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

  // Held open for good, so the pair never hangs up when the app closes it. The
  // app may change the line settings as it likes; raw mode is where it starts.
  keeper = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t;
  if (keeper < 0 || tcgetattr(keeper, &t) != 0) {
    error = "cannot open " + device + ": " + strerror(errno);
    close();
    return false;
  }
  cfmakeraw(&t);
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  tcsetattr(keeper, TCSANOW, &t);

  // Added after our own open, so every open it reports is the app's.
  watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0 || inotify_add_watch(watch, device.c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
    error = "cannot watch " + device + ": " + strerror(errno);
    close();
    return false;
  }
  opens = 0;
  return true;
}

void PtyLink::close() {
  // Resetting each descriptor to -1 makes a second call harmless.
  for (int* fd : {&watch, &keeper, &master}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  device.clear();
  opens = 0;
}

bool PtyLink::placeLink(const std::string& path, const std::string& device, std::string& error) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      error = "a directory is in the way";
      return false;
    }
    if (!S_ISLNK(st.st_mode)) {
      error = "a file is in the way";
      return false;
    }
    struct stat target;
    std::string old = readLink(path);
    // A link already naming our device is accepted although its target exists, as when a restart
    // gets the same terminal number again.
    if (old != device && stat(path.c_str(), &target) == 0) {
      error = "a link to " + old + ", which exists, is in the way";
      return false;
    }
    if (!pointLink(path, device)) {
      error = std::string("cannot replace the stale link: ") + strerror(errno);
      return false;
    }
    return true;
  }
  // errno still comes from lstat here: only a missing path may be filled.
  if (errno != ENOENT || symlink(device.c_str(), path.c_str()) != 0) {
    error = std::string("cannot make the link: ") + strerror(errno);
    return false;
  }
  return true;
}

bool PtyLink::pointLink(const std::string& path, const std::string& device) {
  // Renamed over the old link, so the path never goes missing.
  std::string tmp = path + ".new" + std::to_string(getpid());
  // A leftover temporary link would make symlink fail with EEXIST.
  unlink(tmp.c_str());
  if (symlink(device.c_str(), tmp.c_str()) != 0) return false;
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved because unlink may overwrite the errno that placeLink reports.
    int e = errno;
    unlink(tmp.c_str());
    errno = e;
    return false;
  }
  return true;
}

// The empty test matters: readLink also gives an empty string for a regular file, which would then
// match and be deleted.
void PtyLink::removeLink(const std::string& path, const std::string& device) {
  if (!device.empty() && readLink(path) == device) unlink(path.c_str());
}
