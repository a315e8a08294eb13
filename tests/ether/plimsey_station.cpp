// A minimal station program on libplimsey-sx1262.so for the scenario tests:
// joins the ether, programs the emulated SX1262 through raw SPI frames and
// either receives one frame or sends one. Prints one result line on stdout.
//   plimsey_station ID ETHER rx TIMEOUT_MS
//     -> "ready" once in RX, then "rx t_us=T len=N rssi=R snr=S payload=HEX" or "rx timeout"
//   plimsey_station ID ETHER tx HEX
//     -> "tx t_us=T" at SetTx, then "txdone t_us=T"
// Exit 0 on success, 2 when the ether refuses or does not answer, 1 otherwise.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "plimsey.h"

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
int g_dio1 = 0;

void onPin(void*, int pin, int level) {
  if (pin != PLIMSEY_PIN_ID_DIO1) return;
  std::lock_guard<std::mutex> g(g_mu);
  g_dio1 = level;
  g_cv.notify_all();
}

long long monoUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

plimsey_t* g_chip = nullptr;

bool waitBusyLow() {
  for (int i = 0; i < 2000; ++i) {
    if (!plimsey_pin(g_chip, PLIMSEY_PIN_ID_BUSY)) return true;
    usleep(50);
  }
  return false;
}

std::vector<uint8_t> spi(std::vector<uint8_t> tx) {
  if (!waitBusyLow()) {
    std::fprintf(stderr, "BUSY stuck high\n");
    std::exit(1);
  }
  std::vector<uint8_t> rx(tx.size());
  plimsey_transfer(g_chip, tx.data(), tx.size(), rx.data());
  return rx;
}

bool waitDio1(int timeout_ms) {
  std::unique_lock<std::mutex> g(g_mu);
  return g_cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [] { return g_dio1 != 0; });
}

// SF7, 125 kHz, 4/5, 8-symbol preamble, explicit header, CRC on, sync 0x12,
// 869.525 MHz, 14 dBm.
void configure(uint8_t len) {
  const uint32_t frf = uint32_t((869525000ull << 25) / 32000000ull);
  spi({0x80, 0x00});
  spi({0x8A, 0x01});
  spi({0x8F, 0x00, 0x00});
  spi({0x86, uint8_t(frf >> 24), uint8_t(frf >> 16), uint8_t(frf >> 8), uint8_t(frf)});
  spi({0x8B, 0x07, 0x04, 0x01, 0x00});
  spi({0x8C, 0x00, 0x08, 0x00, len, 0x01, 0x00});
  spi({0x0D, 0x07, 0x40, 0x14, 0x24});
  spi({0x8E, 0x0E, 0x04});
  spi({0x08, 0x00, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00});  // TxDone|RxDone on DIO1
  spi({0x02, 0xFF, 0xFF});
}

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: plimsey_station ID ETHER rx TIMEOUT_MS | tx HEX\n");
    return 1;
  }
  if (plimsey_station_open(std::atoi(argv[1]), "127.0.0.1", argv[2]) != 0) {
    std::printf("open failed\n");
    return 2;
  }
  g_chip = plimsey_open(0, onPin, nullptr);
  if (!g_chip) return 1;
  plimsey_reset(g_chip);
  std::string mode = argv[3];
  if (mode == "rx") {
    configure(255);
    spi({0x82, 0xFF, 0xFF, 0xFF});
    waitBusyLow();
    std::printf("ready\n");
    std::fflush(stdout);
    if (!waitDio1(std::atoi(argv[4]))) {
      std::printf("rx timeout\n");
      return 1;
    }
    long long t = monoUs();
    auto irq = spi({0x12, 0, 0, 0});
    auto st = spi({0x13, 0, 0, 0});
    uint8_t len = st[2], off = st[3];
    std::vector<uint8_t> rd(3 + len, 0);
    rd[0] = 0x1E;
    rd[1] = off;
    auto data = spi(rd);
    auto ps = spi({0x14, 0, 0, 0, 0});
    std::printf("rx t_us=%lld irq=%04x len=%u rssi=%.1f snr=%.2f payload=%s\n", t, (irq[2] << 8) | irq[3], len,
                -ps[2] / 2.0, int8_t(ps[3]) / 4.0, hex(data.data() + 3, len).c_str());
    return 0;
  }
  if (mode == "tx") {
    std::string h = argv[4];
    std::vector<uint8_t> payload;
    for (size_t i = 0; i + 1 < h.size(); i += 2) payload.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
    configure(uint8_t(payload.size()));
    std::vector<uint8_t> wb = {0x0E, 0x00};
    wb.insert(wb.end(), payload.begin(), payload.end());
    spi(wb);
    std::printf("tx t_us=%lld\n", monoUs());
    std::fflush(stdout);
    spi({0x83, 0x00, 0x00, 0x00});
    if (!waitDio1(10000)) {
      std::printf("tx timeout\n");
      return 1;
    }
    std::printf("txdone t_us=%lld\n", monoUs());
    return 0;
  }
  return 1;
}
