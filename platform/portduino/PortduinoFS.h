// The framework's own file system: the VFS mounted at the file-system root that the
// process entry chose (see PortduinoMain.h). Node file systems take over its mount
// point at start. Main thread only.
#pragma once

#include "FS.h"
#include "VFS.h"

#include <memory>

// The framework's VFS implementation; its mount point is the file-system root, or
// null before the entry has chosen one.
extern std::shared_ptr<fs::VFSImpl> portduinoVFS;
// A file system over portduinoVFS.
extern fs::FS PortduinoFS;
