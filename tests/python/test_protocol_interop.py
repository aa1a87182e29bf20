"""Interoperability of the room protocol codec with the `msgpack` package.

Bodies are built here with `msgpack` (maps, the array forms, every integer width, index keys, unknown keys) and
read by our codec through the `protocol_codec_tool` line protocol, which writes each body again; what it writes
must read back with `msgpack` as the same values, in the canonical form (named maps with the keys in declaration
order, integers in their smallest form, byte strings as bin), and must be left unchanged by a second pass.
"""
import struct

import msgpack
import pytest

from tool_driver import LineTool, start_line_tool


# ---- driver ---------------------------------------------------------------------------------------------------

class Tool(LineTool):
    def encode(self, body, data):
        """Reads `data` as `body`, returns what our writer produces."""
        reply = self.call(body, data)
        assert reply.startswith("ok "), reply
        out = b"" if reply[3:] == "." else bytes.fromhex(reply[3:])
        # Canonical output is a fixed point.
        assert self.call(body, out) == reply
        return out

    def refusal(self, body, data):
        reply = self.call(body, data)
        assert reply.startswith("err "), reply
        return reply[4:]



@pytest.fixture(scope="module")
def tool():
    t = start_line_tool("protocol_codec_tool", Tool)
    yield t
    t.close()


def unpack(data):
    return msgpack.unpackb(data, raw=False, strict_map_key=False)


def keys_in_order(data):
    """The keys of the top-level map as written, in order."""
    pairs = msgpack.unpackb(data, raw=False, object_pairs_hook=lambda p: p, strict_map_key=False)
    return [k for k, _ in pairs]


# ---- integers in every width ------------------------------------------------------------------------------------

UNSIGNED = {0xCC: ">B", 0xCD: ">H", 0xCE: ">I", 0xCF: ">Q"}
SIGNED = {0xD0: ">b", 0xD1: ">h", 0xD2: ">i", 0xD3: ">q"}


def int_forms(value):
    """Every MessagePack form that can hold `value` (which is 0 or more)."""
    forms = [msgpack.packb(value)]
    for marker, fmt in list(UNSIGNED.items()) + list(SIGNED.items()):
        try:
            forms.append(bytes([marker]) + struct.pack(fmt, value))
        except struct.error:
            pass
    return forms


def fixstr(s):
    return msgpack.packb(s)


# ---- sample values ----------------------------------------------------------------------------------------------

def media(i, paused=False):
    return {"id": i, "properties": {"bitrate": 32000, "codec": "opus", "gain": -1.5,
                                    "layers": [1, -2, None, True, "x"], "nested": {"a": {}}},
            "paused": paused}


def peer(i, tags=("speaker",)):
    return {"id": 1 << (8 * (i % 8)), "user_id": f"user-{i}", "user_data": bytes([i]) * (i + 1),
            "medias": [media(2 * i + 1), media(2 * i + 2, True)], "tags": list(tags)}


def room(peers):
    return {"id": "room-1", "customer": "cust", "user_data": b"\x00\xff", "peers": peers}


ROOM_UPDATES = [
    {"kind": "Joined", "room": room([peer(i) for i in range(3)]), "media_ids": [1, 300, 65535],
     "own_peer_id": 2 ** 64 - 1},
    {"kind": "Left", "reason": "PeerKicked"},
    {"kind": "UserDataChanged", "user_data": b"room data"},
    {"kind": "PeerJoined", "peer": peer(5, tags=())},
    {"kind": "PeerLeft", "peer_id": 70000},
]


def as_array(record, fields):
    return [record[f] for f in fields]


PEER_FIELDS = ["id", "user_id", "user_data", "medias", "tags"]
MEDIA_FIELDS = ["id", "properties", "paused"]
ROOM_FIELDS = ["id", "customer", "user_data", "peers"]


def peer_as_array(p):
    q = dict(p, medias=[as_array(m, MEDIA_FIELDS) for m in p["medias"]])
    return as_array(q, PEER_FIELDS)


def update_as_array(u):
    """The array form of a tagged update: the tag, then the fields in order, records as arrays too."""
    kind = u["kind"]
    if kind == "Joined":
        r = dict(u["room"], peers=[peer_as_array(p) for p in u["room"]["peers"]])
        return [kind, as_array(r, ROOM_FIELDS), u["media_ids"], u["own_peer_id"]]
    if kind == "PeerJoined":
        return [kind, peer_as_array(u["peer"])]
    return [kind] + [v for k, v in u.items() if k != "kind"]


