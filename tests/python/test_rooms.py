"""Rooms from asyncio against the local test voice server and test gateway (tests/fixtures, free loopback
ports): joins, RPCs and voice both ways, end-to-end encryption with equal and different passwords, password
change and key rotation, statistics, the errors of a join, cancellation, shutdown and interpreter exit."""
import asyncio
import ctypes
import gc
import json
import math
import os
import subprocess
import sys
import textwrap
import time
import weakref

import msgpack
import pytest

import kavo_voice
from kavo_voice import (KavoAudioDecoderConfig, KavoAudioEncoderConfig, KavoCipher, KavoConnectionPool,
                        KavoConnectionStats, KavoCryptoPeerStatus, KavoDatagram, KavoDecoder, KavoEncoder,
                        KavoError, KavoRoom, KavoTokenGenerator)
from fixtures.room_tokens import TEST_ACCESS_KEY
from fixtures.rooms import Gateway, VoiceServer

GENERATOR = KavoTokenGenerator.from_access_key(TEST_ACCESS_KEY)
MAGIC = bytes.fromhex("4b41564f0151656c")  # "KAVO", 1, "Qel": the front of every sealed message and user data
_hooks = ctypes.PyDLL(kavo_voice.__file__)
_hooks.kavo_voice_test_lose_pool_thread.argtypes = [ctypes.py_object]
_hooks.kavo_voice_test_rotation_limit.argtypes = [ctypes.py_object, ctypes.c_ulonglong]
_hooks.kavo_voice_test_trust_gateway_ca.argtypes = [ctypes.c_char_p]


def token(room="room-1", uid="user", **claims):
    payload = {"uid": uid, "rid": room, "cid": "customer-1", "aud": ["gateway"], "exp": int(time.time()) + 3600}
    payload.update(claims)
    return GENERATOR.sign(json.dumps(payload))


@pytest.fixture(scope="module")
def servers():
    with VoiceServer("--check-token", "--datagram-log", "hex") as voice, Gateway(voice) as gateway:
        yield voice, gateway


@pytest.fixture
def room_name(request):
    return "room-" + request.node.name


def method_of(rpc):
    return rpc[1] if rpc[0] == 2 else rpc[2] if rpc[0] == 0 else None


async def next_rpc(stream, method, timeout=10, where=lambda rpc: True):
    """The next frame of `stream` calling `method` (and matching `where`); earlier frames are passed over."""
    deadline = time.monotonic() + timeout
    while True:
        rpc = await asyncio.wait_for(stream.__anext__(), max(0.01, deadline - time.monotonic()))
        if method_of(rpc) == method and where(rpc):
            return rpc


def peers_joined(rpc):
    return [u["peer"]["id"] for u in rpc[-1]["updates"] if u["kind"] == "PeerJoined"]


def tone(seconds, rate=48000, frequency=440.0):
    return [0.4 * math.sin(2 * math.pi * frequency * i / rate) for i in range(int(seconds * rate))]


def encode(samples, media_ids, encoder=None):
    encoder = encoder or KavoEncoder(KavoAudioEncoderConfig())
    encoder.push(samples)
    out = []
    while (packet := encoder.pop(media_ids)) is not None:
        out.append(packet[0])
    return out


async def join_two(pool, gateway, room, password_a=None, password_b=None):
    cipher_a = KavoCipher(password_a) if password_a is not None else None
    cipher_b = KavoCipher(password_b) if password_b is not None else None
    a = pool.join_room(gateway.http_url, token(room, "a"), user_data=b"I am a", cipher=cipher_a)
    a_joined = await asyncio.wait_for(a.joined(), 10)
    b = pool.join_room(gateway.http_url, token(room, "b"), user_data=b"I am b", cipher=cipher_b)
    b_joined = await asyncio.wait_for(b.joined(), 10)
    return (a, a_joined, cipher_a), (b, b_joined, cipher_b)


