// brackle-sim: runs a simulated mesh. `brackle-sim TOPOLOGY.json` runs it
// until stopped; `brackle-sim view RUN_DIR` shows a finished run on the web.
#include <cstring>

#include "launch_command.h"
#include "view_command.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "view") == 0) return brackle::runViewCommand(argc - 1, argv + 1);
  return brackle::runLaunchCommand(argc, argv);
}
