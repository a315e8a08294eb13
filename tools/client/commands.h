// Encoders of the companion commands that client.h does not already build:
// one function per command, returning the frame to send. Arguments are
// taken as they are; range checks are the node's (it answers ERR_INVALID),
// except where a frame could not hold the argument (texts are cut to fit).
#pragma once

#include <cstdint>
#include <string>

#include "client.h"

namespace tarnwick::client {

using Bytes = std::vector<uint8_t>;

// Contacts
Frame readContactCmd(const PubKey& key);
Frame writeContactCmd(const Contact& c);  // the full 148-byte record
Frame forgetPathCmd(const PubKey& key);
Frame dropContactCmd(const PubKey& key);
Frame broadcastCardCmd(const PubKey& key);
Frame exportCardCmd();                    // the node's own advert
Frame exportCardCmd(const PubKey& key);   // a contact's stored advert
Frame importCardCmd(const Bytes& card);
Frame readHeardPathCmd(const PubKey& key);
Frame writeAutoaddCmd(uint8_t config, uint8_t max_hops);
Frame readAutoaddCmd();

// Messages and channels
Frame postChannelTextCmd(uint8_t channel, uint32_t timestamp, const std::string& text);
Frame postChannelDataCmd(uint8_t channel, uint16_t data_type, const Bytes& payload);  // by flood
Frame readChannelCmd(uint8_t channel);
Frame writeChannelCmd(uint8_t channel, const std::string& name, const uint8_t secret16[16]);

// Settings and maintenance
Frame readClockCmd();
Frame writeClockCmd(uint32_t seconds);
Frame writeNodeNameCmd(const std::string& name);
Frame writePositionCmd(int32_t lat_e6, int32_t lon_e6);
Frame writeRadioCmd(uint32_t freq_khz, uint32_t bw_hz, uint8_t sf, uint8_t cr, bool repeat);
Frame writeTxPowerCmd(int8_t dbm);
Frame writeTimingCmd(uint32_t rx_delay_base_x1000, uint32_t airtime_factor_x1000);
Frame readTimingCmd();
Frame writeOptionsCmd(uint8_t manual_add, uint8_t telemetry_modes, uint8_t advert_loc_policy, uint8_t multi_acks);
Frame writePinCmd(uint32_t pin);
Frame writePathHashModeCmd(uint8_t mode);
Frame readRepeatBandsCmd();
Frame writeTempScopeCmd(const uint8_t key16[16]);  // null: no scope for this run
Frame writeTempUnscopedCmd();
Frame writeDefaultScopeCmd(const std::string& name, const uint8_t key16[16]);
Frame clearDefaultScopeCmd();
Frame readDefaultScopeCmd();
Frame readPowerStorageCmd();
Frame readCountersCmd(uint8_t set);
Frame readSensorSettingsCmd();
Frame writeSensorSettingCmd(const std::string& name, const std::string& value);
Frame restartCmd();
Frame factoryWipeCmd();
Frame exportKeyCmd();
Frame importKeyCmd(const Bytes& private_key64);
Frame signBeginCmd();
Frame signAppendCmd(const uint8_t* data, size_t len);  // at most 175 bytes
Frame signCompleteCmd();

// Remote nodes
Frame remoteLoginCmd(const PubKey& key, const std::string& password);
Frame remoteStatusCmd(const PubKey& key);
Frame remoteConnectedCmd(const PubKey& key);
Frame remoteLogoutCmd(const PubKey& key);
Frame requestTelemetryCmd(const PubKey& key);
Frame requestOwnTelemetryCmd();
Frame remoteRequestCmd(const PubKey& key, const Bytes& data);
Frame remoteAnonCmd(const PubKey& key, const Bytes& data);
Frame discoverPathCmd(const PubKey& key);
Frame traceRouteCmd(uint32_t tag, uint32_t auth, uint8_t flags, const Bytes& path);
Frame emitRawCmd(const Bytes& path, const Bytes& payload);
Frame emitControlCmd(const Bytes& payload);  // payload[0] must have bit 7 set
Frame injectPacketCmd(uint8_t priority, const Bytes& packet);

}  // namespace tarnwick::client
