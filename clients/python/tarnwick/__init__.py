"""Tarnwick companion client: talk to a node over TCP, a serial device or stdio.

Standard library only (asyncio). See client.Client for the commands and
frames for the typed results; `to_dict()` of a result equals the JSON that
`tarnwick-cli --json` prints for the same frame.
"""

from . import frames, protocol
from .client import AmbiguousName, Client, NodeError, resolve_contact
from .frames import NameBook, decode
from .link import Closed, open_link, open_serial, open_tcp, spawn_stdio

__all__ = ["Client", "NodeError", "AmbiguousName", "Closed", "NameBook", "decode", "resolve_contact", "frames",
           "protocol", "open_link", "open_serial", "open_tcp", "spawn_stdio"]
__version__ = "0.1.0"
