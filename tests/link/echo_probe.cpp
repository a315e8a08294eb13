// A stand-in node for link_process_test: the console stream and the frame link as
// the node wires them, answering every companion frame with the same frame. It
// reports its listening port (if any) on standard error.
#include "ArduinoSerialInterface.h"
#include "MultiSerialInterface.h"
#include "SimSerialPort.h"
#include "idle.h"

#include <cstdio>

SimConsole SimSerialPort;
ArduinoSerialInterface usb_serial_interface;
MultiSerialInterface interface_manager;

int main() {
  SimSerialPort.begin(115200);
  usb_serial_interface.begin(SimSerialPort);
  interface_manager.addInterface(InterfaceType::USB, &usb_serial_interface);
  interface_manager.enable();
  fprintf(stderr, "ready port=%d\n", SimSerialPort.listenPort());
  fflush(stderr);
  uint8_t frame[MAX_FRAME_SIZE];
  for (;;) {
    size_t n = interface_manager.checkRecvFrame(frame);
    if (n > 0) {
      interface_manager.writeFrame(frame, n);
      continue;
    }
    rnode_idle(5000);
  }
}
