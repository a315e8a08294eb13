// The simulated radio backend: connects the host's SPI bus and pins to the
// emulated SX1262 of libplimsey-sx1262.so (SPI frames, RESET, BUSY, DIO1) and
// wakes the idle wait on DIO1 rises. Called once, from portduinoSetup(), on
// the main thread, before the node's setup().
#pragma once

// Joins the ether, opens chip slot 0, installs the SPI chip and binds the four
// pin objects. On failure prints one line on stderr and exits with status 1.
void native_radio_backend_init();
