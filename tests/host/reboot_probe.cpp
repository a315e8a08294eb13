// Leaves text in the stdio buffers of both output streams, then reboots; the test
// checks that nothing was lost and that the status is 0.
#include "BrackleBoard.h"

#include <cstdio>
#include <cstdlib>

int main() {
  static BrackleBoard board;
  setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  setvbuf(stderr, nullptr, _IOFBF, 1 << 16);
  atexit([] { printf("exit handler ran\n"); });
  printf("pending stdout text");
  fprintf(stderr, "pending stderr text");
  board.reboot();
  printf("after reboot\n");
  return 3;
}
