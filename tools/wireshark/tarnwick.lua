-- Wireshark dissector for the Tarnwick mesh packet inside a LoRaTap record.
--
-- Use:      tshark -X lua_script:tools/wireshark/tarnwick.lua -r capture.pcap
-- Install:  mkdir -p ~/.local/lib/wireshark/plugins && cp tools/wireshark/tarnwick.lua ~/.local/lib/wireshark/plugins/
-- docs/wireshark.md lists the fields and preferences.
--
-- The LoRaTap dissector hands its payload to the "loratap.syncword" table,
-- keyed by the record's sync word; this dissector registers for the mesh's
-- word (0x12, a preference). Every read goes through a range whose length
-- was checked first: a short or inconsistent frame gets expert info, never a
-- Lua error. Sealed payloads stay opaque except group datagrams of channels
-- whose keys are known (the default public channel and the "channel keys"
-- preference); AES-128 and SHA-256 are written out below because tshark 4.0
-- offers no cipher bindings to Lua. Lua 5.2: bit operations come from bit32.

local band, bor, bxor, bnot = bit32.band, bit32.bor, bit32.bxor, bit32.bnot
local lshift, rshift, rrotate = bit32.lshift, bit32.rshift, bit32.rrotate

local proto = Proto("tarnwick", "Tarnwick mesh packet")

local ROUTES = { [0] = "transport flood", [1] = "flood", [2] = "direct", [3] = "transport direct" }
local TYPES = {
  [0] = "request", [1] = "response", [2] = "text", [3] = "ack", [4] = "advert", [5] = "group text",
  [6] = "group data", [7] = "anon request", [8] = "path", [9] = "trace", [10] = "multipart",
  [11] = "control", [12] = "unused 12", [13] = "unused 13", [14] = "unused 14", [15] = "raw",
}
local NODE_TYPES = { [0] = "none", [1] = "chat", [2] = "repeater", [3] = "room", [4] = "sensor" }

local DEFAULT_SYNC_WORD = 0x12
local PUBLIC_CHANNEL = { name = "Public", key = "Qm7vTfL2xWk9RdZ4pHc3Bg==" }
local MAX_PATH_BYTES = 64
local MAX_PAYLOAD = 184
local MAX_APP_DATA = 32

