"""An asyncio companion app for one node: every command as a method with a
typed result, and the node's pushes as an async iterator.

    async with await Client.connect("127.0.0.1:5001") as node:
        info = await node.hello()
        async for push in node.pushes():
            print(push.to_dict())

A command whose answer is RSP_ERROR raises NodeError; no answer within the
timeout raises asyncio.TimeoutError; a closed link raises Closed.
"""

from __future__ import annotations

import asyncio
import os
import struct
import time
from typing import AsyncIterator, Callable, List, Optional, Sequence, Tuple

from . import frames as F
from . import protocol as P
from .link import Closed, Link, open_link, spawn_stdio

Key = bytes  # a 32-byte public key


class NodeError(Exception):
    """The node refused a command: `error` is its id ("no_entry"), `code` the byte."""

    def __init__(self, what: str, code: int):
        self.code = code
        self.error, self.message = P.error_names(code)
        super().__init__(f"{what}: the node refused: {self.message} ({self.error})")


class AmbiguousName(LookupError):
    def __init__(self, who: str, candidates: Sequence[F.Contact]):
        self.candidates = list(candidates)
        names = " ".join(f"{c.name} ({c.key[:12]})" for c in candidates)
        super().__init__(f'"{who}" is ambiguous; candidates: {names}')


def resolve_contact(contacts: Sequence[F.Contact], who: str) -> F.Contact:
    """Finds the contact `who` names, with the CLI's rules: an exact name, a
    name in another case, a hex key prefix (any case), a name prefix. The
    first rule that matches decides; several matches raise AmbiguousName."""
    w = who.lower()
    is_hex = bool(w) and all(ch in "0123456789abcdef" for ch in w)
    rules: List[Callable[[F.Contact], bool]] = [
        lambda c: c.name == who,
        lambda c: c.name.lower() == w,
        lambda c: is_hex and c.key.startswith(w),
        lambda c: c.name.lower().startswith(w),
    ]
    if not who:
        raise LookupError("empty contact name")
    for rule in rules:
        hits = [c for c in contacts if rule(c)]
        if len(hits) == 1:
            return hits[0]
        if hits:
            raise AmbiguousName(who, hits)
    raise LookupError(f'no contact "{who}"')


def _u32(v: int) -> bytes:
    return struct.pack("<I", v & 0xFFFFFFFF)


def _key(k) -> bytes:
    k = bytes.fromhex(k) if isinstance(k, str) else bytes(k)
    if len(k) != 32:
        raise ValueError("a public key is 32 bytes")
    return k


def _padded(text: str, width: int) -> bytes:
    b = text.encode()[:width - 1]
    return b + bytes(width - len(b))


