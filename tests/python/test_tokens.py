"""Room tokens and access keys checked against independent implementations (PyJWT, cryptography)."""
import base64
import hashlib
import json

import jwt
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

from tool_driver import run_tool


def crc8(data: bytes) -> int:
    crc = 0xFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = ((crc << 1) ^ 0x31) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def info(access_key: str) -> dict:
    proc = run_tool("token", "info", access_key)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return json.loads(proc.stdout)


@pytest.fixture(scope="module")
def access_key() -> str:
    proc = run_tool("token", "generate")
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip()


def seed_of(access_key: str) -> bytes:
    raw = base64.b64decode(access_key, validate=True)
    assert len(raw) == 33 and raw[0] == 0x01
    return raw[1:33]


def test_access_key_and_key_id_match_an_independent_computation(access_key):
    assert len(access_key) == 44 and "=" not in access_key
    raw = base64.b64decode(access_key, validate=True)
    assert crc8(raw[1:32]) == raw[32]
    assert crc8(raw[1:33]) == 0

    public = Ed25519PrivateKey.from_private_bytes(seed_of(access_key)).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw
    )
    digest = hashlib.sha512(public).digest()
    folded = bytes(
        [digest[i] ^ digest[8 + i] ^ digest[16 + i] ^ digest[24 + i] ^ digest[32 + i] ^ digest[40 + i]
         ^ digest[48 + i] ^ digest[56 + i] for i in range(8)]
    )
    expected_kid = base64.b64encode(b"\x01" + folded).decode()

    got = info(access_key)
    assert got["public_key_hex"] == public.hex()
    assert got["public_key"] == b64url(public) and len(got["public_key"]) == 43
    assert got["key_id"] == expected_kid and len(expected_kid) == 12


def test_tokens_we_sign_verify_with_pyjwt(access_key):
    payload = {"uid": "alice", "rid": ["lobby"], "aud": "sfu", "exp": 4102444800}
    proc = run_tool("token", "sign", access_key, json.dumps(payload))
    assert proc.returncode == 0, proc.stderr
    token = proc.stdout.strip()

    public = Ed25519PrivateKey.from_private_bytes(seed_of(access_key)).public_key()
    header = jwt.get_unverified_header(token)
    assert header == {"alg": "EdDSA", "kid": info(access_key)["key_id"]}
    assert base64.urlsafe_b64decode(token.split(".")[0] + "==") == (
        b'{"alg":"EdDSA","kid":"' + header["kid"].encode() + b'"}'
    )
    claims = jwt.decode(token, key=public, algorithms=["EdDSA"], audience="sfu")
    assert claims == payload

    # A different key must not verify it.
    other = Ed25519PrivateKey.generate().public_key()
    with pytest.raises(jwt.InvalidSignatureError):
        jwt.decode(token, key=other, algorithms=["EdDSA"], audience="sfu")


def test_tokens_pyjwt_signs_verify_with_ours(access_key):
    kid = info(access_key)["key_id"]
    private = Ed25519PrivateKey.from_private_bytes(seed_of(access_key))
    payload = {"uid": "bob", "rid": "lobby", "exp": 4102444800, "extra": {"nested": [1, 2]}}
    token = jwt.encode(payload, private, algorithm="EdDSA", headers={"kid": kid})
    public = b64url(private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw))

    proc = run_tool("token", "verify", public, kid, token)
    assert proc.returncode == 0, proc.stdout
    assert json.loads(proc.stdout) == {"uid": "bob", "kid": kid, "room": "lobby", "exp": 4102444800}

    # Same token with a changed payload, and with a key id we do not know.
    head, _, sig = token.split(".")
    forged = ".".join([head, b64url(json.dumps({"uid": "eve", "rid": "lobby"}).encode()), sig])
    assert run_tool("token", "verify", public, kid, forged).stdout.strip() == "token has invalid signature"
    assert run_tool("token", "verify", public, "AXXXXXXXXXXX", token).stdout.strip() == "token with unknown key id"
    unsigned = jwt.encode(payload, None, algorithm="none")
    assert (
        run_tool("token", "verify", public, kid, unsigned).stdout.strip()
        == "algorithm used for signing the token is not supported"
    )


@pytest.mark.parametrize(
    "mutate, message",
    [
        (lambda raw: bytes([2]) + raw[1:], "token is not formatted correctly"),
        (lambda raw: raw[:5] + bytes([raw[5] ^ 0x10]) + raw[6:], "token is not formatted correctly"),
        (lambda raw: raw[:32], "token is not formatted correctly"),
        (lambda raw: raw + b"\x00", "token is not formatted correctly"),
    ],
)
def test_damaged_access_keys_are_refused(access_key, mutate, message):
    raw = base64.b64decode(access_key)
    proc = run_tool("token", "info", base64.b64encode(mutate(raw)).decode())
    assert proc.returncode == 1
    assert proc.stdout.strip() == "invalid access key: " + message


def test_access_key_with_bad_symbol_names_byte_and_offset(access_key):
    proc = run_tool("token", "info", "!" + access_key[1:])
    assert proc.stdout.strip() == (
        "invalid access key: token contains invalid base64 encoding (Invalid symbol 33, offset 0.)"
    )
