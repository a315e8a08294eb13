// The node program: its long-lived global objects, the start-up sequence and the
// main-loop pass. The host framework calls portduinoSetup() (in the variant),
// setup() once and loop() for ever, all on the main thread.
//
// Constructors of these globals only record references to each other, so the
// order in which translation units construct them does not matter.
#include <Arduino.h>

#include <unistd.h>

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
#include "target.h"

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

}  // namespace

MyMesh the_mesh(radio_driver, fast_rng, rtc_clock, tables, store, nullptr, node_host);

const char* portduinoProgramVersion() { return tarnwick_build_version; }

// Stops all further work without output.
[[noreturn]] void halt() {
  for (;;) pause();
}

void setup() {
  SimSerialPort.begin(115200);
  board.begin();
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
  the_mesh.loop();
  interface_manager.loop();
  sensors.loop();
  rtc_clock.tick();
  board.idle(static_cast<uint32_t>(the_mesh.millisUntilDue(5000)));
}
