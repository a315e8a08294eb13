// BaseChatMesh: group channels, their table and their texts and data.
#include "helpers/BaseChatMesh.h"

#include <stdio.h>
#include <string.h>

#include "helpers/ChatWire.h"

using namespace chat_wire;

// ---------------------------------------------------------------- channels

ChannelDetails* BaseChatMesh::addChannel(const char* name, const char* psk_base64) {
  if (num_channels >= MAX_GROUP_CHANNELS) return nullptr;
  ChannelDetails& slot = channels[num_channels];
  // Clears all 32 bytes, so a 16-byte key leaves zeros in the upper half; findChannelIdx compares
  // the full width.
  memset(slot.channel.secret, 0, sizeof(slot.channel.secret));
  // Decoded into scratch first, so a refused key leaves no bytes in the slot.
  uint8_t key[SHARED_SECRET_SIZE];
  size_t len = channel_key::decodeBase64(psk_base64, key, sizeof(key));
  if (len != 16 && len != 32) return nullptr;
  memcpy(slot.channel.secret, key, len);
  // Only the decoded bytes are hashed: a 16-byte key hashes as 16 bytes, not as the zero-padded
  // 32.
  mesh::Utils::sha256(slot.channel.hash, 1, key, static_cast<int>(len));
  StrHelper::strzcpy(slot.name, name, sizeof(slot.name));
  num_channels++;
  return &slot;
}

bool BaseChatMesh::getChannel(int idx, ChannelDetails& dest) {
  // The bound is the table size, not num_channels, so slots that addChannel has not filled can be
  // read and set by index.
  if (idx < 0 || idx >= MAX_GROUP_CHANNELS) return false;
  dest = channels[idx];
  return true;
}

bool BaseChatMesh::setChannel(int idx, const ChannelDetails& src) {
  if (idx < 0 || idx >= MAX_GROUP_CHANNELS) return false;
  channels[idx] = src;
  // Must follow the assignment, which also copies the hash that src carried. num_channels does not
  // change here.
  channel_key::updateHash(channels[idx].channel);
  return true;
}

int BaseChatMesh::findChannelIdx(const mesh::GroupChannel& ch) {
  for (int i = 0; i < MAX_GROUP_CHANNELS; i++) {
    if (memcmp(channels[i].channel.secret, ch.secret, sizeof(ch.secret)) == 0) return i;
  }
  return -1;
}

// One hash byte can fit several channels, so the matches are copied out in slot order, up to
// max_matches.
int BaseChatMesh::searchChannelsByHash(const uint8_t* hash, mesh::GroupChannel* dest, int max_matches) {
  int n = 0;
  for (int i = 0; i < MAX_GROUP_CHANNELS && n < max_matches; i++) {
    if (channels[i].channel.hash[0] == hash[0]) dest[n++] = channels[i].channel;
  }
  return n;
}

// Group data plaintext: | data type (2) | L (1) | data (L) | padding ignored |
void BaseChatMesh::onGroupDataRecv(mesh::Packet* packet, uint8_t type, const mesh::GroupChannel& channel,
                                   uint8_t* data, size_t len) {
  if (type == PKT_GROUP_TEXT) {
    // The kind sits in the upper six bits of byte 4; the low two bits are ignored here.
    if (len < TXT_HEADER_LEN || (data[4] >> 2) != TEXT_KIND_PLAIN) return;
    uint32_t timestamp = getLE32(data);
    data[len] = 0;  // the mesh layer's buffer holds one byte more than len
    onChannelMessageRecv(channel, packet, timestamp, reinterpret_cast<const char*>(&data[TXT_HEADER_LEN]));
  } else if (type == PKT_GROUP_DATA && len >= 3) {
    uint16_t data_type = static_cast<uint16_t>(data[0] | (data[1] << 8));
    uint8_t L = data[2];
    // With 16 bytes received and L = 5, 13 bytes follow the header: five are passed on and eight
    // ignored. An L larger than what follows drops the packet.
    if (len - 3 >= L) onChannelDataRecv(channel, packet, data_type, &data[3], L);
  }
}

// Group text plaintext: | timestamp (4) | 0 | "<name>: " text (<= 160, no NUL) |
bool BaseChatMesh::sendGroupMessage(uint32_t timestamp, mesh::GroupChannel& channel, const char* sender_name,
                                    const char* text, int text_len) {
  uint8_t plain[TXT_HEADER_LEN + MAX_TEXT_LEN + 1];  // +1: room for snprintf's NUL
  putLE32(plain, timestamp);
  plain[4] = 0;
  char* body = reinterpret_cast<char*>(&plain[TXT_HEADER_LEN]);
  // A name too long for the 160 bytes is cut with it; the node's own name
  // (<= 31 bytes) always leaves room for 127 text bytes.
  int p = snprintf(body, MAX_TEXT_LEN + 1, "%s: ", sender_name ? sender_name : "");
  if (p < 0) p = 0;
  // snprintf returns the length it wanted, not what it wrote: a 200-byte name gives 202, which
  // must be cut to 160 before it serves as an offset.
  if (p > MAX_TEXT_LEN) p = MAX_TEXT_LEN;
  if (text == nullptr || text_len < 0) text_len = 0;
  // For the name "Bob" p is 5, so at most 155 text bytes fit; longer text is cut, not refused.
  if (p + text_len > MAX_TEXT_LEN) text_len = MAX_TEXT_LEN - p;
  memcpy(&body[p], text, text_len);
  // The length is passed explicitly, so the NUL that snprintf wrote is either overwritten by the
  // text or left out.
  mesh::Packet* pkt = createGroupDatagram(PKT_GROUP_TEXT, channel, plain, TXT_HEADER_LEN + p + text_len);
  if (pkt == nullptr) return false;
  sendFloodScoped(channel, pkt, 0);
  return true;
}

bool BaseChatMesh::sendGroupData(mesh::GroupChannel& channel, uint8_t* path, uint8_t path_len, uint16_t data_type,
                                 const uint8_t* data, int data_len) {
  if (data_len < 0 || data_len > MAX_GROUP_DATA_LEN) return false;
  uint8_t plain[3 + MAX_GROUP_DATA_LEN];
  plain[0] = data_type & 0xFF;
  plain[1] = data_type >> 8;
  plain[2] = static_cast<uint8_t>(data_len);
  if (data_len > 0) memcpy(&plain[3], data, data_len);
  mesh::Packet* pkt = createGroupDatagram(PKT_GROUP_DATA, channel, plain, data_len + 3);
  if (pkt == nullptr) return false;
  // The unknown-path marker in path_len selects flooding, and path is then not read.
  if (path_len == ContactInfo::OUT_PATH_UNKNOWN) {
    sendFloodScoped(channel, pkt, 0);
  } else {
    sendDirect(pkt, path, path_len, 0);
  }
  return true;
}
