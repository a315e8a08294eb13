// App-data block of an advert: the encoder this node uses for its own adverts
// and the decoder for received ones. Pure value types; the chat layer calls
// them on the main-loop thread.
//
// Block layout (at most 32 bytes, little-endian, fields packed in this order,
// absent fields take no room):
//
//   +-------+-----------+-----------+--------+--------+----------------------+
//   | flags | lat int32 | lon int32 | feat1  | feat2  | name (to end, no NUL)|
//   |  1    | 4 if 0x10 | 4 if 0x10 |2 if 0x20|2 if 0x40| rest if 0x80       |
//   +-------+-----------+-----------+--------+--------+----------------------+
//   flags: bits 0-3 node type, 0x10 position, 0x20 feature word 1,
//          0x40 feature word 2, 0x80 name.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define MAX_ADVERT_DATA_SIZE  32

#define ADV_TYPE_NONE      0  // placeholder contacts inside the node
#define ADV_TYPE_CHAT      1  // this node's own type
#define ADV_TYPE_REPEATER  2
#define ADV_TYPE_ROOM      3  // server node: logins carry sync_since
#define ADV_TYPE_SENSOR    4

#define ADV_TYPE_MASK      0x0F
#define ADV_LATLON_MASK    0x10
#define ADV_FEAT1_MASK     0x20
#define ADV_FEAT2_MASK     0x40
#define ADV_NAME_MASK      0x80

class AdvertDataBuilder {
  uint8_t _type;
  bool _has_loc;
  const char* _name;  // not owned; must outlive encodeTo()
  int32_t _lat;
  int32_t _lon;
  uint16_t _extra1;
  uint16_t _extra2;

public:
  AdvertDataBuilder(uint8_t type, const char* name);
  // lat/lon in degrees; stored as degrees x 1,000,000 truncated toward zero.
  AdvertDataBuilder(uint8_t type, const char* name, double lat, double lon);

  // Writes at most MAX_ADVERT_DATA_SIZE bytes; returns the length written.
  uint8_t encodeTo(uint8_t* app_data) const;
};

class AdvertDataParser {
  uint8_t _flags;
  bool _valid;
  char _name[MAX_ADVERT_DATA_SIZE];
  int32_t _lat;
  int32_t _lon;
  uint16_t _extra1;
  uint16_t _extra2;

public:
  // Reads only app_data[0 .. app_data_len); a block shorter than its flags
  // announce is invalid. Name bytes beyond 31 are dropped.
  AdvertDataParser(const uint8_t* app_data, uint8_t app_data_len);

  bool isValid() const { return _valid; }
  uint8_t getType() const { return _flags & ADV_TYPE_MASK; }
  bool hasName() const { return _name[0] != 0; }
  const char* getName() const { return _name; }
  bool hasLatLon() const { return (_flags & ADV_LATLON_MASK) != 0; }
  int32_t getIntLat() const { return _lat; }
  int32_t getIntLon() const { return _lon; }
  uint16_t getFeat1() const { return _extra1; }
  uint16_t getFeat2() const { return _extra2; }
};