local f = {
  sender = ProtoField.string("tarnwick.sender", "Sent by"),
  header = ProtoField.uint8("tarnwick.header", "Header", base.HEX),
  route_code = ProtoField.uint8("tarnwick.header.route", "Route", base.DEC, ROUTES, 0x03),
  type_code = ProtoField.uint8("tarnwick.header.type", "Payload type", base.DEC, TYPES, 0x3C),
  version = ProtoField.uint8("tarnwick.version", "Payload version", base.DEC, nil, 0xC0),
  route = ProtoField.string("tarnwick.route", "Route"),
  type = ProtoField.string("tarnwick.type", "Payload type"),
  transport_codes = ProtoField.bytes("tarnwick.transport_codes", "Transport codes"),
  transport_code = ProtoField.uint16("tarnwick.transport_code", "Transport code", base.HEX),
  path_len = ProtoField.uint8("tarnwick.path_len", "Path length byte", base.HEX),
  path_hash_size = ProtoField.uint8("tarnwick.path_hash_size", "Path hash size"),
  path_count = ProtoField.uint8("tarnwick.path_count", "Path hash count"),
  path = ProtoField.bytes("tarnwick.path", "Path"),
  hop = ProtoField.bytes("tarnwick.path.hop", "Hop"),
  packet_hash = ProtoField.string("tarnwick.packet_hash", "Packet hash"),
  payload = ProtoField.bytes("tarnwick.payload", "Payload"),

  dest_hash = ProtoField.uint8("tarnwick.dest_hash", "Destination hash", base.HEX),
  src_hash = ProtoField.uint8("tarnwick.src_hash", "Source hash", base.HEX),
  mac = ProtoField.bytes("tarnwick.mac", "MAC"),
  ciphertext = ProtoField.bytes("tarnwick.ciphertext", "Ciphertext"),
  anon_pubkey = ProtoField.bytes("tarnwick.anon.pubkey", "Sender public key"),

  ack = ProtoField.uint32("tarnwick.ack", "Acknowledgement", base.HEX),
  ack_attempt = ProtoField.uint8("tarnwick.ack.attempt", "Attempt"),
  ack_random = ProtoField.uint8("tarnwick.ack.random", "Random byte", base.HEX),
  ack_data = ProtoField.bytes("tarnwick.ack.data", "Further bytes"),

  adv_pubkey = ProtoField.bytes("tarnwick.advert.pubkey", "Public key"),
  adv_timestamp = ProtoField.uint32("tarnwick.advert.timestamp", "Timestamp"),
  adv_signature = ProtoField.bytes("tarnwick.advert.signature", "Signature"),
  adv_app_data = ProtoField.bytes("tarnwick.advert.app_data", "App data"),
  adv_flags = ProtoField.uint8("tarnwick.advert.flags", "Flags", base.HEX),
  adv_node_type = ProtoField.uint8("tarnwick.advert.node_type", "Node type", base.DEC, NODE_TYPES, 0x0F),
  adv_has_loc = ProtoField.bool("tarnwick.advert.has_location", "Position present", 8, nil, 0x10),
  adv_has_feat1 = ProtoField.bool("tarnwick.advert.has_feat1", "Feature word 1 present", 8, nil, 0x20),
  adv_has_feat2 = ProtoField.bool("tarnwick.advert.has_feat2", "Feature word 2 present", 8, nil, 0x40),
  adv_has_name = ProtoField.bool("tarnwick.advert.has_name", "Name present", 8, nil, 0x80),
  adv_lat = ProtoField.double("tarnwick.advert.lat", "Latitude"),
  adv_lon = ProtoField.double("tarnwick.advert.lon", "Longitude"),
  adv_feat1 = ProtoField.uint16("tarnwick.advert.feat1", "Feature word 1", base.HEX),
  adv_feat2 = ProtoField.uint16("tarnwick.advert.feat2", "Feature word 2", base.HEX),
  adv_name = ProtoField.string("tarnwick.advert.name", "Name"),

  channel_hash = ProtoField.uint8("tarnwick.channel_hash", "Channel hash", base.HEX),
  channel = ProtoField.string("tarnwick.channel", "Channel"),
  group_timestamp = ProtoField.uint32("tarnwick.group.timestamp", "Timestamp"),
  group_attempt = ProtoField.uint8("tarnwick.group.attempt", "Attempt and kind", base.HEX),
  group_text = ProtoField.string("tarnwick.group.text", "Text"),
  group_data_type = ProtoField.uint16("tarnwick.group.data_type", "Data type", base.HEX),
  group_data_len = ProtoField.uint8("tarnwick.group.data_len", "Data length"),
  group_data = ProtoField.bytes("tarnwick.group.data", "Data"),

  trace_tag = ProtoField.uint32("tarnwick.trace.tag", "Tag", base.HEX),
  trace_auth = ProtoField.uint32("tarnwick.trace.auth", "Authentication code", base.HEX),
  trace_flags = ProtoField.uint8("tarnwick.trace.flags", "Flags", base.HEX),
  trace_hash_size = ProtoField.uint8("tarnwick.trace.hash_size", "Hop entry size"),
  trace_hop = ProtoField.bytes("tarnwick.trace.hop", "Hop"),
  trace_snr = ProtoField.double("tarnwick.trace.snr", "SNR collected (dB)"),

  multi_remaining = ProtoField.uint8("tarnwick.multipart.remaining", "Remaining", base.DEC, nil, 0xF0),
  multi_type = ProtoField.uint8("tarnwick.multipart.type", "Inner type", base.DEC, TYPES, 0x0F),

  control_zero_hop = ProtoField.bool("tarnwick.control.zero_hop", "Zero-hop control", 8, nil, 0x80),
  data = ProtoField.bytes("tarnwick.data", "Data"),
}
proto.fields = f

