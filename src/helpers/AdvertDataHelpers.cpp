/*
 * Converts between an advert's fields and its packed app-data block. The builder turns degrees
 * into integers in its constructor; encodeTo() then appends each present field behind the flags
 * byte and sets that field's bit. The parser walks the block with the same kind of running offset,
 * so both must handle the fields in the same order. Integers pass through byte-wise helpers, which
 * keeps the format independent of host byte order and alignment.
 */
#include "helpers/AdvertDataHelpers.h"

#include <string.h>

#include "helpers/TxtDataHelpers.h"

namespace {

void putLE32(uint8_t* dest, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  dest[0] = u & 0xFF; dest[1] = (u >> 8) & 0xFF; dest[2] = (u >> 16) & 0xFF; dest[3] = u >> 24;
}

void putLE16(uint8_t* dest, uint16_t v) {
  dest[0] = v & 0xFF; dest[1] = v >> 8;
}

int32_t getLE32(const uint8_t* src) {
  uint32_t u = src[0] | (src[1] << 8) | (src[2] << 16) | (static_cast<uint32_t>(src[3]) << 24);
  return static_cast<int32_t>(u);
}

uint16_t getLE16(const uint8_t* src) {
  return static_cast<uint16_t>(src[0] | (src[1] << 8));
}

// Degrees to micro-degrees, truncated toward zero. Out-of-range or NaN input
// (never produced by real positions) saturates instead of being undefined.
int32_t toMicroDegrees(double deg) {
  double v = deg * 1000000.0;
  // NaN is the one value unequal to itself. It fails both range tests below, so without this line
  // it would reach the cast.
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace

AdvertDataBuilder::AdvertDataBuilder(uint8_t type, const char* name)
    : _type(type), _has_loc(false), _name(name), _lat(0), _lon(0), _extra1(0), _extra2(0) {}

AdvertDataBuilder::AdvertDataBuilder(uint8_t type, const char* name, double lat, double lon)
    : _type(type), _has_loc(true), _name(name), _lat(toMicroDegrees(lat)),
      _lon(toMicroDegrees(lon)), _extra1(0), _extra2(0) {}

uint8_t AdvertDataBuilder::encodeTo(uint8_t* app_data) const {
  // Only the low four bits carry the type; the others are the presence flags.
  app_data[0] = _type & ADV_TYPE_MASK;
  uint8_t i = 1;
  if (_has_loc) {
    app_data[0] |= ADV_LATLON_MASK;
    putLE32(&app_data[i], _lat); i += 4;
    putLE32(&app_data[i], _lon); i += 4;
  }
  if (_extra1) {
    app_data[0] |= ADV_FEAT1_MASK;
    putLE16(&app_data[i], _extra1); i += 2;
  }
  if (_extra2) {
    app_data[0] |= ADV_FEAT2_MASK;
    putLE16(&app_data[i], _extra2); i += 2;
  }
  if (_name && *_name) {
    // The name gets what remains of the 32 bytes: 31 without a position, 23 with one (i = 9).
    size_t n = mesh::validUtf8PrefixLength(_name, MAX_ADVERT_DATA_SIZE - i);
    if (n > 0) {
      app_data[0] |= ADV_NAME_MASK;
      memcpy(&app_data[i], _name, n);
      i += n;
    }
  }
  return i;
}

AdvertDataParser::AdvertDataParser(const uint8_t* app_data, uint8_t app_data_len)
    : _flags(0), _valid(false), _lat(0), _lon(0), _extra1(0), _extra2(0) {
  memset(_name, 0, sizeof(_name));
  if (app_data == nullptr || app_data_len < 1) return;
  _flags = app_data[0];
  uint8_t i = 1;
  if (_flags & ADV_LATLON_MASK) {
    // An early return leaves _valid false although _flags is already set, so callers must check
    // isValid() before hasLatLon() or getType().
    if (app_data_len < i + 8) return;
    _lat = getLE32(&app_data[i]);
    _lon = getLE32(&app_data[i + 4]);
    i += 8;
  }
  if (_flags & ADV_FEAT1_MASK) {
    if (app_data_len < i + 2) return;
    _extra1 = getLE16(&app_data[i]); i += 2;
  }
  if (_flags & ADV_FEAT2_MASK) {
    if (app_data_len < i + 2) return;
    _extra2 = getLE16(&app_data[i]); i += 2;
  }
  if (_flags & ADV_NAME_MASK) {
    // Cannot underflow: each earlier field was checked against app_data_len, so i is at most equal
    // to it.
    size_t n = app_data_len - i;
    if (n > sizeof(_name) - 1) n = sizeof(_name) - 1;
    memcpy(_name, &app_data[i], n);
    _name[n] = 0;
  }
  _valid = true;
}
