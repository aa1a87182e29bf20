"""Interoperability of the end-to-end encryption envelopes with an independent implementation.

The Python side (tests/fixtures/envelope.py and the helpers below) builds and opens master keys, sender keys,
nonces and the message, user-data and voice datagram envelopes from the wire description alone (PBKDF2,
AES-256-GCM and MessagePack from `cryptography` and `msgpack`); our encryption core is driven through the `crypto_envelope_tool` line protocol.
"""
import os

import msgpack
import pytest
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from fixtures import envelope
from fixtures.envelope import DATAGRAM, MAGIC, MESSAGE, USER_DATA, bin_header, master_key, nonce, sender_key
from tool_driver import LineTool, start_line_tool

AUTH_FAILED = 4


# ---- the independent implementation -------------------------------------------------------------------------

def seal(key: bytes, channel: int, counter: int, prefix: bytes, plaintext: bytes) -> bytes:
    return envelope.seal(AESGCM(key), channel, counter, prefix, plaintext)


def seal_message(key, counter, text):
    return seal(key, MESSAGE, counter, MAGIC + b"\x92", text)


def seal_user_data(key, salt, counter, data):
    return seal(key, USER_DATA, counter, MAGIC + b"\x93" + bin_header(len(salt)) + salt, data)


def seal_datagram(key, counter, kind, media_ids, rest):
    """`rest`: the packed elements behind the media-id array of the plain datagram."""
    return seal(key, DATAGRAM, counter, bytes([0x94, kind | 0x40]) + msgpack.packb(media_ids), rest)


def open_item(key: bytes, channel: int, item: bytes, start: int):
    """Opens the counter and bin that begin at `start`; returns (counter, plaintext)."""
    unpacker = msgpack.Unpacker(raw=True)
    unpacker.feed(item[start:])
    counter = unpacker.unpack()
    sealed = unpacker.unpack()
    assert isinstance(counter, int) and isinstance(sealed, bytes)
    header_end = start + unpacker.tell() - len(sealed)
    plain = AESGCM(key).decrypt(nonce(counter, channel), sealed, item[:header_end])
    return counter, plain


def user_data_salt(envelope: bytes) -> bytes:
    assert envelope[:9] == MAGIC + b"\x93"
    assert envelope[9:11] == b"\xc4\x20"
    return envelope[11:43]


# ---- our side -------------------------------------------------------------------------------------------------

class Tool(LineTool):
    def ok(self, *words):
        reply = self.call(*words)
        assert reply.startswith("ok "), reply
        value = reply[3:]
        return b"" if value == "." else value

    def ok_bytes(self, *words):
        value = self.ok(*words)
        return value if value == b"" else bytes.fromhex(value)

    def error_code(self, *words):
        reply = self.call(*words)
        assert reply.startswith("err "), reply
        return int(reply.split()[1])



@pytest.fixture(scope="module")
def tool():
    t = start_line_tool("crypto_envelope_tool", Tool)
    yield t
    t.close()


MASTER = bytes(range(32))


def fresh(tool, master=MASTER):
    """A new session keyed with `master`; returns our own salt."""
    return bytes.fromhex(tool.ok("key", master.hex() if master else "-"))


# ---- tests ----------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("password", [b"correct horse battery staple", "pässwörd".encode(), b""])
def test_master_key_derivation_matches(tool, password):
    assert tool.ok_bytes("derive", password) == master_key(password)


def test_python_sealed_items_open_in_ours(tool):
    fresh(tool)
    salt = os.urandom(32)
    key = sender_key(MASTER, salt)
    peer = 41
    assert tool.ok("status", peer) == "0"
    assert tool.ok_bytes("open_user_data", peer, seal_user_data(key, salt, 1, b"nick=py")) == b"nick=py"
    assert tool.ok("status", peer) == "2"

    for counter, text in [(1, b""), (2, b"hello"), (300, b"x" * 1000), (70000, b"y" * 70000)]:
        assert tool.ok_bytes("open_message", peer, seal_message(key, counter, text)) == text

    # A voice datagram: kind 1, two media ids, then the remaining elements as they stood.
    elements = [123456, 987654321, b"\x01\x02\x03" * 40, None, [1.5, {"k": "v"}]]
    rest = b"".join(msgpack.packb(e) for e in elements)
    plain = msgpack.unpackb(tool.ok_bytes("open_datagram", peer, seal_datagram(key, 1, 1, [7, 300], rest)))
    assert plain == [1, [7, 300]] + elements
    rebuilt = tool.ok_bytes("open_datagram", peer, seal_datagram(key, 2, 1, [7], rest))
    assert rebuilt[:3] == bytes([0xDC, 0x00, 2 + len(elements)])

    # Different salts of the same password: each sender has its own key.
    salt2 = os.urandom(32)
    key2 = sender_key(MASTER, salt2)
    assert tool.ok_bytes("open_user_data", 42, seal_user_data(key2, salt2, 5, b"two")) == b"two"
    assert tool.ok_bytes("open_message", 42, seal_message(key2, 1, b"m")) == b"m"
    assert tool.error_code("open_message", 42, seal_message(key, 3, b"m")) == AUTH_FAILED


