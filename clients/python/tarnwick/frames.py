"""Decoding of every frame a node sends into typed results (dataclasses).

`decode(frame, names)` returns one dataclass per frame. Its `to_dict()` gives
exactly the JSON object `tarnwick-cli --json` prints for the same frame, with
the same stable field names (docs/companion-protocol.md lists them). Decoding
never reads past the frame: a frame too short for its code is `Malformed`.
"""

from __future__ import annotations

import dataclasses
import struct
from dataclasses import dataclass, field
from typing import ClassVar, Dict, List, Optional

from . import protocol as P


class Result:
    """Base of every decoded frame: `type` names it as in the CLI's JSON."""

    type: ClassVar[str] = ""

    def to_dict(self) -> dict:
        d = {"type": self.type}
        d.update(dataclasses.asdict(self))
        return d


@dataclass
class Path:
    hops: int
    hash_size: int
    hashes: List[str]


def decode_path(path_len: int, data: bytes) -> Optional[Path]:
    if path_len == P.NO_PATH:
        return None
    count, size = path_len & 0x3F, (path_len >> 6) + 1
    hashes = [data[i * size:(i + 1) * size].hex() for i in range(count) if (i + 1) * size <= len(data)]
    return Path(count, size, hashes)


_KINDS = {0: "none", 1: "chat", 2: "repeater", 3: "room", 4: "sensor"}
_TEXT_TYPES = {0: "plain", 1: "command", 2: "signed"}


def contact_kind(t: int) -> str:
    return _KINDS.get(t, "other")


class NameBook:
    """Known contact names by key, for showing senders by name."""

    def __init__(self, contacts=()):
        self._names: Dict[bytes, str] = {}
        for c in contacts:
            self.add(bytes.fromhex(c.key), c.name)

    def add(self, key: bytes, name: str) -> None:
        self._names[bytes(key)] = name

    def name_of(self, prefix: bytes) -> Optional[str]:
        hits = [n for k, n in self._names.items() if k.startswith(bytes(prefix[:32]))]
        return hits[0] if len(hits) == 1 and hits[0] else None


def _name(names: Optional[NameBook], prefix: bytes) -> Optional[str]:
    return names.name_of(prefix) if names else None


def _field(b: bytes) -> str:
    return b.split(b"\0", 1)[0].decode("utf-8", "replace")


def _text(b: bytes) -> str:
    return b.decode("utf-8", "replace")


# ---- results -------------------------------------------------------------

@dataclass
class Ok(Result):
    type: ClassVar[str] = "ok"


@dataclass
class Error(Result):
    type: ClassVar[str] = "error"
    error: str
    error_code: int
    message: str


@dataclass
class ContactsBegin(Result):
    type: ClassVar[str] = "contacts_begin"
    count: int


@dataclass
class ContactsEnd(Result):
    type: ClassVar[str] = "contacts_end"
    lastmod: int


@dataclass
class Contact(Result):
    type: ClassVar[str] = "contact"
    key: str
    name: str
    kind: str
    node_type: int
    flags: int
    path: Optional[Path]
    last_advert: int
    lat: float
    lon: float
    lastmod: int


@dataclass
class ContactCandidate(Contact):
    type: ClassVar[str] = "contact_candidate"


@dataclass
class NodeInfo(Result):
    type: ClassVar[str] = "node_info"
    name: str
    key: str
    node_type: int
    tx_power_dbm: int
    max_tx_power_dbm: int
    lat: float
    lon: float
    multi_acks: int
    advert_loc_policy: int
    telemetry_modes: Dict[str, int]
    manual_add_contacts: int
    freq_khz: int
    bw_hz: int
    sf: int
    cr: int


@dataclass
class Sending(Result):
    type: ClassVar[str] = "sending"
    route: str
    tag: int
    timeout_ms: int


@dataclass
class DirectText(Result):
    type: ClassVar[str] = "direct_text"
    key_prefix: str
    name: Optional[str]
    route: str
    hops: Optional[int]
    snr_db: Optional[float]
    text_type: str
    timestamp: int
    text: str
    author_prefix: Optional[str] = None
    author: Optional[str] = None

    def to_dict(self) -> dict:
        d = Result.to_dict(self)
        if self.text_type != "signed":
            del d["author_prefix"], d["author"]
        return d


@dataclass
class ChannelText(Result):
    type: ClassVar[str] = "channel_text"
    channel: Optional[int]
    route: str
    hops: Optional[int]
    snr_db: Optional[float]
    timestamp: int
    sender: Optional[str]
    text: str


