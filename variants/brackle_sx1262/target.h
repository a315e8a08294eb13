// Radio objects and host hooks of the brackle build: the SX1262 driver on the
// whole-frame hardware layer, the radio adapter over it, start-up of the chip
// and fresh identities from the OS random source. Main thread only.
#pragma once

#include "BrackleBoard.h"
#include "CustomSX1262.h"
#include "CustomSX1262Wrapper.h"
#include "Identity.h"
#include "WholeFrameHal.h"

extern BrackleBoard board;

extern WholeFrameHal hal;
extern CustomSX1262 radio;
extern CustomSX1262Wrapper radio_driver;

// Initialises the chip with the default settings; false on failure.
bool radio_init();
// A fresh key pair from the operating system's random source.
mesh::LocalIdentity radio_new_identity();
