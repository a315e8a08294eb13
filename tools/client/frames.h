// Decoding of every frame a node sends, into one JSON object per frame with
// stable snake_case field names (docs/companion-protocol.md lists them), and
// a one-line text for people made from that object. The CLI, the tests and
// any view share these, so a frame reads the same everywhere.
// Decoding never reads past the frame: a frame too short for its code
// decodes as {"type": "malformed", ...}.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "client.h"
#include "names.h"

namespace tarnwick::client {

using Json = nlohmann::ordered_json;

// The frame as an object whose "type" names it ("direct_text",
// "advert_heard", "error", ...). With `names`, key prefixes get the
// contact's "name" where it is known (null otherwise).
Json decodeFrame(const Frame& f, const NameBook* names = nullptr);
// One line for a person, from a decodeFrame object.
std::string renderFrame(const Json& decoded);
// A decodePath object for a person: "none (flood)", "direct neighbour",
// "2 hops via ab,cd".
std::string renderPath(const Json& path);
// The name of a frame code ("RSP_OK", "PUSH_DELIVERED"), or "" when unknown.
const char* frameCodeName(uint8_t code);

// Seconds since 1970 as "2026-08-14 12:00:00 UTC".
std::string formatTime(uint32_t seconds);
// The path a path length byte and its bytes describe:
// {"hops": n, "hash_size": s, "hashes": ["ab", ...]}; null for 0xFF.
Json decodePath(uint8_t path_len, const uint8_t* bytes, size_t available);
// A mesh packet in wire form (radio frames, cards): {"route", "payload_type",
// "path", "payload_len"}, and for adverts "key", "name", "timestamp".
// {"valid": false} when the bytes are too short for what they announce.
Json decodePacket(const uint8_t* p, size_t len);
// CayenneLPP readings: [{"channel", "kind", "value", "unit"}]; an unknown
// reading type ends the list (the rest stays in the frame's "data").
Json decodeTelemetry(const uint8_t* data, size_t len);

}  // namespace tarnwick::client