@dataclass
class ChannelData(Result):
    type: ClassVar[str] = "channel_data"
    channel: Optional[int]
    route: str
    hops: Optional[int]
    snr_db: float
    data_type: int
    data: str


@dataclass
class Clock(Result):
    type: ClassVar[str] = "clock"
    timestamp: int


@dataclass
class QueueEmpty(Result):
    type: ClassVar[str] = "queue_empty"


@dataclass
class Card(Result):
    type: ClassVar[str] = "card"
    card: str
    advert: dict


@dataclass
class PowerStorage(Result):
    type: ClassVar[str] = "power_storage"
    battery_mv: int
    storage_used_kb: int
    storage_total_kb: int


@dataclass
class Device(Result):
    type: ClassVar[str] = "device"
    firmware_version: str
    firmware_build_date: str
    manufacturer: str
    protocol_level: int
    channels: int
    ble_pin: int
    repeat: bool
    path_hash_mode: int


@dataclass
class PrivateKey(Result):
    type: ClassVar[str] = "key"
    private_key: str


@dataclass
class Channel(Result):
    type: ClassVar[str] = "channel"
    channel: int
    name: str
    secret: str


@dataclass
class SignReady(Result):
    type: ClassVar[str] = "sign_ready"
    max_bytes: int


@dataclass
class Signature(Result):
    type: ClassVar[str] = "signature"
    signature: str


@dataclass
class SensorSettings(Result):
    type: ClassVar[str] = "sensor_settings"
    settings: Dict[str, str]


@dataclass
class HeardPath(Result):
    type: ClassVar[str] = "heard_path"
    timestamp: int
    path: Optional[Path]


@dataclass
class Timing(Result):
    type: ClassVar[str] = "timing"
    rx_delay_base: float
    airtime_factor: float


@dataclass
class Counters(Result):
    """One counter set: 0 core, 1 radio, 2 packets; `values` by field name."""

    type: ClassVar[str] = "counters"
    set: int
    values: Dict[str, object]

    def to_dict(self) -> dict:
        return {"type": self.type, "set": self.set, **self.values}


@dataclass
class AutoAdd(Result):
    type: ClassVar[str] = "autoadd"
    config: int
    overwrite_oldest: bool
    kinds: List[str]
    max_hops: int


@dataclass
class RepeatBands(Result):
    type: ClassVar[str] = "repeat_bands"
    bands: List[Dict[str, int]]


@dataclass
class DefaultScope(Result):
    type: ClassVar[str] = "default_scope"
    name: Optional[str]
    key: Optional[str]


@dataclass
class AdvertHeard(Result):
    type: ClassVar[str] = "advert_heard"
    key: str
    name: Optional[str]


@dataclass
class PathLearned(AdvertHeard):
    type: ClassVar[str] = "path_learned"


@dataclass
class ContactReplaced(AdvertHeard):
    type: ClassVar[str] = "contact_replaced"


@dataclass
class Delivered(Result):
    type: ClassVar[str] = "delivered"
    ack: int
    trip_ms: int


@dataclass
class MailWaiting(Result):
    type: ClassVar[str] = "mail_waiting"


@dataclass
class TableFull(Result):
    type: ClassVar[str] = "table_full"


@dataclass
class RawReceived(Result):
    type: ClassVar[str] = "raw_received"
    snr_db: float
    rssi_dbm: int
    payload: str


@dataclass
class ControlReceived(Result):
    type: ClassVar[str] = "control_received"
    snr_db: float
    rssi_dbm: int
    path_len: int
    payload: str


@dataclass
class RadioLog(Result):
    type: ClassVar[str] = "radio_log"
    snr_db: float
    rssi_dbm: int
    packet: str
    decoded: dict


@dataclass
class LoginAccepted(Result):
    type: ClassVar[str] = "login_accepted"
    key_prefix: str
    name: Optional[str]
    flags: int
    tag: Optional[int]
    extra: str


@dataclass
class LoginRefused(Result):
    type: ClassVar[str] = "login_refused"
    key_prefix: str
    name: Optional[str]


@dataclass
class StatusReply(Result):
    type: ClassVar[str] = "status_reply"
    key_prefix: str
    name: Optional[str]
    data: str


@dataclass
class TelemetryReply(Result):
    type: ClassVar[str] = "telemetry_reply"
    key_prefix: str
    name: Optional[str]
    readings: List[dict]
    data: str


