// The scenario loader: a good file in full, and bad files refused with one
// line that names the place, before anything runs.
#include <gtest/gtest.h>

#include "scenario_file.h"

namespace {

// A bare member, key and value without the enclosing braces, so that file() can put further
// members beside it. Steps and expectations below refer to these two stations; "carl" has to stay
// absent, since two bad cases rely on that name being unknown.
const char* kTopology = R"("topology": {"stations": [{"id": 1, "name": "alice"}, {"id": 2, "name": "bob"}],
                                       "links": [{"a": 1, "b": 2, "loss_db": 100}]})";

// Builds a whole scenario around the shared topology. The comma goes in only when there is
// something to follow it, as JSON allows no trailing one; file("") therefore yields the topology
// alone, the "nothing to do" case.
std::string file(const std::string& rest) { return std::string("{") + kTopology + (rest.empty() ? "" : ", " + rest) + "}"; }

// The steps stand in the file at 2, 0, 1, 1 seconds and must come out as advert, link, wait_until,
// send. One step gives its target as the id 2 and the others use names, so both forms have to be
// accepted.
TEST(ScenarioFile, AGoodFileKeepsItsStepsInTimeOrder) {
  brackle::Scenario sc;
  std::string err;
  ASSERT_TRUE(brackle::parseScenario(file(R"("name": "t", "duration": 3, "timeline": [
      {"at": 2, "do": "send", "from": "alice", "to": 2, "text": "hi"},
      {"at": 0, "do": "advert", "node": "bob"},
      {"at": 1, "do": "link", "a": "alice", "b": "bob", "cut": true, "oneway": true},
      {"at": 1, "do": "wait_until", "until": {"expect": "contact", "node": "alice", "contact": "bob"}, "within": 5}],
    "expect": [{"expect": "delivered", "from": "alice", "to": "bob", "text": "hi", "within": 5},
               {"expect": "counter", "station": "bob", "counter": "collided", "max": 0}])"),
                                     ".", &sc, &err))
      << err;
  EXPECT_EQ(sc.name, "t");
  // Fatal on a wrong count, because the lines after it index into the vector.
  ASSERT_EQ(sc.timeline.size(), 4u);
  EXPECT_EQ(sc.timeline[0].action, "advert");
  // Sorted index 1 is the link step, third in the file. This also pins the tie at 1 second: had
  // wait_until come first, the place would read timeline[3].
  EXPECT_EQ(sc.timeline[1].where, "timeline[2]") << "the place stays the file's";
  EXPECT_EQ(sc.timeline[3].action, "send");
  ASSERT_EQ(sc.expect.size(), 2u);
  EXPECT_EQ(sc.expect[1].kind, "counter");
}

// A bad value is reported at its own key, such as timeline[0].do, while an unknown or absent key
// is reported at the step that holds it. Indexes count from 0 in file order. The last three texts
// bypass file() because their fault lies in the topology or in the JSON itself.
TEST(ScenarioFile, BadFilesNameThePlace) {
  // The error is a fragment to be found in the message, so an entry may stop early, as
  // "timeline[0].radio: sf" does, and leave the remaining wording free.
  struct Case {
    std::string text, error;
  } cases[] = {
      {file(R"("timeline": [{"at": 0, "do": "advert", "node": "alice"}, {"at": -1, "do": "advert", "node": "bob"}])"),
       "timeline[1].at: must be a number of seconds, 0..86400"},
      {file(R"("timeline": [{"at": 0, "do": "advret", "node": "alice"}])"),
       "timeline[0].do: unknown action \"advret\" (did you mean \"advert\"?)"},
      {file(R"("timeline": [{"at": 0, "do": "advert", "nodes": "alice"}])"),
       "timeline[0]: unknown key \"nodes\" for advert (did you mean \"node\"?)"},
      {file(R"("timeline": [{"at": 0, "do": "send", "from": "alice", "to": "carl", "text": "x"}])"),
       "timeline[0].to: no node \"carl\" in the topology"},
      {file(R"("timeline": [{"at": 0, "do": "link", "a": "alice", "b": "bob", "loss": 90, "cut": true}])"),
       "timeline[0]: link needs exactly one of"},
      {file(R"("timeline": [{"at": 0, "do": "set", "node": "alice", "radio": {"sf": 13}}])"), "timeline[0].radio: sf"},
      {file(R"("timeline": [{"do": "advert", "node": "alice"}])"), "timeline[0]: needs \"at\""},
      {file(R"("expect": [{"expect": "delivred", "from": "alice", "to": "bob", "text": "x"}])"),
       "expect[0].expect: unknown expectation \"delivred\" (did you mean \"delivered\"?)"},
      {file(R"("expect": [{"expect": "counter", "station": "bob", "counter": "colided", "max": 0}])"),
       "expect[0].counter: unknown counter \"colided\" (did you mean \"collided\"?)"},
      {file(R"("expect": [{"expect": "duty_cycle", "station": "bob", "max": 101}])"), "expect[0].max: must be between 0 and 100"},
      {file(R"("expect": [{"expect": "path", "node": "alice", "contact": "bob", "hops": 1.5}])"),
       "expect[0].hops: must be a whole number"},
      {file(R"("timeline": [{"at": 0, "do": "wait_until", "until": {"expect": "counter", "station": "bob", "counter": "sent", "min": 1}, "within": 5}])"),
       "timeline[0].until: wait_until takes an expectation that becomes true"},
      {file(R"("timeline": [{"at": 0, "do": "trace", "node": "alice", "path": []}])"),
       "timeline[0].path: must be a list of 1 to 32 nodes"},
      {file(R"("timeline": [{"at": 0, "do": "trace", "node": "alice", "path": ["bob", "carl"]}])"),
       "timeline[0].path[1]: no node \"carl\" in the topology"},
      {file(R"("expect": [{"expect": "trace_reply", "node": "alice", "path": "bob"}])"),
       "expect[0].path: must be a list of 1 to 32 nodes"},
      {file(R"("expct": [])"), "unknown key \"expct\" (did you mean \"expect\"?)"},
      {file(""), "nothing to do"},
      {R"({"topology": {"stations": [{"id": 1, "reapeat": true}]}, "expect": []})", "topology: "},
      {R"({"topology_file": "no/such.json", "expect": []})", "topology_file: cannot read ./no/such.json"},
      {"{", "not valid JSON"},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so a message left by an earlier one cannot satisfy the search.
    brackle::Scenario sc;
    std::string err;
    // Not fatal, so one failing case does not hide the later ones; the text is printed because the
    // cases have no names.
    EXPECT_FALSE(brackle::parseScenario(c.text, ".", &sc, &err)) << c.text;
    EXPECT_NE(err.find(c.error), std::string::npos) << "got: " << err << "\nwanted: " << c.error;
  }
}

}  // namespace
