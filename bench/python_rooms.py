#!/usr/bin/env python3
"""The rooms' voice paths from Python, each next to the same work done in Python in the same run.

Receive: sealed voice datagrams routed as the pool thread routes them (registry, opening with the room's
cipher, the room's queue) from a thread of their own, read with `async for` over KavoRoom-style datagram streams,
the data of each taken as bytes; against asyncio.Queue fed from a thread (call_soon_threadsafe) with the same
AES-256-GCM opening done in Python with `cryptography` on blobs of the same size.

Send: KavoRoom.send_datagram with a cipher on a room joined to the local test voice server (sealing on the
caller's thread, then the QUIC datagram); against sealing with `cryptography` and a plain UDP sendto.

Paced receive: the same two receive paths at the pace of a room, 1, 10 and 50 peers each sending one datagram
every 20 ms (their sends spread evenly), for a few seconds each: CPU of the whole process per second (every
thread: the feeding thread stands for the connection thread) and context switches per datagram (getrusage, all
threads). The feeding thread of the Python side hands over each datagram with call_soon_threadsafe.

Each side runs several times in turn; the best run counts. Prints microseconds per datagram and the ratios.

    PYTHONPATH=<build>/kavo_voice python bench/python_rooms.py [--count 50000] [--runs 3]
"""
import argparse
import asyncio
import ctypes
import json
import os
import resource
import socket
import sys
import threading
import time
from pathlib import Path

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import kavo_voice

ROOT = Path(__file__).resolve().parents[1]
PAYLOAD = 80  # bytes of Opus in a 20 ms voice packet at about 32 kbit/s

_hooks = ctypes.PyDLL(kavo_voice.__file__)
_hooks.kavo_voice_bench_receive_setup.restype = ctypes.py_object
_hooks.kavo_voice_bench_receive_setup.argtypes = [ctypes.c_long, ctypes.c_long]
_hooks.kavo_voice_bench_receive_start.argtypes = [ctypes.c_long]
_hooks.kavo_voice_bench_receive_start_paced.argtypes = [ctypes.c_long, ctypes.c_long]


# ---------------------------------------------------------------------------------------------------------
# Receive

async def receive_module(count):
    handle, stream, size = _hooks.kavo_voice_bench_receive_setup(count, PAYLOAD)
    start = time.perf_counter()
    assert _hooks.kavo_voice_bench_receive_start(handle) == 0
    received = 0
    async for datagram in stream:
        datagram.data
        received += 1
    elapsed = time.perf_counter() - start
    assert received == count, received
    return elapsed, size


async def receive_python(count, size):
    key = AESGCM.generate_key(bit_length=256)
    aead = AESGCM(key)
    header = b"\x00\x96\x01\x91\x07\x00\x00\x00"
    plain = os.urandom(size - 12 - 16 - len(header))
    blobs = []
    for i in range(count):
        nonce = i.to_bytes(12, "big")
        blobs.append(header + nonce + aead.encrypt(nonce, plain, header))
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    def feed():
        for blob in blobs:
            loop.call_soon_threadsafe(queue.put_nowait, blob)
        loop.call_soon_threadsafe(queue.put_nowait, None)

    start = time.perf_counter()
    threading.Thread(target=feed).start()
    received = 0
    while (blob := await queue.get()) is not None:
        head, nonce, sealed = blob[:8], blob[8:20], blob[20:]
        head + aead.decrypt(nonce, sealed, head)
        received += 1
    elapsed = time.perf_counter() - start
    assert received == count
    return elapsed


class Usage:
    """CPU seconds of the whole process and its context switches (all threads) since creation."""

    def __init__(self):
        self.cpu, self.switches, self.wall = self._now()

    @staticmethod
    def _now():
        usage = resource.getrusage(resource.RUSAGE_SELF)
        return time.process_time(), usage.ru_nvcsw + usage.ru_nivcsw, time.perf_counter()

    def since(self):
        cpu, switches, wall = self._now()
        return cpu - self.cpu, switches - self.switches, wall - self.wall


async def paced_module(peers, seconds):
    count = peers * 50 * seconds
    handle, stream, size = _hooks.kavo_voice_bench_receive_setup(count, PAYLOAD)
    usage = Usage()
    assert _hooks.kavo_voice_bench_receive_start_paced(handle, peers) == 0
    received = 0
    async for datagram in stream:
        datagram.data
        received += 1
    assert received == count, received
    return usage.since(), count, size


async def paced_python(peers, seconds, size):
    count = peers * 50 * seconds
    aead = AESGCM(AESGCM.generate_key(bit_length=256))
    header = b"\x00\x96\x01\x91\x07\x00\x00\x00"
    plain = os.urandom(size - 12 - 16 - len(header))
    blobs = []
    for i in range(count):
        nonce = i.to_bytes(12, "big")
        blobs.append(header + nonce + aead.encrypt(nonce, plain, header))
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()
    step = 0.020 / peers

    def feed():
        start = time.monotonic()
        for i, blob in enumerate(blobs):
            delay = start + i * step - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            loop.call_soon_threadsafe(queue.put_nowait, blob)
        loop.call_soon_threadsafe(queue.put_nowait, None)

    usage = Usage()
    threading.Thread(target=feed).start()
    received = 0
    while (blob := await queue.get()) is not None:
        head, nonce, sealed = blob[:8], blob[8:20], blob[20:]
        head + aead.decrypt(nonce, sealed, head)
        received += 1
    assert received == count
    return usage.since(), count


