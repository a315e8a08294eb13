// The simulated radio backend over a fake of the chip library: environment,
// failure exits, SPI frames, RESET edges, BUSY level and DIO1 edges.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "PortduinoGPIO.h"
#include "SPI.h"
#include "idle.h"
#include "plimsey.h"
#include "plimsey_portduino.h"

namespace {

// What the fake library saw and will answer.
struct FakeLib {
  int station_result = 0;
  std::string station_error;
  bool chip_available = true;
  int busy = 0, dio1 = 0;
  int opened_node = -1;
  std::string opened_bind, opened_ether;
  int resets = 0;
  std::vector<std::vector<uint8_t>> frames;
  plimsey_pin_cb cb = nullptr;
  void* user = nullptr;
} lib;

struct plimsey_handle {
  int unused;
} chip_handle;

}  // namespace

extern "C" {
int plimsey_station_open(int node_id, const char* bind_addr, const char* ether_addr) {
  lib.opened_node = node_id;
  lib.opened_bind = bind_addr;
  lib.opened_ether = ether_addr;
  return lib.station_result;
}
const char* plimsey_station_error(void) { return lib.station_error.c_str(); }
// No counters: the node's exit line is left out.
int plimsey_station_stats(plimsey_station_stats_t*) { return -1; }
plimsey_t* plimsey_open(int slot, plimsey_pin_cb cb, void* user) {
  if (slot != 0 || !lib.chip_available) return nullptr;
  lib.cb = cb;
  lib.user = user;
  return reinterpret_cast<plimsey_t*>(&chip_handle);
}
int plimsey_pin(plimsey_t*, int pin) { return pin == PLIMSEY_PIN_ID_BUSY ? lib.busy : lib.dio1; }
void plimsey_reset(plimsey_t*) { lib.resets++; }
// As the library: a null tx clocks in zeros, a null rx drops the answer.
void plimsey_transfer(plimsey_t*, const uint8_t* tx, size_t len, uint8_t* rx) {
  lib.frames.push_back(tx ? std::vector<uint8_t>(tx, tx + len) : std::vector<uint8_t>(len, 0));
  for (size_t i = 0; rx && i < len; i++) rx[i] = (uint8_t)(lib.frames.back()[i] ^ 0xFF);
}
// The fake station always runs on the host's clock.
int plimsey_clock_virtual(void) { return 0; }
uint64_t plimsey_clock_now_us(void) { return 0; }
int64_t plimsey_clock_epoch(void) { return 0; }
uint64_t plimsey_clock_seed(void) { return 0; }
void plimsey_clock_wait(uint64_t) {}
void plimsey_clock_sleep(uint64_t) {}
void plimsey_clock_wake(void) {}
}

