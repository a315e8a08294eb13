// The frame link the companion service talks to: whole companion frames of up to
// MAX_FRAME_SIZE bytes in and out. Main thread only. Link objects live for the
// whole process, so there is no virtual destructor.
#pragma once

#include <cstddef>
#include <cstdint>

#define MAX_FRAME_SIZE 176

class BaseSerialInterface {
public:
  virtual void enable() = 0;
  virtual void disable() = 0;
  virtual bool isEnabled() const = 0;
  virtual bool isConnected() const = 0;  // a peer (the app) is attached
  virtual void loop() {}
  virtual bool isWriteBusy() const = 0;  // cannot take a frame now
  // Sends one frame; the payload bytes accepted, 0 on refusal.
  virtual size_t writeFrame(const uint8_t* src, size_t len) = 0;
  // Copies a complete received frame to `dest` (room for MAX_FRAME_SIZE bytes) and
  // returns its length; 0 when no frame is complete yet.
  virtual size_t checkRecvFrame(uint8_t* dest) = 0;
  // Which peer the frames read last came from; changes when the app at the far
  // end is replaced by another. 0 for a link whose peer never changes.
  virtual uint32_t session() const { return 0; }
};
