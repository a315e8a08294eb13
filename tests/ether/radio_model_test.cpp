/*
 * Pins the radio model's arithmetic to worked numbers: noise floor, sensitivity and CAD threshold,
 * path loss, capture thresholds between spreading factors, channel equality, and the timing of
 * collisions. The tests call free functions with literal arguments and share no state, so they can
 * run in any order.
 */
#include "radio_model.h"

#include <gtest/gtest.h>

#include <cmath>

namespace brackle {
namespace {

TEST(RadioModel, LevelsMatchTheWorkedValues) {
  struct Row {
    uint8_t sf;
    uint32_t bw;
    double noise, sens;
  };
  const Row rows[] = {
      {8, 62500, -120.04, -130.04}, {7, 125000, -117.03, -124.53},
      {12, 125000, -117.03, -137.03}, {7, 500000, -111.01, -118.51},
      {5, 125000, -117.03, -119.53},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(int(r.sf));
    // For SF7 at 125 kHz: -174 + 10*log10(125000) + 6 gives -117.03 dBm of noise, and SF7's SNR
    // limit of -7.5 dB puts the sensitivity at -124.53.
    EXPECT_NEAR(noiseFloorDbm(r.bw, 6), r.noise, 0.01);
    EXPECT_NEAR(sensitivityDbm(r.sf, r.bw, 6), r.sens, 0.01);
    EXPECT_NEAR(cadThresholdDbm(r.sf, r.bw, 6), r.sens - 3, 0.01);
  }
}

TEST(RadioModel, LogDistancePathLoss) {
  PathLossModel urban;
  EXPECT_DOUBLE_EQ(pathLossDb(urban, 40), 127.41);
  EXPECT_NEAR(pathLossDb(urban, 400), 127.41 + 20.8, 1e-9);
  EXPECT_DOUBLE_EQ(pathLossDb(urban, 0), 127.41) << "closer than d0 is clamped to d0";
  PathLossModel ns3{7.7, 1.0, 3.76, 0, 6};
  EXPECT_NEAR(pathLossDb(ns3, 1000), 7.7 + 3 * 37.6, 1e-9);
}

TEST(RadioModel, GoursaudMatrix) {
  const double sf7_row[] = {6, -16, -18, -19, -19, -20};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(captureThresholdDb(7, uint8_t(7 + i)), sf7_row[i]);
  for (uint8_t sf = 7; sf <= 12; ++sf) EXPECT_EQ(captureThresholdDb(sf, sf), 6);
  // The table is not symmetric: (12, 7) gives -36 where (7, 12) gave -20, so swapped arguments
  // show up here.
  EXPECT_EQ(captureThresholdDb(12, 7), -36);
  EXPECT_EQ(captureThresholdDb(9, 12), -25);
  // SF5/SF6 borrow SF7's values, and stay quasi-orthogonal to each other.
  EXPECT_EQ(captureThresholdDb(5, 5), 6);
  EXPECT_EQ(captureThresholdDb(5, 9), -18);
  EXPECT_LT(captureThresholdDb(5, 6), 0);
}

TEST(RadioModel, ChannelComparesEachFieldWithItsOwnKind) {
  // A frequency that happens to equal a bandwidth constant must not match it.
  EXPECT_TRUE(sameChannel(869525000, 125000, 869525000, 125000));
  EXPECT_FALSE(sameChannel(869525000, 125000, 869525000, 250000));
  EXPECT_FALSE(sameChannel(869525000, 125000, 869725000, 125000));
  // Frequency and bandwidth are swapped in the first pair; a comparison across kinds would match.
  EXPECT_FALSE(sameChannel(125000, 869525000, 869525000, 125000));
}

TEST(RadioModel, VulnerableWindowAndOverlap) {
  // SF7/125 kHz: 1.024 ms symbols; 8-symbol preamble leaves 3 unguarded.
  EXPECT_EQ(vulnerableFromUs(1000, 7, 125000, 8), 1000 + 3072);
  // An SF12 symbol lasts 4096 / 125000 s = 32.768 ms, and three make 98304 us.
  EXPECT_EQ(vulnerableFromUs(0, 12, 125000, 8), 98304);
  EXPECT_EQ(vulnerableFromUs(0, 7, 125000, 4), 0) << "a preamble shorter than the guard";
  EXPECT_DOUBLE_EQ(overlapFraction(0, 100, 50, 200), 0.5);
  EXPECT_DOUBLE_EQ(overlapFraction(0, 100, -50, 0), 0.0);
  EXPECT_DOUBLE_EQ(overlapFraction(0, 100, 10, 20), 0.1);
  // An empty interval gives 0 instead of a division by zero.
  EXPECT_DOUBLE_EQ(overlapFraction(0, 0, 0, 10), 0.0);
}

}  // namespace
}  // namespace brackle
