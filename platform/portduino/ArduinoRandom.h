// The framework's non-cryptographic random generator (one per process, main
// thread only). Deterministic for a given seed; never use it for keys.
#pragma once

void randomSeed(unsigned long seed);
// A value in [0, howbig); 0 when howbig <= 0.
long random(long howbig);
// A value in [howsmall, howbig); howsmall when the range is empty.
long random(long howsmall, long howbig);
