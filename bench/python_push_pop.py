#!/usr/bin/env python3
"""Python-level cost of KavoEncoder and KavoDecoder per 20 ms Block, next to the C++ engine on the same audio.

Generates 20 s of speech-like audio, runs it through KavoEncoder (push 20 ms, pop every datagram) and the
datagrams through KavoDecoder (push one, pop 20 ms), best of several runs, and in the same session runs the C++
benchmark executable in its engine-only mode (bench_audio_codec --engine) on the same audio file with the same
settings, one run of each in turn. Prints microseconds per Block for both and the Python overhead in percent.

    PYTHONPATH=<build>/kavo_voice python bench/python_push_pop.py [--bench <build>/bench/bench_audio_codec]
"""
import argparse
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import kavo_voice

SECONDS = 20
RUNS = 5
BITRATE = 64000  # as bench/audio_codec.cpp
LOSS_PERC = 15


def speech_like(rate, channels, seconds=SECONDS):
    """Harmonics of a gliding pitch under a syllable-rate envelope, a little noise; float32, interleaved."""
    rng = np.random.default_rng(42)
    t = np.arange(rate * seconds) / rate
    f0 = 140 + 60 * np.sin(2 * np.pi * 0.7 * t)
    phase = np.cumsum(2 * np.pi * f0 / rate)
    env = np.maximum(0, np.sin(2 * np.pi * 4 * t)) * (0.6 + 0.4 * np.sin(2 * np.pi * 0.13 * t))
    v = sum(np.sin(h * phase) / h * (1.8 if h in (3, 7) else 1.0) for h in range(1, 13))
    s = 0.25 * env * v
    if channels == 1:
        out = s + rng.normal(0, 0.01, len(s))
    else:
        out = np.empty(2 * len(s))
        out[0::2] = s + rng.normal(0, 0.01, len(s))
        out[1::2] = 0.9 * s + rng.normal(0, 0.01, len(s))
    return out.astype(np.float32)


def encoder(rate, channels):
    config = kavo_voice.KavoAudioEncoderConfig(sample_rate=rate, stereo=channels == 2, application_voip=True,
                                               bitrate_bps=BITRATE, packet_loss_perc=LOSS_PERC)
    return kavo_voice.KavoEncoder(config)


def encode(rate, channels, chunks):
    enc = encoder(rate, channels)
    out = []
    ids = [1]
    for chunk in chunks:
        enc.push(chunk)
        while (packet := enc.pop(ids)) is not None:
            out.append(packet[0])
    return out


def decode(rate, channels, datagrams):
    dec = kavo_voice.KavoDecoder(kavo_voice.KavoAudioDecoderConfig(1, sample_rate=rate, stereo=channels == 2,
                                                                   base_jitter_packets=2))
    n = rate // 50 * channels
    for d in datagrams:
        dec.push(d)
        dec.pop(n)


def lists_alone(arrays):
    for a in arrays:
        a.tolist()


def best_of(fn, runs=RUNS):
    best = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def engine(bench, rate, channels, path):
    out = subprocess.run([str(bench), "--engine", str(rate), str(channels), str(path), "1"], capture_output=True,
                         text=True, check=True).stdout.split()
    values = dict(zip(out[0::2], out[1::2]))
    return float(values["encode_us_per_block"]), float(values["decode_us_per_block"]), int(values["blocks"])


def main():
    default_bench = Path(kavo_voice.__file__).resolve().parent.parent / "bench" / "bench_audio_codec"
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", type=Path, default=default_bench, help="the bench_audio_codec executable")
    args = parser.parse_args()

    print(f"{SECONDS} s of speech-like audio, {BITRATE} b/s, best of {RUNS} alternating runs; "
          "microseconds per 20 ms Block", flush=True)
    for rate, channels in ((48000, 2), (44100, 2), (44100, 1)):
        audio = speech_like(rate, channels)
        step = rate // 50 * channels
        arrays = [audio[i:i + step] for i in range(0, len(audio) - step + 1, step)]
        lists = [a.tolist() for a in arrays]
        datagrams = encode(rate, channels, arrays)
        blocks = len(datagrams)
        with tempfile.NamedTemporaryFile(suffix=".f32") as f:
            audio.tofile(f.name)
            # One run of each path in turn, RUNS times, so that all of them see the same machine state; the
            # best of each counts.
            cpp_enc = cpp_dec = py_enc_arr = py_enc_list = py_dec = list_only = float("inf")
            for _ in range(RUNS):
                e, d, cpp_blocks = engine(args.bench, rate, channels, f.name)
                cpp_enc, cpp_dec = min(cpp_enc, e), min(cpp_dec, d)
                py_enc_arr = min(py_enc_arr, best_of(lambda: encode(rate, channels, arrays), 1) * 1e6 / blocks)
                py_enc_list = min(py_enc_list, best_of(lambda: encode(rate, channels, lists), 1) * 1e6 / blocks)
                py_dec = min(py_dec, best_of(lambda: decode(rate, channels, datagrams), 1) * 1e6 / blocks)
                # What the list that pop must return costs by itself: the same number of Python floats, made
                # and released.
                list_only = min(list_only, best_of(lambda: lists_alone(arrays[:blocks]), 1) * 1e6 / blocks)
        assert cpp_blocks == blocks, (cpp_blocks, blocks)
        label = f"{rate} Hz {'stereo' if channels == 2 else 'mono'}"
        rows = [("encode, float32 array", py_enc_arr, cpp_enc), ("encode, list of float", py_enc_list, cpp_enc),
                ("decode, list out", py_dec, cpp_dec)]
        for what, py, cpp in rows:
            print(f"{label:18} {what:24} python {py:7.1f}  c++ {cpp:7.1f}  overhead {100 * (py / cpp - 1):+5.1f}% "
                  f"({py - cpp:+.1f} us)")
        print(f"{label:18} for comparison: making and releasing a list of {step} floats alone {list_only:.1f}",
              flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