@dataclass
class RequestReply(Result):
    type: ClassVar[str] = "request_reply"
    tag: int
    data: str


@dataclass
class TraceHop:
    hash: str
    snr_db: float


@dataclass
class TraceResult(Result):
    type: ClassVar[str] = "trace_result"
    tag: int
    auth: int
    flags: int
    hash_size: int
    hops: List[TraceHop]
    snr_db: float


@dataclass
class PathFound(Result):
    type: ClassVar[str] = "path_found"
    key_prefix: str
    name: Optional[str]
    out_path: Optional[Path]
    in_path: Optional[Path]


@dataclass
class Malformed(Result):
    type: ClassVar[str] = "malformed"
    of: str
    bytes: str


@dataclass
class Unknown(Result):
    type: ClassVar[str] = "unknown"
    code: int
    bytes: str


# ---- helpers shared with the CLI's decoding ------------------------------

def decode_packet(p: bytes) -> dict:
    """A mesh packet in wire form, as the CLI's "decoded"/"advert" objects."""
    routes = ["flood_scoped", "flood", "direct", "direct_scoped"]
    types = ["request", "response", "text", "ack", "advert", "group_text", "group_data", "anon_request",
             "path", "trace", "multipart", "control", "type_12", "type_13", "type_14", "raw"]
    if len(p) < 2:
        return {"valid": False}
    route, ptype = p[0] & 3, (p[0] >> 2) & 15
    at = 1 + (4 if route in (0, 3) else 0)
    if at >= len(p):
        return {"valid": False}
    path_len = p[at]
    at += 1
    path_bytes = (path_len & 0x3F) * ((path_len >> 6) + 1)
    if (path_len >> 6) == 3 or at + path_bytes > len(p):
        return {"valid": False}
    path = decode_path(path_len, p[at:at + path_bytes])
    j = {"valid": True, "route": routes[route], "payload_type": types[ptype],
         "path": dataclasses.asdict(path) if path else None, "payload_len": len(p) - at - path_bytes}
    a = p[at + path_bytes:]
    if ptype == 4 and len(a) >= 101:
        j["key"] = a[:32].hex()
        j["timestamp"] = struct.unpack_from("<I", a, 32)[0]
        flags = a[100]
        off = 101 + (8 if flags & 0x10 else 0) + (2 if flags & 0x20 else 0) + (2 if flags & 0x40 else 0)
        j["node_type"] = flags & 15
        if flags & 0x80 and off <= len(a):
            j["name"] = _text(a[off:])
    return j


_LPP = {  # type: (name, size, scale, signed, unit)
    0: ("digital_input", 1, 1, False, ""), 1: ("digital_output", 1, 1, False, ""),
    2: ("analog_input", 2, 100, True, ""), 3: ("analog_output", 2, 100, True, ""),
    101: ("illuminance", 2, 1, False, "lx"), 102: ("presence", 1, 1, False, ""),
    103: ("temperature", 2, 10, True, "C"), 104: ("humidity", 1, 2, False, "%"),
    115: ("pressure", 2, 10, False, "hPa"), 116: ("voltage", 2, 100, False, "V"),
    117: ("current", 2, 1000, False, "A"), 128: ("power", 2, 1, False, "W"),
}


def decode_telemetry(d: bytes) -> List[dict]:
    """CayenneLPP readings; an unknown reading type ends the list."""
    out, at = [], 0
    while at + 2 <= len(d):
        channel, t = d[at], d[at + 1]
        if t == 136 and at + 11 <= len(d):
            s24 = lambda q: int.from_bytes(d[q:q + 3], "big", signed=True)  # noqa: E731
            out.append({"channel": channel, "kind": "gps", "lat": s24(at + 2) / 1e4, "lon": s24(at + 5) / 1e4,
                        "alt_m": s24(at + 8) / 100.0})
            at += 11
            continue
        k = _LPP.get(t)
        if not k or at + 2 + k[1] > len(d):
            break
        raw = int.from_bytes(d[at + 2:at + 2 + k[1]], "big", signed=k[3] and k[1] == 2)
        out.append({"channel": channel, "kind": k[0], "value": raw / k[2], "unit": k[4]})
        at += 2 + k[1]
    return out


def _route(path_len: int):
    return ("direct", None) if path_len == P.NO_PATH else ("flood", path_len & 0x3F)