def test_two_clients_join_talk_and_hear_each_other(servers, room_name):
    voice, gateway = servers

    async def main():
        async with KavoConnectionPool() as pool:
            (a, (a_peer, a_medias), _), (b, (b_peer, b_medias), _) = await join_two(pool, gateway, room_name)
            assert isinstance(a, KavoRoom) and a.name == room_name and a.id != b.id
            assert isinstance(a_peer, int) and isinstance(a_medias, list) and a_medias
            assert (a.own_peer_id, a.media_ids, a.customer) == (a_peer, a_medias, "customer-1")
            assert await a.joined() == (a_peer, a_medias)  # repeated: resolves at once, the same
            a_rpcs, b_rpcs = a.rpcs(), b.rpcs()
            # Each learns of the other: a by b's PeerJoined, b from the Joined room that lists a.
            joined = await next_rpc(a_rpcs, "RoomUpdated", where=lambda rpc: b_peer in peers_joined(rpc))
            assert [u["peer"]["user_data"] for u in joined[2]["updates"] if u["kind"] == "PeerJoined"] == [b"I am b"]
            snapshot = await next_rpc(b_rpcs, "RoomUpdated")
            room = snapshot[2]["updates"][0]["room"]
            assert [(p["id"], p["user_data"]) for p in room["peers"]] == [(a_peer, b"I am a")]

            b.send_rpc([2, "SendMessage", {"target_peer_ids": None, "message": b"hello a"}])
            a.send_rpc((0, 7, "SendMessage", {"target_peer_ids": [b_peer], "message": b"hello b"}))
            got_a = await next_rpc(a_rpcs, "MessageReceived")
            got_b = await next_rpc(b_rpcs, "MessageReceived")
            assert got_a[2] == {"sender_peer_id": b_peer, "message": b"hello a"}
            assert got_b[2] == {"sender_peer_id": a_peer, "message": b"hello b"}

            # One second of a tone from b, encoded by the module, decoded by the module on a's side.
            packets = encode(tone(1.0), b_medias)
            for packet in packets:
                b.send_datagram(packet)
            decoder = KavoDecoder(KavoAudioDecoderConfig(b_medias[0]))
            datagrams = a.datagrams()
            for _ in packets:
                datagram = await asyncio.wait_for(datagrams.__anext__(), 10)
                assert isinstance(datagram, KavoDatagram)
                assert (datagram.room_ref, datagram.peer_id, datagram.media_id) == (a.id, b_peer, b_medias[0])
                decoder.push(datagram.data)
            samples = []
            for _ in range(len(packets)):
                samples += decoder.pop(960)[0]
            assert math.sqrt(sum(s * s for s in samples) / len(samples)) > 0.1
            assert decoder.jitter_stats.packets_processed > len(packets) // 2

            stats = a.stats
            assert isinstance(stats, KavoConnectionStats)
            assert stats.rtt > 0 and stats.cwnd > 0
            assert stats.udp_tx_datagrams > 0 and stats.udp_rx_datagrams > len(packets)
            assert stats.udp_rx_bytes > stats.udp_rx_datagrams and 0.0 <= stats.udp_tx_loss <= 100.0
            assert stats.udp_rx_loss == 0.0
            assert a.dropped_datagrams == 0

    asyncio.run(main())


