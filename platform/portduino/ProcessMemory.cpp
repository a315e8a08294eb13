#include "ProcessMemory.h"

#include <malloc.h>
#include <pthread.h>

void portduinoMemoryAtStart() {
  // glibc gives each thread that allocates an arena of its own; a node's
  // threads allocate little and seldom, so sharing the main heap costs
  // nothing measurable and saves the arenas' pages.
  mallopt(M_ARENA_MAX, 1);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  if (pthread_attr_setstacksize(&attr, PORTDUINO_THREAD_STACK) == 0) pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
}

void portduinoMemoryAfterSetup() { malloc_trim(0); }
