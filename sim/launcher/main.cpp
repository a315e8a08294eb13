// brackle-sim: runs a simulated mesh. `brackle-sim TOPOLOGY.json` runs it
// until stopped; `brackle-sim run SCENARIO.json` runs a scripted scenario.
#include <cstring>

#include "launch_command.h"

int main(int argc, char** argv) {
  return brackle::runLaunchCommand(argc, argv);
}