def test_same_password_seals_everything_the_server_sees(servers, room_name):
    voice, gateway = servers

    async def main():
        async with KavoConnectionPool() as pool:
            (a, (a_peer, _), cipher_a), (b, (b_peer, b_medias), cipher_b) = await join_two(
                pool, gateway, room_name, "same secret", "same secret")
            a_rpcs, b_rpcs = a.rpcs(), b.rpcs()
            joined = await next_rpc(a_rpcs, "RoomUpdated", where=lambda rpc: b_peer in peers_joined(rpc))
            assert [u["peer"]["user_data"] for u in joined[2]["updates"] if u["kind"] == "PeerJoined"] == [b"I am b"]
            await next_rpc(b_rpcs, "RoomUpdated")
            assert cipher_a.peer_status(b_peer) == KavoCryptoPeerStatus.Encrypted
            assert cipher_b.peer_status(a_peer) == KavoCryptoPeerStatus.Encrypted
            assert cipher_a.peer_status(a_peer + b_peer + 100) == KavoCryptoPeerStatus.Unknown

            b.send_rpc([2, "SendMessage", {"target_peer_ids": None, "message": b"secret words"}])
            got = await next_rpc(a_rpcs, "MessageReceived")
            assert got[2] == {"sender_peer_id": b_peer, "message": b"secret words"}
            packets = encode(tone(0.2), b_medias)
            for packet in packets:
                b.send_datagram(packet)
            datagrams = a.datagrams()
            received = [await asyncio.wait_for(datagrams.__anext__(), 10) for _ in packets]
            # What a receives is what b's encoder made (opened, its header in its own array form).
            assert [msgpack.unpackb(d.data[1:])[-1] for d in received] == [msgpack.unpackb(p[1:])[-1] for p in packets]
            with pytest.raises(KavoError, match="^invalid format$"):
                b.send_datagram(b"")
            return [msgpack.unpackb(p[1:])[-1] for p in packets], b_medias

    payloads, b_medias = asyncio.run(main())
    # The server saw sealed user data and messages (the envelope's magic in front) and no voice payload.
    lines = [l for l in voice.history if room_name in l or "SendMessage" in l or l.startswith("DATAGRAM")]
    joins = [json.loads(l.split(" ", 1)[1]) for l in voice.history if l.startswith("JOIN ")]
    user_data = [j["user_data"] for j in joins if j["room_id"] == room_name]
    assert len(user_data) == 2 and all(bytes.fromhex(u).startswith(MAGIC) for u in user_data)
    messages = [json.loads(l.split(" ", 2)[2])["params"]["message"] for l in lines if l.startswith("RPC-IN SendMessage")]
    assert any(bytes.fromhex(m).startswith(MAGIC) and b"secret words" not in bytes.fromhex(m) for m in messages)
    # The server writes a datagram's line after relaying it: wait for b's lines before reading them.
    for _ in payloads:
        voice.wait_line("DATAGRAM ", match=lambda l: json.loads(l.split(" ", 1)[1])["media_ids"] == b_medias)
    datagrams = [json.loads(l.split(" ", 1)[1]) for l in voice.history if l.startswith("DATAGRAM ")]
    relayed = "".join(d.get("hex", "") for d in datagrams if d["media_ids"] == b_medias)
    assert relayed and not any(p.hex() in relayed for p in payloads)


