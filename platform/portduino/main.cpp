// The process entry of programs built on the framework.
#include "PortduinoMain.h"

int main(int argc, char** argv) { return portduinoMain(argc, argv); }
