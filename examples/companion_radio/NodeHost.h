// NodeHost: what the companion service needs from the node program besides the
// mesh interfaces it is built on: the board, the sensor manager that holds the
// node position, the radio's settings and counters, and fresh key pairs.
// main.cpp supplies one over the program's globals; tests supply a fake.
// Called on the main-loop thread; must outlive the MyMesh that uses it.
#pragma once

#include <stdint.h>

#include <Identity.h>
#include <Tarnwick.h>
#include <helpers/SensorManager.h>

class NodeHost {
public:
  virtual mesh::MainBoard& board() = 0;
  virtual SensorManager& sensors() = 0;

  // Radio settings: frequency MHz, bandwidth kHz, coding-rate denominator.
  virtual void setRadioParams(float freq, float bw, uint8_t sf, uint8_t cr) = 0;
  virtual void setTxPower(int8_t dbm) = 0;
  virtual void setRxBoostedGainMode(bool on) = 0;

  // The radio adapter's packet counters.
  virtual uint32_t getPacketsRecv() = 0;
  virtual uint32_t getPacketsSent() = 0;
  virtual uint32_t getPacketsRecvErrors() = 0;

  // A fresh key pair from a strong random source.
  virtual mesh::LocalIdentity newIdentity() = 0;

protected:
  ~NodeHost() = default;
};
