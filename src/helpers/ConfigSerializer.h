// ConfigSerializer: a settings class describes its members once, in
// structure(), as a sequence of def() calls; the same description writes and
// reads the compact one-line text form of the preferences file. Runs one load
// or save at a time on the main-loop thread; the stream lives for the call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <Stream.h>

// Text form, one line, no blanks:
//   {key:value,key:"text",key:"0A1B",sub:{key:value},...}
// Keys unquoted (A-Z a-z _, at most 15 chars); unquoted values 0-9 a-z - .;
// quoted values escape \n \r \" \\ (reading also accepts \/); tokens at most
// 127 chars; at most 7 nested levels; an object has at least one member.
#define CONFIG_MAX_KEY_LEN 15
#define CONFIG_MAX_TOKEN_LEN 127
#define CONFIG_MAX_LEVELS 8

class ConfigSerializer {
public:
  enum OP { READ = 0, WRITE = 1 };

  struct Context {
    Stream* _f;
    OP _op;
    uint8_t rd_len = 0;   // length of the token being read
    uint8_t rd_mode = 0;  // tokenizer state
    char pending = 0;     // one pushed-back character, 0 for none
    char rd_buf[CONFIG_MAX_TOKEN_LEN + 1] = {};
    char _keys[CONFIG_MAX_LEVELS][CONFIG_MAX_KEY_LEN + 1] = {};
    bool success = true;
    int level = 0;        // object nesting of the value being applied

    Context(Stream* f, OP op) : _f(f), _op(op) {}
    // 0 end of input, -1 error, 1 key complete, 2 value complete,
    // 3 object opens, 4 object closes, 5 character consumed.
    int readNext();

  private:
    bool append(char c);
  };

  ConfigSerializer() = default;
  // A copy is a fresh serializer: no load or save in progress.
  ConfigSerializer(const ConfigSerializer&) : ConfigSerializer() {}
  ConfigSerializer& operator=(const ConfigSerializer&) { return *this; }

  // True when every byte was written.
  bool saveSerial(Stream& s);
  // True when the whole text was well formed; values read before an error stay.
  bool loadSerial(Stream& s);

  virtual void structure() = 0;

protected:
  ~ConfigSerializer() = default;  // settings objects are never deleted through this base

  void def(const char* key, int32_t& value);
  void def(const char* key, int16_t& value);
  void def(const char* key, int8_t& value);
  void def(const char* key, uint32_t& value);
  void def(const char* key, uint16_t& value);
  void def(const char* key, uint8_t& value);
  void def(const char* key, bool& value);
  void def(const char* key, double& value);
  void def(const char* key, float& value);
  // Text in a buffer of max_len bytes (read: cut to max_len - 1, NUL-terminated).
  void def(const char* key, char* value, int max_len);
  // len raw bytes, as upper-case hex (read: zeroed unless exactly 2 x len digits).
  void def(const char* key, void* value, int len);
  void def(const char* key, ConfigSerializer& sub);

  void writeComma();

  bool _first = false;
  int8_t _depth = 0;
  Context* _context = nullptr;

private:
  // Reading: the token is this def's value (key of the current level matches).
  const char* matchValue(const char* key) const;
  void put(const char* text);
  void put(const char* data, size_t len);
  void writeKey(const char* key);
};
