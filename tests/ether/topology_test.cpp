/*
 * Parses small JSON topologies and checks the losses and error texts that come out. The link tests
 * go from text through parse() to a Topology, then to a LinkTable built from it and a seed, which
 * is asked for the loss from one station to another. A loss comes either from a listed link or
 * from the distance model with optional random shadowing, and antenna gains are subtracted from
 * it. The error tests call the parser directly, since parse() expects success.
 */
#include "topology.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace brackle {
namespace {

// A parse failure is recorded with its message but does not stop the test, which goes on with
// whatever the Topology then holds.
Topology parse(const std::string& s) {
  Topology t;
  std::string err;
  EXPECT_TRUE(parseTopology(s, &t, &err)) << err;
  return t;
}

TEST(Topology, TheDocumentedExampleWithLinks) {
  Topology t = parse(R"({"seed": 7, "model": {"pl_d0": 127.41, "d0": 40, "gamma": 2.08, "sigma": 0,
    "noise_figure": 6}, "stations": [{"id": 1, "x": 0, "y": 0}, {"id": 2, "x": 500, "y": 0}],
    "links": [{"a": 1, "b": 2, "loss_db": 110}]})");
  EXPECT_TRUE(t.has_seed);
  EXPECT_EQ(t.seed, 7u);
  LinkTable links(t, t.seed);
  double l = 0;
  ASSERT_TRUE(links.loss(1, 2, &l));
  EXPECT_DOUBLE_EQ(l, 110);
  // A link without "oneway" holds in both directions, so the single entry answers 2 to 1 as well.
  ASSERT_TRUE(links.loss(2, 1, &l));
  EXPECT_DOUBLE_EQ(l, 110);
  EXPECT_FALSE(links.knows(3));
  // A station has no loss to itself, although it is known: false here means that no such link
  // exists.
  EXPECT_FALSE(links.loss(1, 1, &l));
}

TEST(Topology, LinksAreExclusiveAndMayBeOneWay) {
  // Stations may omit their positions because the links give every loss. Once links are listed, a
  // pair left out is unreachable and does not fall back to the model.
  Topology t = parse(R"({"stations": [{"id": 1}, {"id": 2}, {"id": 3, "rx_gain_db": 2}],
    "links": [{"a": 1, "b": 2, "loss_db": 90, "oneway": true}, {"a": 2, "b": 3, "loss_db": 95}]})");
  LinkTable links(t, 1);
  double l = 0;
  EXPECT_TRUE(links.loss(1, 2, &l));
  EXPECT_FALSE(links.loss(2, 1, &l)) << "oneway";
  EXPECT_FALSE(links.loss(1, 3, &l)) << "not listed";
  // The listed 95 dB less station 3's 2 dB receive gain is 93.
  ASSERT_TRUE(links.loss(2, 3, &l));
  EXPECT_DOUBLE_EQ(l, 93) << "the receiver's antenna gain";
}

TEST(Topology, ModelAppliesToEveryPairWithoutLinks) {
  Topology t = parse(R"({"stations": [{"id": 1, "x": 0, "y": 0, "tx_gain_db": 3}, {"id": 2, "x": 400, "y": 0},
    {"id": 3, "x": 0, "y": 4000, "name": "far", "radio": {"sf": 9}}]})");
  LinkTable links(t, 1);
  double l = 0;
  ASSERT_TRUE(links.loss(2, 1, &l));
  // 400 m is ten times the default d0 of 40 m, so the distance adds 10 * 2.08 * log10(10) = 20.8
  // dB.
  EXPECT_NEAR(l, 127.41 + 20.8, 1e-4);
  ASSERT_TRUE(links.loss(1, 2, &l));
  // The other direction is 3 dB better, since only station 1 has a transmit gain and here it is
  // the sender.
  EXPECT_NEAR(l, 127.41 + 20.8 - 3, 1e-4);
  ASSERT_TRUE(links.loss(2, 3, &l));
  // The stations are about 4,020 m apart, just over 100 times d0. Exactly 100 times would add 41.6
  // dB, so the loss must be above that.
  EXPECT_GT(l, 127.41 + 41.6);
}

