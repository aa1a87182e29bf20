"""The pure-Python room client that bench/voice_path.py measures ours against: aioquic for QUIC, pylsqpack for the
session request, msgpack for the RPC frames, `cryptography` AES-GCM for sealed voice, an asyncio.Queue to hand
received datagrams to the reader. It speaks what tests/fixtures/voice_server.py serves: the client control stream
(SETTINGS with datagrams enabled), the extended CONNECT that opens the session, the main stream (stream signal,
session id), "JoinRoom" on it, the room stream the server opens (stream signal, then "RoomUpdated" notifications)
and voice datagrams (session id 0). With a password it derives each peer's sender key from the salt in the peer's
sealed user data and opens every voice datagram (the envelope of fixtures/envelope.py, laid around them by
fixtures/peer_streams.py).
"""
from __future__ import annotations

import asyncio
import ssl
from typing import Dict, List, Optional, Tuple

import msgpack
import pylsqpack
from aioquic.asyncio import QuicConnectionProtocol, connect
from aioquic.quic.configuration import QuicConfiguration
from aioquic.quic.events import ConnectionTerminated, DatagramFrameReceived, StreamDataReceived
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from fixtures.h3_server import GOOD_SETTINGS, frame, read_varint, varint
from fixtures.peer_streams import master_key, open_voice, seal_user_data, seal_voice, sender_key, user_data_salt

SIGNAL = bytes.fromhex("404100")  # stream signal, session 0


def pack(value) -> bytes:
    return msgpack.packb(value, use_bin_type=True)


