// The keys a topology file may hold, in one place for the two programs that
// read it: brackle-ether (stations, model, links) and brackle-sim (launcher
// settings, node settings inside stations). Each side refuses any key that
// neither knows, so a typo ("reapeat", "lossdb") is an error instead of a
// setting silently not applied. unknownKey() words that error, with a "did
// you mean" for a near miss.
#pragma once

#include <initializer_list>
#include <string>

namespace brackle {

using KeySet = std::initializer_list<const char*>;

inline constexpr KeySet kTopologyKeys = {"seed", "model", "stations", "links", "launcher", "name", "comment"};
inline constexpr KeySet kModelKeys = {"preset", "pl_d0", "d0", "gamma", "sigma", "noise_figure",
                                      "symmetric_shadowing"};
// The hub's station keys (id, position, gains) and the launcher's (name and the node's settings).
inline constexpr KeySet kStationKeys = {"id",   "x",   "y",     "tx_gain_db", "rx_gain_db", "name",
                                        "lat",  "lon", "radio", "repeat",     "companion_port", "pty"};
inline constexpr KeySet kLinkKeys = {"a", "b", "loss_db", "oneway"};
inline constexpr KeySet kLauncherKeys = {"base_port", "radio"};
inline constexpr KeySet kRadioKeys = {"freq", "bw", "sf", "cr", "tx"};

bool knownKey(const std::string& key, KeySet known);
// `where: unknown key "KEY"` (`unknown top-level key "KEY"` for an empty
// `where`), plus ` (did you mean "NEAR"?)` when a known key is within two
// edits, ignoring case (one edit for keys of up to four letters, none for
// one or two).
std::string unknownKey(const std::string& where, const std::string& key, KeySet known);
// `not valid JSON: ...` from a JSON parser's exception text, without the
// library's "[json.exception...]" prefix: the part a user can act on.
std::string notValidJson(const std::string& what);

}  // namespace brackle
