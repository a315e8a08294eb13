// Print: the byte sink every stream, file and console of the host framework
// derives from, with Arduino-style text and number formatting on top of write().
// Not thread-safe by itself; each concrete sink says who may call it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#define DEC 10
#define HEX 16
#define OCT 8
#define BIN 2

class Print {
public:
  virtual ~Print() = default;

  // Virtual slots in this order: write(byte), write(buffer), availableForWrite, flush.
  virtual size_t write(uint8_t b) = 0;
  virtual size_t write(const uint8_t* buffer, size_t size);
  virtual int availableForWrite() { return 0; }
  virtual void flush() {}

  size_t write(const char* str);
  size_t write(const char* buffer, size_t size) {
    return write(reinterpret_cast<const uint8_t*>(buffer), size);
  }

  size_t print(const char* str);
  size_t print(char c);
  size_t print(unsigned char n, int base = DEC);
  size_t print(int n, int base = DEC);
  size_t print(unsigned int n, int base = DEC);
  size_t print(long n, int base = DEC);
  size_t print(unsigned long n, int base = DEC);
  size_t print(long long n, int base = DEC);
  size_t print(unsigned long long n, int base = DEC);
  // Fixed-point decimal: sign, integer part, '.', `digits` digits rounded half up at
  // the last digit; magnitudes above 4294967040 print "ovf", NaN "nan", infinities "inf".
  size_t print(double n, int digits = 2);

  size_t println();
  size_t println(const char* str);
  size_t println(char c);
  size_t println(unsigned char n, int base = DEC);
  size_t println(int n, int base = DEC);
  size_t println(unsigned int n, int base = DEC);
  size_t println(long n, int base = DEC);
  size_t println(unsigned long n, int base = DEC);
  size_t println(long long n, int base = DEC);
  size_t println(unsigned long long n, int base = DEC);
  size_t println(double n, int digits = 2);

  // Formats into a bounded buffer (at most 255 characters) and writes it in one call.
  size_t printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  size_t vprintf(const char* format, va_list args);

  int getWriteError() const { return _write_error; }
  void clearWriteError() { _write_error = 0; }

protected:
  void setWriteError(int err = 1) { _write_error = err; }

private:
  size_t printNumber(unsigned long long n, int base);
  size_t printFloat(double number, int digits);

  int _write_error = 0;
};