def test_different_passwords_see_a_mismatch_until_one_changes_it(servers, room_name):
    voice, gateway = servers

    async def main():
        async with KavoConnectionPool() as pool:
            (a, (a_peer, _), cipher_a), (b, (b_peer, b_medias), cipher_b) = await join_two(
                pool, gateway, room_name, "password A", "password B")
            a_rpcs, b_rpcs = a.rpcs(), b.rpcs()
            joined = await next_rpc(a_rpcs, "RoomUpdated", where=lambda rpc: b_peer in peers_joined(rpc))
            # b's user data does not open under a's password: it reaches a empty.
            assert [u["peer"]["user_data"] for u in joined[2]["updates"] if u["kind"] == "PeerJoined"] == [b""]
            await next_rpc(b_rpcs, "RoomUpdated")
            assert cipher_a.peer_status(b_peer) == KavoCryptoPeerStatus.PasswordMismatch
            assert cipher_b.peer_status(a_peer) == KavoCryptoPeerStatus.PasswordMismatch
            for packet in encode(tone(0.2), b_medias):
                b.send_datagram(packet)
            datagrams = a.datagrams()
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(datagrams.__anext__(), 1.0)

            # a takes b's password: b's stored user data now opens, and a is told as if b had changed it.
            cipher_a.set_password("password B")
            updated = await next_rpc(a_rpcs, "PeerUpdated")
            assert updated == [2, "PeerUpdated", {"peer_id": b_peer, "kind": "UserDataChanged", "user_data": b"I am b"}]
            assert cipher_a.peer_status(b_peer) == KavoCryptoPeerStatus.Encrypted
            # a's room sends its user data again under the new key: b now opens it too.
            again = await next_rpc(b_rpcs, "PeerUpdated")
            assert again[2]["peer_id"] == a_peer and again[2]["user_data"] == b"I am a"
            assert cipher_b.peer_status(a_peer) == KavoCryptoPeerStatus.Encrypted
            for packet in encode(tone(0.2), b_medias):
                b.send_datagram(packet)
            assert isinstance(await asyncio.wait_for(datagrams.__anext__(), 10), KavoDatagram)
            with pytest.raises(KavoError, match="^cipher is already bound to another room$"):
                pool.join_room(gateway.http_url, token(room_name, "c"), cipher=cipher_a)
            a.close()
            del a
            with pytest.raises(KavoError, match="^cipher is already bound to another room$"):
                pool.join_room(gateway.http_url, token(room_name, "c"), cipher=cipher_a)

    asyncio.run(main())


def test_key_rotation_keeps_the_room_readable(servers, room_name):
    voice, gateway = servers

    async def main():
        async with KavoConnectionPool() as pool:
            (a, (a_peer, _), cipher_a), (b, (b_peer, b_medias), _) = await join_two(pool, gateway, room_name, "k", "k")
            a_rpcs = a.rpcs()
            await next_rpc(a_rpcs, "RoomUpdated", where=lambda rpc: b_peer in peers_joined(rpc))
            assert _hooks.kavo_voice_test_rotation_limit(b, 5) == 0
            sealed_user_data = []
            for round_ in range(3):
                # Five items sealed under one salt ask for a new one: b's room sends its user data again.
                for packet in encode(tone(0.1), b_medias):  # 5 datagrams
                    b.send_datagram(packet)
                update = await next_rpc(a_rpcs, "PeerUpdated")
                assert update[2]["user_data"] == b"I am b"
                b.send_rpc([2, "SendMessage", {"target_peer_ids": None, "message": b"after %d" % round_}])
                message = await next_rpc(a_rpcs, "MessageReceived")
                assert message[2]["message"] == b"after %d" % round_
                assert cipher_a.peer_status(b_peer) == KavoCryptoPeerStatus.Encrypted
            datagrams = a.datagrams()
            assert isinstance(await asyncio.wait_for(datagrams.__anext__(), 10), KavoDatagram)

    asyncio.run(main())
    # Each rotation put a new salt into b's user data: the server saw different envelopes of the same bytes.
    updates = [json.loads(l.split(" ", 2)[2]) for l in voice.history if l.startswith("RPC-IN UpdatePeer")]
    sealed = [bytes.fromhex(u["params"]["user_data"]) for u in updates]
    assert len(sealed) >= 3 and len({s[:60] for s in sealed[-3:]}) == 3