def test_our_items_open_in_python(tool):
    salt = fresh(tool)
    key = sender_key(MASTER, salt)

    ud = tool.ok_bytes("seal_user_data", b"profile")
    assert user_data_salt(ud) == salt
    assert open_item(key, USER_DATA, ud, 43) == (1, b"profile")

    empty = tool.ok_bytes("seal_message", b"")
    assert len(empty) == 28
    assert open_item(key, MESSAGE, empty, 9) == (1, b"")
    big = os.urandom(100000)
    assert open_item(key, MESSAGE, tool.ok_bytes("seal_message", big), 9) == (2, big)

    elements = [1, [7, 65535], 42, 4242, b"\xaa" * 120]
    plain = b"\x95" + b"".join(msgpack.packb(e) for e in elements[:1]) + msgpack.packb(elements[1]) + \
        b"".join(msgpack.packb(e) for e in elements[2:])
    sealed = tool.ok_bytes("seal_datagram", plain)
    assert sealed[:2] == b"\x94\x41"
    unpacker = msgpack.Unpacker(raw=True)
    unpacker.feed(sealed[2:])
    assert unpacker.unpack() == [7, 65535]
    start = 2 + unpacker.tell()
    counter, rest = open_item(key, DATAGRAM, sealed, start)
    assert counter == 1
    assert rest == plain[1 + 1 + len(msgpack.packb(elements[1])):]

    # The receiving side rebuilds the same datagram from our own envelope too.
    assert tool.ok_bytes("open_user_data", 7, ud) == b"profile"
    assert msgpack.unpackb(tool.ok_bytes("open_datagram", 7, sealed)) == elements


def flips(item: bytes):
    for i in range(len(item)):
        bad = bytearray(item)
        bad[i] ^= 0x01
        yield i, bytes(bad)


def test_tampered_python_items_fail_in_ours(tool):
    fresh(tool)
    salt = os.urandom(32)
    key = sender_key(MASTER, salt)
    assert tool.ok_bytes("open_user_data", 50, seal_user_data(key, salt, 1, b"me")) == b"me"

    msg = seal_message(key, 7, b"attack at dawn")
    for i, bad in flips(msg):
        code = tool.error_code("open_message", 50, bad)
        if i >= 9 and i not in (10, 11):  # counter, ciphertext and tag (10 and 11: the bin header)
            assert code == AUTH_FAILED, i
    # The failures left the replay window alone.
    assert tool.ok_bytes("open_message", 50, msg) == b"attack at dawn"

    datagram = seal_datagram(key, 9, 1, [7], msgpack.packb(1234) + msgpack.packb(b"opus"))
    for i, bad in flips(datagram):
        code = tool.error_code("open_datagram", 50, bad)
        if i in (1, 3, 4) or i >= 7:  # kind, media id, counter, ciphertext and tag
            assert code == AUTH_FAILED, i
    assert msgpack.unpackb(tool.ok_bytes("open_datagram", 50, datagram)) == [1, [7], 1234, b"opus"]

    ud = seal_user_data(key, salt, 2, b"profile")
    for i, bad in flips(ud):
        peer = 1000 + i  # a new peer each time, since failed user data marks the peer
        code = tool.error_code("open_user_data", peer, bad)
        if 11 <= i <= 43 or i >= 46:  # salt, counter, ciphertext and tag
            assert code == AUTH_FAILED, i
            assert tool.ok("status", peer) == "-1"


def test_tampered_items_of_ours_fail_in_python(tool):
    salt = fresh(tool)
    key = sender_key(MASTER, salt)
    ud = tool.ok_bytes("seal_user_data", b"profile")
    msg = tool.ok_bytes("seal_message", b"hello")
    for i, bad in flips(ud):
        if i < 11 or i in (44, 45):
            continue  # the magic and headers: no longer an envelope of this shape
        with pytest.raises(InvalidTag):
            open_item(sender_key(MASTER, bad[11:43]), USER_DATA, bad, 43)
    for i, bad in flips(msg):
        if i < 9 or i in (10, 11):
            continue
        with pytest.raises(InvalidTag):
            open_item(key, MESSAGE, bad, 9)


def test_password_change_opens_stored_user_data(tool):
    other = bytes(range(100, 132))
    fresh(tool)
    salt = os.urandom(32)
    envelope = seal_user_data(sender_key(other, salt), salt, 1, b"stored")
    assert tool.error_code("open_user_data", 77, envelope) == AUTH_FAILED
    assert tool.ok("status", 77) == "-1"
    assert tool.ok("set_key", other.hex()) == "77:" + b"stored".hex()
    assert tool.ok("status", 77) == "2"
    assert tool.ok("set_key", other.hex()) == b""
