// A one-radio program on the whole stack, for multi-process tests:
//   station_probe recv TIMEOUT_MS   prints "READY", then "RX <hex> <rssi> <snr>" per frame
//   station_probe send HEX          prints "TX <airtime_ms> <elapsed_ms>" when sent
// Station and ether come from the usual BRACKLE_* variables. Exit 0 on
// success, 2 on a timeout.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ArduinoTime.h"
#include "CustomSX1262.h"
#include "CustomSX1262Wrapper.h"
#include "PortduinoGPIO.h"
#include "Tarnwick.h"
#include "WholeFrameHal.h"
#include "idle.h"
#include "plimsey_portduino.h"

namespace {

class ProbeBoard : public mesh::MainBoard {
public:
  uint16_t getBattMilliVolts() override { return 0; }
  const char* getManufacturerName() const override { return "probe"; }
  void reboot() override {}
  void idle(uint32_t) override {}
  uint8_t getStartupReason() const override { return 0; }
};

// Each object is built on the one before it, and globals of one file are initialised in order of
// declaration, so this order must stay. The pins are NSS 1, DIO1 4, reset 2 and BUSY 3.
WholeFrameHal hal(SPI);
Module mod(&hal, 1, 4, 2, 3);
CustomSX1262 radio(&mod);
ProbeBoard board;
CustomSX1262Wrapper driver(radio, board);

// Waits at most wait_ms, or less if the driver wants an earlier loop(): pass(50) with a poll of 20
// waits 20 ms, and a negative poll changes nothing. The pins are refreshed after the wait, before
// the caller asks the driver again.
void pass(uint32_t wait_ms) {
  int poll = driver.pollMillis();
  if (poll >= 0 && (uint32_t)poll < wait_ms) wait_ms = (uint32_t)poll;
  rnode_idle(wait_ms);
  gpioRefreshInterruptPins();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: station_probe recv TIMEOUT_MS | send HEX\n");
    return 1;
  }
  // Into a pipe, stdout would be fully buffered and a parent waiting for READY would not see it in
  // time.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  gpioInit();
  native_radio_backend_init();
  if (!radio.std_init(nullptr)) return 1;
  driver.begin();
  driver.setParams(869.618f, 500.0f, 7, 5);
  uint8_t buf[255];
  // Starts reception before READY is printed, so a sender launched on that line finds this station
  // listening.
  driver.recvRaw(buf, sizeof(buf));

  if (strcmp(argv[1], "recv") == 0) {
    unsigned long deadline = millis() + strtoul(argv[2], nullptr, 10);
    printf("READY\n");
    // The signed difference stays right when millis() wraps around.
    while ((long)(deadline - millis()) > 0) {
      int n = driver.recvRaw(buf, sizeof(buf));
      if (n > 0) {
        std::string hex;
        char b[3];
        for (int i = 0; i < n; i++) {
          snprintf(b, sizeof(b), "%02x", buf[i]);
          hex += b;
        }
        printf("RX %s %.1f %.2f\n", hex.c_str(), driver.getLastRSSI(), driver.getLastSNR());
        return 0;
      }
      driver.loop();
      pass(50);
    }
    return 2;
  }

  std::string hex = argv[2];
  int len = (int)hex.size() / 2;
  for (int i = 0; i < len && i < 255; i++) buf[i] = (uint8_t)strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16);
  // Taken before the start, so the elapsed time covers the whole send as well as the polling.
  unsigned long t0 = millis();
  if (!driver.startSendRaw(buf, len)) return 1;
  while (millis() - t0 < 5000) {
    if (driver.isSendComplete()) {
      driver.onSendFinished();
      printf("TX %u %lu\n", driver.getEstAirtimeFor(len), millis() - t0);
      return 0;
    }
    pass(50);
  }
  return 2;
}
