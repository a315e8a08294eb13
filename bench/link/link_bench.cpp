// Throughput of the companion link on the main thread: frame assembly from a byte
// stream, the console stream's pass-through framing in front of it, and framing
// on the way out.
#include "ArduinoSerialInterface.h"
#include "SimSerialPort.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Replays one buffer of bytes for ever; writes go nowhere.
class LoopStream : public Stream {
public:
  using Print::write;
  explicit LoopStream(std::vector<uint8_t> bytes) : in(std::move(bytes)) {}
  size_t write(uint8_t) override { return 1; }
  size_t write(const uint8_t*, size_t len) override { return len; }
  int available() override { return static_cast<int>(in.size() - pos); }
  int read() override {
    if (pos == in.size()) return -1;
    return in[pos++];
  }
  int peek() override { return pos < in.size() ? in[pos] : -1; }
  std::vector<uint8_t> in;
  size_t pos = 0;
};

std::vector<uint8_t> frames(size_t count, size_t len) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i < count; ++i) {
    b.push_back(0x3C);
    b.push_back(static_cast<uint8_t>(len));
    b.push_back(static_cast<uint8_t>(len >> 8));
    for (size_t j = 0; j < len; ++j) b.push_back(static_cast<uint8_t>(j));
  }
  return b;
}

void BM_FrameReceive(benchmark::State& state) {
  size_t len = static_cast<size_t>(state.range(0));
  LoopStream s(frames(256, len));
  ArduinoSerialInterface link;
  link.begin(s);
  uint8_t buf[MAX_FRAME_SIZE];
  for (auto _ : state) {
    if (s.pos == s.in.size()) s.pos = 0;
    benchmark::DoNotOptimize(link.checkRecvFrame(buf));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(len + 3));
}
BENCHMARK(BM_FrameReceive)->Arg(16)->Arg(64)->Arg(176);

void BM_FrameWrite(benchmark::State& state) {
  LoopStream s({});
  ArduinoSerialInterface link;
  link.begin(s);
  uint8_t frame[MAX_FRAME_SIZE] = {};
  for (auto _ : state) benchmark::DoNotOptimize(link.writeFrame(frame, 64));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameWrite);

// The console stream with its channel active, fed as its reader thread would.
class BenchConsole : public SimConsole {
public:
  BenchConsole(int in, int out) : SimConsole(in, out) {}
  void feed(const std::vector<uint8_t>& b) { received(b.data(), b.size()); }

protected:
  bool handlerPresent() override { return true; }
  void callHandler(char*, char* reply) override { reply[0] = '\0'; }
};

void BM_ConsoleFramedLink(benchmark::State& state) {
  unsetenv("TARNWICK_SERIAL_LISTEN");
  int in[2];
  if (pipe(in) != 0) return;
  close(in[1]);
  int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Lives to the end of the process, as its reader thread may.
  static BenchConsole* console = new BenchConsole(in[0], out);
  console->begin(115200);
  ArduinoSerialInterface link;
  link.begin(*console);
  std::vector<uint8_t> batch = frames(64, 64);
  uint8_t buf[MAX_FRAME_SIZE];
  int64_t got = 0;
  for (auto _ : state) {
    console->feed(batch);
    while (link.checkRecvFrame(buf) > 0) got++;
  }
  state.SetItemsProcessed(got);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(batch.size()));
}
BENCHMARK(BM_ConsoleFramedLink);

}  // namespace

BENCHMARK_MAIN();
