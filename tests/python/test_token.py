"""KavoTokenGenerator: access keys, key ids, public keys and signed tokens, checked with PyJWT and cryptography."""
import base64
import json

import jwt
import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from kavo_voice import KavoError, KavoTokenGenerator


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def crc8(data):
    crc = 0xFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x31) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def test_generated_key_shape_and_round_trip():
    generator = KavoTokenGenerator.generate()
    key = generator.access_key
    assert len(key) == 44 and "=" not in key
    raw = base64.b64decode(key)
    assert len(raw) == 33 and raw[0] == 0x01
    assert crc8(raw[1:32]) == raw[32]
    assert len(generator.key_id) == 12
    assert len(generator.public_key) == 43
    assert not set("+/=") & set(generator.public_key)
    loaded = KavoTokenGenerator.from_access_key(key)
    assert (loaded.key_id, loaded.public_key, loaded.access_key) == (generator.key_id, generator.public_key, key)
    other = KavoTokenGenerator.generate()
    assert other.access_key != key and other.key_id != generator.key_id


def test_signed_token_verifies_with_pyjwt():
    generator = KavoTokenGenerator.generate()
    payload = '{"uid":"bot","rid":"lobby"}'
    token = generator.sign(payload)
    assert token == generator.sign(payload=payload)  # Ed25519 is deterministic
    header_text = b64url_decode(token.split(".")[0]).decode()
    assert header_text == '{"alg":"EdDSA","kid":"%s"}' % generator.key_id
    public = Ed25519PublicKey.from_public_bytes(b64url_decode(generator.public_key))
    claims = jwt.decode(token, key=public, algorithms=["EdDSA"], options={"verify_aud": False})
    assert claims == {"uid": "bot", "rid": "lobby"}


def test_empty_payload_is_signed_as_is():
    generator = KavoTokenGenerator.generate()
    token = generator.sign("")
    header, middle, signature = token.split(".")
    assert middle == ""
    assert len(signature) == 86
    public = Ed25519PublicKey.from_public_bytes(b64url_decode(generator.public_key))
    public.verify(b64url_decode(signature), (header + ".").encode())


def test_non_json_payload_is_signed_unchanged():
    token = KavoTokenGenerator.generate().sign("not json ✓")
    assert b64url_decode(token.split(".")[1]) == "not json ✓".encode()


def mutate_key(key, version=None, flip_index=None):
    raw = bytearray(base64.b64decode(key))
    if version is not None:
        raw[0] = version
    text = base64.b64encode(bytes(raw)).decode()
    if flip_index is not None:
        c = text[flip_index]
        text = text[:flip_index] + ("A" if c != "A" else "B") + text[flip_index + 1:]
    return text


@pytest.mark.parametrize("make_key, message", [
    (lambda k: "", "token is not formatted correctly"),
    (lambda k: mutate_key(k, version=2), "token is not formatted correctly"),
    (lambda k: mutate_key(k, flip_index=10), "token is not formatted correctly"),
    (lambda k: k[:40], "token is not formatted correctly"),
    (lambda k: "!" + k[1:], "token contains invalid base64 encoding (Invalid symbol 33, offset 0.)"),
])
def test_invalid_access_keys(make_key, message):
    key = KavoTokenGenerator.generate().access_key
    with pytest.raises(KavoError) as info:
        KavoTokenGenerator.from_access_key(make_key(key))
    assert info.value.args == ("invalid access key: " + message,)


def test_argument_types():
    generator = KavoTokenGenerator.generate()
    with pytest.raises(TypeError, match="argument 'payload'"):
        generator.sign(b"{}")
    with pytest.raises(TypeError, match="argument 'access_key'"):
        KavoTokenGenerator.from_access_key(None)

    class Text(str):
        pass

    assert KavoTokenGenerator.from_access_key(Text(generator.access_key)).key_id == generator.key_id
    # The properties are read-only.
    with pytest.raises(AttributeError):
        generator.key_id = "x"
