// PortduinoMeshFS: the node's file system, its paths relative to the node's
// file-system root (the host framework's VFS mount point, taken over in
// begin()). Adds parent-directory creation on write opens, owner-only file
// creation, whole-root erase, and ReplaceFile for crash-safe saves.
// Main-loop thread only.
#pragma once

#include <memory>

#include <FS.h>
#include <VFS.h>

class PortduinoMeshFS : public fs::FS {
public:
  PortduinoMeshFS();
  // Over a given implementation (tests wrap the VFS to inject failures).
  explicit PortduinoMeshFS(std::shared_ptr<fs::VFSImpl> impl);

  // Takes the host framework's mount point; false (and an error line) when it has none.
  bool begin();
  // This file system's mount point, else the framework's; null when neither is set.
  const char* root() const;

  // With `create` and a write mode, missing parent directories are made top
  // down. Files created for writing are readable by their owner only (0600).
  fs::File open(const char* path, const char* mode = FILE_READ, bool create = false) override;

  // Removes everything below the root and keeps the root itself.
  bool format();

  // Removes every "*.tmp" file below the root (what an interrupted
  // ReplaceFile leaves); the number removed.
  int removeTemporaries();

  // fsync of the directory holding `path`, so a rename in it survives a power loss.
  bool syncDir(const char* path);

  // The host path of `path` below root(); false when it is refused.
  bool hostPath(const char* path, char* dest, size_t dest_size) const;

private:
  std::shared_ptr<fs::VFSImpl> _vfs;
};

// Writes a whole file so that readers only ever see the old or the new
// content: the data goes to "<path>.tmp" beside the target, and commit()
// flushes it to disk, renames it over the target and syncs the directory.
// Without a successful commit() the temporary file is removed and the target
// is untouched.
class ReplaceFile {
public:
  ReplaceFile(PortduinoMeshFS& fs, const char* path);
  ~ReplaceFile();
  ReplaceFile(const ReplaceFile&) = delete;
  ReplaceFile& operator=(const ReplaceFile&) = delete;

  explicit operator bool() const { return (bool)_file; }
  fs::File& file() { return _file; }

  // `ok` is the caller's verdict on its writes; false discards the new file.
  bool commit(bool ok = true);

private:
  void discard();

  PortduinoMeshFS& _fs;
  fs::File _file;
  char _path[96];
  char _tmp[100];
  bool _done = false;
};
