/*
 * Forwards file and file-system calls to shared implementation objects, after checking that there
 * is one and that the pointers passed in are not null. A File without an open implementation
 * answers with 0, -1 or false.
 */
#include "FS.h"
#include "PortduinoFS.h"

// Must stay above PortduinoFS, which copies this pointer while it is constructed; objects in one
// unit are built in order of definition.
std::shared_ptr<fs::VFSImpl> portduinoVFS = std::make_shared<fs::VFSImpl>();
fs::FS PortduinoFS(portduinoVFS);

namespace fs {

size_t File::write(uint8_t b) { return write(&b, 1); }

size_t File::write(const uint8_t* buf, size_t size) {
  if (!*this || buf == nullptr) return 0;
  return _p->write(buf, size);
}

void File::flush() {
  if (*this) _p->flush();
}

// A position at or past the end gives 0, since the unsigned subtraction would wrap; larger
// remainders are capped to fit an int.
int File::available() {
  if (!*this) return 0;
  size_t pos = _p->position(), sz = _p->size();
  if (pos >= sz) return 0;
  size_t left = sz - pos;
  return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

// A byte 0xFF returns 255, so it stays distinct from -1 for no data.
int File::read() {
  uint8_t b;
  return read(&b, 1) == 1 ? b : -1;
}

int File::peek() { return *this ? _p->peek() : -1; }

size_t File::read(uint8_t* buf, size_t size) {
  if (!*this || buf == nullptr) return 0;
  return _p->read(buf, size);
}

bool File::sync() { return *this && _p->sync(); }

bool File::seek(uint32_t pos, SeekMode mode) { return *this && _p->seek(pos, mode); }
size_t File::position() const { return *this ? _p->position() : 0; }
size_t File::size() const { return *this ? _p->size() : 0; }

// Closes the implementation shared by all copies of this handle, but drops only this handle's
// reference.
void File::close() {
  if (_p) _p->close();
  _p.reset();
}

bool File::isDirectory() const { return *this && _p->isDirectory(); }
const char* File::path() const { return _p ? _p->path() : nullptr; }
const char* File::name() const { return _p ? _p->name() : nullptr; }

// The flag keeps null apart from an empty path, as a std::string cannot hold null.
void FSImpl::mountpoint(const char* mp) {
  _has_mountpoint = mp != nullptr;
  _mountpoint = mp != nullptr ? mp : "";
}

File FS::open(const char* path, const char* mode, bool create) {
  if (!_impl || path == nullptr || mode == nullptr) return File();
  return File(_impl->open(path, mode, create));
}

bool FS::exists(const char* path) { return _impl && path != nullptr && _impl->exists(path); }

bool FS::rename(const char* from, const char* to) {
  return _impl && from != nullptr && to != nullptr && _impl->rename(from, to);
}

bool FS::remove(const char* path) { return _impl && path != nullptr && _impl->remove(path); }
bool FS::mkdir(const char* path) { return _impl && path != nullptr && _impl->mkdir(path); }
bool FS::rmdir(const char* path) { return _impl && path != nullptr && _impl->rmdir(path); }

}  // namespace fs
