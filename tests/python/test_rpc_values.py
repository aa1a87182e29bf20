"""RPC values between Python and MessagePack, in both directions, without a room (the conversions are reached
through the module's test entry points; test_rooms.py sends and receives them through a live room)."""
import collections
import collections.abc
import ctypes
import enum
import types

import msgpack
import pytest

import kavo_voice
from kavo_voice import KavoError

_module = ctypes.PyDLL(kavo_voice.__file__)
_to_python = _module.kavo_voice_test_rpc_to_python
_to_python.restype = ctypes.py_object
_to_python.argtypes = [ctypes.py_object]
_to_msgpack = _module.kavo_voice_test_python_to_rpc
_to_msgpack.restype = ctypes.py_object
_to_msgpack.argtypes = [ctypes.py_object, ctypes.c_int]


def to_python(frame):
    return _to_python(frame)


def to_msgpack(value, as_frame=False):
    return _to_msgpack(value, 1 if as_frame else 0)


class Steps(collections.abc.Sequence):
    def __len__(self):
        return 3

    def __getitem__(self, index):
        if index >= 3:
            raise IndexError(index)
        return index * 10


class Reversed(list):
    def __iter__(self):
        return iter(reversed(list(super().__iter__())))


class Color(enum.IntEnum):
    RED = 7


class Name(str):
    pass


class OwnError(Exception):
    def __init__(self, code, detail):
        super().__init__(code, detail)


class Broken(collections.abc.Sequence):
    def __len__(self):
        return 1

    def __getitem__(self, index):
        raise OwnError(3, "unreadable")


def pack(value):
    return msgpack.packb(value, use_bin_type=True)


SENT = [
    (None, b"\xc0"), (True, b"\xc3"), (False, b"\xc2"),
    (0, b"\x00"), (127, b"\x7f"), (128, b"\xcc\x80"), (65536, b"\xce\x00\x01\x00\x00"),
    (-1, b"\xff"), (-32, b"\xe0"), (-33, b"\xd0\xdf"), (2**63 - 1, pack(2**63 - 1)), (2**64 - 1, pack(2**64 - 1)),
    (-2**63, pack(-2**63)), (Color.RED, b"\x07"),
    (1.5, b"\xcb" + bytes.fromhex("3ff8000000000000")), (float("inf"), pack(float("inf"))),
    ("", b"\xa0"), ("héllo", pack("héllo")), ("a" * 40, pack("a" * 40)), ("b" * 300, pack("b" * 300)),
    (Name("x"), b"\xa1x"),
    (b"", b"\xc4\x00"), (b"\x00" * 300, pack(b"\x00" * 300)), (bytearray(b"ab"), b"\xc4\x02ab"),
    ([1, [2, []]], pack([1, [2, []]])), ((1, 2), b"\x92\x01\x02"), (list(range(20)), pack(list(range(20)))),
    ({3}, b"\x91\x03"), (frozenset(), b"\x90"), (range(3), b"\x93\x00\x01\x02"), (Steps(), b"\x93\x00\x0a\x14"),
    (Reversed([1, 2]), b"\x92\x02\x01"), (memoryview(b"\x05"), b"\x91\x05"),
    ({1: "a", "k": [None]}, pack({1: "a", "k": [None]})), ({(1, 2): 3}, b"\x81\x92\x01\x02\x03"),
    (collections.OrderedDict([("b", 1), ("a", 2)]), b"\x82\xa1b\x01\xa1a\x02"),
    (types.MappingProxyType({"a": 1}), b"\x81\xa1a\x01"),
    ([2, "RoomStatusChanged", {"status": "Joined"}], pack([2, "RoomStatusChanged", {"status": "Joined"}])),
]


@pytest.mark.parametrize("value, expected", SENT, ids=[repr(v)[:30] for v, _ in SENT])
def test_python_values_become_messagepack(value, expected):
    assert to_msgpack(value) == expected


