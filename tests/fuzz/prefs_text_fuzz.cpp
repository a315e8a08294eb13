// The preferences text: reading any text never overruns (keys, tokens,
// nesting), and whatever settings it leaves are written as a text that reads
// back without error. A write rounds decimals to their printed places (a
// value that rounds to zero prints as "0.0000" and reads back as 0, which
// then prints as "0"), so the settings settle after one write and read: the
// second and third writes are equal. Decimal values of magnitude above 4294967040 print as "ovf",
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
  // Reads a text this program wrote and writes it again.
  auto rewrite = [](const std::string& text) {
    NodePrefs q;
    fuzz::MemStream in(text);
    FUZZ_CHECK(q.loadSerial(in), "its own text does not read back: %s", text.c_str());
    fuzz::MemStream out;
    FUZZ_CHECK(q.saveSerial(out), "save of a read-back text failed");
    return out.out;
  };
  const std::string second = rewrite(first.out);
  const std::string third = rewrite(second);
  FUZZ_CHECK(second == third, "round trip changed the text:\n%s\n%s", second.c_str(), third.c_str());
  return 0;
}
