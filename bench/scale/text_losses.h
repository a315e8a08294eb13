// text_losses: accounts for every direct text of a scale run from the hub's
// events file (docs/events.md). Called by scale_bench after its mesh stopped
// (the hub has then written every record), or on a kept run directory with
// `scale_bench --account DIR`; one thread, no state between calls.
//
// Each text that was not acknowledged gets one class: where its last chance
// ended (the text never on the air, the text or its acknowledgement lost on
// the way or at its receiver, no acknowledgement sent, an acknowledgement
// heard but not reported) and what the radio said there (an outcome of
// docs/radio-model.md, `refused_by_radio` with the chip's reason, or
// `not_forwarded` / `no_link_to_next_hop` when a node, not the air, ended it).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace scale {

// One text as the bench sent it: scale_bench writes these to texts.json.
struct TextRecord {
  int from = 0;                // the sender's station
  std::string to_key;          // the contact's public key, hex
  std::vector<uint32_t> tags;  // the acknowledgement each send awaited
  bool delivered = false;      // the sender's node pushed one of them
};

// Reads the records scale_bench wrote; false with `err` naming the place.
bool readTextRecords(const std::string& path, std::vector<TextRecord>* out, std::string* err);

// The accounting of `texts` against the events file at `events_path`:
// {"not_delivered", "classes": {CLASS: count}, "outcomes": {...}}, where
// `outcomes` counts every failed reception of the lost texts' copies and
// acknowledgements at the stations that mattered. False with `err` naming the
// file and line when it cannot be read.
bool accountTextLosses(const std::string& events_path, const std::vector<TextRecord>& texts, nlohmann::json* out,
                       std::string* err);

}  // namespace scale