def test_errors_of_a_join(servers, room_name):
    voice, gateway = servers

    async def main():
        pool = KavoConnectionPool()
        cases = [
            (lambda: pool.join_room("127.0.0.1:99999", token(room_name)), "invalid gateway URL: invalid port number"),
            (lambda: pool.join_room("", token(room_name)), "invalid gateway URL: empty host"),
            *[(lambda g=g: pool.join_room(g, token(room_name)), "invalid gateway URL: " + text) for g, text in [
                ("wss://", "empty host"),
                ("exa mple.org", "invalid domain character"),
                ("x\u200dy.example", "invalid international domain name"),  # a joiner out of its context
                ("1.2.3.4.5", "invalid IPv4 address"),
                ("[::1", "invalid IPv6 address"),
                ("http://[1::1::1]:80/x", "invalid IPv6 address"),
                ("://gateway", "relative URL without a base"),
            ]],
            (lambda: pool.join_room(gateway.http_url, "not a token"), "token is not formatted correctly"),
            (lambda: pool.join_room(gateway.http_url, token(["x", "y"])), "token does not contain the specified room name"),
            (lambda: pool.join_room(gateway.http_url, token(["x", "y"]), room_name="z"),
             "token does not contain the specified room name"),
        ]
        cipher = KavoCipher("unused")
        for call, message in cases:
            with pytest.raises(KavoError) as info:
                call()
            assert info.value.args == (message,)
        # A cipher whose join failed before its room existed can be used again.
        for call, _ in cases:
            with pytest.raises(KavoError):
                pool.join_room(gateway.http_url, "not a token", cipher=cipher)
        room = pool.join_room(gateway.http_url, token(["x", room_name]), room_name=room_name, cipher=cipher,
                              position=[1, 2, 3])
        assert room.name == room_name
        await asyncio.wait_for(room.joined(), 10)
        assert voice.wait_event("JOIN", room_id=room_name)["position"] == [1.0, 2.0]
        for bad, argument in [(dict(user_data=bytearray(b"x")), "user_data"), (dict(position=(1, 2)), "position"),
                              (dict(cipher=object()), "cipher"), (dict(room_name=5), "room_name")]:
            with pytest.raises(TypeError, match=f"^argument '{argument}': "):
                pool.join_room(gateway.http_url, token(room_name), **bad)
        with pytest.raises(TypeError, match="^argument 'gateway': "):
            pool.join_room(5, token(room_name))

        # A join the server refuses ends the wait with the room's closing reason.
        await voice.acommand("join-next refuse no entry")
        refused = pool.join_room(gateway.http_url, token(room_name, "r"))
        with pytest.raises(KavoError, match="^failed to join room: .*no entry"):
            await asyncio.wait_for(refused.joined(), 10)
        refused.close()

        # A pending join whose room object goes ends with "room has been closed".
        await voice.acommand("join-next silent")
        silent = pool.join_room(gateway.http_url, token(room_name, "s"))
        waiting = asyncio.ensure_future(silent.joined())
        await asyncio.sleep(0.1)
        del silent
        with pytest.raises(KavoError, match="^room has been closed$"):
            await asyncio.wait_for(waiting, 10)

        # A value that is not an RPC frame is refused here and the room goes on.
        for value, error in [(5, KavoError), ([2, "M"], KavoError), (object(), TypeError), (2**64, OverflowError)]:
            with pytest.raises(error):
                room.send_rpc(value)
        room.send_rpc([2, "SetPeerPosition", {"x": 1.5, "y": 2.0}])
        await voice.await_line("RPC-IN SetPeerPosition", match=lambda line: '"x":1.5' in line)

        pool.shutdown()
        pool.shutdown()
        with pytest.raises(KavoError, match="^connection pool has been shut down$"):
            pool.join_room(gateway.http_url, "not even a token")
        assert await pool.__aexit__(None, None, None) is False

    asyncio.run(main())


def test_a_gateway_address_written_in_full_width_characters(servers, room_name):
    voice, gateway = servers
    # "http://１２７．０．０．１:port": the host reads as the ASCII one, as browsers read it.
    scheme, host_and_port = gateway.http_url.split("://")
    host, port = host_and_port.rsplit(":", 1)
    assert host == "127.0.0.1"
    full_width = scheme + "://" + "".join(chr(ord(c) + 0xFEE0) for c in host) + ":" + port

    async def main():
        async with KavoConnectionPool() as pool:
            room = pool.join_room(full_width, token(room_name))
            await asyncio.wait_for(room.joined(), 10)
            room.close()

    asyncio.run(main())


