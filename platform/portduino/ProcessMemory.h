// The process's memory habits. Thousands of node processes share one host, so
// each keeps its private memory small: one malloc arena for all its threads,
// small stacks for its helper threads, and the scratch memory of start-up
// handed back to the system. portduinoMain calls these on the main thread.
#pragma once

#include <cstddef>

// Stack size of every thread the process creates after portduinoMemoryAtStart()
// (std::thread included): the helper threads block in one system call and
// run shallow code.
constexpr size_t PORTDUINO_THREAD_STACK = 256 * 1024;

// Before any thread starts: one malloc arena, small thread stacks.
void portduinoMemoryAtStart();

// After setup(): returns the free pages of the heap (option parsing, directory
// scans, the first file loads) to the system.
void portduinoMemoryAfterSetup();
