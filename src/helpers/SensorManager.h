// The sensor provider of the node: holds the node position and, in this build,
// has no sensors and no settings. Called by the companion service on the main thread.
#pragma once

#include <cstdint>

class CayenneLPP;
class LocationProvider;

class SensorManager {
public:
  // Degrees and metres; the companion service keeps the node position here.
  double node_lat = 0;
  double node_lon = 0;
  double node_altitude = 0;

  virtual ~SensorManager() = default;

  virtual bool begin() { return false; }
  virtual bool querySensors(uint8_t requester_permissions, CayenneLPP& telemetry) {
    (void)requester_permissions;
    (void)telemetry;
    return false;
  }
  virtual void loop() {}
  virtual int getNumSettings() const { return 0; }
  virtual const char* getSettingName(int i) const { (void)i; return nullptr; }
  virtual const char* getSettingValue(int i) const { (void)i; return nullptr; }
  virtual bool setSettingValue(const char* name, const char* value) {
    (void)name;
    (void)value;
    return false;
  }
  virtual LocationProvider* getLocationProvider() { return nullptr; }
};
