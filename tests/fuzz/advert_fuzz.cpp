// Advert app data: the parser reads only the given bytes (the input is an
// exact-size heap copy, so AddressSanitizer sees a read past it), and what
// it accepts encodes back to a block that parses to the same type, name and
// position.
#include <cstdlib>
#include <cstring>

#include <helpers/AdvertDataHelpers.h>
#include <helpers/TxtDataHelpers.h>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 255) return 0;
  AdvertDataParser p(data, static_cast<uint8_t>(size));
  if (!p.isValid()) return 0;
  FUZZ_CHECK(std::strlen(p.getName()) < MAX_ADVERT_DATA_SIZE, "name of %zu bytes", std::strlen(p.getName()));
  if (p.getType() == ADV_TYPE_NONE) return 0;  // the node never encodes placeholders
  // The builder takes degrees: micro-degrees / 1e6 and back may be off by
  // one (truncation of the binary fraction), which is what the node sends.
  AdvertDataBuilder b = p.hasLatLon()
                            ? AdvertDataBuilder(p.getType(), p.getName(), p.getIntLat() / 1000000.0, p.getIntLon() / 1000000.0)
                            : AdvertDataBuilder(p.getType(), p.getName());
  uint8_t block[MAX_ADVERT_DATA_SIZE + 1];
  uint8_t n = b.encodeTo(block);
  FUZZ_CHECK(n >= 1 && n <= MAX_ADVERT_DATA_SIZE, "encoded %u bytes", n);
  AdvertDataParser q(block, n);
  FUZZ_CHECK(q.isValid(), "own block does not parse");
  FUZZ_CHECK(q.getType() == p.getType(), "type %u became %u", p.getType(), q.getType());
  FUZZ_CHECK(q.hasLatLon() == p.hasLatLon(), "position flag lost");
  if (p.hasLatLon()) {
    FUZZ_CHECK(std::llabs(static_cast<long long>(q.getIntLat()) - p.getIntLat()) <= 1 &&
                   std::llabs(static_cast<long long>(q.getIntLon()) - p.getIntLon()) <= 1,
               "position %d,%d became %d,%d", p.getIntLat(), p.getIntLon(), q.getIntLat(), q.getIntLon());
  }
  // Names are cut to whole UTF-8 characters within the block.
  size_t room = MAX_ADVERT_DATA_SIZE - (p.hasLatLon() ? 9 : 1);
  size_t kept = mesh::validUtf8PrefixLength(p.getName(), room);
  FUZZ_CHECK(std::strlen(q.getName()) == kept && std::memcmp(q.getName(), p.getName(), kept) == 0,
             "name '%s' became '%s'", p.getName(), q.getName());
  return 0;
}
