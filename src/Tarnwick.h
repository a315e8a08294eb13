// The packet core's view of the platform: mesh::MainBoard (the hardware the node
// runs on) and mesh::RTCClock (the wall clock). Implemented by the host integration;
// called from the main thread only.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace mesh {

// Virtual slots in this order; operations without a body here are the board's.
class MainBoard {
public:
  virtual uint16_t getBattMilliVolts() = 0;
  virtual float getMCUTemperature() { return NAN; }  // NaN: no sensor
  virtual bool setAdcMultiplier(float multiplier) { (void)multiplier; return false; }
  virtual float getAdcMultiplier() const { return 0.0f; }
  virtual const char* getManufacturerName() const = 0;
  virtual void onBeforeTransmit() {}
  virtual void onAfterTransmit() {}
  virtual void reboot() = 0;
  virtual void powerOff() {}
  virtual void onBootComplete() {}
  virtual uint32_t getIRQGpio() { return 0xFFFFFFFF; }  // none
  virtual void sleep(uint32_t secs) { (void)secs; }
  virtual void idle(uint32_t max_ms) = 0;
  virtual uint32_t getGpio() { return 0; }
  virtual void setGpio(uint32_t values) { (void)values; }
  // 1 tells the radio adapter that a packet is already waiting in the chip.
  virtual uint8_t getStartupReason() const = 0;
  virtual bool getBootloaderVersion(char* buf, size_t max) { (void)buf; (void)max; return false; }
  virtual bool startOTAUpdate(const char* id, char* reply) { (void)id; (void)reply; return false; }
  virtual bool setLoRaFemLnaEnabled(bool enable) { (void)enable; return false; }
  virtual bool canControlLoRaFemLna() const { return false; }
  virtual bool isLoRaFemLnaEnabled() const { return false; }
  virtual bool setLoRaFemPaGainEnabled(bool enable) { (void)enable; return false; }
  virtual bool canControlLoRaFemPaGain() const { return false; }
  virtual bool isLoRaFemPaGainEnabled() const { return false; }
  virtual bool isExternalPowered() { return false; }
  virtual uint16_t getBootVoltage() { return 0; }
  virtual uint32_t getResetReason() const { return 0; }
  virtual const char* getResetReasonString(uint32_t reason) { (void)reason; return "Not available"; }
  virtual uint8_t getShutdownReason() const { return 0; }
  virtual const char* getShutdownReasonString(uint8_t reason) { (void)reason; return "Not available"; }

  virtual ~MainBoard() = default;
};

// Wall clock in seconds since 1970. Virtual slots: getCurrentTime, setCurrentTime, tick.
class RTCClock {
public:
  virtual uint32_t getCurrentTime() = 0;
  virtual void setCurrentTime(uint32_t time) = 0;
  virtual void tick() {}

  // Wall-clock seconds, but always greater than the value returned before: within
  // one second, or after the clock was set back, it counts on from the last value.
  uint32_t getCurrentTimeUnique() {
    uint32_t t = getCurrentTime();
    if (t <= last_unique) return ++last_unique;
    last_unique = t;
    return t;
  }

  virtual ~RTCClock() = default;

protected:
  uint32_t last_unique = 0;
};

}  // namespace mesh