def test_values_that_cannot_be_sent():
    selfish = []
    selfish.append(selfish)
    cases = [
        (2**64, OverflowError), (-2**63 - 1, OverflowError), ([0, 2**70], OverflowError),
        (object(), TypeError), (1j, TypeError), ({"k": object()}, TypeError), (Broken(), OwnError),
        ("\udc80", UnicodeEncodeError), (selfish, RecursionError),
    ]
    for value, error in cases:
        with pytest.raises(error) as info:
            to_msgpack(value)
        assert type(info.value) is error
    with pytest.raises(TypeError, match="^unsupported type object$"):
        to_msgpack(object())


def test_a_value_sent_as_a_frame_must_be_an_rpc_frame():
    for frame in [[2, "Method", {}], [0, 7, "Method", None], (2, "SendMessage", {"message": b"x"}),
                  [1, 7, None, 5], [1, 7, "failed", None]]:
        assert to_msgpack(frame, as_frame=True) == to_msgpack(frame)
    for value in [5, "text", [], [2, "Method"], [3, "Method", {}], [0, "no id", "Method", {}], [2, 5, {}],
                  {"method": "x"}]:
        with pytest.raises(KavoError) as info:
            to_msgpack(value, as_frame=True)
        assert info.value.args[0].startswith("invalid rpc format: "), info.value.args
        assert len(info.value.args[0]) > len("invalid rpc format: ")


RECEIVED = [
    (b"\xc0", None), (b"\xc3", True), (b"\x05", 5), (b"\xd0\x80", -128), (b"\xcf" + b"\xff" * 8, 2**64 - 1),
    (b"\xd3\x80" + b"\x00" * 7, -2**63), (b"\xca\x3f\xc0\x00\x00", 1.5), (pack(0.1), 0.1),
    (b"\xa3abc", "abc"), (b"\xa2\xff\xfe", b"\xff\xfe"), (b"\xc4\x02\x01\x02", b"\x01\x02"),
    (b"\xd5\x05\x01\x02", (5, b"\x01\x02")), (b"\xd4\xff\x00", (-1, b"\x00")), (b"\xc7\x00\x09", (9, b"")),
    (b"\x92\x01\x91\xc0", [1, [None]]), (b"\x82\x01\x0a\x01\x0b", {1: 11}), (b"\x81\xa1a\x80", {"a": {}}),
    (b"\x01\x02\x03", 1),  # bytes after the first value are ignored
    (pack([2, "RoomStatusChanged", {"status": "Joined"}]), [2, "RoomStatusChanged", {"status": "Joined"}]),
]


@pytest.mark.parametrize("frame, expected", RECEIVED, ids=[f.hex()[:20] for f, _ in RECEIVED])
def test_received_messagepack_becomes_python_values(frame, expected):
    value = to_python(frame)
    assert value == expected and type(value) is type(expected)


def test_frames_that_cannot_be_received():
    nested = lambda depth, inner=b"": b"\x91" * (depth - 1) + (b"\x90" if not inner else b"\x91" + inner)
    value, depth = to_python(nested(1024)), 1
    while value:
        value, depth = value[0], depth + 1
    assert value == [] and depth == 1024
    cases = [
        (b"", "invalid msgpack format: "), (b"\x92\x01", "invalid msgpack format: "),
        (b"\xc1", "invalid msgpack format: "), (b"\xa5ab", "invalid msgpack format: "),
        (b"\xdd\xff\xff\xff\xff", "invalid msgpack format: "),  # a count no frame can hold: nothing allocated
        (nested(1025), "invalid msgpack format: depth limit exceeded"),
        (nested(1024, b"\x01"), "invalid msgpack format: depth limit exceeded"),  # a scalar on level 1025
        (b"\x81\x91\x01\x02", "failed to pythonize rpc: unhashable type: 'list'"),
        (b"\x81\x80\x02", "failed to pythonize rpc: unhashable type: 'dict'"),
    ]
    for frame, message in cases:
        with pytest.raises(KavoError) as info:
            to_python(frame)
        text = info.value.args[0]
        assert text.startswith(message) and (message.endswith(": ") or text == message), text
        if message.endswith(": "):
            assert len(text) > len(message)


def test_round_trip_through_both_directions():
    value = [0, 4294967295, "SendMessage", {"target_peer_ids": None, "message": b"\x00\xff", "n": [-1, 2.5, True]}]
    assert to_python(to_msgpack(value, as_frame=True)) == value
