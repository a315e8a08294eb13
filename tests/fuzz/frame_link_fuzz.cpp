// The framed-link receiver against a model of the stream format: the input
// is split into chunks (the first byte of each chunk: its length, and
// whether a new app connects before it), fed to ArduinoSerialInterface, and
// the frames it returns must be those the model finds; every frame it
// returns then writes back as '>' + length + the same bytes.
#include <cstring>
#include <string>
#include <vector>

#include <ArduinoSerialInterface.h>

#include "fuzz_check.h"
#include "mem_stream.h"

namespace {

// The format, written plainly: '<', length (LE16), that many bytes; empty
// frames vanish, bytes past MAX_FRAME_SIZE are read and dropped, and a new
// peer abandons a frame in progress.
struct Model {
  int state = 0;
  size_t want = 0;
  std::string got;
  std::vector<std::string> frames;

  void newPeer() { state = 0; }
  void feed(uint8_t b) {
    switch (state) {
      case 0:
        if (b == ArduinoSerialInterface::FRAME_START_IN) state = 1;
        break;
      case 1:
        want = b;
        state = 2;
        break;
      case 2:
        want |= size_t(b) << 8;
        got.clear();
        state = want ? 3 : 0;
        break;
      default:
        got.push_back(static_cast<char>(b));
        if (got.size() == want) {
          frames.push_back(got.substr(0, MAX_FRAME_SIZE));
          state = 0;
        }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::MemStream stream;
  ArduinoSerialInterface link;
  link.begin(stream);
  link.enable();
  Model model;
  std::vector<std::string> frames;
  uint8_t buf[MAX_FRAME_SIZE];
  size_t i = 0;
  while (i < size) {
    uint8_t ctl = data[i++];
    size_t n = std::min<size_t>(ctl & 0x7F, size - i);
    if (ctl & 0x80) {
      // A new peer: the link notices at the first byte it reads from it.
      stream.peer++;
      model.newPeer();
    }
    stream.in.append(reinterpret_cast<const char*>(data + i), n);
    for (size_t k = 0; k < n; k++) model.feed(data[i + k]);
    i += n;
    for (size_t got; (got = link.checkRecvFrame(buf)) > 0;) {
      FUZZ_CHECK(got <= MAX_FRAME_SIZE, "frame of %zu bytes", got);
      frames.emplace_back(reinterpret_cast<const char*>(buf), got);
    }
    FUZZ_CHECK(stream.pos == stream.in.size(), "the link left %zu bytes unread", stream.in.size() - stream.pos);
  }
  FUZZ_CHECK(frames == model.frames, "link found %zu frames, the model %zu", frames.size(), model.frames.size());
  for (const std::string& f : frames) {
    stream.out.clear();
    size_t w = link.writeFrame(reinterpret_cast<const uint8_t*>(f.data()), f.size());
    std::string want = std::string(1, '>') + char(f.size() & 0xFF) + char(f.size() >> 8) + f;
    FUZZ_CHECK(w == f.size() && stream.out == want, "writeFrame wrote %zu bytes", stream.out.size());
  }
  return 0;
}
