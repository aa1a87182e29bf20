"""Rooms on the transport's edges, against the local test voice server: datagrams the transport library would
trip over, connections that carry nothing for a long time, and servers that close connections during set-up."""

import asyncio
import ctypes
import json
import time

import kavo_voice
import msgpack
import pytest
from kavo_voice import KavoConnectionPool, KavoError, KavoTokenGenerator

from fixtures.room_tokens import TEST_ACCESS_KEY
from fixtures.rooms import VoiceServer

GENERATOR = KavoTokenGenerator.from_access_key(TEST_ACCESS_KEY)
NO_GATEWAY = "http://127.0.0.1:9"  # never asked: the tokens name the voice server

_hooks = ctypes.PyDLL(kavo_voice.__file__)
_hooks.kavo_voice_test_transport_time_scale.argtypes = [ctypes.c_int]


def direct_token(voice, room):
    claims = {"uid": "user", "rid": room, "cid": "customer-1", "aud": ["sfu"], "adr": voice.address,
              "exp": int(time.time()) + 3600}
    return GENERATOR.sign(json.dumps(claims))


async def status_change(rpcs, timeout):
    """The next "RoomStatusChanged" of the room's RPC stream."""
    deadline = time.monotonic() + timeout
    while True:
        rpc = await asyncio.wait_for(rpcs.__anext__(), max(0.01, deadline - time.monotonic()))
        if rpc[0] == 2 and rpc[1] == "RoomStatusChanged":
            return rpc[2]


def test_an_empty_datagram_then_a_normal_one_on_one_connection():
    with VoiceServer("--datagram-log", "summary") as voice:
        async def main():
            async with KavoConnectionPool() as pool:
                room = pool.join_room(NO_GATEWAY, direct_token(voice, "room-empty"))
                _, media_ids = await asyncio.wait_for(room.joined(), 10)
                assert room.send_datagram(b"") is None
                normal = b"\x00" + msgpack.packb([1, media_ids, 7, 0, 0, b"voice"])
                room.send_datagram(normal)
                dropped = await voice.await_event("DATAGRAM-DROPPED")
                assert (dropped["len"], dropped["reason"]) == (0, "bad header")
                arrived = await voice.await_event("DATAGRAM")
                assert (arrived["len"], arrived["media_ids"]) == (len(normal), media_ids)
                # The connection goes on: the room is still the one it joined as.
                assert room.own_peer_id == (await room.joined())[0]

        asyncio.run(main())


def test_a_quiet_room_stays_and_a_vanished_server_is_noticed():
    # Every time-out divided by 25: an idle time-out of 800 ms.
    assert _hooks.kavo_voice_test_transport_time_scale(25) == 0
    try:
        with VoiceServer() as voice:
            async def main():
                async with KavoConnectionPool() as pool:
                    room = pool.join_room(NO_GATEWAY, direct_token(voice, "room-quiet"))
                    peer, _ = await asyncio.wait_for(room.joined(), 10)
                    joined = voice.wait_event("JOINED")
                    assert joined["peer"] == peer
                    rpcs = room.rpcs()
                    while (await status_change(rpcs, 5))["status"] != "Joined":
                        pass
                    # Five idle periods of a server that sends nothing: still joined, as the same peer.
                    await asyncio.sleep(4)
                    voice.no_line("PEER-LEFT", within=0.05)
                    voice.no_line("JOINED", within=0.05)
                    assert room.own_peer_id == peer

                    # The server goes silent for good: the room hears of it within a few idle periods.
                    await voice.acommand("drop")
                    change = await status_change(rpcs, 15)
                    assert change["status"] == "Joining"
                    assert "timed out" in change["message"]

            asyncio.run(main())
    finally:
        _hooks.kavo_voice_test_transport_time_scale(0)


@pytest.mark.parametrize("point", ["handshake", "settings", "join"])
def test_a_server_closing_during_set_up_is_reported_by_its_close(point):
    # The server closes every connection with 0 "server stopping": right after the handshake, right after its
    # SETTINGS, or on the JoinRoom request. Each failed attempt, the first join's failure and the room's end all
    # name that close.
    expected = "closed by peer: application error 0: server stopping"
    with VoiceServer("--close-at", point) as voice:
        async def main():
            async with KavoConnectionPool() as pool:
                room = pool.join_room(NO_GATEWAY, direct_token(voice, "room-setup-close"))
                rpcs = room.rpcs()
                with pytest.raises(KavoError) as info:
                    await asyncio.wait_for(room.joined(), 30)
                # (A close that overtakes a write of the set-up reads "connection lost: " and the same close.)
                (text,) = info.value.args
                assert text.startswith("failed to join room: ") and text.endswith(expected), text
                changes = []
                while not changes or changes[-1]["status"] != "Closed":
                    changes.append(await status_change(rpcs, 30))
                failures = [c for c in changes if c.get("message") is not None]
                assert [c["status"] for c in failures][-1] == "Closed" and len(failures) >= 2, changes
                assert all(c["message"].endswith(expected) for c in failures), changes
                assert voice.wait_line("TERMINATED").endswith(" 0 server stopping")

        asyncio.run(main())
