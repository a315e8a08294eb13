#include "PortduinoMain.h"

#include "ArduinoTime.h"
#include "Logging.h"
#include "PortduinoFS.h"
#include "PortduinoGPIO.h"
#include "ProcessMemory.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef PORTDUINO_DEFAULT_VERSION
#define PORTDUINO_DEFAULT_VERSION "0.0.0"
#endif

__attribute__((weak)) void portduinoSetup() {}

__attribute__((weak)) const char* portduinoProgramVersion() { return PORTDUINO_DEFAULT_VERSION; }

__attribute__((weak)) const char* portduinoProgramHelp() { return ""; }

int portduinoParseOptions(int argc, char** argv, PortduinoOptions& opts) {
  const char* prog = argc > 0 && argv[0] != nullptr ? argv[0] : "portduino";
  const char* base = strrchr(prog, '/');
  CLI::App app{"", base != nullptr ? base + 1 : prog};
  app.add_flag("-e,--erase", opts.erase, "Erase virtual filesystem before use");
  app.add_option("-d,--fsdir", opts.fsdir, "The directory to use as the virtual filesystem")
      ->type_name("DIR");
  app.set_version_flag("--version", std::string(portduinoProgramVersion()));
  app.footer(portduinoProgramHelp());
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  return -1;
}

namespace {

// HOME when set; otherwise the account's home directory, and "." when even that
// is unknown (a deterministic place instead of the host's own root).
std::string homeDir() {
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] != '\0') return home;
  if (const passwd* pw = getpwuid(getuid())) {
    if (pw->pw_dir != nullptr && pw->pw_dir[0] != '\0') return pw->pw_dir;
  }
  return ".";
}

// mkdir -p with mode 0700; true when `path` ends up a directory. `existed` tells
// whether the last element was there before.
bool makeDirs(const std::string& path, bool& existed, int& err) {
  existed = false;
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      err = errno;
      return false;
    }
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno != EEXIST) {
      err = errno;
      return false;
    }
    existed = true;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    err = errno;
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    err = ENOTDIR;
    return false;
  }
  return true;
}

int s_erase_errno = 0;
std::string s_erase_failed;

int eraseEntry(const char* path, const struct stat* st, int type, struct FTW* ftw) {
  (void)st;
  (void)type;
  if (ftw->level == 0) return 0;  // the root itself stays
  if (::remove(path) != 0) {
    s_erase_errno = errno;
    s_erase_failed = path;
    return 1;
  }
  return 0;
}

}  // namespace

std::string portduinoChooseRoot(const PortduinoOptions& opts) {
  if (!opts.fsdir.empty()) return opts.fsdir;
  std::string dir = homeDir() + "/.portduino";
  ::mkdir(dir.c_str(), 0700);
  return dir + "/" + "default";
}

bool portduinoPrepareRoot(const std::string& root, bool erase, std::string& error) {
  bool existed = false;
  int err = 0;
  if (!makeDirs(root, existed, err)) {
    error = "cannot use " + root + " as VFS root: " + strerror(err);
    return false;
  }
  if (existed && erase) {
    printf("%sErasing virtual Filesystem!\n", arduino::logStamp());
    fflush(stdout);
    s_erase_errno = 0;
    s_erase_failed.clear();
    if (nftw(root.c_str(), eraseEntry, 16, FTW_DEPTH | FTW_PHYS) != 0) {
      int e = s_erase_errno != 0 ? s_erase_errno : errno;
      std::string what = s_erase_failed.empty() ? root : s_erase_failed;
      error = "cannot erase " + what + ": " + strerror(e);
      return false;
    }
  }
  return true;
}

int portduinoMain(int argc, char** argv) {
  portduinoMemoryAtStart();
  PortduinoOptions opts;
  int status = portduinoParseOptions(argc, argv, opts);
  if (status >= 0) return status;

  const char* log_error = nullptr;
  if (!arduino::setLogLevelFromEnv(&log_error)) {
    fprintf(stderr, "Portduino: TARNWICK_LOG=%s: %s\n", getenv("TARNWICK_LOG"), log_error);
    return 1;
  }

  std::string root = portduinoChooseRoot(opts);
  printf("%sPortduino is starting, VFS root at %s\n", arduino::logStamp(), root.c_str());
  fflush(stdout);

  // A node without its root would silently start over with a new identity, so an
  // unusable root ends the process instead.
  std::string error;
  if (!portduinoPrepareRoot(root, opts.erase, error)) {
    fprintf(stderr, "Portduino: %s\n", error.c_str());
    return 1;
  }
  portduinoVFS->mountpoint(root.c_str());

  gpioInit();
  portduinoSetup();
  setup();
  portduinoMemoryAfterSetup();
  for (;;) {
    gpioRefreshInterruptPins();
    loop();
    // With no pin bound nothing else paces a loop that never waits.
    if (!gpioAnyBound()) delay(1);
  }
}
