// The preferences text: reading any text never overruns (keys, tokens,
// nesting), and whatever settings it leaves are written as a text that reads
// back without error to the same settings (the second write equals the
// first). Decimal values of magnitude above 4294967040 print as "ovf",
// which reads as 0: the format cannot hold them, so the node keeps its
// settings inside their ranges; such inputs are only read, not compared.
#include <cmath>
#include <string>

#include "NodePrefs.h"
#include "fuzz_check.h"
#include "mem_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  fuzz::MemStream in(std::string(reinterpret_cast<const char*>(data), size));
  NodePrefs p;
  p.loadSerial(in);
  FUZZ_CHECK(p.node_name[sizeof p.node_name - 1] == 0, "name not terminated");
  FUZZ_CHECK(p.default_scope_name[sizeof p.default_scope_name - 1] == 0, "scope name not terminated");

  auto printable = [](double v) { return !(std::fabs(v) > 4294967040.0); };
  if (!printable(p.node_lat) || !printable(p.node_lon) || !printable(p.freq) || !printable(p.bw) ||
      !printable(p.airtime_factor) || !printable(p.rx_delay_base))
    return 0;

  fuzz::MemStream first;
  FUZZ_CHECK(p.saveSerial(first), "save failed");
  NodePrefs q;
  fuzz::MemStream again(first.out);
  FUZZ_CHECK(q.loadSerial(again), "its own text does not read back: %s", first.out.c_str());
  fuzz::MemStream second;
  FUZZ_CHECK(q.saveSerial(second), "second save failed");
  FUZZ_CHECK(first.out == second.out, "round trip changed the text:\n%s\n%s", first.out.c_str(), second.out.c_str());
  return 0;
}
