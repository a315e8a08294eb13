/*
 * Does the launcher's small file jobs in a run directory: making it, replacing a file by rename,
 * reading a log's end and clearing an earlier run by name.
 */
#include "run_files.h"

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace brackle {

bool makeDirs(const std::string& path) {
  // Makes each prefix in turn: "/a/b" gives "/a", then "/a/b". Starting at 1 keeps the leading
  // slash from giving an empty name.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // mkdir reports EEXIST for a plain file too, so this check decides.
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string absolutePath(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return p;
  return std::string(cwd) + "/" + p;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool writeFileAtomic(const std::string& path, const std::string& text, std::string* err) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0 ||
      std::rename(tmp.c_str(), path.c_str()) != 0) {
    *err = "cannot write " + path + ": " + std::strerror(errno);
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

std::string tailLines(const std::string& path, int n) {
  std::string text = readFile(path);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Each step moves pos to the previous newline: with n = 2, "a\nb\nc" takes it from 5 to 3 to 1
  // and gives "b\nc". With too few newlines the whole text is returned.
  size_t pos = text.size();
  for (int i = 0; i < n && pos != std::string::npos && pos > 0; ++i) pos = text.rfind('\n', pos - 1);
  return pos == std::string::npos || pos == 0 ? text : text.substr(pos + 1);
}

std::string selfDir() {
  char buf[4096];
  // readlink adds no terminating zero, so one byte is kept back for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  std::string p(buf);
  auto slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

namespace {

int removeOne(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// "node-" followed by digits, optionally ".log".
bool isNodeEntry(const std::string& name) {
  if (name.compare(0, 5, "node-") != 0) return false;
  size_t i = 5, digits = 0;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i, ++digits;
  return digits > 0 && (i == name.size() || name.substr(i) == ".log");
}

}  // namespace

std::vector<std::string> emptyRunDir(const std::string& run_dir) {
  std::vector<std::string> failed;
  DIR* d = opendir(run_dir.c_str());
  if (!d) return failed;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (isNodeEntry(name) || name == "ether.log" || name == "capture.pcap" || name == "events.jsonl")
      names.push_back(name);
  }
  closedir(d);
  for (const auto& name : names) {
    std::string p = run_dir + "/" + name;
    // FTW_DEPTH visits a directory after its contents, since remove() needs it empty; FTW_PHYS
    // removes symbolic links without following them.
    if (nftw(p.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS) != 0 && errno != ENOENT) failed.push_back(p);
  }
  return failed;
}

}  // namespace brackle
