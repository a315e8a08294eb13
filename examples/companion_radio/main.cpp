// The node program: its long-lived global objects, the start-up sequence and the
// main-loop pass. The host framework calls portduinoSetup() (in the variant),
// setup() once and loop() for ever, all on the main thread.
//
// Constructors of these globals only record references to each other, so the
// order in which translation units construct them does not matter.
#include <Logging.h>
#include <Arduino.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <string>

#include "DataStore.h"
#include "MyMesh.h"
#include "NodeHost.h"
#include "SimSerialPort.h"
#include "helpers/ArduinoHelpers.h"
#include "helpers/ArduinoSerialInterface.h"
#include "helpers/MultiSerialInterface.h"
#include "helpers/SensorManager.h"
#include "helpers/SimpleMeshTables.h"
#include "helpers/portduino/PortduinoMeshFS.h"
#include "helpers/portduino/PortduinoRTCClock.h"
#include "idle.h"
#include "target.h"
#include "tarnwick_version.h"

BrackleBoard board;
PortduinoRTCClock rtc_clock;
SensorManager sensors;
StdRNG fast_rng;
SimpleMeshTables tables;
SimConsole SimSerialPort;
PortduinoMeshFS MeshFS;
DataStore store(MeshFS, rtc_clock);
ArduinoSerialInterface usb_serial_interface;
MultiSerialInterface interface_manager;

namespace {

// The companion service's view of this program's board, sensors and radio.
class BrackleNodeHost : public NodeHost {
public:
  mesh::MainBoard& board() override { return ::board; }
  SensorManager& sensors() override { return ::sensors; }
  void setRadioParams(float freq, float bw, uint8_t sf, uint8_t cr) override {
    radio_driver.setParams(freq, bw, sf, cr);
  }
  void setTxPower(int8_t dbm) override { radio_driver.setTxPower(dbm); }
  void setRxBoostedGainMode(bool on) override { radio_driver.setRxBoostedGainMode(on); }
  uint32_t getPacketsRecv() override { return radio_driver.getPacketsRecv(); }
  uint32_t getPacketsSent() override { return radio_driver.getPacketsSent(); }
  uint32_t getPacketsRecvErrors() override { return radio_driver.getPacketsRecvErrors(); }
  mesh::LocalIdentity newIdentity() override { return radio_new_identity(); }
};

BrackleNodeHost node_host;

// Set by SIGTERM or SIGINT; the main loop then ends the node cleanly.
volatile sig_atomic_t stop_requested = 0;

void onStopSignal(int) {
  stop_requested = 1;
  rnode_wake();  // an event write: safe in a handler, from any thread
}

void catchStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

MyMesh the_mesh(radio_driver, fast_rng, rtc_clock, tables, store, nullptr, node_host);

// Writes what is waiting to be saved, removes the pty link and exits with
// status 0; the exit handlers let the radio library leave the ether. A second
// signal meanwhile ends the process the default way.
[[noreturn]] static void stopNode() {
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  if (the_mesh.isContactsSavePending()) the_mesh.saveContacts();
  store.flushBlobs();  // stored adverts still queued for the writer
  SimSerialPort.end();
  fflush(nullptr);
  exit(0);
}

// Two versions, each named: the product's (one for every program of the
// project) and the firmware version the node reports to companion apps.
const char* portduinoProgramVersion() {
  static const std::string text = std::string("tarnwick ") + tarnwick_product_version +
                                  "\nfirmware version reported to apps: " + FIRMWARE_VERSION + " (" +
                                  FIRMWARE_BUILD_DATE + ")";
  return text.c_str();
}

// Stops all further work without output, until a stop signal.
[[noreturn]] void halt() {
  for (;;) {
    rnode_idle(60000);  // a stop signal wakes it
    if (stop_requested) stopNode();
  }
}

void setup() {
  catchStopSignals();
  SimSerialPort.begin(115200);
  board.begin();
  printf("%sversion: %s; firmware version reported to apps: %s (%s)\n", arduino::logStamp(), tarnwick_product_version, FIRMWARE_VERSION,
         FIRMWARE_BUILD_DATE);
  fflush(stdout);
  if (!radio_init()) halt();
  fast_rng.begin(static_cast<long>(radio_driver.getRngSeed()));
  MeshFS.begin();
  store.begin();
  the_mesh.begin(false);
  usb_serial_interface.begin(SimSerialPort);
  interface_manager.addInterface(InterfaceType::USB, &usb_serial_interface);
  the_mesh.startInterface(interface_manager);
  sensors.begin();
  board.onBootComplete();
}

void loop() {
  if (stop_requested) stopNode();
  the_mesh.loop();
  interface_manager.loop();
  sensors.loop();
  rtc_clock.tick();
  // Companion bytes left for the next pass (the link takes a bounded share of
  // them per pass) must not wait out an idle.
  uint32_t wait = SimSerialPort.inputPending() ? 0 : static_cast<uint32_t>(the_mesh.millisUntilDue(5000));
  board.idle(wait);
}
