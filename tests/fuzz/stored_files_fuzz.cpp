// The stored-files loader: a node starts on a root whose files are made by
// the fuzzer (identity, preferences text, the older binary preferences,
// contacts, channels, a blob), answers its app, and whatever it loaded and
// wrote back is stable: a second start on the same root answers the same
// to the same questions.
//
// Input: records of | file selector | length lo | length hi | bytes |.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_node.h"

namespace {

using fuzz::Bytes;

const char* const kFiles[] = {"/identity/_main.id", "/prefs.json", "/new_prefs", "/contacts3",
                              "/channels2", "/bl/0102030405060708"};

std::string hex(const Bytes& b) {
  std::string s;
  char t[4];
  for (uint8_t c : b) std::snprintf(t, sizeof t, "%02x", c), s += t;
  return s;
}

// What an app sees of the node's loaded state.
std::vector<Bytes> snapshot(fuzz::FuzzNode& n) {
  std::vector<Bytes> all;
  auto add = [&](const Bytes& cmd) {
    std::vector<Bytes> got = fuzz::ask(n, cmd);
    FUZZ_CHECK(!got.empty(), "no answer to command %u", cmd[0]);
    all.insert(all.end(), got.begin(), got.end());
    return got;
  };
  add({CMD_HELLO, 3, 0, 0, 0, 0, 0, 0});
  add({CMD_QUERY_DEVICE, 3});
  std::vector<Bytes> listing = add({CMD_LIST_CONTACTS});
  FUZZ_CHECK(listing.front()[0] == RSP_CONTACTS_BEGIN && listing.back()[0] == RSP_CONTACTS_END,
             "listing of %zu frames", listing.size());
  uint32_t count = companion_test::getU32(listing.front(), 1);
  // Records with lastmod 0 are counted but not listed (they are never
  // newer than the "since" of a full listing).
  FUZZ_CHECK(listing.size() - 2 <= count, "RSP_CONTACTS_BEGIN says %u, %zu records came", count, listing.size() - 2);
  for (uint8_t ch = 0; ch < 64; ch++)
    if (add({CMD_READ_CHANNEL, ch}).front()[0] != RSP_CHANNEL_RECORD) break;
  // The name field of the older binary file may hold bytes after its
  // terminator; the text file keeps only the name. Compare names.
  add({CMD_READ_DEFAULT_SCOPE});
  Bytes& scope = all.back();
  if (scope[0] == RSP_DEFAULT_SCOPE && scope.size() >= 32) {
    auto end = std::find(scope.begin() + 1, scope.begin() + 32, 0);
    std::fill(end, scope.begin() + 32, 0);
  }
  add({CMD_READ_AUTOADD});
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  companion_test::NodeRoot root;
  ::mkdir((root.dir.path() + "/identity").c_str(), 0700);
  for (size_t i = 0; i + 3 <= size;) {
    const char* name = kFiles[data[i] % (sizeof kFiles / sizeof kFiles[0])];
    size_t n = std::min<size_t>(data[i + 1] | data[i + 2] << 8, size - i - 3);
    std::ofstream(root.dir.path() + name, std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(data + i + 3), static_cast<std::streamsize>(n));
    i += 3 + n;
  }
  tarnwick_test::Medium medium;
  int radio = medium.addRadio();
  std::vector<Bytes> first, second;
  {
    fuzz::FuzzNode node(medium, radio, root, 1);
    first = snapshot(node);
  }
  {
    fuzz::FuzzNode node(medium, radio, root, 1);
    second = snapshot(node);
  }
  // A position, frequency or bandwidth converted from the older binary file
  // is a full double or float; the text keeps six (position) or four decimals,
  // so the next start may differ by one unit of RSP_NODE_INFO (1 micro-degree,
  // 1 kHz, 1 Hz).
  auto samePosition = [](Bytes& a, const Bytes& b) {
    if (a.size() < 56 || a.size() != b.size() || a[0] != RSP_NODE_INFO || b[0] != RSP_NODE_INFO) return;
    for (size_t at : {36u, 40u, 48u, 52u}) {
      int64_t d = int64_t(int32_t(companion_test::getU32(a, at))) - int32_t(companion_test::getU32(b, at));
      if (d >= -1 && d <= 1) std::copy(b.begin() + at, b.begin() + at + 4, a.begin() + at);
    }
  };
  if (!first.empty() && !second.empty()) samePosition(first[0], second[0]);
  if (first != second) {
    std::ifstream prefs(root.dir.path() + "/prefs.json");
    std::fprintf(stderr, "prefs.json after the first start: %s\n",
                 std::string(std::istreambuf_iterator<char>(prefs), {}).c_str());
  }
  size_t at = 0;
  while (at < first.size() && at < second.size() && first[at] == second[at]) at++;
  FUZZ_CHECK(first == second, "a restart on the same files answers differently, from frame %zu:\n%s\n%s", at,
             at < first.size() ? hex(first[at]).c_str() : "(none)", at < second.size() ? hex(second[at]).c_str() : "(none)");
  return 0;
}
