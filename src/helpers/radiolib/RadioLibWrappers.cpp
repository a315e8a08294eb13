#include "RadioLibWrappers.h"

#define RS_IDLE 0
#define RS_RECEIVING 1
#define RS_SENDING 3
#define RS_IRQ 0x10

// Shared with the chip's interrupt action. The host runs pin actions on the
// main thread between loop passes, so no lock is needed; volatile because the
// action writes it outside the adapter's own calls.
static volatile uint8_t state = RS_IDLE;

static void setFlag(void) { state |= RS_IRQ; }

// SNR below which a packet is barely decodable, by spreading factor 7..12 (dB).
static const float snr_threshold[] = {-7.5f, -10.0f, -12.5f, -15.0f, -17.5f, -20.0f};

// Assumed airtime of a whole packet when the chip's own figure is unusable:
// the 66 + 3934 ms the SX1262 driver starts with.
static const uint32_t FALLBACK_PACKET_MICROS = 4000000;

RadioLibWrapper::RadioLibWrapper(PhysicalLayer& radio, mesh::MainBoard& board)
    : _radio(radio), _board(board), n_recv(0), n_sent(0), n_recv_errors(0), _noise_floor(0),
      _threshold(0), _cad_enabled(false), _num_floor_samples(0), _floor_sample_sum(0),
      _sample_refused(false), _preamble_sf(0) {}

void RadioLibWrapper::begin() {
  _radio.setPacketReceivedAction(setFlag);
  _preamble_sf = getSpreadingFactor();
  _radio.setPreambleLength(preambleLengthForSF(_preamble_sf));
  state = RS_IDLE;
  if (_board.getStartupReason() == 1) setFlag();   // a packet may already wait in the chip
  _noise_floor = 0;
  _threshold = 0;
  _num_floor_samples = 0;
  _floor_sample_sum = 0;
  _cad_enabled = false;
  _sample_refused = false;
}

void RadioLibWrapper::idle() {
  _radio.standby();
  state = RS_IDLE;
}

void RadioLibWrapper::startRecv() {
  if (_radio.startReceive() == RADIOLIB_ERR_NONE) state = RS_RECEIVING;
}

int RadioLibWrapper::recvRaw(uint8_t* bytes, int sz) {
  int len = 0;
  if (state & RS_IRQ) {
    int n = (int)_radio.getPacketLength(true);
    if (n > 0 && sz > 0) {
      if (n > sz) n = sz;
      int16_t err = _radio.readData(bytes, (size_t)n);
      if (err != RADIOLIB_ERR_NONE) {
        n_recv_errors++;
      } else {
        len = n;
        n_recv++;
      }
    }
    state = RS_IDLE;
  }
  if (state != RS_RECEIVING) startRecv();
  return len;
}

uint32_t RadioLibWrapper::getEstAirtimeFor(int len) {
  return _radio.getTimeOnAir(len < 0 ? 0 : (size_t)len) / 1000;
}

float RadioLibWrapper::packetScore(float snr, int len) { return packetScoreInt(snr, 10, len); }

bool RadioLibWrapper::startSendRaw(const uint8_t* bytes, int len) {
  _board.onBeforeTransmit();
  int16_t err = len < 0 ? RADIOLIB_ERR_PACKET_TOO_LONG : _radio.startTransmit(bytes, (size_t)len, 0);
  if (err == RADIOLIB_ERR_NONE) {
    state = RS_SENDING;
    return true;
  }
  idle();
  _board.onAfterTransmit();
  return false;
}

bool RadioLibWrapper::isSendComplete() {
  if (state & RS_IRQ) {
    state = RS_IDLE;
    n_sent++;
    return true;
  }
  return false;
}

void RadioLibWrapper::onSendFinished() {
  _radio.finishTransmit();
  _board.onAfterTransmit();
  state = RS_IDLE;
}

void RadioLibWrapper::loop() {
  if (state == RS_RECEIVING && _num_floor_samples < NUM_NOISE_FLOOR_SAMPLES) {
    _sample_refused = true;
    if (isReceivingPacket()) return;
    int rssi = (int)getCurrentRSSI();
    // A reading well above the floor is a signal, not noise. While the
    // floor is still 0 the limit is +13 dBm, so every reading counts.
    if (rssi > _noise_floor + 13) return;
    _num_floor_samples++;
    _floor_sample_sum += rssi;
    _sample_refused = false;
  } else if (_num_floor_samples >= NUM_NOISE_FLOOR_SAMPLES && _floor_sample_sum != 0) {
    int32_t floor = _floor_sample_sum / NUM_NOISE_FLOOR_SAMPLES;
    if (floor < -120) floor = -120;
    _noise_floor = (int16_t)floor;
    _floor_sample_sum = 0;
  }
}