TEST(Topology, ShadowingIsDrawnOncePerDirectedLinkFromTheSeed) {
  const std::string s = R"({"model": {"sigma": 3.57}, "stations": [{"id": 1, "x": 0, "y": 0},
    {"id": 2, "x": 300, "y": 0}, {"id": 3, "x": 0, "y": 300}]})";
  Topology t = parse(s);
  // The seed is passed apart from the topology, so one Topology can be tabulated under several: a
  // and b must agree exactly, c must not.
  LinkTable a(t, 7), b(t, 7), c(t, 8);
  double x = 0, y = 0, z = 0, back = 0;
  int differ = 0;
  for (uint32_t f = 1; f <= 3; ++f)
    for (uint32_t to = 1; to <= 3; ++to) {
      if (f == to) continue;
      ASSERT_TRUE(a.loss(f, to, &x) && b.loss(f, to, &y) && c.loss(f, to, &z));
      EXPECT_EQ(x, y);
      differ += x != z;
    }
  // Three stations make six directed links. One may come out equal under both seeds by chance;
  // more would mean that the seed is not used.
  EXPECT_GE(differ, 5);
  a.loss(1, 2, &x);
  a.loss(2, 1, &back);
  // The distance is the same both ways and no gains are set, so the shadowing draw is the only
  // thing that can differ.
  EXPECT_NE(x, back) << "directed links draw separately";
  Topology sym = parse(R"({"model": {"sigma": 3.57, "symmetric_shadowing": true}, "stations":
    [{"id": 1, "x": 0, "y": 0}, {"id": 2, "x": 300, "y": 0}]})");
  LinkTable d(sym, 7);
  d.loss(1, 2, &x);
  d.loss(2, 1, &back);
  // With symmetric_shadowing both directions share one draw, and with equal gains the losses
  // match.
  EXPECT_FLOAT_EQ(x, back);
}

TEST(Topology, PresetNs3) {
  Topology t = parse(R"({"model": {"preset": "ns3"}, "stations": [{"id": 1, "x": 0, "y": 0}, {"id": 2, "x": 10, "y": 0}]})");
  EXPECT_DOUBLE_EQ(t.model.pl_d0_db, 7.7);
  EXPECT_DOUBLE_EQ(t.model.d0_m, 1.0);
  EXPECT_DOUBLE_EQ(t.model.gamma, 3.76);
}

// Each preset against a figure of its source: free space at 1 km and
// 869.525 MHz; the open-country measurement's 128.95 dB at 1 km.
TEST(Topology, PresetsGiveTheirSourcesFigures) {
  struct Row {
    const char* preset;
    double d_m, loss_db;
  };
  // Urban is taken at its own d0, where the distance term is zero and only the intercept remains.
  // For ns3, 10 m is ten times d0, which adds 10 * 3.76 = 37.6 dB.
  const Row rows[] = {{"urban", 40, 127.41}, {"ns3", 10, 7.7 + 37.6}, {"open_country", 1000, 128.95},
                      {"line_of_sight", 1000, 91.23}};
  for (const Row& r : rows) {
    // The lone station is there because an empty station list is refused; pathLossDb needs just
    // the model and a distance.
    Topology t = parse(std::string(R"({"model": {"preset": ")") + r.preset +
                       R"("}, "stations": [{"id": 1, "x": 0, "y": 0}]})");
    EXPECT_NEAR(pathLossDb(t.model, r.d_m), r.loss_db, 0.01) << r.preset;
  }
}

