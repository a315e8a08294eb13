// Every program answers --version with the same product version: the
// project version and the commit, "NAME 0.1.0 (commit 1a2b3c4d5e)". The node
// adds the firmware version it reports to companion apps, on its own line.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "mesh_harness.h"

namespace {

TEST(Versions, EveryProgramPrintsTheSameProductVersion) {
  scenario::TempDir dir;
  struct Program {
    const char* name;
    const char* path;
  };
  const Program programs[] = {{"tarnwick", TARNWICK_BIN},
                              {"brackle-ether", BRACKLE_ETHER_BIN},
                              {"brackle-sim", BRACKLE_SIM_BIN},
                              {"tarnwick-cli", TARNWICK_CLI_BIN}};
  const std::regex line(R"(([a-z-]+) (\d+\.\d+\.\d+ \(commit [0-9a-f]+(, modified)?\)))");
  std::string product;
  for (const Program& p : programs) {
    SCOPED_TRACE(p.name);
    scenario::ChildProcess c;
    std::string err, log = dir.file(std::string(p.name) + ".out");
    ASSERT_TRUE(c.start({p.path, "--version"}, {}, log, &err)) << err;
    ASSERT_EQ(c.waitExit(scenario::kEventMs), 0) << c.log();
    std::istringstream out(c.log());
    std::string first, second;
    std::getline(out, first);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(first, m, line)) << c.log();
    EXPECT_EQ(m[1].str(), p.name);
    if (product.empty()) product = m[2].str();
    EXPECT_EQ(m[2].str(), product);
    bool more = static_cast<bool>(std::getline(out, second));
    if (std::string(p.name) == "tarnwick")
      EXPECT_EQ(second, "firmware version reported to apps: v1.17.1 (14 Aug 2026)");
    else
      EXPECT_FALSE(more) << second;
  }
}

}  // namespace
