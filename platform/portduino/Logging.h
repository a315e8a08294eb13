// The framework's log: one formatted line per call on standard output, at most 255
// characters plus the line end, written in one call so lines from different
// threads never interleave. Debug lines are dropped unless the level allows them;
// above the default level every log line starts with the host's UTC time.
#pragma once

#include <cstdarg>

namespace arduino {

enum LogLevel { LogError = 0, LogWarn = 1, LogInfo = 2, LogDebug = 3 };

// Lines above this level are dropped; the default is LogInfo.
void setLogLevel(LogLevel level);
LogLevel getLogLevel();

// The level named by TARNWICK_LOG: unset, empty or "info" is the default,
// "debug" adds the debug lines. False, with `error` set, for any other value.
bool setLogLevelFromEnv(const char** error);

// The time that starts a line at this level ("" at the default), for the
// lines a program prints itself (its banner). Valid until the thread's next call.
const char* logStamp();

void vlog(LogLevel level, const char* format, va_list args);
void log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_e(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_w(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_i(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_d(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace arduino
