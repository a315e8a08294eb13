// The framework's process entry: options, the file-system root, and the hook order
// portduinoSetup(), setup(), then loop() for ever with a refresh of the pins that
// have interrupt actions before every pass. Runs on the main thread.
#pragma once

#include <string>

// Hooks of the program. portduinoSetup() has an empty default; setup() and loop()
// must be supplied.
void portduinoSetup();
void setup();
void loop();

// Version text for --version; the program may supply its own (default: the build's
// project version).
const char* portduinoProgramVersion();
// Text shown at the end of --help (environment, examples); default: none.
const char* portduinoProgramHelp();

struct PortduinoOptions {
  bool erase = false;   // -e, --erase
  std::string fsdir;    // -d, --fsdir; empty: the default root
};

// Parses the command line. Returns -1 when the program should go on, otherwise the
// exit status (0 after --help or --version, non-zero after a usage error, with
// the explanation already printed).
int portduinoParseOptions(int argc, char** argv, PortduinoOptions& opts);

// The root: --fsdir when given, else $HOME/.portduino/default (making
// $HOME/.portduino with mode 0700 on the way).
std::string portduinoChooseRoot(const PortduinoOptions& opts);

// Creates the root (mode 0700, with missing parents); when it already existed and
// `erase` is set, prints "Erasing virtual Filesystem!" and removes everything
// below it. False, with the reason in `error`, when the root is unusable.
bool portduinoPrepareRoot(const std::string& root, bool erase, std::string& error);

// The whole entry; returns only on an option or root error.
int portduinoMain(int argc, char** argv);