class Client:
    def __init__(self, link: Link, timeout: float = 5.0):
        self.link = link
        self.timeout = timeout
        self.names = F.NameBook()
        self._answers: asyncio.Queue = asyncio.Queue()
        self._pushes: asyncio.Queue = asyncio.Queue()
        self._waiters: List[Tuple[Callable[[bytes], bool], asyncio.Future]] = []
        self._lock = asyncio.Lock()
        self._closed = False
        self._reader = asyncio.get_running_loop().create_task(self._read())

    @classmethod
    async def connect(cls, target: str, timeout: float = 5.0) -> "Client":
        """TCP "host:port" / "[v6]:port", or the path of a serial device."""
        return cls(await open_link(target, timeout), timeout)

    @classmethod
    async def spawn(cls, argv: List[str], env: Optional[dict] = None, timeout: float = 5.0) -> "Client":
        """Starts a node on stdio (TARNWICK_SERIAL_LISTEN unset) and talks to it."""
        env = dict(env or {})
        return cls(await spawn_stdio(argv, env), timeout)

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        await self.close()

    async def close(self) -> None:
        self._reader.cancel()
        await self.link.close()

    @property
    def closed(self) -> bool:
        return self._closed

    async def _read(self):
        try:
            while True:
                f = await self.link.receive()
                for i, (match, fut) in enumerate(self._waiters):
                    if not fut.done() and match(f):
                        fut.set_result(f)
                        del self._waiters[i]
                        break
                else:
                    (self._pushes if f[0] >= P.FIRST_PUSH else self._answers).put_nowait(f)
        except Closed:
            pass
        finally:
            self._closed = True
            self._answers.put_nowait(None)
            self._pushes.put_nowait(None)
            for _, fut in self._waiters:
                if not fut.done():
                    fut.set_exception(Closed())

    # ---- plumbing ---------------------------------------------------------

    async def _next_answer(self, timeout: Optional[float] = None) -> bytes:
        f = await asyncio.wait_for(self._answers.get(), timeout or self.timeout)
        if f is None:
            self._answers.put_nowait(None)
            raise Closed()
        return f

    async def raw(self, frame: bytes) -> bytes:
        """Sends any command frame and returns the answer frame as it came."""
        async with self._lock:
            await self.link.send(frame)
            return await self._next_answer()

    async def command(self, frame: bytes, what: str = "command") -> F.Result:
        """Sends a command; the decoded answer, or NodeError for RSP_ERROR."""
        r = F.decode(await self.raw(frame), self.names)
        if isinstance(r, F.Error):
            raise NodeError(what, r.error_code)
        return r

    async def _ok(self, frame: bytes, what: str) -> None:
        await self.command(frame, what)

    async def wait_push(self, match: Callable[[F.Result], bool], timeout: Optional[float] = None) -> F.Result:
        """Waits for a push the iterator has not taken yet for which `match` holds."""
        fut = asyncio.get_running_loop().create_future()
        self._waiters.append((lambda f: f[0] >= P.FIRST_PUSH and match(F.decode(f, self.names)), fut))
        try:
            return F.decode(await asyncio.wait_for(fut, timeout or self.timeout), self.names)
        finally:
            self._waiters = [w for w in self._waiters if w[1] is not fut]

    async def pushes(self) -> AsyncIterator[F.Result]:
        """Every push as it arrives (typed), until the node closes the link."""
        while True:
            f = await self._pushes.get()
            if f is None:
                self._pushes.put_nowait(None)
                return
            yield F.decode(f, self.names)

    # ---- device ------------------------------------------------------------

    async def hello(self, app_name: str = "tarnwick-python") -> F.NodeInfo:
        return await self.command(bytes([P.CMD_HELLO]) + bytes(7) + app_name.encode(), "hello")

    async def query_device(self, app_version: int = P.APP_TARGET_VERSION) -> F.Device:
        return await self.command(bytes([P.CMD_QUERY_DEVICE, app_version]), "query device")

    async def announce(self, flood: bool = False) -> None:
        await self._ok(bytes([P.CMD_ANNOUNCE_SELF, 1 if flood else 0]), "advert")

    async def read_clock(self) -> F.Clock:
        return await self.command(bytes([P.CMD_READ_CLOCK]), "clock")

    async def write_clock(self, seconds: int) -> None:
        await self._ok(bytes([P.CMD_WRITE_CLOCK]) + _u32(seconds), "clock set")

    async def set_name(self, name: str) -> None:
        await self._ok(bytes([P.CMD_WRITE_NODE_NAME]) + name.encode()[:31], "set name")

    async def set_position(self, lat: float, lon: float) -> None:
        await self._ok(bytes([P.CMD_WRITE_POSITION]) + struct.pack("<ii", round(lat * 1e6), round(lon * 1e6)),
                       "set position")

    async def set_radio(self, freq_khz: int, bw_hz: int, sf: int, cr: int, repeat: bool = False) -> None:
        await self._ok(bytes([P.CMD_WRITE_RADIO]) + struct.pack("<IIBBB", freq_khz, bw_hz, sf, cr, int(repeat)),
                       "set radio")

    async def set_tx_power(self, dbm: int) -> None:
        await self._ok(struct.pack("<Bb", P.CMD_WRITE_TX_POWER, dbm), "set tx power")

    async def set_timing(self, rx_delay_base: float, airtime_factor: float) -> None:
        await self._ok(bytes([P.CMD_WRITE_TIMING]) + struct.pack("<II", round(rx_delay_base * 1000),
                                                                 round(airtime_factor * 1000)), "set timing")

    async def read_timing(self) -> F.Timing:
        return await self.command(bytes([P.CMD_READ_TIMING]), "timing")

    async def set_options(self, manual_add: int, telemetry_modes: int, advert_loc_policy: int, multi_acks: int) -> None:
        await self._ok(bytes([P.CMD_WRITE_OPTIONS, manual_add, telemetry_modes, advert_loc_policy, multi_acks]),
                       "set options")

    async def set_pin(self, pin: int) -> None:
        await self._ok(bytes([P.CMD_WRITE_PIN]) + _u32(pin), "set pin")

    async def set_path_hash_mode(self, mode: int) -> None:
        await self._ok(bytes([P.CMD_WRITE_PATH_HASH_MODE, 0, mode]), "set path hash mode")

    async def read_repeat_bands(self) -> F.RepeatBands:
        return await self.command(bytes([P.CMD_READ_REPEAT_BANDS]), "repeat bands")

    async def set_temp_scope(self, key16: Optional[bytes] = None, unscoped: bool = False) -> None:
        frame = bytes([P.CMD_WRITE_TEMP_SCOPE, 1]) if unscoped else bytes([P.CMD_WRITE_TEMP_SCOPE, 0]) + (key16 or b"")
        await self._ok(frame, "set scope")

    async def set_default_scope(self, name: Optional[str], key16: bytes = b"") -> None:
        frame = bytes([P.CMD_WRITE_DEFAULT_SCOPE])
        if name:
            frame += _padded(name, 31) + bytes(key16)
        await self._ok(frame, "set default scope")

    async def read_default_scope(self) -> F.DefaultScope:
        return await self.command(bytes([P.CMD_READ_DEFAULT_SCOPE]), "default scope")

    async def read_power_storage(self) -> F.PowerStorage:
        return await self.command(bytes([P.CMD_READ_POWER_STORAGE]), "power")

    async def read_counters(self, which: int) -> F.Counters:
        return await self.command(bytes([P.CMD_READ_COUNTERS, which]), "counters")

    async def read_sensor_settings(self) -> F.SensorSettings:
        return await self.command(bytes([P.CMD_READ_SENSOR_SETTINGS]), "sensor settings")

    async def write_sensor_setting(self, name: str, value: str) -> None:
        await self._ok(bytes([P.CMD_WRITE_SENSOR_SETTING]) + f"{name}:{value}".encode(), "sensor setting")

    async def restart(self) -> None:
        """Restarts the node; returns when it has closed the link."""
        await self._expect_close(bytes([P.CMD_RESTART]) + b"reboot", "reboot")

    async def factory_wipe(self) -> None:
        """Erases everything the node stored and restarts it."""
        await self._expect_close(bytes([P.CMD_FACTORY_WIPE]) + b"reset", "factory reset")

    async def _expect_close(self, frame: bytes, what: str) -> None:
        async with self._lock:
            await self.link.send(frame)
            try:
                f = await self._next_answer()
            except Closed:
                return
            r = F.decode(f)
            if isinstance(r, F.Error):
                raise NodeError(what, r.error_code)

    async def export_key(self) -> F.PrivateKey:
        return await self.command(bytes([P.CMD_EXPORT_KEY]), "key export")

    async def import_key(self, private_key: bytes) -> None:
        await self._ok(bytes([P.CMD_IMPORT_KEY]) + bytes(private_key), "key import")

    async def sign(self, data: bytes) -> F.Signature:
        ready = await self.command(bytes([P.CMD_SIGN_BEGIN]), "sign")
        if len(data) > ready.max_bytes:
            raise ValueError(f"the node signs at most {ready.max_bytes} bytes")
        for at in range(0, len(data), P.MAX_FRAME - 1):
            await self._ok(bytes([P.CMD_SIGN_APPEND]) + data[at:at + P.MAX_FRAME - 1], "sign")
        return await self.command(bytes([P.CMD_SIGN_COMPLETE]), "sign")

    # ---- contacts -----------------------------------------------------------

    async def list_contacts(self, since: int = 0) -> List[F.Contact]:
        """All contacts (changed after `since`); also refreshes `names`."""
        async with self._lock:
            await self.link.send(bytes([P.CMD_LIST_CONTACTS]) + (_u32(since) if since else b""))
            first = F.decode(await self._next_answer())
            if isinstance(first, F.Error):
                raise NodeError("contacts", first.error_code)
            out = []
            while True:
                r = F.decode(await self._next_answer())
                if isinstance(r, F.ContactsEnd):
                    break
                if isinstance(r, F.Contact):
                    out.append(r)
        for c in out:
            self.names.add(bytes.fromhex(c.key), c.name)
        return out

    async def find_contact(self, who: str) -> F.Contact:
        """A contact by name or key prefix (see resolve_contact)."""
        return resolve_contact(await self.list_contacts(), who)

    async def read_contact(self, key) -> F.Contact:
        return await self.command(bytes([P.CMD_READ_CONTACT]) + _key(key), "contact")

    async def write_contact(self, c: F.Contact) -> None:
        path = bytes.fromhex("".join(c.path.hashes)) if c.path else b""
        path_len = P.NO_PATH if c.path is None else (c.path.hops | (c.path.hash_size - 1) << 6)
        frame = (bytes([P.CMD_WRITE_CONTACT]) + _key(c.key) + bytes([c.node_type, c.flags, path_len]) +
                 path.ljust(64, b"\0") + _padded(c.name, 32) +
                 struct.pack("<IiiI", c.last_advert, round(c.lat * 1e6), round(c.lon * 1e6), c.lastmod))
        await self._ok(frame, "contact write")

    async def forget_path(self, key) -> None:
        await self._ok(bytes([P.CMD_FORGET_PATH]) + _key(key), "forget path")

    async def drop_contact(self, key) -> None:
        await self._ok(bytes([P.CMD_DROP_CONTACT]) + _key(key), "remove contact")

    async def share_contact(self, key) -> None:
        await self._ok(bytes([P.CMD_BROADCAST_CARD]) + _key(key), "share contact")

    async def export_card(self, key=None) -> F.Card:
        return await self.command(bytes([P.CMD_EXPORT_CARD]) + (_key(key) if key is not None else b""), "export")

    async def import_card(self, card: bytes) -> None:
        await self._ok(bytes([P.CMD_IMPORT_CARD]) + bytes(card), "import")

    async def read_heard_path(self, key) -> F.HeardPath:
        return await self.command(bytes([P.CMD_READ_HEARD_PATH, 0]) + _key(key), "heard path")

    async def read_autoadd(self) -> F.AutoAdd:
        return await self.command(bytes([P.CMD_READ_AUTOADD]), "auto-add")

    async def write_autoadd(self, config: int, max_hops: int) -> None:
        await self._ok(bytes([P.CMD_WRITE_AUTOADD, config, max_hops]), "auto-add")

    # ---- messages and channels ----------------------------------------------

    async def send_text(self, key, text: str, attempt: int = 0, timestamp: Optional[int] = None,
                        command: bool = False) -> F.Sending:
        ts = int(time.time()) if timestamp is None else timestamp
        frame = bytes([P.CMD_SEND_DIRECT_TEXT, 1 if command else 0, attempt]) + _u32(ts) + _key(key)[:6] + text.encode()
        return await self.command(frame, "send")

    async def send_and_confirm(self, key, text: str, retries: int = 0, slack: Optional[float] = None) -> F.Delivered:
        """Sends a text as companion apps do: after each timeout the next attempt
        number; when the direct attempts all fail, forget the path and flood once.
        Returns the delivery; raises asyncio.TimeoutError when none came."""
        ts, attempt, tags, any_direct, reset = int(time.time()), 0, set(), False, False
        budget = retries + 1
        while True:
            s = await self.send_text(key, text, attempt, ts)
            tags.add(s.tag)
            any_direct |= s.route == "direct"
            try:
                return await self.wait_push(lambda p: isinstance(p, F.Delivered) and p.ack in tags,
                                            s.timeout_ms / 1000 + (slack if slack is not None else self.timeout))
            except asyncio.TimeoutError:
                pass
            budget -= 1
            if budget <= 0:
                if not any_direct or reset:
                    raise asyncio.TimeoutError(f"not delivered after {attempt + 1} attempts")
                await self.forget_path(key)
                reset = True
            attempt = min(attempt + 1, 255)

    async def fetch_next(self) -> Optional[F.Result]:
        """The oldest waiting message (DirectText, ChannelText, ChannelData), or None."""
        r = await self.command(bytes([P.CMD_FETCH_QUEUED]), "fetch")
        return None if isinstance(r, F.QueueEmpty) else r

    async def fetch_all(self) -> List[F.Result]:
        out = []
        while (m := await self.fetch_next()) is not None:
            out.append(m)
        return out

    async def post_channel_text(self, channel: int, text: str, timestamp: Optional[int] = None) -> None:
        ts = int(time.time()) if timestamp is None else timestamp
        await self._ok(bytes([P.CMD_POST_CHANNEL_TEXT, 0, channel]) + _u32(ts) + text.encode(), "channel send")

    async def post_channel_data(self, channel: int, data_type: int, payload: bytes) -> None:
        await self._ok(bytes([P.CMD_POST_CHANNEL_DATA, channel, P.NO_PATH]) + struct.pack("<H", data_type) +
                       bytes(payload), "channel data")

    async def read_channel(self, slot: int) -> F.Channel:
        return await self.command(bytes([P.CMD_READ_CHANNEL, slot]), "channel")

    async def write_channel(self, slot: int, name: str, secret16: bytes) -> None:
        if len(secret16) != 16:
            raise ValueError("a channel secret is 16 bytes")
        await self._ok(bytes([P.CMD_WRITE_CHANNEL, slot]) + _padded(name, 32) + bytes(secret16), "channel set")

    # ---- remote nodes -------------------------------------------------------

    async def remote_login(self, key, password: str = "") -> F.Sending:
        return await self.command(bytes([P.CMD_REMOTE_LOGIN]) + _key(key) + password.encode(), "login")

    async def remote_status(self, key) -> F.Sending:
        return await self.command(bytes([P.CMD_REMOTE_STATUS]) + _key(key), "status")

    async def remote_connected(self, key) -> bool:
        try:
            await self._ok(bytes([P.CMD_REMOTE_CONNECTED]) + _key(key), "connected")
            return True
        except NodeError as e:
            if e.error == "no_entry":
                return False
            raise

    async def remote_logout(self, key) -> None:
        await self._ok(bytes([P.CMD_REMOTE_LOGOUT]) + _key(key), "logout")

    async def request_telemetry(self, key) -> F.Sending:
        """Asks a remote node; its TelemetryReply comes as a push."""
        return await self.command(bytes([P.CMD_REQUEST_TELEMETRY, 0, 0, 0]) + _key(key), "telemetry")

    async def own_telemetry(self) -> F.TelemetryReply:
        """This node's own telemetry (answered with a frame of the push's code)."""
        async with self._lock:
            waiting = asyncio.ensure_future(self.wait_push(lambda p: isinstance(p, F.TelemetryReply)))
            await asyncio.sleep(0)
            await self.link.send(bytes([P.CMD_REQUEST_TELEMETRY, 0, 0, 0]))
            return await waiting

    async def remote_request(self, key, data: bytes) -> F.Sending:
        return await self.command(bytes([P.CMD_REMOTE_REQUEST]) + _key(key) + bytes(data), "request")

    async def remote_anon(self, key, data: bytes) -> F.Sending:
        return await self.command(bytes([P.CMD_REMOTE_ANON]) + _key(key) + bytes(data), "anon request")

    async def discover_path(self, key) -> F.Sending:
        return await self.command(bytes([P.CMD_DISCOVER_PATH, 0]) + _key(key), "discover")

    async def trace_route(self, path: bytes, tag: Optional[int] = None, auth: int = 0, hash_size: int = 1) -> F.Sending:
        flags = {1: 0, 2: 1, 4: 2, 8: 3}[hash_size]
        tag = int.from_bytes(os.urandom(4), "little") | 1 if tag is None else tag
        return await self.command(bytes([P.CMD_TRACE_ROUTE]) + _u32(tag) + _u32(auth) + bytes([flags]) + bytes(path),
                                  "trace")

    async def emit_raw(self, path: bytes, payload: bytes) -> None:
        await self._ok(bytes([P.CMD_EMIT_RAW, len(path)]) + bytes(path) + bytes(payload), "raw data")

    async def emit_control(self, payload: bytes) -> None:
        await self._ok(bytes([P.CMD_EMIT_CONTROL]) + bytes(payload), "control")

    async def inject_packet(self, packet: bytes, priority: int = 0) -> None:
        await self._ok(bytes([P.CMD_INJECT_PACKET, priority]) + bytes(packet), "inject")
