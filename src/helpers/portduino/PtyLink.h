// One pseudo-terminal of the companion link, and the symbolic link a serial app
// opens. The terminal side starts in raw mode at 115200 and is held open by the
// node itself, so it never hangs up; an inotify watch reports the app's opens
// and closes. Made on the main thread at start, then owned by the reader thread.
#pragma once

#include <string>

struct PtyLink {
  int master = -1;     // non-blocking
  int keeper = -1;     // the node's own open of the terminal side
  int watch = -1;      // inotify descriptor watching the terminal side
  int opens = 0;       // reader thread: the app's opens not yet closed
  std::string device;  // the terminal side, /dev/pts/N

  // Opens a new pair. False with a one-line reason in `error`.
  bool make(std::string& error);
  void close();

  // Makes `path` a link to `device` at start: a missing path, or a stale link
  // (its target gone, or our own terminal), is (re)placed; anything else is
  // refused. False with a one-line reason in `error`.
  static bool placeLink(const std::string& path, const std::string& device, std::string& error);
  // Points our own link at `device`, in one step.
  static bool pointLink(const std::string& path, const std::string& device);
  // Removes the link at `path` when it still points at `device`.
  static void removeLink(const std::string& path, const std::string& device);
};