def _contact(cls, f: bytes):
    u = struct.unpack_from
    return cls(key=f[1:33].hex(), name=_field(f[100:132]), kind=contact_kind(f[33]), node_type=f[33], flags=f[34],
               path=decode_path(f[35], f[36:100]), last_advert=u("<I", f, 132)[0], lat=u("<i", f, 136)[0] / 1e6,
               lon=u("<i", f, 140)[0] / 1e6, lastmod=u("<I", f, 144)[0])


_COUNTER_FIELDS = {2: ["recv", "sent", "sent_flood", "sent_direct", "recv_flood", "recv_direct", "recv_errors"]}

# Minimum lengths of fixed layouts, with the type name a short frame reports.
_NEED = {
    P.RSP_ERROR: (2, "error"), P.RSP_CONTACTS_BEGIN: (5, "contacts_begin"), P.RSP_CONTACT_RECORD: (148, "contact"),
    P.PUSH_CONTACT_CANDIDATE: (148, "contact_candidate"), P.RSP_CONTACTS_END: (5, "contacts_end"),
    P.RSP_NODE_INFO: (58, "node_info"), P.RSP_SENDING: (10, "sending"), P.RSP_CHANNEL_DATA: (9, "channel_data"),
    P.RSP_CLOCK: (5, "clock"), P.RSP_POWER_STORAGE: (11, "power_storage"), P.RSP_DEVICE: (82, "device"),
    P.RSP_KEY: (65, "key"), P.RSP_CHANNEL_RECORD: (50, "channel"), P.RSP_SIGN_READY: (6, "sign_ready"),
    P.RSP_SIGNED: (65, "signature"), P.RSP_HEARD_PATH: (6, "heard_path"), P.RSP_TIMING: (9, "timing"),
    P.RSP_COUNTERS: (2, "counters"), P.RSP_AUTOADD: (3, "autoadd"), P.PUSH_ADVERT_HEARD: (33, "advert_heard"),
    P.PUSH_PATH_LEARNED: (33, "path_learned"), P.PUSH_CONTACT_REPLACED: (33, "contact_replaced"),
    P.PUSH_DELIVERED: (9, "delivered"), P.PUSH_RAW_RECEIVED: (4, "raw_received"),
    P.PUSH_CONTROL_RECEIVED: (4, "control_received"), P.PUSH_RADIO_LOG: (3, "radio_log"),
    P.PUSH_LOGIN_ACCEPTED: (8, "login_accepted"), P.PUSH_LOGIN_REFUSED: (8, "login_refused"),
    P.PUSH_STATUS_REPLY: (8, "status_reply"), P.PUSH_TELEMETRY_REPLY: (8, "telemetry_reply"),
    P.PUSH_REQUEST_REPLY: (6, "request_reply"), P.PUSH_TRACE_RESULT: (12, "trace_result"),
    P.PUSH_PATH_FOUND: (9, "path_found"),
}


class _Short(Exception):
    def __init__(self, of):
        self.of = of


def decode(f: bytes, names: Optional[NameBook] = None) -> Result:
    """The typed result of one frame from the node."""
    f = bytes(f)
    if not f:
        return Malformed("empty", "")
    try:
        return _decode(f, names)
    except _Short as e:
        return Malformed(e.of, f.hex())


def _need(f: bytes, n: int, of: str):
    if len(f) < n:
        raise _Short(of)


