#!/usr/bin/env python3
"""Two clients in one encrypted voice room: one speaks a recording, the other listens and records what it hears.

By default the program starts the local test voice server and test gateway (tests/fixtures) and signs its room
tokens with their test access key; give --gateway and --access-key to use a service of your own instead. Both
clients join the room through the gateway with the same room password. The speaker sends the bundled speech
recording (48 kHz mono) in real time through an encoder whose pipeline holds a voice activity effect and an
audio-processing effect (high-pass filter, noise suppression); the listener decodes what arrives through its
jitter buffer, playing out 20 ms every 20 ms, and writes it to a WAV file. At the end it prints the join, each
peer's encryption status, the listener's jitter statistics and both connections' statistics.

    python examples/voice_room.py [--output WAV] [--password TEXT] [--fast]
                                  [--gateway URL --access-key KEY [--room NAME]]
"""
import argparse
import asyncio
import json
import sys
import time
import wave
from pathlib import Path

import numpy as np

import kavo_voice

ROOT = Path(__file__).resolve().parents[1]
RECORDING = ROOT / "tests" / "data" / "vad_reference" / "input_48k_mono_s16le.raw"
RATE = 48000
CHUNK = RATE // 50  # 20 ms


def load_recording(path):
    return np.fromfile(path, dtype="<i2").astype(np.float32) / 32768.0


