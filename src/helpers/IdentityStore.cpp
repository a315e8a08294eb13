#include "IdentityStore.h"

#include <stdio.h>

bool IdentityStore::filename(char* dest, size_t size, const char* name) const {
  int n = snprintf(dest, size, "%s/%s.id", _dir, name);
  return n > 0 && (size_t)n < size;
}

bool IdentityStore::load(const char* name, mesh::LocalIdentity& id) {
  char path[80];
  if (!filename(path, sizeof(path), name) || !_fs->exists(path)) return false;
  fs::File f = _fs->open(path, FILE_READ, false);
  if (!f) return false;
  f.setTimeout(0);  // a file has no more bytes to wait for
  bool ok = id.readFrom(f);
  f.close();
  return ok;
}

bool IdentityStore::save(const char* name, const mesh::LocalIdentity& id) {
  char path[80];
  if (!filename(path, sizeof(path), name)) return false;
  ReplaceFile out(*_fs, path);
  if (!out) return false;
  // Unlike a plain rewrite, a short write is reported and the old key kept.
  return out.commit(id.writeTo(out.file()));
}
