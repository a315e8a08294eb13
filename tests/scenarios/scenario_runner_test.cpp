// brackle-sim run as a user and a CI job meet it: a bad file is refused with
// status 2 before anything starts; a failing expectation gives status 1 and
// says what was measured on stdout, in JUnit XML and in JSON; --repeat and
// --sweep write one CSV row per run; a trace reports its measured values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "child_process.h"

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/scenario_run_XXXXXX";
    path = mkdtemp(t) ? t : "";
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs brackle-sim run with `args`; its exit status, output in `out`.
int runSim(const TempDir& d, const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv = {BRACKLE_SIM_BIN, "run"};
  argv.insert(argv.end(), args.begin(), args.end());
  scenario::ChildProcess p;
  std::string err;
  std::string log = d.path + "/sim.log";
  std::remove(log.c_str());
  if (!p.start(argv, {}, log, &err)) return -2;
  int st = p.waitExit(150000);
  *out = p.log();
  return st;
}

// Two nodes 30 m apart (within the reference distance: 127.4 dB, -113 dBm at SF7); fast radio settings.
const char* kPair = R"("topology": {"launcher": {"radio": {"freq": 869.525, "bw": 250, "sf": 7, "cr": 5, "tx": 14}},
    "stations": [{"id": 1, "name": "alice", "x": 0, "y": 0}, {"id": 2, "name": "bob", "x": 30, "y": 0}]})";

TEST(ScenarioRunner, ABadFileIsRefusedWithStatusTwoBeforeAnythingStarts) {
  TempDir d;
  std::ofstream(d.path + "/bad.json") << "{" << kPair
                                      << R"(, "timeline": [{"at": 1, "do": "advert", "node": "alice", "flod": true}]})";
  std::string out;
  EXPECT_EQ(runSim(d, {d.path + "/bad.json", "--run-dir", d.path + "/run"}, &out), 2);
  EXPECT_NE(out.find("timeline[0]: unknown key \"flod\" for advert (did you mean \"flood\"?)"), std::string::npos) << out;
  EXPECT_NE(access((d.path + "/run").c_str(), F_OK), 0) << "nothing was started or created";
}

TEST(ScenarioRunner, AFailingExpectationSaysWhatWasMeasured) {
  TempDir d;
  // bob never hears alice's text: alice has no contact, so the send is refused,
  // and the counter limit is set to fail on purpose.
  std::ofstream(d.path + "/s.json") << "{" << kPair << R"(, "timeline": [
      {"at": 0, "do": "advert", "node": "bob", "flood": false},
      {"at": 0.5, "do": "wait_until", "until": {"expect": "contact", "node": "alice", "contact": "bob"}, "within": 10}],
    "expect": [
      {"expect": "contact", "node": "alice", "contact": "bob"},
      {"expect": "counter", "station": "bob", "counter": "sent", "max": 0},
      {"expect": "not_received", "node": "bob", "text": "never sent", "within": 1}]})";
  std::string out;
  EXPECT_EQ(runSim(d, {d.path + "/s.json", "--run-dir", d.path + "/run", "--junit", d.path + "/r.xml", "--json",
                       d.path + "/r.json"},
                   &out),
            1)
      << out;
  EXPECT_NE(out.find("PASS expect[0] contact alice -> bob: known"), std::string::npos) << out;
  EXPECT_NE(out.find("FAIL expect[1] counter bob sent: 1 during the run, max 0"), std::string::npos) << out;
  EXPECT_NE(out.find("PASS expect[2] not_received"), std::string::npos) << out;
  std::string xml = slurp(d.path + "/r.xml");
  EXPECT_NE(xml.find("tests=\"4\" failures=\"1\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<failure message=\"1 during the run, max 0\">measured: {&quot;value&quot;:1.0}"), std::string::npos)
      << xml;
  auto j = nlohmann::json::parse(slurp(d.path + "/r.json"));
  EXPECT_EQ(j["runs"][0]["passed"], false);
  EXPECT_EQ(j["runs"][0]["results"][2]["measured"]["value"], 1.0);
  EXPECT_EQ(access((d.path + "/run/capture.pcap").c_str(), F_OK), 0) << "the run directory keeps the records";
}

