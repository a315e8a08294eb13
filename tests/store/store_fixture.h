// Fixtures of the persistence tests: a temporary root mounted as the
// framework's VFS, a fake wall clock, a VFS whose writes can be made to fail,
// and an in-memory table standing in for the chat layer.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <PortduinoFS.h>

#include "DataStore.h"

namespace store_test {

// A fresh directory under TMPDIR, mounted as the framework's root for the
// life of the object, removed afterwards.
class TempRoot {
public:
  TempRoot() {
    const char* base = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarnwick-store-XXXXXX";
    // mkdtemp() replaces the X characters in place, so it needs a writable, null-terminated copy.
    // _dir is set only if the directory was made, and the destructor removes nothing while it is
    // empty.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) _dir = buf.data();
    portduinoVFS->mountpoint(_dir.c_str());
  }
  ~TempRoot() {
    portduinoVFS->mountpoint(nullptr);
    // FTW_DEPTH visits the contents before their directory, which must be empty to be removed.
    // FTW_PHYS does not follow symbolic links, so nothing outside the tree is deleted.
    if (!_dir.empty()) nftw(_dir.c_str(), rmEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
  const std::string& dir() const { return _dir; }
  std::string host(const std::string& rel) const { return _dir + rel; }

  // A missing file also gives an empty string; use exists() to tell the two apart.
  std::string read(const std::string& rel) const {
    std::ifstream in(host(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Writes straight to the host, past the file system under test. Parent directories are not
  // created.
  void write(const std::string& rel, const std::string& data) const {
    std::ofstream out(host(rel), std::ios::binary | std::ios::trunc);
    out << data;
  }
  bool exists(const std::string& rel) const {
    struct stat st;
    return stat(host(rel).c_str(), &st) == 0;
  }
  // Permission bits without the file type, or -1 if the path does not exist.
  int mode(const std::string& rel) const {
    struct stat st;
    return stat(host(rel).c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
  }

private:
  // Returns 0 even when a removal fails, because any other value would end the walk.
  static int rmEntry(const char* p, const struct stat*, int, struct FTW*) { return ::remove(p), 0; }
  std::string _dir;
};

// Time stands still until a test assigns `now` or setCurrentTime() is called.
class FakeClock : public mesh::RTCClock {
public:
  uint32_t now = 1700000000;
  uint32_t getCurrentTime() override { return now; }
  void setCurrentTime(uint32_t t) override { now = t; }
};

// VFS whose files opened for writing accept only `write_budget` more bytes
// (then short writes), or fail their sync. Budget < 0: no limit.
class FailingVFS : public fs::VFSImpl {
public:
  // One budget for all files this VFS opens for writing. They read it through the owner on each
  // write, so a test can change it while a file is open.
  long write_budget = -1;
  bool fail_sync = false;

  fs::FileImplPtr open(const char* path, const char* mode, bool create) override {
    fs::FileImplPtr f = fs::VFSImpl::open(path, mode, create);
    // Failed opens and read modes are passed on unwrapped; other modes, appending included, get
    // the limits.
    if (!f || mode == nullptr || mode[0] == 'r') return f;
    return std::make_shared<Wrapped>(f, this);
  }

private:
  // Keeps a plain pointer to the VFS, which must therefore outlive each file it opened.
  class Wrapped : public fs::FileImpl {
  public:
    Wrapped(fs::FileImplPtr f, FailingVFS* owner) : _f(std::move(f)), _o(owner) {}
    size_t write(const uint8_t* buf, size_t size) override {
      // With a budget of 10, writes of 8 and 5 bytes store 8 and 2. The budget is then 0, and
      // later writes return 0 without reaching the real file.
      if (_o->write_budget >= 0 && (long)size > _o->write_budget) size = (size_t)_o->write_budget;
      if (_o->write_budget >= 0) _o->write_budget -= (long)size;
      return size ? _f->write(buf, size) : 0;
    }
    size_t read(uint8_t* buf, size_t size) override { return _f->read(buf, size); }
    int peek() override { return _f->peek(); }
    void flush() override { _f->flush(); }
    // A forced failure skips the real sync altogether.
    bool sync() override { return !_o->fail_sync && _f->sync(); }
    bool seek(uint32_t pos, fs::SeekMode mode) override { return _f->seek(pos, mode); }
    size_t position() const override { return _f->position(); }
    size_t size() const override { return _f->size(); }
    void close() override { _f->close(); }
    bool isOpen() const override { return _f->isOpen(); }
    bool isDirectory() const override { return _f->isDirectory(); }
    const char* path() const override { return _f->path(); }
    const char* name() const override { return _f->name(); }

  private:
    fs::FileImplPtr _f;
    FailingVFS* _o;
  };
};

// The chat layer's tables reduced to vectors.
class TableHost : public DataStoreHost {
public:
  std::vector<ContactInfo> contacts;
  std::vector<ChannelDetails> channels;
  std::vector<uint8_t> channel_idx;
  size_t contact_capacity = 1000;

  bool onContactLoaded(const ContactInfo& c) override {
    // With a capacity of 2, the third contact is refused and the table stays unchanged.
    if (contacts.size() >= contact_capacity) return false;
    contacts.push_back(c);
    return true;
  }
  bool getContactForSave(uint32_t idx, ContactInfo& c) override {
    if (idx >= contacts.size()) return false;
    c = contacts[idx];
    return true;
  }
  // Accepts 0 to 39. The index goes into channel_idx while the channel is appended, so a first
  // channel loaded with index 5 is channels[0]. getChannelForSave() counts by position, not by the
  // recorded index.
  bool onChannelLoaded(uint8_t idx, const ChannelDetails& ch) override {
    if (idx >= 40) return false;
    channel_idx.push_back(idx);
    channels.push_back(ch);
    return true;
  }
  bool getChannelForSave(uint8_t idx, ChannelDetails& ch) override {
    if (idx >= channels.size()) return false;
    ch = channels[idx];
    return true;
  }
};

// The same n always gives the same contact, and neighbouring values differ in nearly every field,
// so mixed-up records show. out_path_len is 0xFF for multiples of 3, otherwise n % 5: 3 gives
// 0xFF, 4 gives 4 and 5 gives 0.
inline ContactInfo makeContact(int n) {
  ContactInfo c;
  for (int i = 0; i < 32; i++) c.id.pub_key[i] = (uint8_t)(n * 31 + i + 1);
  snprintf(c.name, sizeof(c.name), "node-%d", n);
  c.type = (uint8_t)(1 + n % 4);
  c.flags = (uint8_t)(n & 1);
  c.out_path_len = (uint8_t)(n % 3 == 0 ? 0xFF : n % 5);
  for (int i = 0; i < 64; i++) c.out_path[i] = (uint8_t)(n + i);
  c.last_advert_timestamp = 1600000000u + (uint32_t)n;
  c.lastmod = 1700000000u + (uint32_t)n;
  c.gps_lat = -33000000 - n;
  c.gps_lon = 151000000 + n;
  c.sync_since = (uint32_t)(n * 1000);
  return c;
}

inline ChannelDetails makeChannel(int n) {
  ChannelDetails ch;
  snprintf(ch.name, sizeof(ch.name), "chan-%d", n);
  // Bytes wrap at 256; n = 2 gives 35 to 50.
  for (int i = 0; i < 16; i++) ch.channel.secret[i] = (uint8_t)(n * 17 + i + 1);
  return ch;
}

}  // namespace store_test