void RadioLibWrapper::triggerNoiseFloorCalibrate(int threshold) {
  _threshold = (int16_t)threshold;
  if (_num_floor_samples >= NUM_NOISE_FLOOR_SAMPLES) {
    _num_floor_samples = 0;
    _floor_sample_sum = 0;
  }
}

int RadioLibWrapper::pollMillis() {
  if (_num_floor_samples >= NUM_NOISE_FLOOR_SAMPLES) return _floor_sample_sum != 0 ? 0 : -1;
  if (state != RS_RECEIVING) return -1;
  // After a refused sample, back off so a busy channel does not spin the loop.
  return _sample_refused ? 20 : 0;
}

void RadioLibWrapper::resetAGC() {
  if ((state & RS_IRQ) || isReceivingPacket()) return;
  doResetAGC();
  state = RS_IDLE;
  _noise_floor = 0;
  _num_floor_samples = 0;
  _floor_sample_sum = 0;
}

bool RadioLibWrapper::isInRecvMode() { return (state & ~RS_IRQ) == RS_RECEIVING; }

bool RadioLibWrapper::isChannelActive() {
  if (_threshold != 0 && getCurrentRSSI() > (float)_noise_floor + (float)_threshold) return true;
  if (_cad_enabled) {
    int16_t result = performChannelScan();
    state = RS_IDLE;
    startRecv();
    return result != RADIOLIB_CHANNEL_FREE;
  }
  return false;
}

bool RadioLibWrapper::isReceiving() {
  if (isReceivingPacket() || isChannelActive()) return true;
  // A frame that ended since the last read waits in the chip (its interrupt
  // may have come during the tests above): a send now would clear it unread.
  return (state & RS_IRQ) != 0;
}

float RadioLibWrapper::getLastRSSI() { return _radio.getRSSI(); }

float RadioLibWrapper::getLastSNR() { return _radio.getSNR(); }

void RadioLibWrapper::doResetAGC() { _radio.sleep(); }

void RadioLibWrapper::powerOff() { _radio.sleep(); }

int16_t RadioLibWrapper::performChannelScan() { return _radio.scanChannel(); }

uint32_t RadioLibWrapper::getRngSeed() { return (uint32_t)_radio.random(0x7FFFFFFF); }

void RadioLibWrapper::setTxPower(int8_t dbm) { _radio.setOutputPower(dbm); }

void RadioLibWrapper::updatePreamble(uint8_t sf) {
  _preamble_sf = sf;
  _radio.setPreambleLength(preambleLengthForSF(sf));
}

PacketMillis RadioLibWrapper::calcMaxPacketMillis(uint8_t sf, float bw, uint8_t cr,
                                                  uint8_t preamble) {
  if (sf < 5 || sf > 12 || !(bw > 0)) return PacketMillis{66, 3934};   // the driver's defaults
  uint32_t symbol_us = (uint32_t)((float)(10000u << sf) / (bw * 10));
  uint32_t extra_quarters = (sf == 5 || sf == 6) ? 25 : 17;
  // Preamble, sync word and the 8-symbol header, in quarter symbols.
  uint32_t preamble_us = ((((uint32_t)preamble + 8) * 4 + extra_quarters) * symbol_us) >> 2;
  uint32_t total_us = _radio.getTimeOnAir(255);
  uint32_t payload_us;
  if (total_us > preamble_us) {
    payload_us = total_us - preamble_us;
  } else {
    payload_us = FALLBACK_PACKET_MICROS > preamble_us ? FALLBACK_PACKET_MICROS - preamble_us
                                                      : FALLBACK_PACKET_MICROS;
  }
  // Scale to coding rate 4/8, the longest a packet can take.
  if (cr >= 5 && cr <= 7) payload_us = payload_us * 8 / cr;
  return PacketMillis{(preamble_us + 999) / 1000, (payload_us + 999) / 1000};
}

float RadioLibWrapper::packetScoreInt(float snr, int sf, int packet_len) {
  // Factors above 12 have no threshold; they never reach here (callers clamp)
  // and score 0 rather than read past the table.
  if (sf < 7 || sf > 12) return 0.0f;
  float t = snr_threshold[sf - 7];
  if (snr < t) return 0.0f;
  double success = ((double)snr - (double)t) / 10.0;
  double penalty = 1.0 - (double)packet_len / 256.0;
  double score = success * penalty;
  if (score < 0) score = 0;
  if (score > 1) score = 1;
  return (float)score;
}
