// The mesh shape the node benches share: stations 1..n on a grid of `cols`
// columns, each linked to its right and lower neighbour at 110 dB. Returns
// the topology's "links" array as JSON text.
#pragma once

#include <sstream>
#include <string>

namespace bench {

inline std::string gridLinks(int n, int cols) {
  std::ostringstream t;
  t << "[";
  bool first = true;
  for (int i = 0; i < n; i++) {
    int right = (i % cols + 1 < cols && i + 1 < n) ? i + 1 : -1;
    int down = i + cols < n ? i + cols : -1;
    for (int j : {right, down}) {
      if (j < 0) continue;
      t << (first ? "" : ", ") << R"({"a": )" << i + 1 << R"(, "b": )" << j + 1 << R"(, "loss_db": 110})";
      first = false;
    }
  }
  t << "]";
  return t.str();
}

}  // namespace bench
