#include "ConfigSerializer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <Print.h>
#include <Utils.h>

namespace {

bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isKeyChar(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isValueChar(int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '.'; }

// Formats one number with the framework's Print rules into a small buffer,
// so that the caller can write it in one checked call.
class NumberText : public Print {
public:
  size_t write(uint8_t b) override {
    if (_len + 1 >= sizeof(_buf)) return 0;
    _buf[_len++] = (char)b;
    _buf[_len] = '\0';
    return 1;
  }
  const char* c_str() const { return _buf; }

private:
  char _buf[48] = {};
  size_t _len = 0;
};

// atol/atoi as the stored format defines them, without their undefined
// behaviour on overflow: strtol saturates, then the value is cut to the width.
long toLong(const char* s) { return strtol(s, nullptr, 10); }
int toInt(const char* s) { return (int)strtol(s, nullptr, 10); }

}  // namespace

// ---- tokenizer ----

bool ConfigSerializer::Context::append(char c) {
  if (rd_len >= CONFIG_MAX_TOKEN_LEN) return false;
  rd_buf[rd_len++] = c;
  rd_buf[rd_len] = '\0';
  return true;
}

int ConfigSerializer::Context::readNext() {
  int c;
  if (pending != 0) {
    c = (unsigned char)pending;
    pending = 0;
  } else {
    c = _f->read();
    if (c < 0) return 0;
  }

  if (rd_mode == 7) {
    if (c == '}') return 4;
    if (c == ',') {
      rd_mode = 1;
      rd_len = 0;
      return 5;
    }
    // Blanks after a closing brace are skipped here; anything else starts a
    // key as in state 1 (a member may follow "}" without a comma).
    if (isBlank(c)) return 5;
    rd_mode = 1;
    rd_len = 0;
  }

  switch (rd_mode) {
    case 0:
      if (c == '{') {
        rd_mode = 1;
        rd_len = 0;
        return 3;
      }
      return isBlank(c) ? 5 : -1;

    case 1:
      if (c == ':' && rd_len > 0) {
        rd_buf[rd_len] = '\0';
        rd_len = 0;  // the key stays readable in rd_buf until the next append
        rd_mode = 2;
        return 1;
      }
      if (isBlank(c) && rd_len == 0) return 5;
      if (isKeyChar(c) && rd_len < CONFIG_MAX_KEY_LEN) {
        append((char)c);
        return 5;
      }
      return -1;

    case 2:
      if (rd_len == 0) {
        if (isBlank(c)) return 5;
        if (c == '"') {
          rd_mode = 3;
          rd_buf[0] = '\0';
          return 5;
        }
        if (c == '{') {
          rd_mode = 1;
          return 3;
        }
      }
      if (isValueChar(c)) return append((char)c) ? 5 : -1;
      if ((c == ',' || c == '}' || isBlank(c)) && rd_len > 0) {
        pending = (char)c;
        rd_buf[rd_len] = '\0';
        rd_len = 0;
        rd_mode = 5;
        return 2;
      }
      return -1;

    case 3:
      if (c == '"') {
        rd_buf[rd_len] = '\0';
        rd_len = 0;
        rd_mode = 5;
        return 2;
      }
      if (c == '\\') {
        rd_mode = 4;
        return 5;
      }
      return append((char)c) ? 5 : -1;

    case 4: {
      char out;
      if (c == 'n') {
        out = '\n';
      } else if (c == 'r') {
        out = '\r';
      } else if (c == '"' || c == '/' || c == '\\') {
        out = (char)c;
      } else {
        return -1;
      }
      rd_mode = 3;
      return append(out) ? 5 : -1;
    }

    case 5:
      if (c == ',') {
        rd_mode = 1;
        rd_len = 0;
        return 5;
      }
      if (c == '}') {
        rd_mode = 7;
        return 4;
      }
      return isBlank(c) ? 5 : -1;

    default:
      return -1;
  }
}

// ---- load and save ----

bool ConfigSerializer::loadSerial(Stream& s) {
  Context ctx(&s, READ);
  _context = &ctx;
  int level = 0;
  bool ok = true, opened = false;
  int r;
  while (ok && (r = ctx.readNext()) > 0) {
    switch (r) {
      case 1:
        // readNext() only returns a key inside an object, so level >= 1.
        // A key never exceeds CONFIG_MAX_KEY_LEN; the bound is kept anyway.
        snprintf(ctx._keys[level], sizeof(ctx._keys[level]), "%s", ctx.rd_buf);
        break;
      case 2:
        ctx.level = level;
        _depth = 1;
        structure();
        break;
      case 3:
        if (level >= CONFIG_MAX_LEVELS - 1) {
          ok = false;
        } else {
          level++;
          opened = true;
        }
        break;
      case 4:
        if (level == 0) {
          ok = false;
        } else {
          level--;
        }
        break;
      default:
        break;
    }
  }
  if (ok && r < 0) ok = false;
  // The text must be one whole object: the last thing read is its closing
  // brace (state 7 at level 0), not a comma or the start of another member.
  if (ok && (level != 0 || !opened || ctx.rd_mode != 7)) ok = false;
  _context = nullptr;
  return ok;
}

bool ConfigSerializer::saveSerial(Stream& s) {
  Context ctx(&s, WRITE);
  _context = &ctx;
  put("{");
  _first = true;
  structure();
  put("}");
  _context = nullptr;
  return ctx.success;
}

void ConfigSerializer::put(const char* data, size_t len) {
  // Every write is checked, not only the braces: a short file must not be
  // reported as a successful save.
  if (_context->_f->write(reinterpret_cast<const uint8_t*>(data), len) != len) _context->success = false;
}

void ConfigSerializer::put(const char* text) { put(text, strlen(text)); }

void ConfigSerializer::writeComma() {
  if (_first) {
    _first = false;
  } else {
    put(",");
  }
}

void ConfigSerializer::writeKey(const char* key) {
  writeComma();
  put(key);
  put(":");
}

const char* ConfigSerializer::matchValue(const char* key) const {
  if (_context->_op != READ || _depth != _context->level || _depth >= CONFIG_MAX_LEVELS) return nullptr;
  return strcmp(_context->_keys[_depth], key) == 0 ? _context->rd_buf : nullptr;
}

// ---- def overloads ----

#define DEF_INTEGER(TYPE, WRITE_AS, READ_FN)        \
  void ConfigSerializer::def(const char* key, TYPE& value) { \
    if (_context == nullptr) return;                \
    if (_context->_op == WRITE) {                   \
      NumberText t;                                 \
      t.print((WRITE_AS)value);                     \
      writeKey(key);                                \
      put(t.c_str());                               \
    } else if (const char* v = matchValue(key)) {   \
      value = (TYPE)READ_FN(v);                     \
    }                                               \
  }

DEF_INTEGER(int32_t, long, toLong)
DEF_INTEGER(int16_t, int, toLong)
DEF_INTEGER(int8_t, int, toInt)
DEF_INTEGER(uint32_t, unsigned long, toLong)
DEF_INTEGER(uint16_t, unsigned int, toInt)
DEF_INTEGER(uint8_t, unsigned int, toInt)

#undef DEF_INTEGER

void ConfigSerializer::def(const char* key, bool& value) {
  if (_context == nullptr) return;
  if (_context->_op == WRITE) {
    writeKey(key);
    put(value ? "true" : "false");
  } else if (const char* v = matchValue(key)) {
    value = strcmp(v, "true") == 0 || toInt(v) != 0;
  }
}

void ConfigSerializer::def(const char* key, double& value) {
  if (_context == nullptr) return;
  if (_context->_op == WRITE) {
    NumberText t;
    if (value == 0) {
      t.print("0");
    } else {
      t.print(value, 6);
    }
    writeKey(key);
    put(t.c_str());
  } else if (const char* v = matchValue(key)) {
    value = atof(v);
  }
}

void ConfigSerializer::def(const char* key, float& value) {
  if (_context == nullptr) return;
  if (_context->_op == WRITE) {
    NumberText t;
    if (value == 0) {
      t.print("0");
    } else {
      t.print((double)value, 4);
    }
    writeKey(key);
    put(t.c_str());
  } else if (const char* v = matchValue(key)) {
    value = (float)atof(v);
  }
}

void ConfigSerializer::def(const char* key, char* value, int max_len) {
  if (_context == nullptr || max_len <= 0) return;
  if (_context->_op == WRITE) {
    writeKey(key);
    put("\"");
    // The field may be full without a terminator; never look past max_len.
    for (int i = 0; i < max_len && value[i] != '\0'; i++) {
      switch (value[i]) {
        case '\n': put("\\n"); break;
        case '\r': put("\\r"); break;
        case '"': put("\\\""); break;
        case '\\': put("\\\\"); break;
        default: put(&value[i], 1); break;
      }
    }
    put("\"");
  } else if (const char* v = matchValue(key)) {
    size_t n = strlen(v);
    if (n > (size_t)max_len - 1) n = (size_t)max_len - 1;
    memcpy(value, v, n);
    value[n] = '\0';
  }
}

void ConfigSerializer::def(const char* key, void* value, int len) {
  if (_context == nullptr || len < 0) return;
  uint8_t* bytes = static_cast<uint8_t*>(value);
  if (_context->_op == WRITE) {
    writeKey(key);
    put("\"");
    char hex[2 * 16 + 1];
    for (int i = 0; i < len; i += 16) {
      int n = len - i < 16 ? len - i : 16;
      mesh::Utils::toHex(hex, bytes + i, (size_t)n);
      put(hex, 2 * (size_t)n);
    }
    put("\"");
  } else if (const char* v = matchValue(key)) {
    memset(bytes, 0, (size_t)len);
    mesh::Utils::fromHex(bytes, len, v);  // refuses (leaving zeros) unless 2 x len digits
  }
}

void ConfigSerializer::def(const char* key, ConfigSerializer& sub) {
  if (_context == nullptr) return;
  if (_context->_op == WRITE) {
    writeComma();
    put(key);
    put(":{");
    sub._context = _context;
    sub._first = true;
    sub.structure();
    put("}");
    sub._context = nullptr;
  } else if (_depth < _context->level && _depth < CONFIG_MAX_LEVELS &&
             strcmp(_context->_keys[_depth], key) == 0) {
    // The value lies deeper: hand the same context to the nested object.
    sub._context = _context;
    sub._depth = (int8_t)(_depth + 1);
    sub.structure();
    sub._context = nullptr;
  }
}
