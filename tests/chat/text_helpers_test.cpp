// UTF-8 cutting and the bounded string copies of the chat layer.
#include <gtest/gtest.h>

#include <string.h>

#include "helpers/TxtDataHelpers.h"

namespace {

// One row of the table: validUtf8PrefixLength() gets text and max_bytes and must return expected,
// a count of bytes, not characters.
struct Utf8Case {
  const char* label;
  const char* text;
  size_t max_bytes;
  size_t expected;
};

// Rows with "ab\xE2\x82\xAC" show the rule: at limit 4 the last byte falls outside, so the whole
// character is dropped and 2 remains; at limit 5 all 5 bytes stay. Literals such as "\xFF" "abc"
// are split because a hex escape would otherwise swallow the following hex digits.
const Utf8Case kUtf8Cases[] = {
  {"ascii shorter than limit", "hello", 31, 5},
  {"ascii cut at limit", "abcdefghij", 4, 4},
  {"empty", "", 31, 0},
  {"two-byte char fits", "a\xC3\xA9", 3, 3},
  {"two-byte char across the cut", "a\xC3\xA9", 2, 1},
  {"three-byte char across the cut", "ab\xE2\x82\xAC", 4, 2},
  {"three-byte char fits", "ab\xE2\x82\xAC", 5, 5},
  {"four-byte char across the cut", "\xF0\x9F\x98\x80x", 3, 0},
  {"four-byte char fits", "\xF0\x9F\x98\x80x", 5, 5},
  {"invalid lead 0xFF", "\xFF" "abc", 31, 0},
  {"invalid lead 0xF5", "a\xF5\x80\x80\x80", 31, 1},
  {"stray continuation", "ab\x80" "cd", 31, 2},
  {"overlong lead 0xC0", "\xC0\xAF", 31, 0},
  {"overlong lead 0xC1", "x\xC1\xBF", 31, 1},
  {"overlong three-byte E0 80", "x\xE0\x80\xAF", 31, 1},
  {"smallest three-byte E0 A0", "x\xE0\xA0\x80", 31, 4},
  {"surrogate ED A0", "x\xED\xA0\x80", 31, 1},
  {"last below surrogates ED 9F", "x\xED\x9F\xBF", 31, 4},
  {"overlong four-byte F0 80", "x\xF0\x80\x80\x80", 31, 1},
  {"above U+10FFFF F4 90", "x\xF4\x90\x80\x80", 31, 1},
  {"U+10FFFF F4 8F", "x\xF4\x8F\xBF\xBF", 31, 5},
  {"truncated by NUL", "x\xE2\x82", 31, 1},
  {"continuation replaced by ascii", "x\xC3" "a", 31, 1},
  {"limit zero", "abc", 0, 0},
};

TEST(Utf8PrefixTest, CutsOnlyBetweenWholeWellFormedCharacters) {
  for (const auto& c : kUtf8Cases) {
    // EXPECT lets the remaining rows run after a mismatch, and the label tells which row failed.
    EXPECT_EQ(mesh::validUtf8PrefixLength(c.text, c.max_bytes), c.expected) << c.label;
  }
}

TEST(Utf8PrefixTest, NullTextAndContinuationBytes) {
  EXPECT_EQ(mesh::validUtf8PrefixLength(nullptr, 31), 0u);
  // The four values sit on both sides of each edge of the continuation range 0x80 to 0xBF.
  EXPECT_FALSE(mesh::isUtf8Continuation(0x7F));
  EXPECT_TRUE(mesh::isUtf8Continuation(0x80));
  EXPECT_TRUE(mesh::isUtf8Continuation(0xBF));
  EXPECT_FALSE(mesh::isUtf8Continuation(0xC0));
}

TEST(Utf8PrefixTest, NeverReadsBeyondMaxBytes) {
  // Not NUL-terminated within the limit: only max_bytes bytes may be looked at.
  char buf[4] = {'a', 'b', 'c', 'd'};
  // With no terminator in buf, only the limit of 4 can end the scan.
  EXPECT_EQ(mesh::validUtf8PrefixLength(buf, sizeof(buf)), 4u);
}

TEST(StrHelperTest, CopiesTerminateAndZeroFill) {
  char field[8];
  memset(field, 'X', sizeof(field));
  // The size includes the terminator: 8 bytes hold seven characters and a NUL.
  StrHelper::strncpy(field, "abcdefghij", sizeof(field));
  EXPECT_STREQ(field, "abcdefg");

  memset(field, 'X', sizeof(field));
  StrHelper::strncpy(field, "ab", sizeof(field));
  EXPECT_STREQ(field, "ab");
  // Index 2 holds the NUL, so index 3 is the first byte past the copied string.
  EXPECT_EQ(field[3], 'X');  // strncpy leaves the rest alone

  memset(field, 'X', sizeof(field));
  StrHelper::strzcpy(field, "ab", sizeof(field));
  // Starting at 2 covers the terminator and the whole tail, where strzcpy must have replaced each
  // 'X' with zero.
  for (size_t i = 2; i < sizeof(field); i++) EXPECT_EQ(field[i], 0) << i;

  StrHelper::strzcpy(field, nullptr, sizeof(field));
  EXPECT_STREQ(field, "");
}

}  // namespace
