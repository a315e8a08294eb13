// The framework's log: one formatted line per call on standard output, at most 255
// characters plus the line end, written in one call so lines from different
// threads never interleave. Debug lines are dropped unless the level allows them.
#pragma once

#include <cstdarg>

namespace arduino {

enum LogLevel { LogError = 0, LogWarn = 1, LogInfo = 2, LogDebug = 3 };

// Lines above this level are dropped; the default is LogInfo.
void setLogLevel(LogLevel level);
LogLevel getLogLevel();

void vlog(LogLevel level, const char* format, va_list args);
void log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_e(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_w(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_i(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_d(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace arduino