def _decode(f: bytes, names: Optional[NameBook]) -> Result:
    code = f[0]
    u = struct.unpack_from
    if code in _NEED:
        _need(f, *_NEED[code])
    if code == P.RSP_OK:
        return Ok()
    if code == P.RSP_ERROR:
        eid, msg = P.error_names(f[1])
        return Error(eid, f[1], msg)
    if code == P.RSP_CONTACTS_BEGIN:
        return ContactsBegin(u("<I", f, 1)[0])
    if code == P.RSP_CONTACT_RECORD:
        return _contact(Contact, f)
    if code == P.PUSH_CONTACT_CANDIDATE:
        return _contact(ContactCandidate, f)
    if code == P.RSP_CONTACTS_END:
        return ContactsEnd(u("<I", f, 1)[0])
    if code == P.RSP_NODE_INFO:
        return NodeInfo(name=_text(f[58:]), key=f[4:36].hex(), node_type=f[1], tx_power_dbm=u("<b", f, 2)[0],
                        max_tx_power_dbm=u("<b", f, 3)[0], lat=u("<i", f, 36)[0] / 1e6, lon=u("<i", f, 40)[0] / 1e6,
                        multi_acks=f[44], advert_loc_policy=f[45],
                        telemetry_modes={"base": f[46] & 3, "loc": (f[46] >> 2) & 3, "env": (f[46] >> 4) & 3},
                        manual_add_contacts=f[47], freq_khz=u("<I", f, 48)[0], bw_hz=u("<I", f, 52)[0], sf=f[56],
                        cr=f[57])
    if code == P.RSP_SENDING:
        return Sending("flood" if f[1] == 1 else "direct", u("<I", f, 2)[0], u("<I", f, 6)[0])
    if code in (P.RSP_DIRECT_TEXT, P.RSP_DIRECT_TEXT_EX):
        ex = code == P.RSP_DIRECT_TEXT_EX
        base = 4 if ex else 1
        _need(f, base + 12, "direct_text")
        tt = f[base + 7]
        text_at = base + 12 + (4 if tt == 2 else 0)
        _need(f, text_at, "direct_text")
        route, hops = _route(f[base + 6])
        t = DirectText(key_prefix=f[base:base + 6].hex(), name=_name(names, f[base:base + 6]), route=route, hops=hops,
                       snr_db=u("<b", f, 1)[0] / 4.0 if ex else None, text_type=_TEXT_TYPES.get(tt, "other"),
                       timestamp=u("<I", f, base + 8)[0], text=_text(f[text_at:]))
        if tt == 2:
            t.author_prefix = f[base + 12:base + 16].hex()
            t.author = _name(names, f[base + 12:base + 16])
        return t
    if code in (P.RSP_CHANNEL_TEXT, P.RSP_CHANNEL_TEXT_EX):
        ex = code == P.RSP_CHANNEL_TEXT_EX
        base = 4 if ex else 1
        _need(f, base + 7, "channel_text")
        route, hops = _route(f[base + 1])
        text = _text(f[base + 7:])
        sender, sep, msg = text.partition(": ")
        return ChannelText(channel=None if f[base] == P.NO_PATH else f[base], route=route, hops=hops,
                           snr_db=u("<b", f, 1)[0] / 4.0 if ex else None, timestamp=u("<I", f, base + 3)[0],
                           sender=sender if sep else None, text=msg if sep else text)
    if code == P.RSP_CHANNEL_DATA:
        n = f[8]
        _need(f, 9 + n, "channel_data")
        route, hops = _route(f[5])
        return ChannelData(channel=None if f[4] == P.NO_PATH else f[4], route=route, hops=hops,
                           snr_db=u("<b", f, 1)[0] / 4.0, data_type=u("<H", f, 6)[0], data=f[9:9 + n].hex())
    if code == P.RSP_CLOCK:
        return Clock(u("<I", f, 1)[0])
    if code == P.RSP_QUEUE_EMPTY:
        return QueueEmpty()
    if code == P.RSP_CARD:
        return Card(f[1:].hex(), decode_packet(f[1:]))
    if code == P.RSP_POWER_STORAGE:
        return PowerStorage(u("<H", f, 1)[0], u("<I", f, 3)[0], u("<I", f, 7)[0])
    if code == P.RSP_DEVICE:
        return Device(firmware_version=_field(f[60:80]), firmware_build_date=_field(f[8:20]),
                      manufacturer=_field(f[20:60]), protocol_level=f[1], channels=f[3], ble_pin=u("<I", f, 4)[0],
                      repeat=f[80] != 0, path_hash_mode=f[81])
    if code == P.RSP_KEY:
        return PrivateKey(f[1:65].hex())
    if code == P.RSP_CHANNEL_RECORD:
        return Channel(f[1], _field(f[2:34]), f[34:50].hex())
    if code == P.RSP_SIGN_READY:
        return SignReady(u("<I", f, 2)[0])
    if code == P.RSP_SIGNED:
        return Signature(f[1:65].hex())
    if code == P.RSP_SENSOR_SETTINGS:
        settings = {}
        text = _text(f[1:])
        if text:
            for entry in text.split(","):
                k, _, v = entry.partition(":")
                settings[k] = v
        return SensorSettings(settings)
    if code == P.RSP_HEARD_PATH:
        return HeardPath(u("<I", f, 1)[0], decode_path(f[5], f[6:]))
    if code == P.RSP_TIMING:
        return Timing(u("<I", f, 1)[0] / 1000.0, u("<I", f, 5)[0] / 1000.0)
    if code == P.RSP_COUNTERS:
        s = f[1]
        if s == 0 and len(f) >= 11:
            v = dict(zip(["battery_mv", "uptime_secs", "err_flags", "queue_len"], u("<HIHB", f, 2)))
        elif s == 1 and len(f) >= 14:
            nf, rssi, snr, tx, rx = u("<hbbII", f, 2)
            v = {"noise_floor_dbm": nf, "last_rssi_dbm": rssi, "last_snr_db": snr / 4.0, "tx_air_secs": tx,
                 "rx_air_secs": rx}
        elif s == 2 and len(f) >= 30:
            v = dict(zip(_COUNTER_FIELDS[2], u("<7I", f, 2)))
        else:
            v = {"data": f[2:].hex()}
        return Counters(s, v)
    if code == P.RSP_AUTOADD:
        return AutoAdd(f[1], bool(f[1] & 1), [contact_kind(t) for t in range(1, 5) if f[1] & (1 << t)], f[2])
    if code == P.RSP_REPEAT_BANDS:
        return RepeatBands([{"lower_khz": a, "upper_khz": b}
                            for a, b in (u("<II", f, at) for at in range(1, len(f) - 7, 8))])
    if code == P.RSP_DEFAULT_SCOPE:
        full = len(f) >= 48
        return DefaultScope(_field(f[1:32]) if full else None, f[32:48].hex() if full else None)
    if code in (P.PUSH_ADVERT_HEARD, P.PUSH_PATH_LEARNED, P.PUSH_CONTACT_REPLACED):
        cls = {P.PUSH_ADVERT_HEARD: AdvertHeard, P.PUSH_PATH_LEARNED: PathLearned,
               P.PUSH_CONTACT_REPLACED: ContactReplaced}[code]
        return cls(f[1:33].hex(), _name(names, f[1:33]))
    if code == P.PUSH_DELIVERED:
        return Delivered(u("<I", f, 1)[0], u("<I", f, 5)[0])
    if code == P.PUSH_MAIL_WAITING:
        return MailWaiting()
    if code == P.PUSH_TABLE_FULL:
        return TableFull()
    if code == P.PUSH_RAW_RECEIVED:
        return RawReceived(u("<b", f, 1)[0] / 4.0, u("<b", f, 2)[0], f[4:].hex())
    if code == P.PUSH_CONTROL_RECEIVED:
        return ControlReceived(u("<b", f, 1)[0] / 4.0, u("<b", f, 2)[0], f[3], f[4:].hex())
    if code == P.PUSH_RADIO_LOG:
        return RadioLog(u("<b", f, 1)[0] / 4.0, u("<b", f, 2)[0], f[3:].hex(), decode_packet(f[3:]))
    if code == P.PUSH_LOGIN_ACCEPTED:
        long_form = len(f) >= 12
        return LoginAccepted(f[2:8].hex(), _name(names, f[2:8]), f[1], u("<I", f, 8)[0] if long_form else None,
                             f[12:].hex() if long_form else "")
    if code == P.PUSH_LOGIN_REFUSED:
        return LoginRefused(f[2:8].hex(), _name(names, f[2:8]))
    if code == P.PUSH_STATUS_REPLY:
        return StatusReply(f[2:8].hex(), _name(names, f[2:8]), f[8:].hex())
    if code == P.PUSH_TELEMETRY_REPLY:
        return TelemetryReply(f[2:8].hex(), _name(names, f[2:8]), decode_telemetry(f[8:]), f[8:].hex())
    if code == P.PUSH_REQUEST_REPLY:
        return RequestReply(u("<I", f, 2)[0], f[6:].hex())
    if code == P.PUSH_TRACE_RESULT:
        plen, sz = f[2], 1 << (f[3] & 3)
        hops = plen // sz
        _need(f, 12 + plen + hops + 1, "trace_result")
        hs = [TraceHop(f[12 + i * sz:12 + (i + 1) * sz].hex(), u("<b", f, 12 + plen + i)[0] / 4.0)
              for i in range(hops)]
        return TraceResult(u("<I", f, 4)[0], u("<I", f, 8)[0], f[3], sz, hs, u("<b", f, 12 + plen + hops)[0] / 4.0)
    if code == P.PUSH_PATH_FOUND:
        out_len = f[8]
        out_bytes = (out_len & 0x3F) * ((out_len >> 6) + 1)
        _need(f, 9 + out_bytes + 1, "path_found")
        in_at = 10 + out_bytes
        return PathFound(f[2:8].hex(), _name(names, f[2:8]), decode_path(out_len, f[9:9 + out_bytes]),
                         decode_path(f[9 + out_bytes], f[in_at:]))
    return Unknown(code, f.hex())
