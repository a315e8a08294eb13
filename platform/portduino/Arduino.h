// The framework's umbrella header: types, time, random numbers, pins, streams,
// the console `Serial` and the log, as Arduino-style programs expect them.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ArduinoRandom.h"
#include "ArduinoTime.h"
#include "HardwareSerial.h"
#include "Logging.h"
#include "PortduinoGPIO.h"
#include "PortduinoMain.h"
#include "Print.h"
#include "Stream.h"

typedef uint8_t byte;
typedef bool boolean;
