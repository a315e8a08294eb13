// Up to four frame links behind one: frames go out on every enabled link, and a
// command is taken from the first enabled link that has one. Main thread only;
// registered links must outlive it.
#pragma once

#include "BaseSerialInterface.h"

// Scoped, so that HardwareSerial and NONE do not clash with the framework's names.
enum class InterfaceType : uint8_t {
  NONE = 0,
  Bluetooth = 1,
  USB = 2,
  WiFi = 3,
  Ethernet = 4,
  HardwareSerial = 5,
};

class MultiSerialInterface : public BaseSerialInterface {
public:
  static constexpr int MAX_INTERFACES = 4;

  struct RegisteredInterface {
    InterfaceType type = InterfaceType::NONE;  // recorded, not used
    BaseSerialInterface* instance = nullptr;  // null: free slot
  };

  // False for a null link or when all slots are taken.
  bool addInterface(InterfaceType type, BaseSerialInterface* iface);

  void enable() override;
  void disable() override;
  bool isEnabled() const override { return _enabled; }
  bool isConnected() const override;
  void loop() override;
  bool isWriteBusy() const override;
  // `len` when every enabled link took the whole frame (also when none is
  // enabled), else 0; a refusal does not stop the writes to the other links.
  size_t writeFrame(const uint8_t* src, size_t len) override;
  size_t checkRecvFrame(uint8_t* dest) override;
  // Changes whenever the peer of any registered link changes.
  uint32_t session() const override;

private:
  bool _enabled = false;
  RegisteredInterface _interfaces[MAX_INTERFACES];
};
