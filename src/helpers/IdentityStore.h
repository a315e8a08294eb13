// IdentityStore: key pairs kept as files "<dir>/<name>.id" (96 bytes: public
// key, then the 64-byte private key) on the node's file system. Used by the
// data store on the main-loop thread; the file system outlives it.
#pragma once

#include <Identity.h>

#include "portduino/PortduinoMeshFS.h"

class IdentityStore {
public:
  enum LoadResult { LOADED, ABSENT, DAMAGED };

  IdentityStore(PortduinoMeshFS& fs, const char* dir) : _fs(&fs), _dir(dir) {}

  // True only when the file held all 96 bytes and its public key is the one
  // of its private key; otherwise `id` is unchanged.
  bool load(const char* name, mesh::LocalIdentity& id) { return loadChecked(name, id) == LOADED; }
  // As load(), telling an absent file from a damaged one (too short, or a
  // key pair that does not belong together); `why` names the fault.
  LoadResult loadChecked(const char* name, mesh::LocalIdentity& id, const char** why = nullptr);
  // Atomic: on false the previous file, if any, is still intact.
  bool save(const char* name, const mesh::LocalIdentity& id);
  // Renames "<dir>/<name>.id" to "<dir>/<name>.id.bad" (replacing an older
  // one), so a damaged key stays for inspection; the new path goes to `dest`.
  bool setAside(const char* name, char* dest, size_t dest_size);

private:
  bool filename(char* dest, size_t size, const char* name) const;

  PortduinoMeshFS* _fs;
  const char* _dir;
};