TEST(ScenarioRunner, ASweepRunsOncePerValueAndWritesACsvRow) {
  TempDir d;
  std::ofstream(d.path + "/s.json") << "{" << kPair << R"(, "timeline": [
      {"at": 0, "do": "advert", "node": "alice", "flood": false},
      {"at": 0, "do": "wait_until", "until": {"expect": "contact", "node": "bob", "contact": "alice"}, "within": 10}]})";
  std::string out;
  EXPECT_EQ(runSim(d, {d.path + "/s.json", "--run-dir", d.path + "/run", "--sweep", "radio.sf=7,8", "--csv",
                       d.path + "/runs.csv"},
                   &out),
            0)
      << out;
  std::string csv = slurp(d.path + "/runs.csv");
  EXPECT_EQ(csv.substr(0, csv.find('\n')), "run,radio.sf,seed,passed,timeline[1].until.at_s,timeline[1].until.waited_s")
      << csv;
  EXPECT_NE(csv.find("\n1,7,1,1,"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\n2,8,1,1,"), std::string::npos) << csv;
  EXPECT_NE(out.find("runs passed: 2 of 2"), std::string::npos) << out;
  EXPECT_EQ(runSim(d, {d.path + "/s.json", "--sweep", "radio.sf=7,13"}, &out), 2);
  EXPECT_NE(out.find("--sweep radio.sf=13"), std::string::npos) << out;
}

// On virtual time the same file and seed give the same outcome and the same
// measured values (every time the runner measures is a virtual time), and the
// same capture and events byte for byte.
TEST(ScenarioRunner, OnVirtualTimeTwoRunsMeasureTheSame) {
  TempDir d;
  const std::string example = std::string(SCENARIO_EXAMPLES_DIR) + "/demo_chat.json";
  nlohmann::json runs[2];
  std::string captures[2], events[2];
  for (int i = 0; i < 2; ++i) {
    std::string out, dir = d.path + "/run" + std::to_string(i), report = dir + ".json";
    ASSERT_EQ(runSim(d, {example, "--clock", "virtual", "--run-dir", dir, "--json", report}, &out), 0) << out;
    EXPECT_NE(out.find("of virtual time"), std::string::npos) << out;
    runs[i] = nlohmann::json::parse(slurp(report))["runs"][0];
    captures[i] = slurp(dir + "/capture.pcap");
    events[i] = slurp(dir + "/events.jsonl");
  }
  ASSERT_EQ(runs[0]["results"].size(), runs[1]["results"].size());
  for (size_t k = 0; k < runs[0]["results"].size(); ++k)
    EXPECT_EQ(runs[0]["results"][k]["measured"], runs[1]["results"][k]["measured"]) << runs[0]["results"][k]["where"];
  EXPECT_EQ(runs[0]["duration_s"], runs[1]["duration_s"]);
  EXPECT_GT(captures[0].size(), 24u) << "the capture holds frames";
  EXPECT_TRUE(captures[0] == captures[1]) << "captures differ";
  EXPECT_EQ(events[0], events[1]);
}

// A trace out to carol and back through bob reports what it measured: the
// round trip and one SNR per hop, with bob heard twice.
TEST(ScenarioRunner, ATraceReportsItsRoundTripAndTheSnrAtEachHop) {
  TempDir d;
  const std::string example = std::string(SCENARIO_EXAMPLES_DIR) + "/trace_route.json";
  std::string out, report = d.path + "/r.json";
  ASSERT_EQ(runSim(d, {example, "--clock", "virtual", "--run-dir", d.path + "/run", "--json", report, "--repeat",
                       "2", "--csv", d.path + "/r.csv"},
                   &out),
            0)
      << out;
  std::string csv = slurp(d.path + "/r.csv");
  EXPECT_NE(csv.find(",expect[0].hop_snr_db[0],expect[0].hop_snr_db[1],expect[0].hop_snr_db[2],"), std::string::npos)
      << csv;
  EXPECT_NE(out.find("PASS expect[0] trace_reply alice via bob,carol,bob: back after "), std::string::npos) << out;
  auto m = nlohmann::json::parse(slurp(report))["runs"][0]["results"].back()["measured"];
  ASSERT_EQ(m["hop_snr_db"].size(), 3u) << m;
  for (const auto& snr : m["hop_snr_db"]) EXPECT_TRUE(snr.is_number()) << m;
  EXPECT_TRUE(m["snr_db"].is_number()) << m;
  EXPECT_GT(m["round_trip_s"].get<double>(), 0) << m;
  EXPECT_LT(m["round_trip_s"].get<double>(), 5) << m;
}

TEST(ScenarioRunner, VirtualTimeOptionsAreChecked) {
  TempDir d;
  const std::string example = std::string(SCENARIO_EXAMPLES_DIR) + "/demo_chat.json";
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  for (const Case& c : {Case{{"--speed", "10"}, "--speed needs --clock virtual"},
                        Case{{"--clock", "virtual", "--speed", "fast"}, "--speed: \"fast\" is not a number >= 0 or max"},
                        Case{{"--clock", "virtual", "--epoch", "-5"}, "--epoch: \"-5\" is not Unix seconds"},
                        Case{{"--clock", "sundial"}, "--clock"}}) {
    std::vector<std::string> args = {example, "--run-dir", d.path + "/run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string out;
    EXPECT_EQ(runSim(d, args, &out), 2) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
  EXPECT_NE(access((d.path + "/run").c_str(), F_OK), 0) << "nothing was started";
}

}  // namespace
