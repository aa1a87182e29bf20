"""The room test servers checked on their own: a small aioquic client (QPACK by pylsqpack, frames by msgpack) runs
the session, the main stream, "JoinRoom" and the room streams against voice_server.py, and the gateway's replies
are read with the standard library's HTTP client over TLS with the gateway's CA."""
import asyncio
import contextlib
import http.client
import json
import socket
import ssl
import time
import urllib.error
import urllib.request

import jwt
import msgpack
import pylsqpack
import pytest
from aioquic.asyncio import QuicConnectionProtocol, connect
from aioquic.quic.configuration import QuicConfiguration
from aioquic.quic.events import ConnectionTerminated, DatagramFrameReceived, StreamDataReceived
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from fixtures.h3_server import GOOD_SETTINGS, frame, read_varint, varint
from fixtures.room_tokens import TEST_ACCESS_KEY, SigningKey, fingerprint, make_token, read_claims
from fixtures.peer_streams import master_key, open_voice, sender_key, user_data_salt
from fixtures.rooms import FixtureError, Gateway, VoiceServer

WAIT = 5.0
SIGNAL = bytes.fromhex("404100")  # stream signal, session 0


def pack(value):
    return msgpack.packb(value, use_bin_type=True, use_single_float=True)


class Client(QuicConnectionProtocol):
    """A room client by hand: decoded RPC frames per stream, server streams with their signal checked, datagrams."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.frames = {}
        self.first_data = {}  # stream -> arrival order
        self.raw = {}
        self.ended = set()
        self.datagrams = asyncio.Queue()
        self.session = asyncio.get_running_loop().create_future()
        self.closed = asyncio.get_running_loop().create_future()
        self._unpackers = {}

    def queue(self, stream_id):
        return self.frames.setdefault(stream_id, asyncio.Queue())

    def quic_event_received(self, event):
        if isinstance(event, DatagramFrameReceived):
            self.datagrams.put_nowait(event.data)
        elif isinstance(event, ConnectionTerminated) and not self.closed.done():
            self.closed.set_result((event.error_code, event.reason_phrase))
        elif isinstance(event, StreamDataReceived):
            self._stream(event.stream_id, event.data, event.end_stream)

    def _stream(self, sid, data, end):
        if sid & 2:
            return  # the server's control stream
        self.first_data.setdefault(sid, len(self.first_data))
        buf = self.raw.setdefault(sid, bytearray())
        buf += data
        if end:
            self.ended.add(sid)
        if sid == 0:
            t = read_varint(bytes(buf), 0)
            n = t and read_varint(bytes(buf), t[1])
            if n and len(buf) >= n[1] + n[0] and not self.session.done():
                _, fields = pylsqpack.Decoder(0, 0).feed_header(0, bytes(buf[n[1]:n[1] + n[0]]))
                self.session.set_result(dict(fields))
            return
        if sid not in self._unpackers:
            server_stream = sid & 1 == 1
            if server_stream and len(buf) < 3:
                return
            assert not server_stream or bytes(buf[:3]) == SIGNAL, bytes(buf[:3]).hex()
            self._unpackers[sid] = msgpack.Unpacker(raw=False, strict_map_key=False)
            data = bytes(buf[3:]) if server_stream else bytes(buf)
        self._unpackers[sid].feed(data)
        for message in self._unpackers[sid]:
            self.queue(sid).put_nowait(message)

    async def next(self, sid, timeout=WAIT):
        return await asyncio.wait_for(self.queue(sid).get(), timeout)

    def send(self, sid, data, end=False):
        self._quic.send_stream_data(sid, data, end)
        self.transmit()

    def rpc(self, sid, message):
        self.send(sid, pack(message))

    async def open_session(self):
        control = self._quic.get_next_available_stream_id(is_unidirectional=True)
        self.send(control, varint(0) + GOOD_SETTINGS)
        fields = [(b":method", b"CONNECT"), (b":scheme", b"https"), (b":authority", b"."),
                  (b":path", b"/?version=0.0.1&platform=x86_64-windows&uid=TEST"), (b":protocol", b"webtransport"),
                  (b"origin", b"null")]
        _, section = pylsqpack.Encoder().encode(0, fields)
        self.send(0, frame(0x01, section))
        answer = await asyncio.wait_for(self.session, WAIT)
        assert answer[b":status"] == b"200"
        self.main = self._quic.get_next_available_stream_id()
        self.send(self.main, SIGNAL)

    async def join(self, room, token, rid, user_data=b"", expect_stream=True):
        self.rpc(self.main, [0, rid, "JoinRoom", {"token": token, "room_id": room, "user_data": user_data,
                                                  "position": [1.5, 2.5]}])
        answer = await self.next(self.main)
        if not expect_stream:
            return answer, None
        assert answer[:3] == [1, rid, None], answer
        return answer[3], await self.next(answer[3]["stream_id"])


@contextlib.asynccontextmanager
async def client(server):
    configuration = QuicConfiguration(is_client=True, alpn_protocols=["h3"], max_datagram_frame_size=65536,
                                      verify_mode=ssl.CERT_NONE)
    async with connect("127.0.0.1", server.port, configuration=configuration, create_protocol=Client) as c:
        await c.open_session()
        yield c


def joined_update(message):
    assert message[:2] == [2, "RoomUpdated"]
    (update,) = message[2]["updates"]
    return update


async def test_session_join_and_room_stream():
    with VoiceServer() as server:
        token = make_token("room-1", uid="alice", tgs=["t1"])
        async with client(server) as c:
            settings = await server.await_line("CLIENT-SETTINGS 1 ")
            assert json.loads(settings.split(" ", 2)[2])["0x33"] == 1
            session = json.loads((await server.await_line("SESSION 1 ")).split(" ", 2)[2])
            assert session[0] == [":method", "CONNECT"] and [":protocol", "webtransport"] in session
            await server.await_line("MAIN-STREAM 1 4")

            answer, first = await c.join("room-1", token, rid=1, user_data=b"\x01\x02")
            assert list(answer) == ["peer_id", "stream_id"] and answer["peer_id"] == 1
            assert answer["stream_id"] & 3 == 1  # a bidirectional stream the server opened
            assert bytes(c.raw[answer["stream_id"]][:3]) == SIGNAL
            update = joined_update(first)
            assert list(update) == ["kind", "room", "media_ids", "own_peer_id"]
            assert update["kind"] == "Joined" and update["own_peer_id"] == 1 and update["media_ids"] == [1]
            assert update["room"] == {"id": "room-1", "customer": "customer-1", "user_data": b"", "peers": []}

            join = await server.await_event("JOIN")
            assert join["room_id"] == "room-1" and join["user_data"] == "0102" and join["position"] == [1.5, 2.5]
            assert join["token"] == fingerprint(token) and join["claims"]["uid"] == "alice"
            assert token not in "\n".join(server.history)

            # Room RPCs: a request gets a nil result, an unknown one an error; the position is recorded.
            room = answer["stream_id"]
            c.rpc(room, [0, 7, "SetPeerPosition", {"position": [3.0, 4.0, 5.0]}])
            assert await c.next(room) == [1, 7, None, None]
            c.rpc(room, [0, 8, "Dance", {}])
            assert await c.next(room) == [1, 8, "method not implemented", None]
            event = await server.await_event("RPC-IN SetPeerPosition")
            assert event == {"conn": 1, "stream": room, "peer": 1, "id": 7, "params": {"position": [3.0, 4.0, 5.0]}}

            # Several rooms on one connection, each with a stream of its own.
            answer2, first2 = await c.join("room-2", make_token("room-2"), rid=2)
            assert answer2["stream_id"] not in (room, c.main) and joined_update(first2)["own_peer_id"] == 2


async def test_two_clients_meet_talk_and_hear_each_other():
    with VoiceServer("--medias-per-peer", "2") as server:
        async with client(server) as a, client(server) as b:
            a_answer, _ = await a.join("room", make_token("room", uid="a"), rid=1, user_data=b"A")
            a_room = a_answer["stream_id"]
            b_answer, b_first = await b.join("room", make_token("room", uid="b"), rid=1, user_data=b"B")
            b_room = b_answer["stream_id"]
            (peer_a,) = joined_update(b_first)["room"]["peers"]
            assert peer_a == {"id": 1, "user_id": "a", "user_data": b"A",
                              "medias": [{"id": m, "properties": {}, "paused": False} for m in (1, 2)], "tags": []}
            joined = joined_update(await a.next(a_room))
            assert joined["kind"] == "PeerJoined" and joined["peer"]["id"] == 2 and joined["peer"]["user_data"] == b"B"
            assert [m["id"] for m in joined["peer"]["medias"]] == [3, 4]

            b.rpc(b_room, [2, "SendMessage", {"target_peer_ids": None, "message": b"hi"}])
            assert await a.next(a_room) == [2, "MessageReceived", {"sender_peer_id": 2, "message": b"hi"}]
            b.rpc(b_room, [2, "SendMessage", {"target_peer_ids": [2, 99], "message": b"me"}])
            assert await b.next(b_room) == [2, "MessageReceived", {"sender_peer_id": 2, "message": b"me"}]
            a.rpc(a_room, [2, "UpdatePeer", {"user_data": b"A2"}])
            update = await b.next(b_room)
            assert update == [2, "PeerUpdated", {"peer_id": 1, "kind": "UserDataChanged", "user_data": b"A2"}]
            assert list(update[2]) == ["peer_id", "kind", "user_data"]

            # A voice datagram reaches the other peer unchanged; a media id of someone else is not relayed.
            voice = b"\x00" + pack([1, [2], 7, 1800, 0, b"\xaa"])
            a._quic.send_datagram_frame(voice)
            a.transmit()
            assert await asyncio.wait_for(b.datagrams.get(), WAIT) == voice
            relayed = await server.await_event("DATAGRAM", conn=1)
            assert relayed["media_ids"] == [2] and relayed["to"] == [2] and relayed["kind"] == 1
            a._quic.send_datagram_frame(b"\x00" + pack([1, [3], 8, 3600, 0, b"\xbb"]))
            a._quic.send_datagram_frame(b"\x01\x92\x01\x90")
            a.transmit()
            assert (await server.await_event("DATAGRAM-DROPPED", conn=1))["reason"] == "unknown media 3"
            assert (await server.await_event("DATAGRAM-DROPPED", conn=1))["reason"] == "bad header"
            await server.acommand("datagram-loss 100")
            a._quic.send_datagram_frame(voice)
            a.transmit()
            assert (await server.await_event("DATAGRAM", conn=1, lost=1))["to"] == [2]
            assert b.datagrams.empty()

            # The server's own voice datagrams, and leaving: the others learn it.
            await server.acommand("voice 1 4 3 2")
            got = [await asyncio.wait_for(a.datagrams.get(), WAIT) for _ in range(2)]
            assert msgpack.unpackb(got[1][1:]) == [1, [4], 1, 1800, 0, b"\0\0\0"]
            b.send(b_room, b"", end=True)
            assert joined_update(await a.next(a_room)) == {"kind": "PeerLeft", "peer_id": 2}
            assert (await server.await_event("PEER-LEFT"))["reason"] == "stream finished"


@pytest.mark.parametrize("password", [None, "pw"])
async def test_peer_streams_send_to_the_room_and_leave(password):
    with VoiceServer("--customer", "customer-1") as server:
        async with client(server) as a:
            # Peers that exist before the join are in Joined; those added after arrive as PeerJoined.
            await server.acommand("peer-streams room 2 100 5" + (f" {password}" if password else ""))
            started = await server.await_event("PEER-STREAMS", room_id="room")
            answer, first = await a.join("room", make_token("room", uid="a"), rid=1)
            peers = joined_update(first)["room"]["peers"]
            assert [p["id"] for p in peers] == started["peers"]
            assert [[m["id"] for m in p["medias"]] for p in peers] == [[m] for m in started["media_ids"]]
            got = [await asyncio.wait_for(a.datagrams.get(), WAIT) for _ in range(6)]
            if password:
                master = master_key(password.encode())
                keys = {p["medias"][0]["id"]: AESGCM(sender_key(master, user_data_salt(p["user_data"])))
                        for p in peers}
                got = [open_voice(keys, d) for d in got]
            else:
                assert all(p["user_data"] == b"" for p in peers)
            plain = [msgpack.unpackb(d[1:]) for d in got]
            assert {p[1][0] for p in plain} == set(started["media_ids"])
            assert all(p[0] == 1 and p[4:] == [0, bytes(5)] for p in plain)
            for media in started["media_ids"]:  # each stream counts its own sequence from 1
                sequences = [p[2] for p in plain if p[1] == [media]]
                assert sequences == list(range(1, len(sequences) + 1))

            await server.acommand("peer-streams-stop room")
            stopped = await server.await_event("PEER-STREAMS-STOPPED", room_id="room")
            assert stopped["sent"] >= 6
            left = [joined_update(await a.next(answer["stream_id"])) for _ in started["peers"]]
            assert left == [{"kind": "PeerLeft", "peer_id": p} for p in started["peers"]]
            with pytest.raises(FixtureError, match="no peer streams"):
                await server.acommand("peer-streams-stop room")


@pytest.mark.parametrize(
    "mode, check, opened",
    [
        ("refuse no room for you", lambda answer: answer == [1, 1, "no room for you", None], False),
        ("array", lambda answer: answer[3] == [1, 1], True),
        ("web", lambda answer: list(answer[3]) == ["peer_id", "token"], False),
        ("bad-stream-id", lambda answer: answer[3]["stream_id"] == 1 << 62, False),
        ("garbage", lambda answer: isinstance(answer[3], str), False),
        ("no-stream", lambda answer: answer[3]["stream_id"] & 3 == 1, False),
    ],
)
async def test_join_answers(mode, check, opened):
    with VoiceServer("--join", mode.split()[0], "--join-text", mode.partition(" ")[2] or "x") as server:
        async with client(server) as c:
            answer, _ = await c.join("room", make_token("room"), rid=1, expect_stream=False)
            assert check(answer), answer
            await asyncio.sleep(0.2)
            assert bool([s for s in c.raw if s & 3 == 1]) == opened


async def test_join_order_hold_and_next():
    with VoiceServer("--join-order", "answer-first", "--join-gap-ms", "100") as server:
        async with client(server) as c:
            answer, _ = await c.join("room", make_token("room"), rid=1)
            assert c.first_data[c.main] < c.first_data[answer["stream_id"]]
            await server.acommand("join-next silent")
            c.rpc(c.main, [0, 3, "JoinRoom", {"token": make_token("room"), "room_id": "room", "user_data": b"",
                                              "position": [0.0, 0.0]}])
            await server.await_event("JOIN-HELD", id=3)
            answer, _ = await c.join("room", make_token("room"), rid=4)  # back to answering
            assert answer["peer_id"] == 2


async def test_stream_first_is_on_the_wire_before_the_answer():
    with VoiceServer("--join-order", "stream-first", "--join-gap-ms", "100") as server:
        async with client(server) as c:
            c.rpc(c.main, [0, 1, "JoinRoom", {"token": make_token("room"), "room_id": "room", "user_data": b"",
                                              "position": [0.0, 0.0]}])
            answer = await c.next(c.main)
            assert c.first_data[answer[3]["stream_id"]] < c.first_data[c.main]


async def test_reconnect_token_and_token_check():
    with VoiceServer("--check-token", "--reconnect-ttl", "90") as server:
        async with client(server) as c:
            answer, _ = await c.join("room", make_token("room", aud=["gateway"]), rid=1, expect_stream=False)
            assert answer == [1, 1, "invalid token: wrong audience", None]
            answer, _ = await c.join("room", make_token("other"), rid=2, expect_stream=False)
            assert answer[2] == "invalid token: room not allowed"
            token = make_token("room", uid="u", tgs=["x"])
            answer, _ = await c.join("room", token, rid=3)
            c.rpc(c.main, [0, 4, "RequestReconnectToken", {"peer_id": answer["peer_id"]}])
            reply = await c.next(c.main)
            claims = jwt.decode(reply[3], SigningKey().public, algorithms=["EdDSA"], options={"verify_aud": False})
            old = read_claims(token)
            assert {k: claims[k] for k in ("uid", "rid", "cid", "aud", "tgs")} == {
                k: old[k] for k in ("uid", "rid", "cid", "aud", "tgs")}
            assert 80 <= claims["exp"] - time.time() <= 95
            c.rpc(c.main, [0, 5, "RequestReconnectToken", {"peer_id": 999}])
            assert await c.next(c.main) == [1, 5, "unknown peer", None]
            await server.acommand("reconnect error go away")
            c.rpc(c.main, [0, 6, "RequestReconnectToken", {"peer_id": answer["peer_id"]}])
            assert await c.next(c.main) == [1, 6, "go away", None]


async def test_server_side_endings_and_restart_on_the_same_port():
    with VoiceServer() as server:
        async with client(server) as a, client(server) as b:
            a_answer, _ = await a.join("room", make_token("room"), rid=1)
            b_answer, _ = await b.join("room", make_token("room"), rid=1)
            await a.next(a_answer["stream_id"])  # PeerJoined
            await server.acommand(f"kick {b_answer['peer_id']}")
            assert joined_update(await b.next(b_answer["stream_id"])) == {"kind": "Left", "reason": "PeerKicked"}
            assert joined_update(await a.next(a_answer["stream_id"]))["kind"] == "PeerLeft"
            await server.acommand("@2 close-session")
            await asyncio.sleep(0.2)
            assert 0 in b.ended
            await server.acommand("@1 close 7 bye now")
            assert await asyncio.wait_for(a.closed, WAIT) == (7, "bye now")
        port = server.port
        await asyncio.to_thread(server.restart)
        assert server.port == port
        async with client(server) as c:
            answer, first = await c.join("room", make_token("room"), rid=1)
            assert joined_update(first)["own_peer_id"] == 1


def fetch(url, token=None, ca=None, timeout=WAIT):
    headers = {"content-type": "application/json"}
    if token:
        headers["authorization"] = "Bearer " + token
    body = b'{"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}}'
    request = urllib.request.Request(url, data=body, headers=headers, method="POST")
    context = ssl.create_default_context(cafile=ca) if ca else None
    try:
        with urllib.request.urlopen(request, timeout=timeout, context=context) as response:
            return response.status, response.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def test_gateway_replies():
    with Gateway("127.0.0.1:4999") as gateway:
        token = make_token(["r1", "r2"], uid="u", aud=["gateway"], cid=None, tgs=["a"])
        status, body = fetch(gateway.https_url, token, gateway.ca_file)
        server_token = json.loads(body)["result"]["token"]
        claims = jwt.decode(server_token, SigningKey().public, algorithms=["EdDSA"], options={"verify_aud": False})
        assert status == 200 and claims["aud"] == ["sfu"] and claims["adr"] == "127.0.0.1:4999"
        assert (claims["uid"], claims["rid"], claims["cid"], claims["tgs"]) == ("u", ["r1", "r2"], "test-customer", ["a"])
        request = gateway.wait_event("REQUEST", n=1)
        assert request["scheme"] == "https" and request["method"] == "POST" and request["path"] == "/"
        assert request["headers"]["authorization"] == "Bearer " + fingerprint(token)
        assert json.loads(request["body"])["method"] == "Connect"

        cases = [
            ("reply error nope", lambda s, b: json.loads(b)["error"]["message"] == "nope"),
            ("reply raw 502 <html>", lambda s, b: (s, b) == (502, b"<html>")),
            ("reply echo", lambda s, b: json.loads(b)["result"]["token"] == token),
            ('reply claims {"adr": "elsewhere:1", "cid": null}',
             lambda s, b: "cid" not in read_claims(json.loads(b)["result"]["token"])
             and read_claims(json.loads(b)["result"]["token"])["adr"] == "elsewhere:1"),
        ]
        for command, check in cases:
            gateway.command(command)
            status, body = fetch(gateway.http_url, token)
            assert check(status, body), (command, status, body)
        gateway.command("reply token")
        assert fetch(gateway.http_url, None)[0] == 401

        gateway.command("next hang")
        gateway.command("next close")
        with pytest.raises(OSError):  # a time-out
            fetch(gateway.http_url, token, timeout=0.5)
        gateway.wait_line("HUNG-UP")
        with pytest.raises((http.client.RemoteDisconnected, urllib.error.URLError, ConnectionError)):
            fetch(gateway.http_url, token)
        gateway.command("delay 200")
        assert fetch(gateway.http_url, token)[0] == 200


def test_gateway_stats():
    """The gateway's "stats": the connections open, the requests in hand now and the most ever in hand at once."""
    with Gateway("127.0.0.1:4999", "--reply", "hang") as gateway:
        assert gateway.stats() == {"connections": 0, "requests": 0, "peak_requests": 0}
        host, port = gateway.http_url[len("http://"):].rsplit(":", 1)
        held = [socket.create_connection((host, int(port)), timeout=WAIT) for _ in range(3)]
        for connection in held:
            connection.sendall(b"POST / HTTP/1.1\r\nhost: gateway\r\ncontent-length: 0\r\n\r\n")
        for _ in held:
            gateway.wait_line("REQUEST ")
        assert gateway.stats() == {"connections": 3, "requests": 3, "peak_requests": 3}
        for connection in held:
            connection.close()
        for _ in held:
            gateway.wait_line("HUNG-UP ")
        deadline = time.monotonic() + WAIT
        while (stats := gateway.stats())["connections"] and time.monotonic() < deadline:
            time.sleep(0.05)
        assert stats == {"connections": 0, "requests": 0, "peak_requests": 3}


def test_test_key_is_the_module_s_own_form():
    kavo_voice = pytest.importorskip("kavo_voice")
    if not hasattr(kavo_voice, "KavoTokenGenerator"):
        pytest.skip("the module is not built (KAVO_BUILD_DIR)")
    generator = kavo_voice.KavoTokenGenerator.from_access_key(TEST_ACCESS_KEY)
    assert generator.key_id == SigningKey().key_id
