// The host framework's time source on the hub's virtual clock, through the
// chip library's station (the node's only link to the hub). Installed by the
// radio backend when the station joined a clock; lives for the process.
#pragma once

// Installs the virtual time source when the open station runs on virtual
// time; does nothing otherwise.
void plimsey_clock_install();
