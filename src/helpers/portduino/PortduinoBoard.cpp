#include <Logging.h>
#include "PortduinoBoard.h"

#include "PortduinoFS.h"
#include "idle.h"

#include <cstdio>
#include <unistd.h>

void PortduinoBoard::reboot() {
  fflush(nullptr);
  _exit(0);
}

void PortduinoBoard::idle(uint32_t max_ms) { rnode_idle(max_ms); }

void PortduinoBoard::begin() {
  printBanner();
  fflush(stdout);
}

void PortduinoBoard::printBanner() {
  // The node's file system takes over the framework's mount point when it starts,
  // so the framework's root is the node's root at any time.
  const char* root = portduinoVFS->mountpoint();
  printf("%sTarnwick: %s\n", arduino::logStamp(), tarnwick_build_version);
  printf("%scommit: %s\n", arduino::logStamp(), tarnwick_build_commit);
  printf("%sbuilt: %s\n", arduino::logStamp(), tarnwick_build_time);
  printf("%sboard: %s\n", arduino::logStamp(), getManufacturerName());
  printf("%sfilesystem: %s\n", arduino::logStamp(), root != nullptr ? root : "(none)");
}