def test_a_room_whose_task_can_never_start_is_closed(servers, room_name):
    voice, gateway = servers

    async def main():
        pool = KavoConnectionPool()
        assert _hooks.kavo_voice_test_lose_pool_thread(pool) == 0
        room = pool.join_room(gateway.http_url, token(room_name))
        with pytest.raises(KavoError, match="^failed to join room: connection pool worker lost$"):
            await asyncio.wait_for(room.joined(), 10)
        assert room.stats is None and room.own_peer_id is None
        room.send_rpc([2, "Anything", None])  # nothing to send to: dropped
        room.send_datagram(b"\x00")
        pool.shutdown()

    asyncio.run(main())


def test_through_the_gateway_over_https(servers, room_name):
    voice, gateway = servers
    assert _hooks.kavo_voice_test_trust_gateway_ca(gateway.ca_file.encode()) == 0

    async def main():
        async with KavoConnectionPool() as pool:
            room = pool.join_room(gateway.https_url, token(room_name))
            peer, medias = await asyncio.wait_for(room.joined(), 10)
            assert room.own_peer_id == peer

    asyncio.run(main())
    assert gateway.wait_event("REQUEST", scheme="https")["headers"]["user-agent"] == "vask-client-lib/1.0.0"


def test_joins_through_a_slow_gateway_wait_side_by_side(servers, room_name):
    """Two hundred joins on one pool through a gateway that answers each request after a second: the gateway
    requests are all in flight together, not a few at a time, and the process gains no thread per request."""
    voice, _ = servers
    count = 200

    def threads():
        return len(os.listdir("/proc/self/task"))

    async def main(gateway):
        async with KavoConnectionPool() as pool:
            # A first join starts whatever the pool runs its requests on.
            first = pool.join_room(gateway.http_url, token(room_name, "first"))
            await asyncio.wait_for(first.joined(), 10)
            before = peak = threads()
            rooms = [pool.join_room(gateway.http_url, token(f"{room_name}-{i}", "u")) for i in range(count)]
            joins = asyncio.ensure_future(asyncio.gather(*(room.joined() for room in rooms)))
            started = time.monotonic()
            while not joins.done():
                peak = max(peak, threads())
                await asyncio.wait([joins], timeout=0.005)
                # A hang guard, not a speed figure: a few requests at a time would take 50 s.
                assert time.monotonic() - started < 25, f"{sum(r.own_peer_id is not None for r in rooms)} joined"
            joined = joins.result()
            assert len(joined) == count and all(peer is not None for peer, _ in joined)
            assert peak - before < 8, f"{before} threads before the joins, {peak} during them"
            # Most of them were in the gateway's hands at once: a dozen at a time would still end within the guard.
            in_flight = (await gateway.astats())["peak_requests"]
            assert in_flight >= 150, f"at most {in_flight} of {count} gateway requests in flight at once"

    with Gateway(voice, "--delay-ms", "1000") as gateway:
        asyncio.run(main(gateway))


def test_unread_datagrams_are_bounded(servers, room_name):
    voice, gateway = servers

    async def main():
        async with KavoConnectionPool() as pool:
            (a, (a_peer, _), _), (b, (b_peer, b_medias), _) = await join_two(pool, gateway, room_name)
            packets = encode(tone(6.0), b_medias)  # 300 datagrams, more than a room keeps per media id
            for i, packet in enumerate(packets):
                b.send_datagram(packet)
                if i % 50 == 49:
                    await asyncio.sleep(0.05)
            deadline = time.monotonic() + 10
            while a.dropped_datagrams < len(packets) - 250 and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            assert a.dropped_datagrams >= len(packets) - 250
            datagrams = a.datagrams()
            kept = []
            while True:
                try:
                    kept.append(await asyncio.wait_for(datagrams.__anext__(), 0.5))
                except asyncio.TimeoutError:
                    break
            assert len(kept) == 250  # the newest five seconds

    asyncio.run(main())


