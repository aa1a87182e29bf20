"""KavoCipher and KavoCryptoPeerStatus on their own: passwords, the status enumeration, and which of
overlapping password changes holds (seen in a live room). What a cipher does in a room otherwise is tested with
live rooms in test_rooms.py."""
import asyncio
import inspect
import threading

import pytest

from fixtures.room_tokens import make_token
from fixtures.rooms import Gateway, VoiceServer
from kavo_voice import KavoCipher, KavoConnectionPool, KavoCryptoPeerStatus


class OwnError(ValueError):
    def __init__(self, code, detail):
        super().__init__(code, detail)


class BadByte:
    def __index__(self):
        raise OwnError(1, "no byte")


def test_passwords_of_every_accepted_kind():
    for password in [None, "", b"", "secret", b"secret", bytearray(b"secret"), [115, 101], (0, 255), "pässwörd"]:
        cipher = KavoCipher(password)
        assert cipher.peer_status(1) == KavoCryptoPeerStatus.Unknown
        assert cipher.set_password(password) is None
    assert KavoCipher().peer_status(2**64 - 1) == KavoCryptoPeerStatus.Unknown
    assert KavoCipher(password="x").set_password(password=None) is None


def test_a_password_of_another_kind_is_refused_with_its_cause():
    cases = [(42, None), (1.5, None), (object(), None), ({"a": 1}, None),
             ("\udc80", UnicodeEncodeError), ([1, 256], OverflowError), ([1, -1], OverflowError),
             ([0, BadByte()], OwnError)]
    cipher = KavoCipher("kept")
    for password, cause in cases:
        with pytest.raises(TypeError) as info:
            KavoCipher(password)
        assert info.value.args == ("password must be str or bytes",)
        assert type(info.value.__cause__) is cause if cause else info.value.__cause__ is None
        with pytest.raises(TypeError, match="^password must be str or bytes$"):
            cipher.set_password(password)


def test_signatures_and_docstrings():
    assert str(inspect.signature(KavoCipher)) == "(password=None)"
    assert str(inspect.signature(KavoCipher.set_password)) == "(self, /, password)"
    assert str(inspect.signature(KavoCipher.peer_status)) == "(self, /, peer_id)"
    assert KavoCipher.__doc__.startswith("End-to-end encryption cipher for KAVO rooms.")
    assert KavoCryptoPeerStatus.__doc__.startswith("Encryption status of a peer in an encrypted room.")
    with pytest.raises(TypeError):
        KavoCipher().set_password()
    with pytest.raises(OverflowError):
        KavoCipher().peer_status(-1)


def test_peer_status_members():
    members = {"PasswordMismatch": -1, "Unknown": 0, "Unencrypted": 1, "Encrypted": 2}
    for name, value in members.items():
        member = getattr(KavoCryptoPeerStatus, name)
        assert int(member) == value
        assert repr(member) == "KavoCryptoPeerStatus." + name
        assert member == value and not member != value
        for other, other_value in members.items():
            assert (member == getattr(KavoCryptoPeerStatus, other)) == (value == other_value)
    status = KavoCipher().peer_status(7)
    assert status == KavoCryptoPeerStatus.Unknown and status is not KavoCryptoPeerStatus.Unknown
    # Other kinds fall back to identity.
    assert (status == "Unknown") is False and (status == 0.5) is False
    with pytest.raises(TypeError):
        status < KavoCryptoPeerStatus.Encrypted
    with pytest.raises(TypeError):
        hash(status)
    with pytest.raises(TypeError):
        KavoCryptoPeerStatus()


class HeldPassword:
    """A password given as a sequence of byte values whose reading waits until `release` is set: the
    set_password call that gets it has been made, but derives its key only after the wait."""

    def __init__(self, password: bytes):
        self.password = password
        self.reading = threading.Event()
        self.release = threading.Event()

    def __len__(self):
        return len(self.password)

    def __getitem__(self, index):
        return self.password[index]

    def __iter__(self):
        self.reading.set()
        assert self.release.wait(30)
        return iter(self.password)


def test_of_overlapping_password_changes_the_one_made_last_holds():
    cipher = KavoCipher("first")
    held = HeldPassword(b"stale")
    outcome = []
    earlier = threading.Thread(target=lambda: outcome.append(cipher.set_password(held)))
    earlier.start()
    try:
        assert held.reading.wait(30)
        cipher.set_password("shared")  # made later, its key derived and installed first
    finally:
        held.release.set()
        earlier.join(30)
    assert not earlier.is_alive() and outcome == [None]

    # The cipher's room seals a's user data under "shared": b, under the same password, opens it, and c, under
    # the earlier call's password, does not; a opens b's and not c's.
    with VoiceServer() as voice, Gateway(voice) as gateway:
        async def updates_until(rpcs, found):
            """The first RoomUpdated notification on `rpcs` for which `found` holds; other frames are passed."""
            while True:
                rpc = await asyncio.wait_for(anext(rpcs), 10)
                if rpc[0] == 2 and rpc[1] == "RoomUpdated" and found(rpc):
                    return rpc

        async def join(pool, uid, room_cipher):
            room_token = make_token("overlapping-passwords", uid=uid, aud=["gateway"])
            room = pool.join_room(gateway.http_url, room_token, user_data=b"I am " + uid.encode(), cipher=room_cipher)
            peer, _ = await asyncio.wait_for(room.joined(), 10)
            return room, peer

        async def main():
            async with KavoConnectionPool() as pool:
                (a, a_peer), (b, b_peer), (c, c_peer) = [await join(pool, uid, room_cipher) for uid, room_cipher in
                                                         [("a", cipher), ("b", KavoCipher("shared")),
                                                          ("c", KavoCipher(b"stale"))]]
                # b's and c's first word of the room lists a with its user data as they could open it.
                seen = {}
                for name, room in [("b", b), ("c", c)]:
                    snapshot = await updates_until(room.rpcs(), lambda rpc: True)
                    peers = snapshot[2]["updates"][0]["room"]["peers"]
                    seen[name] = {p["id"]: p["user_data"] for p in peers}[a_peer]
                assert seen == {"b": b"I am a", "c": b""}
                # a hears b, then c, join.
                await updates_until(a.rpcs(), lambda rpc: any(
                    u["kind"] == "PeerJoined" and u["peer"]["id"] == c_peer for u in rpc[2]["updates"]))
                assert cipher.peer_status(b_peer) == KavoCryptoPeerStatus.Encrypted
                assert cipher.peer_status(c_peer) == KavoCryptoPeerStatus.PasswordMismatch

        asyncio.run(main())
