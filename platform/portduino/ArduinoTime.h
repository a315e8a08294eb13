// Time and pacing of the host framework: milliseconds and microseconds since the
// framework started (a monotonic clock), and blocking delays. Any thread.
#pragma once

unsigned long millis();
unsigned long micros();
void delay(unsigned long ms);
void delayMicroseconds(unsigned int us);
void yield();
