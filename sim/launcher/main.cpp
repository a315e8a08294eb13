// brackle-sim: runs a simulated mesh. `brackle-sim TOPOLOGY.json` runs it
// until stopped; `brackle-sim run SCENARIO.json` runs a scripted scenario;
// `brackle-sim view RUN_DIR` shows a finished run on the web.
// (A topology file named "run" or "view" is given as ./run, ./view.)
#include <cstring>

#include "launch_command.h"
#include "scenario_command.h"
#include "view_command.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "view") == 0) return brackle::runViewCommand(argc - 1, argv + 1);
  if (argc > 1 && std::strcmp(argv[1], "run") == 0) return brackle::runScenarioCommand(argc - 1, argv + 1);
  return brackle::runLaunchCommand(argc, argv);
}
