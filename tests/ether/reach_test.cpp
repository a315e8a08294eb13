// The distance model's pairs within reach, found through the grid, against a
// check of every pair: after the build, after moves (across cells, far
// away and back) and with set and cut links, reachFrom() lists every
// station whose loss is at most the reach loss and no station without a link.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "topology.h"

namespace brackle {
namespace {

Topology parsed(const std::string& text) {
  Topology t;
  std::string err;
  EXPECT_TRUE(parseTopology(text, &t, &err)) << err;
  return t;
}

// n stations scattered over `side` metres, every third with antenna gains.
std::string scattered(uint32_t n, uint32_t side, const std::string& model) {
  std::mt19937 g(5);
  std::string s = "{\"model\":{" + model + "},\"stations\":[";
  for (uint32_t id = 1; id <= n; ++id) {
    s += std::string(id > 1 ? "," : "") + "{\"id\":" + std::to_string(id * 3) + ",\"x\":" +
         std::to_string(g() % side) + ",\"y\":" + std::to_string(g() % side);
    if (id % 3 == 0) s += ",\"tx_gain_db\":4,\"rx_gain_db\":-2";
    s += "}";
  }
  return s + "]}";
}

// Every failing pair, as "from->to" lines.
std::string mismatches(const LinkTable& links, const Topology& topo) {
  std::string out;
  std::vector<std::pair<uint32_t, float>> got;
  for (const StationSpec& a : topo.stations) {
    links.reachFrom(a.id, &got);
    for (size_t k = 1; k < got.size(); ++k)
      if (got[k - 1].first >= got[k].first) out += "unordered after " + std::to_string(a.id) + "\n";
    for (const StationSpec& b : topo.stations) {
      double loss = 0;
      bool link = links.loss(a.id, b.id, &loss);
      auto at = std::find_if(got.begin(), got.end(), [&](const auto& e) { return e.first == b.id; });
      bool listed = at != got.end();
      bool must = link && float(loss) <= links.reachLossDb();
      if ((must && !listed) || (listed && (!link || at->second != float(loss))))
        out += std::to_string(a.id) + "->" + std::to_string(b.id) + "\n";
    }
  }
  return out;
}

TEST(Reach, TheGridFindsEveryPairWithinReach) {
  struct Case {
    const char* name;
    uint32_t side;
    std::string model;
  } cases[] = {
      {"urban, a few within reach", 40000, ""},
      {"urban, most within reach", 3000, ""},
      {"steep loss, tiny reach", 20000, "\"gamma\":4.5"},
      {"no loss with distance", 5000, "\"gamma\":0"},
      {"out of reach at any distance", 5000, "\"pl_d0\":200"},
  };
  for (const Case& c : cases) {
    Topology topo = parsed(scattered(150, c.side, c.model));
    LinkTable links(topo, 1, 0), cached(topo, 1);  // losses from the places; and kept for every pair
    EXPECT_EQ(mismatches(links, topo), "") << c.name;
    std::mt19937 g(9);
    for (int k = 0; k < 40; ++k) {
      uint32_t id = 3 * (1 + g() % 150);
      double far = k % 10 == 9 ? 1e12 : 0;  // now and then out of every cell, then back
      double x = far + double(g() % c.side), y = double(g() % c.side);
      links.move(id, x, y);
      cached.move(id, x, y);
    }
    EXPECT_EQ(mismatches(links, topo), "") << c.name << " after moves";
    EXPECT_EQ(mismatches(cached, topo), "") << c.name << " after moves, every loss kept";
    int differ = 0;
    for (const StationSpec& a : topo.stations)
      for (const StationSpec& b : topo.stations) {
        double l1 = 0, l2 = 0;
        bool h1 = links.loss(a.id, b.id, &l1), h2 = cached.loss(a.id, b.id, &l2);
        differ += h1 != h2 || (h1 && l1 != l2);
      }
    EXPECT_EQ(differ, 0) << c.name;
    links.setLoss(3, 6, 120);
    links.setLoss(9, 3, 400);
    links.cut(6, 3);
    links.cut(12, 15);
    EXPECT_EQ(mismatches(links, topo), "") << c.name << " with set and cut links";
  }
}

TEST(Reach, ShadowingKeepsEveryPairAndListsThoseWithinReach) {
  Topology topo = parsed(scattered(80, 6000, "\"sigma\":8"));
  LinkTable links(topo, 3);
  EXPECT_EQ(mismatches(links, topo), "");
  links.move(6, 10, 10);
  EXPECT_EQ(mismatches(links, topo), "");
}

TEST(Reach, TableBytesFollowThePairsWithinReach) {
  Topology spread = parsed(scattered(5000, 2000000, ""));  // past the cache of every loss
  Topology piled = parsed(scattered(200, 10, ""));
  Topology shadowed = parsed(scattered(200, 200000, "\"sigma\":4"));
  EXPECT_LT(LinkTable::tableBytes(spread), 5000u * 1000);
  EXPECT_GE(LinkTable::tableBytes(piled), 8u * 200 * 199);
  EXPECT_EQ(LinkTable::tableBytes(shadowed), 8u * 200 * 200);
  EXPECT_NE(LinkTable::tableBytesReason(shadowed).find("model.sigma"), std::string::npos);
  EXPECT_NE(LinkTable::tableBytesReason(piled).find("within reach"), std::string::npos);
}

}  // namespace
}  // namespace brackle