def paced(seconds, runs):
    print(f"paced receive ({seconds} s per run, CPU of the whole process per second, context switches per datagram):")
    for peers in (1, 10, 50):
        ours_runs, theirs_runs = [], []
        for _ in range(runs):
            (cpu, switches, wall), count, size = asyncio.run(paced_module(peers, seconds))
            ours_runs.append((cpu / wall * 1000, switches / count))
            (cpu, switches, wall), count = asyncio.run(paced_python(peers, seconds, size))
            theirs_runs.append((cpu / wall * 1000, switches / count))
        ours, theirs = min(ours_runs), min(theirs_runs)
        print(f"  {peers:2d} peers  kavo_voice {ours[0]:6.1f} ms/s {ours[1]:5.2f} cs/dgram"
              f"   Python {theirs[0]:6.1f} ms/s {theirs[1]:5.2f} cs/dgram   CPU ratio {ours[0] / theirs[0]:5.2f}")


# ---------------------------------------------------------------------------------------------------------
# Send

def token(room, user):
    sys.path.insert(0, str(ROOT / "tests"))
    from fixtures.room_tokens import TEST_ACCESS_KEY
    claims = {"uid": user, "rid": room, "cid": "bench", "aud": ["gateway"], "exp": int(time.time()) + 600}
    return kavo_voice.KavoTokenGenerator.from_access_key(TEST_ACCESS_KEY).sign(json.dumps(claims))


def voice_packets(media_ids, count):
    encoder = kavo_voice.KavoEncoder(kavo_voice.KavoAudioEncoderConfig())
    import math
    packets = []
    phase = 0
    while len(packets) < count:
        encoder.push([0.3 * math.sin(2 * math.pi * 220 * (phase + i) / 48000) for i in range(960)])
        phase += 960
        while (packet := encoder.pop(media_ids)) is not None:
            packets.append(packet[0])
    return packets[:count]


def send_module(room, packets):
    start = time.perf_counter()
    for packet in packets:
        room.send_datagram(packet)
    return time.perf_counter() - start


def send_python(packets, target):
    aead = AESGCM(AESGCM.generate_key(bit_length=256))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    start = time.perf_counter()
    for i, packet in enumerate(packets):
        nonce = i.to_bytes(12, "big")
        sock.sendto(packet[:8] + nonce + aead.encrypt(nonce, packet[8:], packet[:8]), target)
    elapsed = time.perf_counter() - start
    sock.close()
    return elapsed


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=50000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--paced-seconds", type=int, default=3, help="length of each paced run (0: skip them)")
    parser.add_argument("--receive-only", action="store_true", help="skip the send measurement")
    args = parser.parse_args(argv)
    count = args.count

    module_runs, python_runs = [], []
    size = 0
    for _ in range(args.runs):
        elapsed, size = asyncio.run(receive_module(count))
        module_runs.append(elapsed)
        python_runs.append(asyncio.run(receive_python(count, size)))
    ours, theirs = min(module_runs) / count * 1e6, min(python_runs) / count * 1e6
    print(f"receive ({count} datagrams of {size} bytes sealed):")
    print(f"  kavo_voice routing + opening + queue + async for  {ours:7.2f} us per datagram")
    print(f"  asyncio.Queue from a thread + AESGCM in Python    {theirs:7.2f} us per datagram")
    print(f"  ratio kavo_voice / Python                         {ours / theirs:7.2f}")
    if args.paced_seconds > 0:
        paced(args.paced_seconds, args.runs)
    if args.receive_only:
        return 0

    sys.path.insert(0, str(ROOT / "tests"))
    from fixtures.rooms import Gateway, VoiceServer

    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.bind(("127.0.0.1", 0))
    with VoiceServer() as voice, Gateway(voice) as gateway:
        async def joined():
            pool = kavo_voice.KavoConnectionPool()
            room = pool.join_room(gateway.http_url, token("bench", "sender"), cipher=kavo_voice.KavoCipher("bench"))
            _, medias = await asyncio.wait_for(room.joined(), 15)
            return pool, room, medias

        pool, room, medias = asyncio.run(joined())
        packets = voice_packets(medias, count)
        module_runs, python_runs = [], []
        for _ in range(args.runs):
            module_runs.append(send_module(room, packets))
            python_runs.append(send_python(packets, sink.getsockname()))
            time.sleep(0.5)  # let the connection drain between runs
        del room
        pool.shutdown()
    sink.close()
    ours, theirs = min(module_runs) / count * 1e6, min(python_runs) / count * 1e6
    print(f"send ({count} datagrams of about {sum(map(len, packets)) // len(packets)} bytes, sealed):")
    print(f"  KavoRoom.send_datagram with a cipher (QUIC)       {ours:7.2f} us per datagram")
    print(f"  AESGCM in Python + UDP sendto                     {theirs:7.2f} us per datagram")
    print(f"  ratio kavo_voice / Python                         {ours / theirs:7.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
