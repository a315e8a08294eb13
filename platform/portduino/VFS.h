// VFSImpl: the framework's file system on a host directory (the mount point). A path
// beginning with "/" names the same path below the mount point; other paths, paths
// with a ".." element and any path while nothing is mounted are refused.
// Main thread only.
#pragma once

#include "FS.h"

#include <string>

namespace fs {

class VFSImpl : public FSImpl {
public:
  // `create` is not interpreted here; callers that want parent directories make them.
  FileImplPtr open(const char* path, const char* mode, bool create) override;
  bool exists(const char* path) override;
  bool rename(const char* from, const char* to) override;
  bool remove(const char* path) override;
  bool mkdir(const char* path) override;
  bool rmdir(const char* path) override;

  // The host path of `path`, or false when the path is refused.
  bool hostPath(const char* path, std::string& out) const;
};

}  // namespace fs