def write_wav(path, samples):
    pcm = (np.clip(samples, -1.0, 1.0) * 32767.0).astype("<i2")
    with wave.open(str(path), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(pcm.tobytes())


def sign_token(generator, room, user):
    claims = {"uid": user, "rid": room, "cid": "example", "aud": ["gateway"], "exp": int(time.time()) + 600}
    return generator.sign(json.dumps(claims))


def speaking_encoder():
    encoder = kavo_voice.KavoEncoder(kavo_voice.KavoAudioEncoderConfig.voice_mono(RATE))
    encoder.pipeline.insert_vad(0, kavo_voice.KavoVadConfig())
    apm = kavo_voice.KavoApmConfig(high_pass_filter=True,
                                   noise_suppression_level=kavo_voice.KavoNoiseSuppressionLevel.Moderate)
    encoder.pipeline.insert_apm(1, RATE, False, apm)
    return encoder


async def speak(room, media_ids, samples, fast):
    """Sends the recording in 20 ms steps, in real time unless `fast`. Returns the datagrams sent."""
    encoder = speaking_encoder()
    sent = 0
    start = time.monotonic()
    for step, begin in enumerate(range(0, len(samples), CHUNK)):
        encoder.push(samples[begin:begin + CHUNK])
        while (packet := encoder.pop(media_ids)) is not None:
            room.send_datagram(packet[0])
            sent += 1
        await asyncio.sleep(0.002 if fast else max(0.0, start + (step + 1) * 0.02 - time.monotonic()))
    return sent


async def listen(room, media_id, total_samples, done):
    """Decodes the speaker's datagrams and plays out 20 ms every 20 ms until `done` is set and the decoder has
    drained. Returns the decoded samples and the decoder."""
    decoder = kavo_voice.KavoDecoder(kavo_voice.KavoAudioDecoderConfig(media_id, sample_rate=RATE))

    async def receive():
        async for datagram in room.datagrams():
            if datagram.media_id == media_id:
                decoder.push(datagram.data)

    receiver = asyncio.ensure_future(receive())
    out = []
    start = time.monotonic()
    step = 0
    while len(out) * CHUNK < total_samples + RATE // 2:
        step += 1
        await asyncio.sleep(max(0.0, start + step * 0.02 - time.monotonic()))
        if done.is_set() and decoder.buffered_packets == 0 and len(out) * CHUNK >= total_samples:
            break
        samples, _silent = decoder.pop(CHUNK)
        out.append(samples)
    receiver.cancel()
    return np.concatenate([np.asarray(s, dtype=np.float32) for s in out]), decoder


def print_stats(label, stats):
    if stats is None:
        print(f"  {label}: no connection")
        return
    print(f"  {label}: rtt {stats.rtt:.2f} ms, cwnd {stats.cwnd}, congestion events {stats.congestion_events}, "
          f"sent {stats.udp_tx_datagrams} datagrams / {stats.udp_tx_bytes} bytes (loss {stats.udp_tx_loss:.1f}%), "
          f"received {stats.udp_rx_datagrams} / {stats.udp_rx_bytes} bytes")


async def run(args, gateway_url, generator):
    samples = load_recording(RECORDING)
    # Each client has its own pool, as two applications would, so each has its own connection to the server.
    async with kavo_voice.KavoConnectionPool() as listener_pool, kavo_voice.KavoConnectionPool() as speaker_pool:
        speaker_cipher = kavo_voice.KavoCipher(args.password)
        listener_cipher = kavo_voice.KavoCipher(args.password)
        listener = listener_pool.join_room(gateway_url, sign_token(generator, args.room, "listener"),
                                           cipher=listener_cipher, user_data=b"listener")
        speaker = speaker_pool.join_room(gateway_url, sign_token(generator, args.room, "speaker"),
                                         cipher=speaker_cipher, user_data=b"speaker")
        listener_peer, listener_medias = await asyncio.wait_for(listener.joined(), 15)
        speaker_peer, speaker_medias = await asyncio.wait_for(speaker.joined(), 15)
        print(f"joined room {listener.name!r} of {listener.customer!r}:")
        print(f"  listener: peer {listener_peer}, media ids {listener_medias}")
        print(f"  speaker:  peer {speaker_peer}, media ids {speaker_medias}")

        # Wait until each side has opened the other's user data: then both know the password matches.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and (
                listener_cipher.peer_status(speaker_peer) != kavo_voice.KavoCryptoPeerStatus.Encrypted
                or speaker_cipher.peer_status(listener_peer) != kavo_voice.KavoCryptoPeerStatus.Encrypted):
            await asyncio.sleep(0.02)
        print("peer status:")
        print(f"  listener sees the speaker as {listener_cipher.peer_status(speaker_peer)!r}")
        print(f"  speaker sees the listener as {speaker_cipher.peer_status(listener_peer)!r}")

        done = asyncio.Event()
        listening = asyncio.ensure_future(listen(listener, speaker_medias[0], len(samples), done))
        sent = await speak(speaker, speaker_medias, samples, args.fast)
        done.set()
        heard, decoder = await listening
        write_wav(args.output, heard)

        print(f"speaker sent {sent} datagrams for {len(samples) / RATE:.2f} s of speech; "
              f"listener wrote {len(heard) / RATE:.2f} s to {args.output}")
        stats = decoder.jitter_stats
        print("listener's jitter statistics:")
        for name in ("packets_total", "packets_processed", "packets_too_early", "packets_too_late",
                     "packets_dropped", "packets_invalid", "packets_repeated", "packets_lost"):
            print(f"  {name:18} {getattr(stats, name)}")
        print("connection statistics:")
        print_stats("listener", listener.stats)
        print_stats("speaker", speaker.stats)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", type=Path, default=Path("received.wav"), help="WAV file of what was heard")
    parser.add_argument("--password", default="correct horse battery staple", help="the room password")
    parser.add_argument("--room", default="example-room")
    parser.add_argument("--fast", action="store_true", help="send as fast as possible instead of in real time")
    parser.add_argument("--gateway", help="gateway URL of your own service (default: start the local test servers)")
    parser.add_argument("--access-key", help="access key that signs the tokens (with --gateway)")
    args = parser.parse_args(argv)

    if args.gateway:
        if not args.access_key:
            parser.error("--gateway needs --access-key")
        return asyncio.run(run(args, args.gateway, kavo_voice.KavoTokenGenerator.from_access_key(args.access_key)))

    sys.path.insert(0, str(ROOT / "tests"))
    from fixtures.room_tokens import TEST_ACCESS_KEY
    from fixtures.rooms import Gateway, VoiceServer

    # The voice server checks every token's signature against the test key.
    with VoiceServer("--check-token") as voice, Gateway(voice) as gateway:
        print(f"local test voice server on {voice.address}, test gateway on {gateway.http_url}")
        asyncio.run(run(args, gateway.http_url, kavo_voice.KavoTokenGenerator.from_access_key(TEST_ACCESS_KEY)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