def test_wait_for_around_joined_and_next_loses_nothing(servers, room_name):
    voice, gateway = servers

    async def main():
        async with KavoConnectionPool() as pool:
            await voice.acommand("join-order answer-first 300")
            a = pool.join_room(gateway.http_url, token(room_name, "a"))
            timeouts = 0
            while True:
                try:
                    a_peer, a_medias = await asyncio.wait_for(a.joined(), 0.02)
                    break
                except asyncio.TimeoutError:
                    timeouts += 1
            assert timeouts > 0
            await voice.acommand("join-order together")
            b = pool.join_room(gateway.http_url, token(room_name, "b"))
            b_peer, b_medias = await asyncio.wait_for(b.joined(), 10)
            packets = encode(tone(2.0), b_medias)
            streams = [a.datagrams(), a.datagrams()]  # two streams of one room share its datagrams

            async def send():
                for packet in packets:
                    b.send_datagram(packet)
                    await asyncio.sleep(0.002)

            sender = asyncio.ensure_future(send())
            seqs = []
            while len(seqs) < len(packets):
                try:
                    datagram = await asyncio.wait_for(streams[len(seqs) % 2].__anext__(), 0.003)
                except asyncio.TimeoutError:
                    continue
                seqs.append(msgpack.unpackb(datagram.data[1:])[2])
            await sender
            sent = [msgpack.unpackb(p[1:])[2] for p in packets]
            assert sorted(seqs) == sorted(sent) and len(set(seqs)) == len(sent)

    asyncio.run(main())


def test_async_with_ends_promptly_with_rooms_in_every_state(servers, room_name):
    voice, gateway = servers

    async def main():
        started = time.monotonic()
        async with KavoConnectionPool() as pool:
            joined = pool.join_room(gateway.http_url, token(room_name, "joined"))
            await asyncio.wait_for(joined.joined(), 10)
            closed = pool.join_room(gateway.http_url, token(room_name, "closed"))
            await asyncio.wait_for(closed.joined(), 10)
            closed.close()
            released = pool.join_room(gateway.http_url, token(room_name, "released"))
            del released
            await voice.acommand("join-next silent")
            joining = pool.join_room(gateway.http_url, token(room_name, "joining"))
            await asyncio.sleep(0.2)
            hanging_gateway = pool.join_room("http://127.0.0.1:9", token(room_name, "unreachable"))
            pending = [asyncio.ensure_future(joining.joined()), asyncio.ensure_future(joined.rpcs().__anext__())]
            await asyncio.sleep(0.1)
        assert time.monotonic() - started < 30  # a hang guard, not a speed figure
        # The rooms' objects stay valid; their streams end once released.
        assert joined.stats is None or isinstance(joined.stats, KavoConnectionStats)
        for task in pending:
            task.cancel()

    asyncio.run(asyncio.wait_for(main(), 60))


def test_interpreter_exits_with_rooms_and_streams_alive(servers, room_name):
    voice, gateway = servers
    code = textwrap.dedent(f"""
        import asyncio, sys
        sys.path.insert(0, {os.path.dirname(kavo_voice.__file__)!r})
        import kavo_voice
        keep = []
        async def main():
            pool = kavo_voice.KavoConnectionPool()
            for uid in ("x", "y"):
                room = pool.join_room({gateway.http_url!r}, {token(room_name, "x")!r} if uid == "x" else {token(room_name, "y")!r},
                                      cipher=kavo_voice.KavoCipher("p"))
                await asyncio.wait_for(room.joined(), 10)
                keep.extend([pool, room, room.rpcs(), room.datagrams()])
                keep.append(asyncio.ensure_future(keep[-1].__anext__()))
                keep.append(asyncio.ensure_future(keep[-3].__anext__()))
                room.send_rpc([2, "SendMessage", {{"target_peer_ids": None, "message": b"bye"}}])
            await asyncio.sleep(0.05)
        loop = asyncio.new_event_loop()
        loop.run_until_complete(main())
        print("leaving", flush=True)
    """)
    for _ in range(2):
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stdout + out.stderr
        assert out.stdout == "leaving\n", out.stderr


