// `brackle-sim TOPOLOGY.json [options]`: the command line of the launcher.
// Checks everything before starting anything (topology, programs, ports),
// runs the mesh through a MeshRuntime, prints the table and a ready line,
// then serves commands until SIGINT or SIGTERM. Runs on the main thread.
#pragma once

namespace brackle {

int runLaunchCommand(int argc, char** argv);

}  // namespace brackle
