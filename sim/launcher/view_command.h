// `brackle-sim view RUN_DIR`: the web view of a finished run, served from the
// run's events and topology (the page then shows a time slider). Runs until
// SIGINT or SIGTERM.
#pragma once

namespace brackle {

int runViewCommand(int argc, char** argv);

}  // namespace brackle
