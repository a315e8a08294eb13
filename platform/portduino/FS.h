// fs::FS and fs::File: the framework's file-system front end. An FS forwards to a
// shared implementation (FSImpl); a File is a cheap, copyable handle to one open
// host file, closed when the last copy goes or close() is called. Main thread only.
#pragma once

#include "Stream.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#define FILE_READ "r"
#define FILE_WRITE "w"
#define FILE_APPEND "a"

namespace fs {

enum SeekMode { SeekSet = 0, SeekCur = 1, SeekEnd = 2 };

class FileImpl {
public:
  virtual ~FileImpl() = default;
  virtual size_t write(const uint8_t* buf, size_t size) = 0;
  virtual size_t read(uint8_t* buf, size_t size) = 0;
  virtual int peek() = 0;
  virtual void flush() = 0;
  virtual bool sync() = 0;
  virtual bool seek(uint32_t pos, SeekMode mode) = 0;
  virtual size_t position() const = 0;
  virtual size_t size() const = 0;
  virtual void close() = 0;
  virtual bool isOpen() const = 0;
  virtual bool isDirectory() const = 0;
  virtual const char* path() const = 0;
  virtual const char* name() const = 0;
};

using FileImplPtr = std::shared_ptr<FileImpl>;

class File : public Stream {
public:
  using Print::write;

  File(FileImplPtr impl = FileImplPtr()) : _p(std::move(impl)) {}

  size_t write(uint8_t b) override;
  size_t write(const uint8_t* buf, size_t size) override;
  void flush() override;
  int available() override;
  int read() override;
  int peek() override;

  // Reads up to `size` bytes without waiting; returns the count read.
  size_t read(uint8_t* buf, size_t size);
  size_t readBytes(char* buffer, size_t length) {
    return read(reinterpret_cast<uint8_t*>(buffer), length);
  }
  size_t readBytes(uint8_t* buffer, size_t length) { return read(buffer, length); }

  // Flushes and asks the host to put the data on disk (fsync); false on failure.
  bool sync();
  bool seek(uint32_t pos, SeekMode mode = SeekSet);
  size_t position() const;
  size_t size() const;
  void close();
  bool isDirectory() const;
  // Path as given to open (relative to the file system), and its last element.
  const char* path() const;
  const char* name() const;

  explicit operator bool() const { return _p && _p->isOpen(); }

private:
  FileImplPtr _p;
};

class FSImpl {
public:
  virtual ~FSImpl() = default;
  virtual FileImplPtr open(const char* path, const char* mode, bool create) = 0;
  virtual bool exists(const char* path) = 0;
  virtual bool rename(const char* from, const char* to) = 0;
  virtual bool remove(const char* path) = 0;
  virtual bool mkdir(const char* path) = 0;
  virtual bool rmdir(const char* path) = 0;

  // The host directory the file system is mapped onto; null when none. Setting
  // null removes it.
  void mountpoint(const char* mp);
  const char* mountpoint() const { return _has_mountpoint ? _mountpoint.c_str() : nullptr; }

private:
  std::string _mountpoint;
  bool _has_mountpoint = false;
};

using FSImplPtr = std::shared_ptr<FSImpl>;

class FS {
public:
  explicit FS(FSImplPtr impl) : _impl(std::move(impl)) {}
  virtual ~FS() = default;

  // Paths start with "/". Modes are those of fopen ("r", "w", "a", ...). `create` is
  // passed to the implementation, which may make missing parent directories.
  virtual File open(const char* path, const char* mode = FILE_READ, bool create = false);
  // True when `path` can be opened for reading.
  bool exists(const char* path);
  bool rename(const char* from, const char* to);
  bool remove(const char* path);
  bool mkdir(const char* path);
  bool rmdir(const char* path);

protected:
  FSImplPtr _impl;
};

}  // namespace fs

using fs::File;
using fs::FS;
using fs::SeekCur;
using fs::SeekEnd;
using fs::SeekSet;
