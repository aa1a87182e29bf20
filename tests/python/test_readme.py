"""The README's code runs as written: its minimal bot joins a room on the local test voice server through the
test gateway, where a second client (in a pool of its own, as another application would be) answers its
greeting and speaks to it."""
import asyncio
import base64
import json
import math
import re
import time
from pathlib import Path

from kavo_voice import KavoAudioEncoderConfig, KavoConnectionPool, KavoEncoder, KavoTokenGenerator
from fixtures.room_tokens import TEST_ACCESS_KEY
from fixtures.rooms import Gateway, VoiceServer

README = Path(__file__).resolve().parents[2] / "README.md"


def readme_block(section, language):
    """The first fenced block of `language` under the README heading `section`."""
    text = README.read_text()
    body = text.split("\n## " + section + "\n", 1)[1].split("\n## ", 1)[0]
    return re.search(r"```" + language + r"\n(.*?)```", body, re.S).group(1)


async def partner(gateway, room_name, started):
    """Joins first, answers the bot's greeting, then speaks (a tone) until it is cancelled."""
    generator = KavoTokenGenerator.from_access_key(TEST_ACCESS_KEY)
    claims = {"uid": "partner", "rid": room_name, "aud": ["gateway"], "exp": int(time.time()) + 600}
    async with KavoConnectionPool() as pool:
        room = pool.join_room(gateway, generator.sign(json.dumps(claims)))
        with room:
            _peer, media_ids = await asyncio.wait_for(room.joined(), 10)
            started.set()
            async for rpc in room.rpcs():
                if rpc[:2] == [2, "MessageReceived"] and rpc[2]["message"] == b"hello":
                    break
            room.send_rpc([2, "SendMessage", {"target_peer_ids": [rpc[2]["sender_peer_id"]], "message": b"hi bot"}])
            encoder = KavoEncoder(KavoAudioEncoderConfig.voice_mono(48000))
            block = 0
            while True:
                encoder.push([0.3 * math.sin(2 * math.pi * 300 * (block * 960 + i) / 48000) for i in range(960)])
                block += 1
                while (packet := encoder.pop(media_ids)) is not None:
                    room.send_datagram(packet[0])
                await asyncio.sleep(0.02)


def test_the_minimal_bot_runs_against_the_test_servers(capsys):
    code = readme_block("Using it", "python")
    namespace = {"__name__": "readme_bot"}
    exec(compile(code, "README.md", "exec"), namespace)

    with VoiceServer("--check-token") as voice, Gateway(voice) as gateway:
        async def main():
            started = asyncio.Event()
            other = asyncio.ensure_future(partner(gateway.http_url, "readme-room", started))
            await asyncio.wait_for(started.wait(), 15)
            try:
                await asyncio.wait_for(namespace["bot"](gateway.http_url, TEST_ACCESS_KEY, "readme-room"), 30)
            finally:
                other.cancel()
                await asyncio.gather(other, return_exceptions=True)

        asyncio.run(main())
    out = capsys.readouterr().out
    assert re.search(r"^joined as peer \d+ with media ids \[\d+", out, re.M), out
    assert re.search(r"^message from peer \d+: b'hi bot'$", out, re.M), out
    assert re.search(r"^heard \d+ samples from media \d+", out, re.M), out
    assert re.search(r"^rtt [\d.]+ ms, sent \d+ bytes, received \d+ bytes$", out, re.M), out


def readme_text_blocks():
    text = README.read_text().split("\n## Using it\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```text\n(.*?)```", text, re.S)


def test_the_token_shown_is_what_the_generator_makes():
    generator = KavoTokenGenerator.from_access_key(TEST_ACCESS_KEY)
    token = generator.sign('{"uid": "bot", "rid": "lobby", "aud": ["gateway"], "exp": 1767225600}')
    shown = readme_text_blocks()[0].splitlines()
    assert shown[0] == token
    header, claims, signature = (base64.urlsafe_b64decode(p + "=" * (-len(p) % 4)) for p in token.split("."))
    assert shown[2] == "header:    " + header.decode()
    assert shown[3] == "claims:    " + claims.decode()
    assert shown[4] == f"signature: {len(signature)} bytes"
    assert json.loads(header)["kid"] == generator.key_id


def test_the_frames_shown_are_what_a_room_yields():
    generator = KavoTokenGenerator.from_access_key(TEST_ACCESS_KEY)

    def token(user):
        return generator.sign(json.dumps({"uid": user, "rid": "r", "aud": ["gateway"], "exp": int(time.time()) + 600}))

    async def main(url):
        async with KavoConnectionPool() as pool_a, KavoConnectionPool() as pool_b:
            a = pool_a.join_room(url, token("a"), user_data=b"A")
            await asyncio.wait_for(a.joined(), 10)
            b = pool_b.join_room(url, token("b"), user_data=b"B")
            await asyncio.wait_for(b.joined(), 10)
            b.send_rpc([2, "SendMessage", {"target_peer_ids": None, "message": b"hi"}])
            b.send_rpc([2, "UpdatePeer", {"user_data": b"B2"}])
            rpcs = a.rpcs()
            seen = [await asyncio.wait_for(anext(rpcs), 10) for _ in range(6)]
            b.close()
            seen.append(await asyncio.wait_for(anext(rpcs), 10))
            return seen

    with VoiceServer("--check-token") as voice, Gateway(voice) as gateway:
        seen = asyncio.run(main(gateway.http_url))
    assert [repr(rpc) for rpc in seen] == readme_text_blocks()[1].splitlines()
