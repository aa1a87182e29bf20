"""KavoCipher and KavoCryptoPeerStatus on their own: passwords, the status enumeration. What a cipher does in
a room is tested with live rooms in test_rooms.py."""
import inspect

import pytest

from kavo_voice import KavoCipher, KavoCryptoPeerStatus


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
