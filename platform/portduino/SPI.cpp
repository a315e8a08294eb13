#include "SPI.h"

#include <cstring>

SPIClass SPI;

namespace {

class AbsentChip : public SPIChip {
public:
  int transfer(const uint8_t* out, uint8_t* in, size_t len, bool deassert_cs) override {
    (void)out;
    (void)deassert_cs;
    if (in != nullptr && len > 0) memset(in, 0, len);
    return 0;
  }
  bool isSimulated() override { return true; }
};

}  // namespace

void SPIClass::begin() {
  if (_chip != nullptr) return;
  _default.reset(new AbsentChip());
  _chip = _default.get();
}

void SPIClass::beginTransaction(const SPISettings& settings) {
  if (_chip != nullptr) _chip->beginTransaction(settings.clock);
}

void SPIClass::endTransaction() {
  if (_chip != nullptr) _chip->endTransaction();
}

uint8_t SPIClass::transfer(uint8_t data) {
  if (_chip == nullptr) return 0;
  _chip->transfer(&data, &data, 1, false);
  return data;
}

uint16_t SPIClass::transfer16(uint16_t data) {
  uint8_t buf[2] = {static_cast<uint8_t>(data >> 8), static_cast<uint8_t>(data)};
  transfer(buf, 2);
  return static_cast<uint16_t>((buf[0] << 8) | buf[1]);
}

void SPIClass::transfer(void* buf, size_t count) {
  if (_chip == nullptr || buf == nullptr || count == 0) return;
  uint8_t* p = static_cast<uint8_t*>(buf);
  _chip->transfer(p, p, count, false);
}

void SPIClass::setChip(SPIChip* chip) {
  _chip = chip;
  if (_default && _default.get() != chip) _default.reset();
}