-- The capture names the sending station in the packet's interface
-- (if_name "station ID", if_description the node's name).
local interface_name = Field.new("frame.interface_name")
local interface_description = Field.new("frame.interface_description")

local ef = {
  malformed = ProtoExpert.new("tarnwick.malformed", "Malformed packet", expert.group.MALFORMED, expert.severity.ERROR),
  unusual = ProtoExpert.new("tarnwick.unusual", "Unusual field", expert.group.PROTOCOL, expert.severity.WARN),
  decrypted = ProtoExpert.new("tarnwick.decrypted", "Decrypted", expert.group.SECURITY, expert.severity.CHAT),
  bad_key = ProtoExpert.new("tarnwick.bad_key", "Channel key preference", expert.group.PROTOCOL, expert.severity.WARN),
}
proto.experts = ef

proto.prefs.sync_word = Pref.uint("LoRa sync word", DEFAULT_SYNC_WORD, "The one-byte sync word of the mesh (0x12)")
proto.prefs.public_channel = Pref.bool("Decode the public channel", true,
  "Decrypt group texts of the default public channel")
proto.prefs.channel_keys = Pref.string("Channel keys", "",
  "More channel keys: NAME=KEY entries separated by ';', KEY in Base64 or hex (16 or 32 bytes)")

-- ---------------------------------------------------------------- SHA-256

local K256 = {
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
}
local M32 = 4294967296

-- SHA-256 (FIPS 180-4) of a byte string; returns the 32-byte digest as a string.
local function sha256(msg)
  local len = #msg
  local bits = len * 8
  local tail = { "\128", string.rep("\0", (55 - len) % 64) }
  for i = 7, 0, -1 do tail[#tail + 1] = string.char(math.floor(bits / 2 ^ (8 * i)) % 256) end
  msg = msg .. table.concat(tail)
  local h = { 0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19 }
  local w = {}
  for chunk = 1, #msg, 64 do
    for i = 0, 15 do
      local a, b, c, d = msg:byte(chunk + 4 * i, chunk + 4 * i + 3)
      w[i] = ((a * 256 + b) * 256 + c) * 256 + d
    end
    for i = 16, 63 do
      local x, y = w[i - 15], w[i - 2]
      local s0 = bxor(rrotate(x, 7), rrotate(x, 18), rshift(x, 3))
      local s1 = bxor(rrotate(y, 17), rrotate(y, 19), rshift(y, 10))
      w[i] = (w[i - 16] + s0 + w[i - 7] + s1) % M32
    end
    local a, b, c, d, e, ff, g, hh = h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8]
    for i = 0, 63 do
      local S1 = bxor(rrotate(e, 6), rrotate(e, 11), rrotate(e, 25))
      local ch = bxor(band(e, ff), band(bnot(e), g))
      local t1 = (hh + S1 + ch + K256[i + 1] + w[i]) % M32
      local S0 = bxor(rrotate(a, 2), rrotate(a, 13), rrotate(a, 22))
      local maj = bxor(band(a, b), band(a, c), band(b, c))
      local t2 = (S0 + maj) % M32
      hh, g, ff, e, d, c, b, a = g, ff, e, (d + t1) % M32, c, b, a, (t1 + t2) % M32
    end
    h[1], h[2], h[3], h[4] = (h[1] + a) % M32, (h[2] + b) % M32, (h[3] + c) % M32, (h[4] + d) % M32
    h[5], h[6], h[7], h[8] = (h[5] + e) % M32, (h[6] + ff) % M32, (h[7] + g) % M32, (h[8] + hh) % M32
  end
  local out = {}
  for i = 1, 8 do
    local v = h[i]
    out[i] = string.char(rshift(v, 24), band(rshift(v, 16), 255), band(rshift(v, 8), 255), band(v, 255))
  end
  return table.concat(out)
end

-- HMAC-SHA-256 (RFC 2104); keys longer than a block are hashed first.
local function hmac_sha256(key, msg)
  if #key > 64 then key = sha256(key) end
  key = key .. string.rep("\0", 64 - #key)
  local ipad, opad = {}, {}
  for i = 1, 64 do
    local k = key:byte(i)
    ipad[i] = string.char(bxor(k, 0x36))
    opad[i] = string.char(bxor(k, 0x5c))
  end
  return sha256(table.concat(opad) .. sha256(table.concat(ipad) .. msg))
end

-- ---------------------------------------------------------------- AES-128

local function xtime(a)
  a = a * 2
  if a >= 256 then a = bxor(a, 0x11b) end
  return a
end

local function gmul(a, b)
  local p = 0
  while b > 0 do
    if b % 2 == 1 then p = bxor(p, a) end
    a, b = xtime(a), math.floor(b / 2)
  end
  return p
end

local SBOX, INV_SBOX = {}, {}
do
  local function rol8(x, s) return band(bor(lshift(x, s), rshift(x, 8 - s)), 0xff) end
  local p, q = 1, 1
  repeat
    p = bxor(p, xtime(p))                       -- p times 3
    q = bxor(q, band(lshift(q, 1), 0xff))       -- q divided by 3
    q = bxor(q, band(lshift(q, 2), 0xff))
    q = bxor(q, band(lshift(q, 4), 0xff))
    if band(q, 0x80) ~= 0 then q = bxor(q, 0x09) end
    SBOX[p] = bxor(q, rol8(q, 1), rol8(q, 2), rol8(q, 3), rol8(q, 4), 0x63)
  until p == 1
  SBOX[0] = 0x63
  for i = 0, 255 do INV_SBOX[SBOX[i]] = i end
end
local MUL9, MUL11, MUL13, MUL14 = {}, {}, {}, {}
for i = 0, 255 do MUL9[i], MUL11[i], MUL13[i], MUL14[i] = gmul(i, 9), gmul(i, 11), gmul(i, 13), gmul(i, 14) end

-- The 176 round-key bytes of a 16-byte key string (1-based).
local function aes128_expand(key)
  local w = { key:byte(1, 16) }
  local rcon = 1
  for i = 17, 176, 4 do
    local t0, t1, t2, t3 = w[i - 4], w[i - 3], w[i - 2], w[i - 1]
    if (i - 1) % 16 == 0 then
      t0, t1, t2, t3 = bxor(SBOX[t1], rcon), SBOX[t2], SBOX[t3], SBOX[t0]
      rcon = xtime(rcon)
    end
    w[i], w[i + 1], w[i + 2], w[i + 3] = bxor(w[i - 16], t0), bxor(w[i - 15], t1), bxor(w[i - 14], t2), bxor(w[i - 13], t3)
  end
  return w
end

-- AES-128 inverse cipher (FIPS-197) of one 16-byte block string.
local function aes128_decrypt_block(w, block)
  local s = { block:byte(1, 16) }
  for i = 1, 16 do s[i] = bxor(s[i], w[160 + i]) end
  for round = 9, 0, -1 do
    -- inverse shift rows (byte 1 + r + 4c is row r, column c), then inverse substitution
    local t = {}
    for r = 0, 3 do
      for c = 0, 3 do t[1 + r + 4 * c] = INV_SBOX[s[1 + r + 4 * ((c - r) % 4)]] end
    end
    for i = 1, 16 do t[i] = bxor(t[i], w[16 * round + i]) end
    if round > 0 then
      for c = 0, 3 do
        local a0, a1, a2, a3 = t[1 + 4 * c], t[2 + 4 * c], t[3 + 4 * c], t[4 + 4 * c]
        t[1 + 4 * c] = bxor(MUL14[a0], MUL11[a1], MUL13[a2], MUL9[a3])
        t[2 + 4 * c] = bxor(MUL9[a0], MUL14[a1], MUL11[a2], MUL13[a3])
        t[3 + 4 * c] = bxor(MUL13[a0], MUL9[a1], MUL14[a2], MUL11[a3])
        t[4 + 4 * c] = bxor(MUL11[a0], MUL13[a1], MUL9[a2], MUL14[a3])
      end
    end
    s = t
  end
  return string.char((table.unpack or unpack)(s))
end

-- The standard primitives, for the project's test against the published vectors.
tarnwick_crypto = {
  sha256 = sha256,
  hmac_sha256 = hmac_sha256,
  aes128_decrypt = function(key, block) return aes128_decrypt_block(aes128_expand(key), block) end,
}

-- ---------------------------------------------------------------- channel keys

local B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"

local function from_base64(text)
  local body = text:gsub("=+$", "")
  if body:find("[^%w%+/]") then return nil end
  local out, acc, nbits = {}, 0, 0
  for i = 1, #body do
    acc = acc * 64 + (B64:find(body:sub(i, i), 1, true) - 1)
    nbits = nbits + 6
    if nbits >= 8 then
      nbits = nbits - 8
      out[#out + 1] = string.char(math.floor(acc / 2 ^ nbits) % 256)
      acc = acc % 2 ^ nbits
    end
  end
  return table.concat(out)
end

local function from_hex(text)
  if #text % 2 ~= 0 or text:find("[^%x]") then return nil end
  return (text:gsub("%x%x", function(h) return string.char(tonumber(h, 16)) end))
end

local function to_hex(bytes)
  return (bytes:gsub(".", function(c) return string.format("%02x", c:byte()) end))
end

-- A channel from a key text: its 32-byte secret (16-byte keys padded with
-- zeros), its hash (first byte of SHA-256 over the key's own length) and the
-- round keys; nil when the text is not a 16- or 32-byte key.
local function make_channel(name, text)
  local key
  if text:match("^%x+$") and (#text == 32 or #text == 64) then key = from_hex(text) else key = from_base64(text) end
  if not key or (#key ~= 16 and #key ~= 32) then return nil end
  local secret = key .. string.rep("\0", 32 - #key)
  if secret:sub(17) == string.rep("\0", 16) then key = secret:sub(1, 16) end
  return { name = name, secret = secret, hash = sha256(key):byte(1), round_keys = aes128_expand(secret:sub(1, 16)) }
end

local channels_for = { text = nil, list = {}, bad = {} }

local function known_channels()
  local text = (proto.prefs.public_channel and "1" or "0") .. "|" .. proto.prefs.channel_keys
  if channels_for.text == text then return channels_for end
  local list, bad = {}, {}
  if proto.prefs.public_channel then list[#list + 1] = make_channel(PUBLIC_CHANNEL.name, PUBLIC_CHANNEL.key) end
  for entry in proto.prefs.channel_keys:gmatch("[^;]+") do
    entry = entry:match("^%s*(.-)%s*$")
    if entry ~= "" then
      local name, key = entry:match("^(.-)%s*=%s*(.+)$")
      if not name then name, key = "", entry end
      local ch = make_channel(name ~= "" and name or "channel", key)
      if ch then list[#list + 1] = ch else bad[#bad + 1] = entry end
    end
  end
  channels_for = { text = text, list = list, bad = bad }
  return channels_for
end

-- The plaintext of sealed bytes (MAC 2 bytes, then AES-128 blocks) under a
-- channel, or nil when the MAC does not match.
local function open_sealed(ch, sealed)
  if #sealed <= 2 or (#sealed - 2) % 16 ~= 0 then return nil end
  local cipher = sealed:sub(3)
  if hmac_sha256(ch.secret, cipher):sub(1, 2) ~= sealed:sub(1, 2) then return nil end
  local out = {}
  for i = 1, #cipher, 16 do out[#out + 1] = aes128_decrypt_block(ch.round_keys, cipher:sub(i, i + 15)) end
  return table.concat(out)
end

-- ---------------------------------------------------------------- helpers

local function raw_string(range)
  return range:len() > 0 and range:raw() or ""
end

local function malformed(tree, range, text)
  tree:add_proto_expert_info(ef.malformed, text)
end

local function add_sealed(tree, tvb, off)
  local left = tvb:len() - off
  if left < 2 then
    malformed(tree, nil, string.format("sealed data of %d bytes: shorter than its 2-byte MAC", left))
    if left > 0 then tree:add(f.ciphertext, tvb(off, left)) end
    return
  end
  tree:add(f.mac, tvb(off, 2))
  if left > 2 then tree:add(f.ciphertext, tvb(off + 2, left - 2)) end
  if (left - 2) % 16 ~= 0 then
    tree:add_proto_expert_info(ef.unusual, string.format("ciphertext of %d bytes is not whole 16-byte blocks", left - 2))
  end
end

-- ---------------------------------------------------------------- payload types

local function dissect_datagram(tvb, tree, pinfo)
  if tvb:len() < 2 then return malformed(tree, nil, "datagram shorter than its two hashes") end
  tree:add(f.dest_hash, tvb(0, 1))
  tree:add(f.src_hash, tvb(1, 1))
  add_sealed(tree, tvb, 2)
  pinfo.cols.info:append(string.format(" %02x -> %02x", tvb(1, 1):uint(), tvb(0, 1):uint()))
end

local function dissect_anon_request(tvb, tree, pinfo)
  if tvb:len() < 33 then return malformed(tree, nil, "anonymous request shorter than its hash and key") end
  tree:add(f.dest_hash, tvb(0, 1))
  tree:add(f.anon_pubkey, tvb(1, 32))
  add_sealed(tree, tvb, 33)
end

-- An acknowledgement: the 4-byte value (little-endian); a plain text's
-- acknowledgement adds the attempt number and a random byte.
local function dissect_ack(tvb, tree, pinfo)
  local n = tvb:len()
  if n < 4 then
    if n > 0 then tree:add(f.ack_data, tvb(0, n)) end
    return tree:add_proto_expert_info(ef.malformed, string.format("acknowledgement of %d bytes: shorter than its 4-byte value", n))
  end
  tree:add_le(f.ack, tvb(0, 4))
  pinfo.cols.info:append(string.format(" %08x", tvb(0, 4):le_uint()))
  if n == 6 then
    tree:add(f.ack_attempt, tvb(4, 1))
    tree:add(f.ack_random, tvb(5, 1))
  elseif n ~= 4 then
    tree:add(f.ack_data, tvb(4, n - 4))
    tree:add_proto_expert_info(ef.unusual, string.format("acknowledgement of %d bytes (4 or 6)", n))
  end
end

local function dissect_app_data(tvb, tree, off)
  local n = tvb:len() - off
  local sub = tree:add(f.adv_app_data, tvb(off, n))
  if n > MAX_APP_DATA then
    sub:add_proto_expert_info(ef.malformed, string.format("app data of %d bytes: more than %d", n, MAX_APP_DATA))
    n = MAX_APP_DATA
  end
  local flags = tvb(off, 1):uint()
  sub:add(f.adv_flags, tvb(off, 1))
  sub:add(f.adv_node_type, tvb(off, 1))
  sub:add(f.adv_has_loc, tvb(off, 1))
  sub:add(f.adv_has_feat1, tvb(off, 1))
  sub:add(f.adv_has_feat2, tvb(off, 1))
  sub:add(f.adv_has_name, tvb(off, 1))
  local pos, stop = off + 1, off + n
  local function take(len, what)
    if pos + len > stop then
      sub:add_proto_expert_info(ef.malformed, "app data ends inside its " .. what)
      return nil
    end
    local r = tvb(pos, len)
    pos = pos + len
    return r
  end
  if band(flags, 0x10) ~= 0 then
    local lat, lon = take(4, "latitude"), nil
    if not lat then return end
    lon = take(4, "longitude")
    if not lon then return end
    sub:add(f.adv_lat, lat, lat:le_int() / 1e6)
    sub:add(f.adv_lon, lon, lon:le_int() / 1e6)
  end
  if band(flags, 0x20) ~= 0 then
    local r = take(2, "feature word 1")
    if not r then return end
    sub:add_le(f.adv_feat1, r)
  end
  if band(flags, 0x40) ~= 0 then
    local r = take(2, "feature word 2")
    if not r then return end
    sub:add_le(f.adv_feat2, r)
  end
  if band(flags, 0x80) ~= 0 and pos < stop then
    local r = tvb(pos, stop - pos)
    sub:add(f.adv_name, r, r:string(ENC_UTF_8))
    return r:string(ENC_UTF_8)
  end
end

local function dissect_advert(tvb, tree, pinfo)
  if tvb:len() < 100 then
    return malformed(tree, nil, string.format("advert of %d bytes: shorter than key, timestamp and signature (100)", tvb:len()))
  end
  tree:add(f.adv_pubkey, tvb(0, 32))
  local ts = tvb(32, 4):le_uint()
  tree:add_le(f.adv_timestamp, tvb(32, 4)):append_text(" (" .. os.date("!%Y-%m-%d %H:%M:%S UTC", ts) .. ")")
  tree:add(f.adv_signature, tvb(36, 64))
  local name
  if tvb:len() > 100 then name = dissect_app_data(tvb, tree, 100) end
  pinfo.cols.info:append(" " .. (name or to_hex(raw_string(tvb(0, 4)))))
end

local function dissect_group(tvb, tree, pinfo, ptype)
  if tvb:len() < 1 then return malformed(tree, nil, "group datagram without a channel hash") end
  tree:add(f.channel_hash, tvb(0, 1))
  add_sealed(tree, tvb, 1)
  local known = known_channels()
  for _, entry in ipairs(known.bad) do
    tree:add_proto_expert_info(ef.bad_key, "channel keys: \"" .. entry .. "\" is not NAME=KEY with a 16- or 32-byte key")
  end
  if tvb:len() < 3 then return end
  local hash = tvb(0, 1):uint()
  local sealed = raw_string(tvb(1, tvb:len() - 1))
  for _, ch in ipairs(known.list) do
    if ch.hash == hash then
      local plain = open_sealed(ch, sealed)
      if plain then
        tree:add(f.channel, tvb(0, 1), ch.name)
        tree:add_proto_expert_info(ef.decrypted, "decrypted with the key of channel " .. ch.name)
        local ptvb = ByteArray.new(to_hex(plain)):tvb("Decrypted " .. ch.name)
        local sub = tree:add(proto, ptvb(), "Decrypted channel " .. ch.name)
        if ptype == 5 then
          sub:add_le(f.group_timestamp, ptvb(0, 4))
          sub:add(f.group_attempt, ptvb(4, 1))
          local text = plain:sub(6):gsub("%z+$", "")
          if #text > 0 then
            sub:add(f.group_text, ptvb(5, #text), ptvb(5, #text):string(ENC_UTF_8))
            pinfo.cols.info:append(" [" .. ch.name .. "] " .. ptvb(5, #text):string(ENC_UTF_8))
          end
        else
          sub:add_le(f.group_data_type, ptvb(0, 2))
          sub:add(f.group_data_len, ptvb(2, 1))
          local n = ptvb(2, 1):uint()
          if 3 + n > ptvb:len() then
            sub:add_proto_expert_info(ef.malformed, string.format("data length %d runs past the plaintext", n))
            n = ptvb:len() - 3
          end
          if n > 0 then sub:add(f.group_data, ptvb(3, n)) end
        end
        return
      end
    end
  end
end

local function dissect_trace(tvb, tree, pinfo)
  if tvb:len() < 9 then return malformed(tree, nil, "trace shorter than its tag, code and flags (9)") end
  tree:add_le(f.trace_tag, tvb(0, 4))
  tree:add_le(f.trace_auth, tvb(4, 4))
  tree:add(f.trace_flags, tvb(8, 1))
  local size = 2 ^ band(tvb(8, 1):uint(), 3)
  tree:add(f.trace_hash_size, tvb(8, 1), size)
  local left = tvb:len() - 9
  local off = 9
  while left >= size do
    tree:add(f.trace_hop, tvb(off, size))
    off, left = off + size, left - size
  end
  if left > 0 then
    tree:add_proto_expert_info(ef.unusual, string.format("hop list ends with %d bytes of a %d-byte entry", left, size))
  end
end

local function dissect_multipart(tvb, tree, pinfo)
  if tvb:len() < 1 then return malformed(tree, nil, "multipart packet without its first byte") end
  tree:add(f.multi_remaining, tvb(0, 1))
  tree:add(f.multi_type, tvb(0, 1))
  local inner = band(tvb(0, 1):uint(), 0x0F)
  local rest = tvb:len() > 1 and tvb(1):tvb() or nil
  if inner == 3 then
    if rest then dissect_ack(rest, tree, pinfo) else dissect_ack(ByteArray.new(""):tvb("empty"), tree, pinfo) end
  elseif rest then
    tree:add(f.data, rest())
  end
end

local function dissect_control(tvb, tree, pinfo)
  if tvb:len() < 1 then return malformed(tree, nil, "control packet without data") end
  tree:add(f.control_zero_hop, tvb(0, 1))
  tree:add(f.data, tvb())
end

local function dissect_opaque(tvb, tree, pinfo)
  if tvb:len() > 0 then tree:add(f.data, tvb()) end
end

local PAYLOADS = {
  [0] = dissect_datagram, [1] = dissect_datagram, [2] = dissect_datagram, [3] = dissect_ack,
  [4] = dissect_advert, [5] = function(t, tr, p) dissect_group(t, tr, p, 5) end,
  [6] = function(t, tr, p) dissect_group(t, tr, p, 6) end, [7] = dissect_anon_request,
  [8] = dissect_datagram, [9] = dissect_trace, [10] = dissect_multipart, [11] = dissect_control,
  [15] = dissect_opaque,
}

-- ---------------------------------------------------------------- the packet

-- The packet hash: first 8 bytes of SHA-256 over the payload type, for a
-- trace the path-length byte and a zero byte, and the payload.
local function packet_hash(ptype, path_len_byte, payload)
  local input = string.char(ptype)
  if ptype == 9 then input = input .. string.char(path_len_byte, 0) end
  return to_hex(sha256(input .. payload):sub(1, 8))
end

function proto.dissector(tvb, pinfo, root)
  local len = tvb:len()
  if len == 0 then return 0 end
  pinfo.cols.protocol = "Tarnwick"
  local tree = root:add(proto, tvb())
  local station = interface_name()
  if station then
    local who = tostring(station.value)
    local name = interface_description()
    if name then who = who .. " (" .. tostring(name.value) .. ")" end
    tree:add(f.sender, tvb(0, 0), who)
  end
  local header = tvb(0, 1):uint()
  local route, ptype, version = band(header, 3), band(rshift(header, 2), 15), rshift(header, 6)
  local htree = tree:add(f.header, tvb(0, 1))
  htree:add(f.route_code, tvb(0, 1))
  htree:add(f.type_code, tvb(0, 1))
  htree:add(f.version, tvb(0, 1))
  tree:add(f.route, tvb(0, 1), ROUTES[route]):set_generated()
  tree:add(f.type, tvb(0, 1), TYPES[ptype]):set_generated()
  pinfo.cols.info = ROUTES[route] .. " " .. TYPES[ptype]
  tree:append_text(", " .. ROUTES[route] .. " " .. TYPES[ptype])

  local off = 1
  if route == 0 or route == 3 then
    if len < 5 then return malformed(tree, nil, "frame ends inside its transport codes") end
    local codes = tree:add(f.transport_codes, tvb(1, 4))
    codes:add_le(f.transport_code, tvb(1, 2))
    codes:add_le(f.transport_code, tvb(3, 2))
    off = 5
  end
  if len <= off then return malformed(tree, nil, "frame ends before its path-length byte") end
  local plb = tvb(off, 1):uint()
  local size, count
  if ptype == 9 then
    size, count = 1, plb                      -- a trace's path is a plain count of SNR bytes
  else
    size, count = rshift(plb, 6) + 1, band(plb, 63)
  end
  local ptree = tree:add(f.path_len, tvb(off, 1))
  ptree:add(f.path_hash_size, tvb(off, 1), size)
  ptree:add(f.path_count, tvb(off, 1), count)
  off = off + 1
  if ptype ~= 9 and size == 4 then return malformed(ptree, nil, "path hash size code 3 is reserved") end
  local path_bytes = size * count
  if path_bytes > MAX_PATH_BYTES then
    return malformed(ptree, nil, string.format("path of %d bytes: more than %d", path_bytes, MAX_PATH_BYTES))
  end
  if off + path_bytes > len then
    return malformed(ptree, nil, string.format("path of %d bytes runs past the frame's end", path_bytes))
  end
  if path_bytes > 0 then
    local path = tree:add(f.path, tvb(off, path_bytes))
    for i = 0, count - 1 do
      local r = tvb(off + i * size, size)
      if ptype == 9 then path:add(f.trace_snr, r, r:int() / 4) else path:add(f.hop, r) end
    end
  end
  off = off + path_bytes
  local plen = len - off
  if plen > MAX_PAYLOAD then
    tree:add_proto_expert_info(ef.malformed, string.format("payload of %d bytes: more than %d", plen, MAX_PAYLOAD))
  end
  local payload = plen > 0 and tvb(off, plen) or nil
  tree:add(f.packet_hash, tvb(0, 1), packet_hash(ptype, plb, payload and raw_string(payload) or ""))
  if version ~= 0 then
    tree:add_proto_expert_info(ef.unusual, string.format("payload version %d: nodes drop it", version))
    if payload then tree:add(f.payload, payload) end
    return len
  end
  if not payload then
    tree:add_proto_expert_info(ef.unusual, "empty payload")
    return len
  end
  local ptree2 = tree:add(f.payload, payload)
  local handler = PAYLOADS[ptype]
  if handler then
    handler(payload:tvb(), ptree2, pinfo)
  else
    ptree2:add_proto_expert_info(ef.unusual, "unused payload type " .. ptype)
  end
  return len
end

local registered_word
local function register()
  local t = DissectorTable.get("loratap.syncword")
  if registered_word then t:remove(registered_word, proto) end
  registered_word = proto.prefs.sync_word
  t:add(registered_word, proto)
end

function proto.prefs_changed()
  if registered_word ~= proto.prefs.sync_word then register() end
end

register()
