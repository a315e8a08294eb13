#include "IdentityStore.h"

#include <stdio.h>
#include <string.h>

bool IdentityStore::filename(char* dest, size_t size, const char* name) const {
  int n = snprintf(dest, size, "%s/%s.id", _dir, name);
  return n > 0 && (size_t)n < size;
}

IdentityStore::LoadResult IdentityStore::loadChecked(const char* name, mesh::LocalIdentity& id, const char** why) {
  const char* fault = nullptr;
  char path[80];
  if (!filename(path, sizeof(path), name) || !_fs->exists(path)) return ABSENT;
  fs::File f = _fs->open(path, FILE_READ, false);
  if (!f) return ABSENT;
  f.setTimeout(0);  // a file has no more bytes to wait for
  mesh::LocalIdentity read;
  if (!read.readFrom(f)) {
    fault = "shorter than 96 bytes";
  } else {
    // The public key is stored, not derived; a pair that does not belong
    // together would sign adverts that every peer rejects.
    mesh::LocalIdentity derived;
    derived.readFrom(read.prv_key, PRV_KEY_SIZE);
    if (memcmp(derived.pub_key, read.pub_key, PUB_KEY_SIZE) != 0) fault = "public key does not match private key";
  }
  f.close();
  if (fault != nullptr) {
    if (why != nullptr) *why = fault;
    return DAMAGED;
  }
  id = read;
  return LOADED;
}

bool IdentityStore::save(const char* name, const mesh::LocalIdentity& id) {
  char path[80];
  if (!filename(path, sizeof(path), name)) return false;
  ReplaceFile out(*_fs, path);
  if (!out) return false;
  // Unlike a plain rewrite, a short write is reported and the old key kept.
  return out.commit(id.writeTo(out.file()));
}

bool IdentityStore::setAside(const char* name, char* dest, size_t dest_size) {
  char path[80];
  if (!filename(path, sizeof(path), name)) return false;
  int n = snprintf(dest, dest_size, "%s.bad", path);
  if (n < 0 || (size_t)n >= dest_size) return false;
  _fs->remove(dest);
  return _fs->rename(path, dest) && _fs->syncDir(path);
}
