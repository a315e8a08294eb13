#include "Logging.h"

#include <atomic>
#include <cstdio>

namespace arduino {

namespace {
std::atomic<int> s_level{LogInfo};
}

void setLogLevel(LogLevel level) { s_level.store(level); }
LogLevel getLogLevel() { return static_cast<LogLevel>(s_level.load()); }

void vlog(LogLevel level, const char* format, va_list args) {
  if (level > s_level.load()) return;
  // 255 characters of message, the line end and the terminator.
  char line[257];
  int len = vsnprintf(line, 256, format, args);
  if (len < 0) return;
  size_t n = static_cast<size_t>(len);
  if (n > 255) n = 255;
  line[n++] = '\n';
  fwrite(line, 1, n, stdout);
  fflush(stdout);
}

void log(LogLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(level, format, args);
  va_end(args);
}

#define TARNWICK_LOG_AT(name, level)       \
  void name(const char* format, ...) {     \
    va_list args;                          \
    va_start(args, format);                \
    vlog(level, format, args);             \
    va_end(args);                          \
  }

TARNWICK_LOG_AT(log_e, LogError)
TARNWICK_LOG_AT(log_w, LogWarn)
TARNWICK_LOG_AT(log_i, LogInfo)
TARNWICK_LOG_AT(log_d, LogDebug)

#undef TARNWICK_LOG_AT

}  // namespace arduino
