// `brackle-sim run SCENARIO.json [options]`: loads and checks the scenario
// (exit 2 on a bad file, before anything starts), runs it once, N times
// (--repeat) or once per value (--sweep), prints one line per expectation and
// writes the reports. Exit 0 when every expectation held, else 1.
#pragma once

namespace brackle {

// argv[0] is "run".
int runScenarioCommand(int argc, char** argv);

}  // namespace brackle
