/*
 * Filters messages by one process-wide level and writes each as a single line to standard output.
 * The log functions all end in vlog(), which puts logStamp() in front of the text. A higher level
 * means more output.
 */
#include "Logging.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace arduino {

namespace {
std::atomic<int> s_level{LogInfo};
}

void setLogLevel(LogLevel level) { s_level.store(level); }
LogLevel getLogLevel() { return static_cast<LogLevel>(s_level.load()); }

// Unset or empty counts as info. An unknown word leaves the level as it was and sets *error, which
// is untouched on success.
bool setLogLevelFromEnv(const char** error) {
  const char* v = getenv("TARNWICK_LOG");
  if (v == nullptr || v[0] == '\0' || strcmp(v, "info") == 0) {
    setLogLevel(LogInfo);
    return true;
  }
  if (strcmp(v, "debug") == 0) {
    setLogLevel(LogDebug);
    return true;
  }
  *error = "expected info or debug";
  return false;
}

// The result is the calling thread's own buffer, overwritten by its next call.
const char* logStamp() {
  // Above the default level: "2026-12-21T03:20:01.123Z ".
  thread_local char stamp[32];
  stamp[0] = '\0';
  if (s_level.load() <= LogInfo) return stamp;
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t;
  gmtime_r(&ts.tv_sec, &t);
  size_t m = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &t);
  snprintf(stamp + m, sizeof stamp - m, ".%03dZ ", static_cast<int>(ts.tv_nsec / 1000000));
  return stamp;
}

void vlog(LogLevel level, const char* format, va_list args) {
  if (level > s_level.load()) return;
  const char* stamp = logStamp();
  size_t m = strlen(stamp);
  // The stamp, 255 characters of message, the line end and the terminator.
  char line[32 + 257];
  memcpy(line, stamp, m);
  // vsnprintf returns the length the full text needs, not what it stored: a 300-character message
  // gives 300, cut to 255 below.
  int len = vsnprintf(line + m, 256, format, args);
  if (len < 0) return;
  size_t n = static_cast<size_t>(len);
  if (n > 255) n = 255;
  n += m;
  line[n++] = '\n';
  // One fwrite for the whole line keeps lines from different threads from mixing.
  fwrite(line, 1, n, stdout);
  fflush(stdout);
}

void log(LogLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(level, format, args);
  va_end(args);
}

// A function cannot pass its "..." on to another, so each wrapper builds a va_list for vlog().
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
