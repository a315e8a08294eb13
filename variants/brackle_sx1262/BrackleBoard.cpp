/*
 * Prints the simulation's settings after the base board's banner. Values come from environment
 * variables through envOr, and the radio line picks single fields out of the board description
 * with boardField, with fieldOr supplying the defaults.
 */
#include <Logging.h>
#include "BrackleBoard.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* envOr(const char* name, const char* fallback) {
  const char* v = getenv(name);
  return v != nullptr && v[0] != '\0' ? v : fallback;
}

std::string boardField(const char* text, const char* key) {
  if (text == nullptr || key == nullptr) return std::string();
  // The quotes keep a key from matching inside a longer one: "chip" does not match "chipset".
  std::string quoted = std::string("\"") + key + "\"";
  const char* match = strstr(text, quoted.c_str());
  if (match == nullptr) return std::string();
  const char* colon = strchr(match + quoted.size(), ':');
  if (colon == nullptr) return std::string();
  const char* p = colon + 1;
  while (*p == ' ') p++;
  if (*p == '"') {
    const char* end = strchr(p + 1, '"');
    if (end == nullptr) return std::string();
    return std::string(p + 1, end);
  }
  // For "max_dbm": 22 } the span stops at the brace after "22 ", and trimming leaves "22".
  const char* end = p + strcspn(p, ",}");
  while (end > p && end[-1] == ' ') end--;
  return std::string(p, end);
}

namespace {

std::string fieldOr(const char* text, const char* key, const char* fallback) {
  std::string v = boardField(text, key);
  // A field present but empty, such as "", gets the fallback just like a missing one.
  return v.empty() ? fallback : v;
}

}  // namespace

void BrackleBoard::printBanner() {
  PortduinoBoard::printBanner();
  printf("%sfirmware: %s\n", arduino::logStamp(), envOr("TARNWICK_SIM_FIRMWARE", "(unpackaged)"));
  printf("%snode: %s at %s, ether %s\n", arduino::logStamp(), envOr("BRACKLE_NODE_ID", "?"),
         envOr("BRACKLE_BIND_ADDR", "?"), envOr("BRACKLE_ETHER", "?"));
  // An unset BRACKLE_BOARD leaves every field at its default; an empty one reads
  // as unset too.
  const char* board = envOr("BRACKLE_BOARD", nullptr);
  printf("%sradio: %s, max %s dBm at the connector, front end %s\n", arduino::logStamp(), fieldOr(board, "chip", "sx1262").c_str(), fieldOr(board, "max_dbm", "?").c_str(),
         fieldOr(board, "fem_part", "none").c_str());
}
