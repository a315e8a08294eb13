// plimsey_station: one station of the ether as a process of its own (the
// library keeps one station per process), for the two-station test. It
// joins the hub through libplimsey-sx1262.so, programs the emulated chip with
// SX126x SPI frames and either sends one frame or waits for one.
//
//   plimsey_station ID ETHER tx POWER_DBM HEX_PAYLOAD [COUNT]
//   plimsey_station ID ETHER rx [COUNT]
//
// With a COUNT the frame is sent that many times back to back (each SetTx
// issued as soon as the previous TxDone is seen), or that many frames are
// received, each reported on its own line.
//
// Lines on stdout (times are CLOCK_MONOTONIC microseconds, comparable
// between processes):
//   open failed: REASON                                   exit 2
//   listening                                             (rx, in RX mode)
//   sending at_us=T  /  sent at_us=T irq=XXXX             (tx)
//   received at_us=T irq=XXXX len=N data=HEX rssi_pkt=N snr_pkt=N
//   timeout                                               exit 3
// Settings: LoRa, 868 MHz, SF7, 125 kHz, CR 4/5, preamble 8, explicit
// header, CRC on, IQ normal, default sync word.
#include <time.h>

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

using Bytes = std::vector<uint8_t>;

constexpr int kWaitMs = 20000;
constexpr uint16_t kIrqTxDone = 0x0001, kIrqRxDone = 0x0002;

long long nowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

std::mutex g_mu;
std::condition_variable g_cv;
bool g_dio1 = false;  // guarded by g_mu

void onPin(void*, int pin, int level) {
  if (pin != PLIMSEY_PIN_ID_DIO1) return;
  std::lock_guard<std::mutex> g(g_mu);
  g_dio1 = level != 0;
  g_cv.notify_all();
}

bool waitDio1() {
  std::unique_lock<std::mutex> g(g_mu);
  return g_cv.wait_for(g, std::chrono::milliseconds(kWaitMs), [] { return g_dio1; });
}

plimsey_t* g_chip = nullptr;

Bytes spi(Bytes tx) {
  Bytes rx(tx.size());
  plimsey_transfer(g_chip, tx.data(), tx.size(), rx.data());
  return rx;
}

uint16_t irqStatus() {
  Bytes r = spi({0x12, 0, 0, 0});
  return uint16_t(r[2] << 8 | r[3]);
}

std::string hex(const uint8_t* d, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s;
}

bool unhex(const std::string& s, Bytes* out) {
  if (s.size() % 2) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    char* end = nullptr;
    std::string pair = s.substr(i, 2);
    long v = std::strtol(pair.c_str(), &end, 16);
    if (*end) return false;
    out->push_back(uint8_t(v));
  }
  return true;
}

int receiveOne();  // waits for RxDone and reports the frame

void configure(uint8_t len, uint16_t dio1_mask) {
  spi({0x80, 0x00});                                  // SetStandby(RC)
  spi({0x8A, 0x01});                                  // SetPacketType(LoRa)
  spi({0x86, 0x36, 0x40, 0x00, 0x00});                // SetRfFrequency(868 MHz)
  spi({0x8B, 7, 0x04, 0x01, 0x00});                   // SF7, 125 kHz, 4/5, no LDRO
  spi({0x8C, 0x00, 0x08, 0x00, len, 0x01, 0x00});     // preamble 8, explicit, len, CRC, IQ
  spi({0x8F, 0x00, 0x00});                            // SetBufferBaseAddress(0, 0)
  spi({0x08, 0x43, 0xFF, uint8_t(dio1_mask >> 8), uint8_t(dio1_mask), 0, 0, 0, 0});
  spi({0x02, 0x43, 0xFF});                            // ClearIrqStatus(all)
}

void clearIrq() {
  spi({0x02, 0x43, 0xFF});
  std::lock_guard<std::mutex> g(g_mu);
  g_dio1 = false;  // the chip lowers DIO1 before the transfer returns
}

int transmit(int power, const Bytes& payload, int count) {
  configure(uint8_t(payload.size()), kIrqTxDone);
  spi({0x8E, uint8_t(int8_t(power)), 0x04});  // SetTxParams(power, 200 us ramp)
  Bytes wr = {0x0E, 0x00};
  wr.insert(wr.end(), payload.begin(), payload.end());
  spi(wr);
  for (int i = 0; i < count; i++) {
    long long t0 = nowUs();
    spi({0x83, 0, 0, 0});  // SetTx, no timeout
    if (!waitDio1()) {
      std::printf("timeout\n");
      return 3;
    }
    long long at = nowUs();
    uint16_t irq = irqStatus();
    clearIrq();
    std::printf("sending at_us=%lld\nsent at_us=%lld irq=%04x\n", t0, at, irq);
  }
  return 0;
}

int receive(int count) {
  configure(255, kIrqRxDone);
  spi({0x82, 0xFF, 0xFF, 0xFF});  // SetRx, continuous
  std::printf("listening\n");
  std::fflush(stdout);
  for (int i = 0; i < count; i++)
    if (int rc = receiveOne()) return rc;
  return 0;
}

int receiveOne() {
  if (!waitDio1()) {
    std::printf("timeout\n");
    return 3;
  }
  long long at = nowUs();
  uint16_t irq = irqStatus();
  Bytes bs = spi({0x13, 0, 0, 0});  // GetRxBufferStatus: length, start
  Bytes rd = {0x1E, bs[3], 0};
  rd.resize(3 + bs[2], 0);
  Bytes data = spi(rd);
  Bytes ps = spi({0x14, 0, 0, 0, 0});  // GetPacketStatus: RssiPkt, SnrPkt, SignalRssiPkt
  std::printf("received at_us=%lld irq=%04x len=%u data=%s rssi_pkt=%u snr_pkt=%d\n", at, irq, bs[2],
              hex(data.data() + 3, bs[2]).c_str(), ps[2], int(int8_t(ps[3])));
  std::fflush(stdout);
  clearIrq();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: plimsey_station ID ETHER tx POWER HEX [COUNT] | rx [COUNT]\n");
    return 64;
  }
  std::string mode = argv[3];
  Bytes payload;
  if (mode == "tx" && (argc < 6 || !unhex(argv[5], &payload) || payload.empty() || payload.size() > 255)) {
    std::fprintf(stderr, "tx needs a power and 1..255 payload bytes in hex\n");
    return 64;
  }
  if (plimsey_station_open(std::atoi(argv[1]), "127.0.0.1", argv[2]) != 0) {
    std::printf("open failed: %s\n", plimsey_station_error());
    return 2;
  }
  g_chip = plimsey_open(0, onPin, nullptr);
  if (!g_chip) {
    std::printf("open failed: no chip\n");
    return 2;
  }
  int count_at = mode == "tx" ? 6 : 4;
  int count = argc > count_at ? std::atoi(argv[count_at]) : 1;
  int rc = mode == "tx" ? transmit(std::atoi(argv[4]), payload, count) : receive(count);
  std::fflush(stdout);
  plimsey_close(g_chip);
  plimsey_station_close();
  return rc;
}
