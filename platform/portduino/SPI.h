// The framework's SPI bus `SPI` and its replaceable chip object. The bus turns every
// transfer into one SPIChip::transfer call; whoever installs a chip keeps owning it.
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

enum BitOrder { LSBFIRST = 0, MSBFIRST = 1 };

#define SPI_MODE0 0x00
#define SPI_MODE1 0x01
#define SPI_MODE2 0x02
#define SPI_MODE3 0x03

class SPISettings {
public:
  SPISettings() = default;
  SPISettings(uint32_t clock, BitOrder bit_order, uint8_t data_mode)
      : clock(clock), bitOrder(bit_order), dataMode(data_mode) {}

  uint32_t clock = 4000000;
  BitOrder bitOrder = MSBFIRST;
  uint8_t dataMode = SPI_MODE0;
};

// The device at the other end of the bus. Virtual slots in this order: transfer,
// isSimulated, beginTransaction, endTransaction.
class SPIChip {
public:
  virtual ~SPIChip() = default;

  // Clocks `len` bytes of `out` to the device while `len` answer bytes arrive in
  // `in`; the two may be the same buffer. Returns 0 on success.
  virtual int transfer(const uint8_t* out, uint8_t* in, size_t len, bool deassert_cs) = 0;
  virtual bool isSimulated() { return false; }
  virtual void beginTransaction(uint32_t clock_hz) { (void)clock_hz; }
  virtual void endTransaction() {}
};

class SPIClass {
public:
  // Installs the default chip (an absent device that answers zero bytes), but only
  // when no chip is installed yet.
  void begin();
  void end() {}

  void beginTransaction(const SPISettings& settings);
  void endTransaction();

  // One byte or a whole buffer in place. Without a chip nothing is sent and the
  // byte form returns 0.
  uint8_t transfer(uint8_t data);
  uint16_t transfer16(uint16_t data);
  void transfer(void* buf, size_t count);

  // Replaces the chip; the bus does not own `chip`. Null uninstalls.
  void setChip(SPIChip* chip);
  SPIChip* getChip() const { return _chip; }

private:
  SPIChip* _chip = nullptr;
  std::unique_ptr<SPIChip> _default;  // owned only while it is the installed chip
};

extern SPIClass SPI;