TEST(Topology, ErrorsNameTheProblem) {
  struct Row {
    const char* json;
    const char* needle;
  };
  // Each needle is a fragment that must appear in the message, not the whole text. Two rows are
  // less obvious: id 4294967296 is 2^32, one past the largest 32-bit id, and the link from 2 to 1
  // counts as a repeat because the first entry, not being one-way, already covers that direction.
  const Row rows[] = {
      {"{", "not valid JSON"},
      {"[]", "must be a JSON object"},
      {R"({"stations": [{"id": 1, "x": 0, "y": 0}], "link": []})",
       "unknown top-level key \"link\" (did you mean \"links\"?)"},
      {R"({"stations": [{"id": 1, "x": 0, "y": 0}], "colour": 1})", "unknown top-level key \"colour\""},
      {R"({"model": {"gama": 2}, "stations": [{"id": 1, "x": 0, "y": 0}]})",
       "model: unknown key \"gama\" (did you mean \"gamma\"?)"},
      // Station and link keys: the hub's and the launcher's, nothing else.
      {R"({"stations": [{"id": 1, "x": 0, "y": 0, "reapeat": true}]})",
       "stations[0]: unknown key \"reapeat\" (did you mean \"repeat\"?)"},
      {R"({"stations": [{"id": 1, "x": 0, "y": 0, "Name": "a"}]})", "(did you mean \"name\"?)"},
      {R"({"stations": [{"id": 1, "x": 0, "y": 0, "z": 3}]})", "stations[0]: unknown key \"z\""},
      // A key's control characters and quotes are escaped: the message stays one line.
      {R"({"stations": [{"id": 1, "x": 0, "y": 0, "a\nb\"c": 3}]})", "stations[0]: unknown key \"a\\u000ab\\\"c\""},
      {R"({"stations": [{"id": 1}, {"id": 2}], "links": [{"a": 1, "b": 2, "lossdb": 3}]})",
       "links[0]: unknown key \"lossdb\" (did you mean \"loss_db\"?)"},
      {R"({"stations": [{"id": 1}, {"id": 2}], "links": [{"a": 1, "b": 2, "loss_db": 3, "c": 1}]})",
       "links[0]: unknown key \"c\""},
      {R"({"model": {"d0": 0}, "stations": [{"id": 1, "x": 0, "y": 0}]})", "model.d0"},
      {R"({"model": {"sigma": -1}, "stations": [{"id": 1, "x": 0, "y": 0}]})", "model.sigma"},
      {R"({"model": {"preset": "rural"}, "stations": [{"id": 1, "x": 0, "y": 0}]})", "model.preset"},
      {R"({"seed": -3, "stations": [{"id": 1, "x": 0, "y": 0}]})", "seed"},
      {R"({"stations": []})", "stations must be a non-empty array"},
      {R"({"model": {}})", "missing \"stations\""},
      {R"({"stations": [{"x": 0, "y": 0}]})", "stations[0]: missing \"id\""},
      {R"({"stations": [{"id": -1, "x": 0, "y": 0}]})", "stations[0].id"},
      {R"({"stations": [{"id": 4294967296, "x": 0, "y": 0}]})", "stations[0].id"},
      {R"({"stations": [{"id": 1, "x": 0, "y": 0}, {"id": 1, "x": 1, "y": 0}]})", "listed twice"},
      {R"({"stations": [{"id": 1, "x": "0", "y": 0}]})", "stations[0].x must be a number"},
      {R"({"stations": [{"id": 1, "x": 0}]})", "both \"x\" and \"y\""},
      {R"({"stations": [{"id": 1}]})", "missing \"x\"/\"y\""},
      {R"({"stations": [{"id": 1}], "links": [{"a": 1, "b": 2, "loss_db": 3}]})", "links[0].b: station 2"},
      {R"({"stations": [{"id": 1}, {"id": 2}], "links": [{"a": 1, "b": 2}]})", "links[0]: missing \"loss_db\""},
      {R"({"stations": [{"id": 1}, {"id": 2}], "links": [{"a": 1, "b": 1, "loss_db": 3}]})", "itself"},
      {R"({"stations": [{"id": 1}, {"id": 2}], "links": [{"a": 1, "b": 2, "loss_db": 3},
          {"a": 2, "b": 1, "loss_db": 4}]})", "links[1]: link 2 -> 1 given twice"},
      {R"({"stations": [{"id": 1}, {"id": 2}], "links": [{"a": 1, "b": 2, "loss_db": 3, "oneway": 1}]})", "oneway"},
  };
  for (const Row& r : rows) {
    Topology t;
    std::string err;
    EXPECT_FALSE(parseTopology(r.json, &t, &err)) << r.json;
    EXPECT_NE(err.find(r.needle), std::string::npos) << "got: " << err;
    // Holds for every row, including the one whose key contains a newline.
    EXPECT_EQ(err.find('\n'), std::string::npos) << "one line";
  }
  // Far from every key, and one- and two-letter keys, get no suggestion.
  Topology t;
  std::string err;
  EXPECT_FALSE(parseTopology(R"({"stations": [{"id": 1, "x": 0, "y": 0, "colour": 1}]})", &t, &err));
  EXPECT_EQ(err.find("did you mean"), std::string::npos) << err;
  // "c" is a single edit away from "a" and "b", so closeness alone would suggest a key here; short
  // keys are left out for that reason.
  EXPECT_FALSE(parseTopology(R"({"stations": [{"id": 1}, {"id": 2}], "links": [{"a": 1, "c": 2, "loss_db": 3}]})", &t,
                             &err));
  EXPECT_EQ(err.find("did you mean"), std::string::npos) << err;
  // Every key the launcher reads in a station is accepted by the hub.
  EXPECT_TRUE(parseTopology(R"({"stations": [{"id": 1, "x": 0, "y": 0, "name": "a", "lat": 1, "lon": 2,
      "radio": {"sf": 7}, "repeat": true, "companion_port": 6000, "tx_gain_db": 1, "rx_gain_db": 1}],
      "launcher": {"base_port": 6000}, "name": "n", "comment": "c"})",
                            &t, &err))
      << err;
}

TEST(Topology, MissingFileIsNamed) {
  Topology t;
  std::string err;
  // A file that cannot be opened is reported like a parse error, through false and err, and the
  // message must carry the path.
  EXPECT_FALSE(loadTopologyFile("/nonexistent/topo.json", &t, &err));
  EXPECT_NE(err.find("/nonexistent/topo.json"), std::string::npos);
}

}  // namespace
}  // namespace brackle
