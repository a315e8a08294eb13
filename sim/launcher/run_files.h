// Files of a run directory as the launcher sees them: creating it, emptying
// what the launcher put there (--fresh), reading a log's last lines, writing
// a small file in one piece. Plain functions, no state.
#pragma once

#include <string>
#include <vector>

namespace brackle {

bool makeDirs(const std::string& path);  // like mkdir -p, mode 0700
std::string absolutePath(const std::string& p);
std::string readFile(const std::string& path);  // empty when unreadable
// Writes `text` to a temporary file beside `path` and renames it over `path`.
bool writeFileAtomic(const std::string& path, const std::string& text, std::string* err);
// The last `n` lines of a log (without a trailing newline).
std::string tailLines(const std::string& path, int n);
// The directory of the running program (/proc/self/exe).
std::string selfDir();

// Removes what a launcher run leaves in `run_dir`: node-ID roots and their
// logs, ether.log, capture.pcap, events.jsonl. Anything else stays, so a
// mistyped --run-dir cannot wipe a directory of one's own (sockets stay too:
// a live one belongs to a running mesh, a stale one is replaced on start).
// Returns the names it could not remove.
std::vector<std::string> emptyRunDir(const std::string& run_dir);

}  // namespace brackle
