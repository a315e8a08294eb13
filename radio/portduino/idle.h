// The main loop's idle wait and its wake-up: one process-wide event counter. The
// wait runs on the main thread; rnode_wake() may be called from any thread.
#pragma once

#include <cstdint>

// Waits until woken or until `max_ms` has passed (0: returns at once, no system
// call; 2^31 ms or more: waits 2147483647 ms at most). Consumes all pending wakes.
void rnode_idle(uint32_t max_ms);

// Wakes the wait in progress, or the next one when none is. Wakes before a wait
// count once.
void rnode_wake();

// The descriptor of the wake event (-1 when it could not be created); for tests.
int rnode_wake_fd();
