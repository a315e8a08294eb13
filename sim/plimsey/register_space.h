// The emulated chip's 64 KiB register address space, held as 256-byte pages
// that come into being on first access. A driver touches a few dozen
// registers, and thousands of nodes on one host should not each keep 64 KiB
// of zeros. A register never touched reads 0, as after a reset. Owned by one
// Sx1262 and used under its lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

namespace plim {

class RegisterSpace {
 public:
  uint8_t operator[](uint16_t addr) const {
    const auto& page = _pages[addr >> 8];
    return page ? (*page)[addr & 0xFF] : 0;
  }
  uint8_t& operator[](uint16_t addr) {
    auto& page = _pages[addr >> 8];
    if (!page) page.reset(new Page());
    return (*page)[addr & 0xFF];
  }
  // Every register back to 0.
  void clear() {
    for (auto& page : _pages) page.reset();
  }

 private:
  using Page = std::array<uint8_t, 256>;
  std::array<std::unique_ptr<Page>, 256> _pages;
};

}  // namespace plim
