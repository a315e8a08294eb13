/*
 * Checks text formatting and timed reading through two small in-memory classes. StringPrint
 * collects the bytes that Print's formatting sends to write(), and BytesStream feeds a fixed
 * string to Stream's read functions. Returned counts are tested along with the text.
 */
#include "Print.h"
#include "Stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// The using declaration keeps the other write() overloads visible, which the override would
// otherwise hide.
class StringPrint : public Print {
public:
  using Print::write;
  size_t write(uint8_t b) override {
    out.push_back(static_cast<char>(b));
    return 1;
  }
  std::string out;
};

TEST(Print, FloatsFollowTheFixedPointRules) {
  struct Case { double v; int digits; const char* text; };
  // Halves round away from zero, so 0.125 with two digits gives 0.13, and zero digits drop the
  // point as well. Magnitudes above 4294967040 print as "ovf"; that value itself still prints.
  const Case cases[] = {
      {0.1, 4, "0.1000"},        {-0.5, 4, "-0.5000"},     {869.618, 4, "869.6180"},
      {62.5, 4, "62.5000"},      {1.0, 4, "1.0000"},       {0.125, 2, "0.13"},        {-1.005, 6, "-1.005000"}, {12.0, 0, "12"},
      {4294967040.0, 1, "4294967040.0"},  {4294967041.0, 2, "ovf"},
      {-4294967041.0, 2, "ovf"}, {NAN, 2, "nan"},          {INFINITY, 2, "inf"},
      {-INFINITY, 2, "inf"},     {51.500123, 6, "51.500123"},
  };
  for (const Case& c : cases) {
    StringPrint p;
    size_t n = p.print(c.v, c.digits);
    EXPECT_EQ(p.out, c.text) << c.v << " digits " << c.digits;
    EXPECT_EQ(n, p.out.size());
  }
}

TEST(Print, IntegersInBases) {
  StringPrint p;
  p.print(-42);
  p.print(' ');
  p.print(255u, HEX);
  p.print(' ');
  p.print(5, BIN);
  p.print(' ');
  p.print(0UL);
  p.print(' ');
  // Sixteen digits because a negative number in base 16 shows its two's complement bits and long
  // has 64 bits here.
  p.print(-1L, HEX);
  EXPECT_EQ(p.out, "-42 FF 101 0 FFFFFFFFFFFFFFFF");
}

TEST(Print, PrintlnAndPrintfAreBounded) {
  StringPrint p;
  p.println("x");
  EXPECT_EQ(p.out, "x\r\n");
  p.out.clear();
  std::string big(400, 'a');
  size_t n = p.printf("%s", big.c_str());
  // Output is cut at 255 characters, and the result counts what was written, not the 400 asked
  // for.
  EXPECT_EQ(n, 255u);
  EXPECT_EQ(p.out, std::string(255, 'a'));
}

class BytesStream : public Stream {
public:
  using Print::write;
  explicit BytesStream(std::string in) : in(std::move(in)) {}
  size_t write(uint8_t) override { return 1; }
  int available() override { return static_cast<int>(in.size() - pos); }
  // The cast keeps bytes from 0x80 up positive, so that none can be mistaken for the -1 that marks
  // the end.
  int read() override { return pos < in.size() ? static_cast<uint8_t>(in[pos++]) : -1; }
  int peek() override { return pos < in.size() ? static_cast<uint8_t>(in[pos]) : -1; }
  std::string in;
  size_t pos = 0;
};

TEST(Stream, ReadBytesStopsAtTimeoutAndTerminator) {
  BytesStream s("abc\ndef");
  s.setTimeout(5);
  char buf[16] = {};
  // The terminator is consumed but neither stored nor counted. Were it left in the stream, the
  // next read would return 4 bytes, starting with the newline.
  EXPECT_EQ(s.readBytesUntil('\n', buf, sizeof(buf)), 3u);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(s.readBytes(buf, sizeof(buf)), 3u);  // ends at the timeout, not blocking
  EXPECT_EQ(std::string(buf, 3), "def");
}

}  // namespace