# ---- tests ------------------------------------------------------------------------------------------------------

def test_room_updated_from_maps_and_arrays(tool):
    body = {"updates": ROOM_UPDATES}
    canonical = tool.encode("RoomUpdated", msgpack.packb(body))
    assert unpack(canonical) == body
    assert keys_in_order(canonical) == ["updates"]
    # Every update is written with "kind" first and its fields in declaration order.
    written = msgpack.unpackb(canonical, raw=False, object_pairs_hook=lambda p: p, strict_map_key=False)
    assert [[k for k, _ in u] for u in written[0][1]] == [list(u.keys()) for u in ROOM_UPDATES]
    # The array forms of the body, of each update and of every record give the same bytes.
    arrays = [[update_as_array(u) for u in ROOM_UPDATES]]
    assert tool.encode("RoomUpdated", msgpack.packb(arrays)) == canonical
    # Keys by index, tag anywhere in the map, unknown keys skipped.
    shuffled = {"updates": [{"extra": [1, {"deep": None}], "peer_id": 70000, "kind": "PeerLeft"}]}
    assert unpack(tool.encode("RoomUpdated", msgpack.packb(shuffled))) == {"updates": [ROOM_UPDATES[4]]}
    assert unpack(tool.encode("RoomUpdated", msgpack.packb({0: [], "x": 1}))) == {"updates": []}


def test_records_with_index_keys_and_defaults(tool):
    p = peer(1)
    indexed = {k: v for k, v in enumerate(as_array(p, PEER_FIELDS))}
    indexed[9] = "ignored"
    body = {"updates": [{"kind": "PeerJoined", "peer": indexed}]}
    assert unpack(tool.encode("RoomUpdated", msgpack.packb(body))) == {
        "updates": [{"kind": "PeerJoined", "peer": p}]}
    # A peer without tags reads as one with no tags; nil tags are refused.
    untagged = {k: v for k, v in p.items() if k != "tags"}
    out = unpack(tool.encode("RoomUpdated", msgpack.packb({"updates": [{"kind": "PeerJoined", "peer": untagged}]})))
    assert out["updates"][0]["peer"]["tags"] == []
    nil_tags = dict(p, tags=None)
    assert tool.refusal("RoomUpdated", msgpack.packb({"updates": [{"kind": "PeerJoined", "peer": nil_tags}]}))


@pytest.mark.parametrize("update", [
    {"kind": "UserDataChanged", "user_data": b"\x01\x02"},
    {"kind": "MediaStarted", "media": media(3), "properties": {"k": "v"}},
    {"kind": "MediaStopped", "media_id": 3},
    {"kind": "TagsChanged", "tags": ["a", "b"]},
])
def test_peer_updated(tool, update):
    body = {"peer_id": 9, **update}
    canonical = tool.encode("PeerUpdated", msgpack.packb(body))
    assert unpack(canonical) == body
    assert keys_in_order(canonical) == list(body.keys())
    # "peer_id" last is read and written first again.
    moved = {**update, "peer_id": 9}
    assert tool.encode("PeerUpdated", msgpack.packb(moved)) == canonical


@pytest.mark.parametrize("value", [0, 5, 127, 128, 255, 256, 65535, 65536, 2 ** 32 - 1, 2 ** 32, 2 ** 63, 2 ** 64 - 1])
def test_every_integer_width_is_read(tool, value):
    expected = msgpack.packb({"sender_peer_id": value, "message": b"m"}, use_bin_type=True)
    for form in int_forms(value):
        data = b"\x82" + fixstr("sender_peer_id") + form + fixstr("message") + msgpack.packb(b"m")
        out = tool.encode("MessageReceived", data)
        assert out == expected, form.hex()
        assert unpack(out) == {"sender_peer_id": value, "message": b"m"}


def test_integer_fields_refuse_negative_and_too_large(tool):
    assert tool.refusal("MessageReceived", msgpack.packb([-1, b"m"])) == "invalid value: integer `-1`, expected u64"
    big = {"peer_id": 1, "kind": "MediaStopped", "media_id": 65536}
    assert tool.refusal("PeerUpdated", msgpack.packb(big)) == "invalid value: integer `65536`, expected u16"
    assert tool.refusal("MessageReceived", msgpack.packb([1.0, b"m"])) == \
        "invalid type: floating point `1.0`, expected u64"


