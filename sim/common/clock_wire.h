// The virtual clock's datagrams between the ether hub and the participants of
// a virtual-time run (stations, and clients such as the scenario runner).
// They share the ether header (ether_wire.h); the header's station field is
// the participant's id: a station's own id, or the id the hub gave a client
// in its ClockWelcome (a client's ClockJoin carries 0). Every body starts
// with the participant's role. docs/ether-protocol.md draws the exchange.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ether_wire.h"

namespace brackle {

constexpr uint64_t kClockNever = UINT64_MAX;  // a wake time meaning "no timer"

enum class ClockRole : uint8_t { kStation = 1, kClient = 2 };
enum class ClockStatus : uint8_t { kAccepted = 0, kRealTime = 1, kRefused = 2 };

// Bodies (after the 12-byte header), all integers little-endian:
//  ClockJoin     12 role u8                                                   13 bytes
//  ClockWelcome  12 role u8 | 13 status u8 | 14 participant u32 | 18 now_us u64
//                26 seed u64 | 34 epoch_s i64                                 42 bytes
//  ClockIdle     12 role u8 | 13 report u32 | 17 tick u32 | 21 wake_us u64    29 bytes
//  ClockBusy     12 role u8 | 13 report u32                                   17 bytes
//  ClockTick     12 role u8 | 13 tick u32 | 17 now_us u64                     25 bytes
//  ClockBusyAck  12 role u8 | 13 report u32 | 17 now_us u64                   25 bytes
constexpr size_t kClockJoinSize = 13, kClockWelcomeSize = 42, kClockIdleSize = 29, kClockBusySize = 17,
                 kClockTickSize = 25, kClockBusyAckSize = 25;

struct ClockWelcome {
  ClockRole role = ClockRole::kStation;
  ClockStatus status = ClockStatus::kAccepted;
  uint32_t participant = 0;
  uint64_t now_us = 0;
  uint64_t seed = 0;
  int64_t epoch_s = 0;
};

// One report or answer; which fields count depends on the type.
struct ClockMsg {
  ClockRole role = ClockRole::kStation;
  uint32_t report = 0;  // Idle, Busy, BusyAck: the participant's report number
  uint32_t tick = 0;    // Idle: the last tick handled; Tick: this tick's number
  uint64_t wake_us = kClockNever;  // Idle
  uint64_t now_us = 0;  // Tick, BusyAck
};

// Encoders return the datagram's length, or 0 when it does not fit `cap`.
size_t encodeClockJoin(uint8_t* out, size_t cap, uint32_t id, ClockRole role);
size_t encodeClockWelcome(uint8_t* out, size_t cap, uint32_t id, const ClockWelcome& w);
size_t encodeClockIdle(uint8_t* out, size_t cap, uint32_t id, const ClockMsg& m);
size_t encodeClockBusy(uint8_t* out, size_t cap, uint32_t id, const ClockMsg& m);
size_t encodeClockTick(uint8_t* out, size_t cap, uint32_t id, const ClockMsg& m);
size_t encodeClockBusyAck(uint8_t* out, size_t cap, uint32_t id, const ClockMsg& m);

// Decoders return false on anything malformed (wrong type or length, an
// unknown role or status) and never read past `len`.
bool decodeClockJoin(const uint8_t* in, size_t len, ClockRole* role);
bool decodeClockWelcome(const uint8_t* in, size_t len, ClockWelcome* w);
bool decodeClockIdle(const uint8_t* in, size_t len, ClockMsg* m);
bool decodeClockBusy(const uint8_t* in, size_t len, ClockMsg* m);
bool decodeClockTick(const uint8_t* in, size_t len, ClockMsg* m);
bool decodeClockBusyAck(const uint8_t* in, size_t len, ClockMsg* m);

}  // namespace brackle
