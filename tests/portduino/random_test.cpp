/*
 * Checks that random() repeats its sequence after reseeding and stays within half-open ranges, and
 * that millis() and micros() advance together across a delay.
 */
#include "ArduinoRandom.h"
#include "ArduinoTime.h"

#include <gtest/gtest.h>

#include <vector>

TEST(Random, SameSeedSameSequenceAndRangesHold) {
  randomSeed(1234);
  std::vector<long> a;
  for (int i = 0; i < 64; ++i) a.push_back(random(0, 256));
  randomSeed(1234);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(random(0, 256), a[i]);
  for (long v : a) {
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 256);
  }
  EXPECT_EQ(random(0), 0);
  EXPECT_EQ(random(-5), 0);
  // An empty or reversed range has no value to pick, so the lower bound comes back.
  EXPECT_EQ(random(7, 7), 7);
  EXPECT_EQ(random(9, 3), 9);
  for (int i = 0; i < 100; ++i) {
    long v = random(-3, 3);
    EXPECT_GE(v, -3);
    EXPECT_LT(v, 3);
  }
}

TEST(Time, MillisIsMonotonic) {
  unsigned long a = millis();
  delay(2);
  unsigned long b = millis();
  EXPECT_GE(b, a + 2);
  EXPECT_GE(micros(), b * 1000);
}
