// The driver kit: hardware layer, module, chip-independent driver interface
// and the SX126x/SX1262 drivers. Include this one header.
#pragma once

#include "RadioLibStatus.h"
#include "RadioLibHal.h"
#include "Module.h"
#include "PhysicalLayer.h"
#include "SX126x.h"
#include "SX1262.h"
#if __has_include("ArduinoHal.h") && defined(TARNWICK_RADIOLIB_ARDUINO)
#include "ArduinoHal.h"
#endif
