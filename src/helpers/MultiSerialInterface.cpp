/*
 * Passes each call on to the links held in a fixed slot array, behind one enabled flag of its own.
 * While that flag is off, sends and receives return 0 and nothing counts as connected or busy, yet
 * loop() still runs every registered link. enable() reaches only the links registered by then,
 * because adding a link does not switch it on.
 */
#include "MultiSerialInterface.h"

bool MultiSerialInterface::addInterface(InterfaceType type, BaseSerialInterface* iface) {
  if (iface == nullptr) return false;
  // Slots fill from the front and are not freed, so registration order is also polling order.
  for (RegisteredInterface& r : _interfaces) {
    if (r.instance == nullptr) {
      r.instance = iface;
      r.type = type;
      return true;
    }
  }
  return false;
}

void MultiSerialInterface::enable() {
  _enabled = true;
  for (RegisteredInterface& r : _interfaces) {
    if (r.instance != nullptr) r.instance->enable();
  }
}

void MultiSerialInterface::disable() {
  _enabled = false;
  for (RegisteredInterface& r : _interfaces) {
    if (r.instance != nullptr) r.instance->disable();
  }
}

bool MultiSerialInterface::isConnected() const {
  if (!_enabled) return false;
  for (const RegisteredInterface& r : _interfaces) {
    if (r.instance != nullptr && r.instance->isConnected()) return true;
  }
  return false;
}

void MultiSerialInterface::loop() {
  for (RegisteredInterface& r : _interfaces) {
    if (r.instance != nullptr) r.instance->loop();
  }
}

bool MultiSerialInterface::isWriteBusy() const {
  if (!_enabled) return false;
  for (const RegisteredInterface& r : _interfaces) {
    if (r.instance != nullptr && r.instance->isEnabled() && r.instance->isWriteBusy()) return true;
  }
  return false;
}

size_t MultiSerialInterface::writeFrame(const uint8_t* src, size_t len) {
  if (!_enabled || len == 0) return 0;
  bool all = true;
  for (RegisteredInterface& r : _interfaces) {
    if (r.instance != nullptr && r.instance->isEnabled()) {
      // A result of 0 can still mean that some links took the frame, so sending it again repeats
      // it there.
      if (r.instance->writeFrame(src, len) != len) all = false;
    }
  }
  return all ? len : 0;
}

size_t MultiSerialInterface::checkRecvFrame(uint8_t* dest) {
  if (!_enabled) return 0;
  // Each call starts at the first slot, so later links are read only when earlier ones have
  // nothing.
  for (RegisteredInterface& r : _interfaces) {
    if (r.instance != nullptr && r.instance->isEnabled()) {
      size_t n = r.instance->checkRecvFrame(dest);
      if (n > 0) return n;
    }
  }
  return 0;
}

uint32_t MultiSerialInterface::session() const {
  // Each link's count only grows, so the sum changes whenever one of them does.
  uint32_t sum = 0;
  for (const RegisteredInterface& r : _interfaces) {
    if (r.instance != nullptr) sum += r.instance->session();
  }
  return sum;
}
