// IdentityStore: key pairs kept as files "<dir>/<name>.id" (96 bytes: public
// key, then the 64-byte private key) on the node's file system. Used by the
// data store on the main-loop thread; the file system outlives it.
#pragma once

#include <Identity.h>

#include "portduino/PortduinoMeshFS.h"

class IdentityStore {
public:
  IdentityStore(PortduinoMeshFS& fs, const char* dir) : _fs(&fs), _dir(dir) {}

  // True only when the file held all 96 bytes; otherwise `id` is unchanged.
  bool load(const char* name, mesh::LocalIdentity& id);
  // Atomic: on false the previous file, if any, is still intact.
  bool save(const char* name, const mesh::LocalIdentity& id);

private:
  bool filename(char* dest, size_t size, const char* name) const;

  PortduinoMeshFS* _fs;
  const char* _dir;
};