class BaselineClient(QuicConnectionProtocol):
    """One connection: the session, one room, its RPC frames, and voice datagrams in `datagrams` (a Queue)."""

    def __init__(self, *args, **kwargs) -> None:
        super().__init__(*args, **kwargs)
        loop = asyncio.get_running_loop()
        self.datagrams: asyncio.Queue = asyncio.Queue()
        self.session = loop.create_future()
        self.closed = loop.create_future()
        self.frames: Dict[int, asyncio.Queue] = {}
        self._raw: Dict[int, bytearray] = {}
        self._unpackers: Dict[int, msgpack.Unpacker] = {}
        self.main = -1
        self.master: Optional[bytes] = None
        self.aeads: Dict[int, AESGCM] = {}  # media id -> its sender's key
        self.on_update = None  # called with each "RoomUpdated" update after the join

    # Events.
    def quic_event_received(self, event) -> None:
        if isinstance(event, DatagramFrameReceived):
            self.datagrams.put_nowait(event.data)
        elif isinstance(event, StreamDataReceived):
            self._stream(event.stream_id, event.data)
        elif isinstance(event, ConnectionTerminated) and not self.closed.done():
            self.closed.set_result((event.error_code, event.reason_phrase))

    def _stream(self, sid: int, data: bytes) -> None:
        if sid & 2:
            return  # the server's control stream
        if sid == 0:
            buf = self._raw.setdefault(sid, bytearray())
            buf += data
            t = read_varint(bytes(buf), 0)
            n = t and read_varint(bytes(buf), t[1])
            if n and len(buf) >= n[1] + n[0] and not self.session.done():
                _, fields = pylsqpack.Decoder(0, 0).feed_header(0, bytes(buf[n[1]:n[1] + n[0]]))
                self.session.set_result(dict(fields))
            return
        unpacker = self._unpackers.get(sid)
        if unpacker is None:
            if sid & 1:  # a stream the server opened: the signal first
                buf = self._raw.setdefault(sid, bytearray())
                buf += data
                if len(buf) < 3:
                    return
                data = bytes(buf[3:])
            unpacker = self._unpackers[sid] = msgpack.Unpacker(raw=False, strict_map_key=False)
        unpacker.feed(data)
        for message in unpacker:
            if self.on_update is not None and message[:2] == [2, "RoomUpdated"]:
                for update in message[2]["updates"]:
                    self.on_update(update)
            else:
                self.frames.setdefault(sid, asyncio.Queue()).put_nowait(message)

    async def next_frame(self, sid: int, timeout: float = 10):
        return await asyncio.wait_for(self.frames.setdefault(sid, asyncio.Queue()).get(), timeout)

    def send(self, sid: int, data: bytes, end: bool = False) -> None:
        self._quic.send_stream_data(sid, data, end)
        self.transmit()

    # The session and the join.
    async def open_session(self, timeout: float = 10) -> None:
        control = self._quic.get_next_available_stream_id(is_unidirectional=True)
        self._quic.send_stream_data(control, varint(0) + GOOD_SETTINGS)
        fields = [(b":method", b"CONNECT"), (b":scheme", b"https"), (b":authority", b"."),
                  (b":path", b"/?version=0.0.1&platform=x86_64-linux"), (b":protocol", b"webtransport"),
                  (b"origin", b"null")]
        _, section = pylsqpack.Encoder().encode(0, fields)
        self.send(0, frame(0x01, section))
        answer = await asyncio.wait_for(self.session, timeout)
        if answer.get(b":status") != b"200":
            raise RuntimeError(f"session refused: {answer}")
        self.main = self._quic.get_next_available_stream_id()
        self.send(self.main, SIGNAL)

    async def join(self, room: str, token: str, password: Optional[str] = None,
                   timeout: float = 10) -> Tuple[int, List[int]]:
        """Joins; returns (own peer id, own media ids) once the room stream's Joined update has arrived."""
        user_data = b""
        if password is not None:
            import os
            self.master = master_key(password.encode())
            salt = os.urandom(32)
            user_data = seal_user_data(AESGCM(sender_key(self.master, salt)), salt, 1, b"baseline")
        self.send(self.main, pack([0, 1, "JoinRoom", {"token": token, "room_id": room, "user_data": user_data,
                                                      "position": [0.0, 0.0]}]))
        answer = await self.next_frame(self.main, timeout)
        if answer[2] is not None:
            raise RuntimeError(f"join refused: {answer[2]}")
        first = await self.next_frame(answer[3]["stream_id"], timeout)
        (update,) = first[2]["updates"]
        for peer in update["room"]["peers"]:
            self.add_peer(peer)
        self.on_update = self._update
        return update["own_peer_id"], update["media_ids"]

    def _update(self, update: dict) -> None:
        if update.get("kind") == "PeerJoined":
            self.add_peer(update["peer"])

    def add_peer(self, peer: dict) -> None:
        if self.master is None:
            return
        salt = user_data_salt(peer["user_data"])
        if salt is None:
            return
        aead = AESGCM(sender_key(self.master, salt))
        for media in peer["medias"]:
            self.aeads[media["id"]] = aead

    def open(self, data: bytes) -> bytes:
        return open_voice(self.aeads, data)

    # Sending.
    def send_voice(self, data: bytes) -> None:
        """One datagram in a packet of its own."""
        self._quic.send_datagram_frame(data)
        self.transmit()


def configuration() -> QuicConfiguration:
    return QuicConfiguration(is_client=True, alpn_protocols=["h3"], max_datagram_frame_size=65536,
                             verify_mode=ssl.CERT_NONE)


def connect_client(host: str, port: int):
    """An async context manager giving a BaselineClient with its session open... once open_session is awaited."""
    return connect(host, port, configuration=configuration(), create_protocol=BaselineClient)


class SealingSender:
    """What a Python client does per outgoing voice datagram with a password: one AES-GCM seal."""

    def __init__(self, password: str) -> None:
        import os
        self.aead = AESGCM(sender_key(master_key(password.encode()), os.urandom(32)))
        self.counter = 0

    def seal(self, plain: bytes) -> bytes:
        self.counter += 1
        return seal_voice(self.aead, self.counter, plain)
