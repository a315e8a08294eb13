"""Companion links: a TCP connection, a serial device (a node's pty), or the
stdin/stdout of a node process started here. Each gives whole frames both
ways with the stream framing: '<' or '>', a 16-bit little-endian length, the
frame. Bytes outside frames (a node's banner on stdout) are skipped."""

from __future__ import annotations

import asyncio
import os
import termios
import tty
from typing import List, Optional

from . import protocol as P


class Closed(Exception):
    """The node closed the link."""


class Link:
    def __init__(self, reader: asyncio.StreamReader, write, close, process=None):
        self._reader = reader
        self._write = write
        self._close = close
        self.process = process
        self.stray = bytearray()  # bytes seen outside frames

    async def send(self, frame: bytes) -> None:
        if not 1 <= len(frame) <= P.MAX_FRAME:
            raise ValueError(f"a frame is 1..{P.MAX_FRAME} bytes, not {len(frame)}")
        await self._write(bytes([P.TO_NODE, len(frame) & 0xFF, len(frame) >> 8]) + bytes(frame))

    async def receive(self) -> bytes:
        """The next frame from the node; raises Closed at the end of the stream."""
        try:
            while True:
                b = (await self._reader.readexactly(1))[0]
                if b != P.FROM_NODE:
                    self.stray.append(b)
                    continue
                hdr = await self._reader.readexactly(2)
                n = hdr[0] | hdr[1] << 8
                if n == 0 or n > P.MAX_FRAME:  # a stray '>', not a header
                    self.stray.append(b)
                    self.stray.extend(hdr)
                    continue
                return await self._reader.readexactly(n)
        except (asyncio.IncompleteReadError, ConnectionError) as e:
            raise Closed() from e

    async def close(self) -> None:
        await self._close()


def _split_addr(addr: str):
    host, sep, port = addr.rpartition(":")
    if not sep or not host or not port.isdigit() or not 1 <= int(port) <= 65535:
        raise ValueError(f"not a HOST:PORT address (IPv6 in brackets, port 1..65535): {addr}")
    if host.startswith("["):
        if not host.endswith("]"):
            raise ValueError(f"unclosed bracket in {addr}")
        host = host[1:-1]
    elif ":" in host:
        raise ValueError(f"an IPv6 address needs brackets: {addr}")
    return host, int(port)


async def open_tcp(addr: str, timeout: float = 5.0) -> Link:
    """Connects to "host:port" or "[v6]:port", retrying until `timeout` (a
    node that was just started may not listen yet)."""
    host, port = _split_addr(addr)
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while True:
        try:
            reader, writer = await asyncio.open_connection(host, port)
            break
        except OSError:
            if loop.time() >= deadline:
                raise
            await asyncio.sleep(0.05)

    async def write(data):
        writer.write(data)
        await writer.drain()

    async def close():
        writer.close()
        try:
            await writer.wait_closed()
        except OSError:
            pass

    return Link(reader, write, close)


async def open_serial(path: str) -> Link:
    """Opens a serial device (a node's pseudo-terminal) raw at 115200 baud."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        if not os.isatty(fd):
            raise OSError(f"{path} is not a serial device (terminal)")
        tty.setraw(fd)
        attrs = termios.tcgetattr(fd)
        attrs[4] = attrs[5] = termios.B115200
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
    except Exception:
        os.close(fd)
        raise
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()

    def readable():
        try:
            data = os.read(fd, 4096)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if data:
            reader.feed_data(data)
        else:
            loop.remove_reader(fd)
            reader.feed_eof()

    loop.add_reader(fd, readable)

    async def write(data):
        view = memoryview(data)
        while view:
            try:
                n = os.write(fd, view)
                view = view[n:]
            except BlockingIOError:
                await asyncio.sleep(0.001)

    async def close():
        loop.remove_reader(fd)
        os.close(fd)

    return Link(reader, write, close)


async def spawn_stdio(argv: List[str], env: Optional[dict] = None) -> Link:
    """Starts a node program with its companion link on stdin/stdout."""
    proc = await asyncio.create_subprocess_exec(*argv, stdin=asyncio.subprocess.PIPE,
                                                stdout=asyncio.subprocess.PIPE,
                                                env={**os.environ, **(env or {})})

    async def write(data):
        proc.stdin.write(data)
        await proc.stdin.drain()

    async def close():
        if proc.returncode is None:
            proc.terminate()
            try:
                await asyncio.wait_for(proc.wait(), 2)
            except asyncio.TimeoutError:
                proc.kill()
                await proc.wait()

    return Link(proc.stdout, write, close, proc)


async def open_link(target: str, timeout: float = 5.0) -> Link:
    """A path (it holds a '/') opens a device; anything else connects by TCP."""
    return await open_serial(target) if "/" in target else await open_tcp(target, timeout)