namespace {

const char* kVars[] = {"BRACKLE_NODE_ID",  "BRACKLE_BIND_ADDR", "BRACKLE_ETHER",
                       "PLIMSEY_PIN_NSS",  "PLIMSEY_PIN_RESET", "PLIMSEY_PIN_BUSY",
                       "PLIMSEY_PIN_DIO1"};

int actions = 0;
void countAction() { actions++; }

bool wakePending() {
  struct pollfd p = {rnode_wake_fd(), POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

class BackendTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
    lib = FakeLib();
    actions = 0;
    gpioInit();
    rnode_idle(1);   // drain wakes left by earlier tests
  }
  void init() {
    native_radio_backend_init();
    attachInterrupt(4, countAction, RISING);
  }
  void pin(int id, int level) { lib.cb(lib.user, id, level); }
  PinStatus refresh() {
    gpioRefreshInterruptPins();
    return gpioPin(4)->getStatus();
  }
};

TEST_F(BackendTest, DefaultsWithNothingSet) {
  init();
  EXPECT_EQ(lib.opened_node, 0);
  EXPECT_EQ(lib.opened_bind, "127.0.0.1");
  EXPECT_EQ(lib.opened_ether, "");
  const char* names[] = {"NSS", "RESET", "BUSY", "DIO1"};
  for (int n = 1; n <= 4; n++) {
    ASSERT_TRUE(gpioIsBound((pin_size_t)n));
    EXPECT_STREQ(gpioPin((pin_size_t)n)->getName(), names[n - 1]);
  }
  EXPECT_EQ(gpioBoundCount(), 4);
}

TEST_F(BackendTest, EnvironmentNumbersAreWholeDecimals) {
  struct { const char* value; int node; } cases[] = {
      {"", 0}, {"12", 12}, {"007", 7}, {"2147483647", 2147483647}};
  for (auto& c : cases) {
    setenv("BRACKLE_NODE_ID", c.value, 1);
    gpioInit();
    init();
    EXPECT_EQ(lib.opened_node, c.node) << "'" << c.value << "'";
  }
  setenv("BRACKLE_BIND_ADDR", "10.0.0.2", 1);
  setenv("BRACKLE_ETHER", "10.0.0.1:4000", 1);
  setenv("PLIMSEY_PIN_DIO1", "40", 1);
  setenv("PLIMSEY_PIN_NSS", "", 1);   // empty: the default
  gpioInit();
  init();
  EXPECT_EQ(lib.opened_bind, "10.0.0.2");
  EXPECT_EQ(lib.opened_ether, "10.0.0.1:4000");
  EXPECT_TRUE(gpioIsBound(40));
  EXPECT_TRUE(gpioIsBound(1));
  EXPECT_FALSE(gpioIsBound(4));
}

using BackendDeathTest = BackendTest;

TEST_F(BackendDeathTest, FailuresEndTheProcessWithStatus1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  lib.station_result = -1;
  EXPECT_EXIT(init(), testing::ExitedWithCode(1),
              "^\\[plimsey\\] could not open the link to the ether at \\(none\\)\n$");
  setenv("BRACKLE_ETHER", "192.0.2.1:9", 1);
  EXPECT_EXIT(init(), testing::ExitedWithCode(1),
              "^\\[plimsey\\] could not open the link to the ether at 192.0.2.1:9\n$");
  lib.station_result = 0;
  lib.chip_available = false;
  EXPECT_EXIT(init(), testing::ExitedWithCode(1), "^\\[plimsey\\] could not open chip slot 0\n$");
  lib.chip_available = true;
  for (const char* bad : {"64", "300", "-1", "3x", " 3"}) {
    setenv("PLIMSEY_PIN_BUSY", bad, 1);
    EXPECT_EXIT(init(), testing::ExitedWithCode(1), "PLIMSEY_PIN_BUSY.*not a pin number") << bad;
  }
  unsetenv("PLIMSEY_PIN_BUSY");
  for (const char* bad : {"abc", "12abc", "-3", "+4", " 7", "2147483648", "99999999999999999999"}) {
    setenv("BRACKLE_NODE_ID", bad, 1);
    EXPECT_EXIT(init(), testing::ExitedWithCode(1),
                "^\\[plimsey\\] BRACKLE_NODE_ID=.+ is not a station number \\(a decimal number 0 to 2147483647\\)\n$")
        << bad;
  }
  unsetenv("BRACKLE_NODE_ID");
  // The hub's reason follows the standard message on a line of its own.
  lib.station_result = -1;
  lib.station_error = "the ether refused station 0: station 0 is in use from 127.0.0.1:4000";
  EXPECT_EXIT(init(), testing::ExitedWithCode(1),
              "^\\[plimsey\\] could not open the link to the ether at 192.0.2.1:9\n"
              "\\[plimsey\\] the ether refused station 0: station 0 is in use from 127.0.0.1:4000\n$");
}

TEST_F(BackendTest, SpiFramesReachTheLibraryWhole) {
  init();
  uint8_t buf[4] = {0x12, 0x00, 0x00, 0x00};
  SPI.transfer(buf, sizeof(buf));
  ASSERT_EQ(lib.frames.size(), 1u);
  EXPECT_EQ(lib.frames[0], (std::vector<uint8_t>{0x12, 0, 0, 0}));
  EXPECT_EQ(buf[0], 0xED);   // the answer replaced the command in place

  uint8_t in[3] = {1, 1, 1};
  const uint8_t out[2] = {0xC0, 0x00};
  SPIChip* chip = SPI.getChip();
  EXPECT_EQ(chip->transfer(nullptr, in, 3, false), 0);
  EXPECT_EQ(lib.frames.back(), (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(in[0], 0xFF);
  EXPECT_EQ(chip->transfer(out, nullptr, 2, false), 0);
  EXPECT_EQ(lib.frames.back(), (std::vector<uint8_t>{0xC0, 0x00}));
}

TEST_F(BackendTest, ResetOnlyOnARisingEdge) {
  init();
  digitalWrite(2, HIGH);   // already high
  EXPECT_EQ(lib.resets, 0);
  digitalWrite(2, LOW);
  EXPECT_EQ(lib.resets, 0);
  digitalWrite(2, HIGH);
  EXPECT_EQ(lib.resets, 1);
  EXPECT_EQ(gpioPin(2)->getStatus(), HIGH);
}

// BUSY is asked of the library at each read, so it falls when the chip's
// time says so even before the library's thread has reported the change.
TEST_F(BackendTest, BusyIsTheLibrarysLevelAtEachRead) {
  lib.busy = 1;
  init();
  EXPECT_EQ(digitalRead(3), HIGH);
  lib.busy = 0;                       // no callback yet
  EXPECT_EQ(digitalRead(3), LOW);
  pin(PLIMSEY_PIN_ID_BUSY, 1);        // a late report of an earlier level changes nothing
  EXPECT_EQ(digitalRead(3), LOW);
  lib.busy = 1;
  EXPECT_EQ(digitalRead(3), HIGH);
  pin(7, 1);                          // unknown pins are ignored
  EXPECT_EQ(digitalRead(3), HIGH);
}

TEST_F(BackendTest, ShortPulseIsDeliveredAsOneEdge) {
  init();
  EXPECT_EQ(refresh(), LOW);
  pin(PLIMSEY_PIN_ID_DIO1, 1);
  EXPECT_TRUE(wakePending());
  pin(PLIMSEY_PIN_ID_DIO1, 0);       // withdrawn before the refresh
  EXPECT_EQ(refresh(), HIGH);
  EXPECT_EQ(actions, 1);
  EXPECT_EQ(refresh(), LOW);
  EXPECT_EQ(refresh(), LOW);
  EXPECT_EQ(actions, 1);
}

TEST_F(BackendTest, SecondRiseWhileHighIsAnEdgeInTheSameRefresh) {
  init();
  pin(PLIMSEY_PIN_ID_DIO1, 1);
  EXPECT_EQ(refresh(), HIGH);
  EXPECT_EQ(actions, 1);
  EXPECT_EQ(refresh(), HIGH);        // still high, no new rise: no new edge
  pin(PLIMSEY_PIN_ID_DIO1, 0);
  pin(PLIMSEY_PIN_ID_DIO1, 1);       // second rise before the refresh
  EXPECT_EQ(refresh(), HIGH);        // low, then high, within the one refresh
  EXPECT_EQ(actions, 2);
  pin(PLIMSEY_PIN_ID_DIO1, 1);       // high again while high: not a rise
  EXPECT_EQ(refresh(), HIGH);
  EXPECT_EQ(actions, 2);
}

// The driver sees an edge before its next frame to the chip, and the edges
// the frame brought before it goes on, as an interrupt at the edge would:
// no loop refresh is needed.
TEST_F(BackendTest, Dio1RisesReachTheActionAroundEachSpiFrame) {
  init();
  uint8_t frame[4] = {0x12, 0, 0, 0};
  pin(PLIMSEY_PIN_ID_DIO1, 1);       // from the library's thread, between frames
  SPI.transfer(frame, sizeof(frame));
  EXPECT_EQ(actions, 1);
  pin(PLIMSEY_PIN_ID_DIO1, 0);       // cleared and raised again, while high at the last refresh
  pin(PLIMSEY_PIN_ID_DIO1, 1);
  SPI.transfer(frame, sizeof(frame));
  EXPECT_EQ(actions, 2);
  SPI.transfer(frame, sizeof(frame));
  EXPECT_EQ(refresh(), HIGH);
  EXPECT_EQ(actions, 2);             // each rise once
  detachInterrupt(4);
  pin(PLIMSEY_PIN_ID_DIO1, 0);
  pin(PLIMSEY_PIN_ID_DIO1, 1);
  SPI.transfer(frame, sizeof(frame));  // no action attached: nothing runs
  EXPECT_EQ(actions, 2);
}

TEST_F(BackendTest, InitialDio1LevelIsTakenAsIs) {
  lib.dio1 = 1;
  init();
  EXPECT_EQ(refresh(), HIGH);        // a level, not a counted rise
  pin(PLIMSEY_PIN_ID_DIO1, 1);
  EXPECT_EQ(refresh(), HIGH);
}

}  // namespace