def test_message_bodies(tool):
    out = tool.encode("MessageReceived", msgpack.packb([5, b"\x01"]))
    assert unpack(out) == {"sender_peer_id": 5, "message": b"\x01"}
    # A message given as str or as an array of integers is written as bin.
    assert unpack(tool.encode("MessageReceived", msgpack.packb({"message": "abc", "sender_peer_id": 1}))) == \
        {"sender_peer_id": 1, "message": b"abc"}
    assert unpack(tool.encode("MessageReceived", msgpack.packb({1: [1, 2, 255], 0: 1}))) == \
        {"sender_peer_id": 1, "message": b"\x01\x02\xff"}
    # SendMessage keeps absent targets (nil) apart from an empty list.
    absent = tool.encode("SendMessage", msgpack.packb({"message": b"x"}))
    assert absent == msgpack.packb({"target_peer_ids": None, "message": b"x"})
    empty = tool.encode("SendMessage", msgpack.packb({"target_peer_ids": [], "message": b"x"}))
    assert unpack(empty) == {"target_peer_ids": [], "message": b"x"}
    ids = [0, 200, 70000, 2 ** 40]
    assert unpack(tool.encode("SendMessage", msgpack.packb([ids, b"x"])))["target_peer_ids"] == ids
    assert unpack(tool.encode("SendMessage", msgpack.packb({"target_peer_ids": b"\x03\x04", "message": b""}))) == \
        {"target_peer_ids": [3, 4], "message": b""}


def test_update_peer_and_status_bodies(tool):
    assert tool.encode("UpdatePeer", msgpack.packb([b"\x01\x02"])) == msgpack.packb({"user_data": b"\x01\x02"})
    assert tool.encode("UpdatePeer", msgpack.packb({0: b""})) == bytes.fromhex("81a9757365725f64617461c400")
    for status, index in (("Joining", 0), ("Joined", 1), ("Closed", 2)):
        expected = msgpack.packb({"status": status, "message": "why"})
        assert tool.encode("RoomStatusChanged", msgpack.packb([index, "why"])) == expected
        assert tool.encode("RoomStatusChanged", msgpack.packb({"status": {status: None}, 1: b"why"})) == expected
    assert tool.encode("RoomStatusChanged", msgpack.packb({"status": "Closed", "message": None})) == \
        msgpack.packb({"status": "Closed"})


def test_positions_and_join_results(tool):
    for position in ([1.5, -2.0], [1, 2, 3]):
        for single in (False, True):
            out = tool.encode("SetPeerPosition", msgpack.packb({"position": position}, use_single_float=single))
            assert unpack(out) == {"position": [float(v) for v in position]}
            assert out[10] == 0x90 + len(position) and out[11] == 0xCA  # float 32 values
    assert tool.refusal("SetPeerPosition", msgpack.packb({"position": [1.0]})) == \
        "data did not match any variant of untagged enum Position"
    assert unpack(tool.encode("JoinRoomResponse", msgpack.packb({"peer_id": 1, "stream_id": 2 ** 40}))) == \
        {"peer_id": 1, "stream_id": 2 ** 40}
    assert unpack(tool.encode("JoinRoomResponse", msgpack.packb([7, "tok"]))) == {"peer_id": 7, "token": "tok"}


def test_frames(tool):
    body = msgpack.packb({"user_data": b"\x01"})
    for id_ in (0, 127, 128, 65536, 2 ** 32 - 1):
        reply = tool.call("frame", "UpdatePeer", id_, body)
        assert unpack(bytes.fromhex(reply[3:])) == [0, id_, "UpdatePeer", {"user_data": b"\x01"}]
        request = bytes.fromhex(reply[3:])
        assert tool.call("request", request) == f"ok {id_} {body.hex()}"
    reply = tool.call("frame", "RoomStatusChanged", "-", msgpack.packb({"status": "Joined"}))
    assert unpack(bytes.fromhex(reply[3:])) == [2, "RoomStatusChanged", {"status": "Joined"}]
    notification = msgpack.packb([2, "UpdatePeer", [b"\x09"]])
    assert tool.call("request", notification) == "ok - " + msgpack.packb({"user_data": b"\x09"}).hex()
    assert tool.call("request", notification + b"\xc0") == \
        f"err trailing bytes in request 1/{len(notification) + 1}"
    assert tool.call("request", msgpack.packb([2, "SendMessage", {}])) == "err not a UpdatePeer request"