def test_interpreter_exits_with_gateway_requests_in_flight(servers, room_name):
    voice, _ = servers
    with Gateway(voice, "--reply", "hang") as hanging:
        code = textwrap.dedent(f"""
            import asyncio, sys
            sys.path.insert(0, {os.path.dirname(kavo_voice.__file__)!r})
            import kavo_voice
            keep = []
            async def main():
                pool = kavo_voice.KavoConnectionPool()
                for i in range(20):
                    room = pool.join_room({hanging.http_url!r}, {token(room_name)!r})
                    keep.extend([pool, room, asyncio.ensure_future(room.joined())])
                await asyncio.sleep(0.3)
            asyncio.new_event_loop().run_until_complete(main())
            print("leaving", flush=True)
        """)
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stdout + out.stderr
        assert out.stdout == "leaving\n", out.stderr
        for _ in range(20):  # they were all in flight when the interpreter left
            hanging.wait_line("REQUEST ", 10)


def test_a_loop_closed_while_joined_and_next_wait(servers, room_name):
    voice, gateway = servers
    pool = KavoConnectionPool()
    loop = asyncio.new_event_loop()
    room = pool.join_room(gateway.http_url, token(room_name, "r"))
    rooms = {}

    async def start():
        await asyncio.wait_for(room.joined(), 10)
        await voice.acommand("join-next silent")
        silent = rooms["silent"] = pool.join_room(gateway.http_url, token(room_name, "s"))
        rpcs = room.rpcs()
        while True:  # read what has come, so that the next call waits
            try:
                await asyncio.wait_for(rpcs.__anext__(), 0.3)
            except asyncio.TimeoutError:
                break
        return [asyncio.ensure_future(silent.joined()), asyncio.ensure_future(rpcs.__anext__())]

    pending = loop.run_until_complete(start())
    loop.run_until_complete(asyncio.sleep(0.05))
    loop.set_exception_handler(lambda loop, context: None)  # its two tasks are destroyed pending: no report
    loop.close()
    assert not any(task.done() for task in pending)
    # Its two calls were withdrawn at the close (the join's wait stopped, the stream's call off its queue):
    # nothing of the loop is kept.
    closed_loop = weakref.ref(loop)
    del loop, pending
    gc.collect()
    assert closed_loop() is None

    async def main():
        # A peer joins: its report goes to the next reader, as nothing of the closed loop waits on the queue.
        other = pool.join_room(gateway.http_url, token(room_name, "o"))
        other_peer, _ = await asyncio.wait_for(other.joined(), 10)
        rpc = await asyncio.wait_for(room.rpcs().__anext__(), 10)
        assert method_of(rpc) == "RoomUpdated" and peers_joined(rpc) == [other_peer]

    asyncio.run(main())
    rooms.clear()
    pool.shutdown()


def test_the_main_example(tmp_path):
    """examples/voice_room.py as scripts/run-example runs it, on the module that installs: local servers, an
    encrypted room, a recording."""
    import wave
    from shipped_module import run_on_shipped_module
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    output = tmp_path / "heard.wav"
    out = run_on_shipped_module(os.path.join(root, "examples", "voice_room.py"), "--output", output, timeout=180)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "listener sees the speaker as KavoCryptoPeerStatus.Encrypted" in out.stdout
    assert "packets_lost       0" in out.stdout
    with wave.open(str(output)) as heard:
        frames = heard.readframes(heard.getnframes())
    import numpy as np
    samples = np.frombuffer(frames, dtype="<i2").astype(np.float32) / 32768.0
    assert len(samples) > 11 * 48000 and float(np.sqrt(np.mean(samples ** 2))) > 0.01
