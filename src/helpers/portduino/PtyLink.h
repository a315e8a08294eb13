// Setting up the pseudo-terminal of the companion link: the pair, the terminal
// side in raw mode at 115200, a watch on its opens and closes, and the symbolic
// link a serial app opens. Called once from PosixSerial::begin on the main thread.
#pragma once

#include <string>

struct PtyLink {
  int master = -1;   // non-blocking
  int keeper = -1;   // the node's own open of the terminal side
  int watch = -1;    // inotify descriptor watching the terminal side
  std::string device;  // the terminal side, /dev/pts/N

  // Opens everything and places the link at `path`: a missing path, or a stale
  // link (its target gone, or our own terminal), is (re)placed; anything else is
  // refused. False with a one-line reason in `error`.
  bool open(const std::string& path, std::string& error);

  // Removes the link at `path` when it still points at `device`.
  static void removeLink(const std::string& path, const std::string& device);
};
