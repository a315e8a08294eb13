#include "Print.h"

#include <cmath>
#include <cstdio>
#include <cstring>

size_t Print::write(const uint8_t* buffer, size_t size) {
  size_t n = 0;
  while (size-- > 0) {
    if (write(*buffer++) == 0) break;
    n++;
  }
  return n;
}

size_t Print::write(const char* str) {
  if (str == nullptr) return 0;
  return write(reinterpret_cast<const uint8_t*>(str), strlen(str));
}

size_t Print::print(const char* str) { return write(str); }
size_t Print::print(char c) { return write(static_cast<uint8_t>(c)); }
size_t Print::print(unsigned char n, int base) { return print(static_cast<unsigned long long>(n), base); }
size_t Print::print(int n, int base) { return print(static_cast<long long>(n), base); }
size_t Print::print(unsigned int n, int base) { return print(static_cast<unsigned long long>(n), base); }
size_t Print::print(long n, int base) { return print(static_cast<long long>(n), base); }
size_t Print::print(unsigned long n, int base) { return print(static_cast<unsigned long long>(n), base); }

size_t Print::print(long long n, int base) {
  if (base == 0) return write(static_cast<uint8_t>(n));
  // A sign only in decimal; other bases show the two's-complement bits.
  if (base == 10 && n < 0) {
    size_t t = print('-');
    return t + printNumber(0ULL - static_cast<unsigned long long>(n), 10);
  }
  return printNumber(static_cast<unsigned long long>(n), base);
}

size_t Print::print(unsigned long long n, int base) {
  if (base == 0) return write(static_cast<uint8_t>(n));
  return printNumber(n, base);
}

size_t Print::print(double n, int digits) { return printFloat(n, digits); }

size_t Print::println() { return write("\r\n"); }
size_t Print::println(const char* s) { size_t n = print(s); return n + println(); }
size_t Print::println(char c) { size_t n = print(c); return n + println(); }
size_t Print::println(unsigned char v, int base) { size_t n = print(v, base); return n + println(); }
size_t Print::println(int v, int base) { size_t n = print(v, base); return n + println(); }
size_t Print::println(unsigned int v, int base) { size_t n = print(v, base); return n + println(); }
size_t Print::println(long v, int base) { size_t n = print(v, base); return n + println(); }
size_t Print::println(unsigned long v, int base) { size_t n = print(v, base); return n + println(); }
size_t Print::println(long long v, int base) { size_t n = print(v, base); return n + println(); }
size_t Print::println(unsigned long long v, int base) { size_t n = print(v, base); return n + println(); }
size_t Print::println(double v, int digits) { size_t n = print(v, digits); return n + println(); }

size_t Print::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  size_t n = vprintf(format, args);
  va_end(args);
  return n;
}

size_t Print::vprintf(const char* format, va_list args) {
  char buf[256];
  int len = vsnprintf(buf, sizeof(buf), format, args);
  if (len <= 0) return 0;
  size_t n = static_cast<size_t>(len);
  if (n >= sizeof(buf)) n = sizeof(buf) - 1;  // longer output is cut, never overrun
  return write(reinterpret_cast<const uint8_t*>(buf), n);
}

size_t Print::printNumber(unsigned long long n, int base) {
  if (base < 2) base = 10;
  if (base > 36) base = 10;
  char buf[8 * sizeof(n) + 1];
  char* p = &buf[sizeof(buf) - 1];
  *p = '\0';
  do {
    unsigned d = static_cast<unsigned>(n % static_cast<unsigned>(base));
    n /= static_cast<unsigned>(base);
    *--p = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
  } while (n != 0);
  return write(p);
}

size_t Print::printFloat(double number, int digits) {
  if (std::isnan(number)) return print("nan");
  if (std::isinf(number)) return print("inf");
  // The integer part is carried in 32 bits; beyond that the value cannot be shown.
  if (number > 4294967040.0 || number < -4294967040.0) return print("ovf");

  size_t n = 0;
  if (number < 0.0) {
    n += print('-');
    number = -number;
  }
  if (digits < 0) digits = 0;
  double rounding = 0.5;
  for (int i = 0; i < digits; ++i) rounding /= 10.0;
  number += rounding;

  uint32_t int_part = static_cast<uint32_t>(number);
  double remainder = number - static_cast<double>(int_part);
  n += print(static_cast<unsigned long>(int_part));
  if (digits > 0) n += print('.');
  while (digits-- > 0) {
    remainder *= 10.0;
    unsigned digit = static_cast<unsigned>(remainder);
    if (digit > 9) digit = 9;
    n += print(static_cast<char>('0' + digit));
    remainder -= digit;
  }
  return n;
}
