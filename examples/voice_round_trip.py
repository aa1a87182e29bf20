#!/usr/bin/env python3
"""Encode a speech recording into voice datagrams, lose some of them on the way, and decode them back.

The recording (48 kHz mono, 16-bit) is converted to 44.1 kHz, the rate a typical sound card captures at, and
sent in 20 ms chunks through an encoder whose pipeline holds a voice activity effect and an audio-processing
effect (high-pass filter and noise suppression). One datagram in twenty is dropped, as a lossy network would.
A decoder at 44.1 kHz plays the rest out through its jitter buffer; the decoded audio is written to a WAV file,
and the jitter statistics and the encoder's pipeline are printed.

    python examples/voice_round_trip.py [--input RAW] [--output WAV] [--loss 0.05]
"""
import argparse
import random
import sys
import wave
from pathlib import Path

import numpy as np

import kavo_voice

ROOT = Path(__file__).resolve().parents[1]
DEFAULT_INPUT = ROOT / "tests" / "data" / "vad_reference" / "input_48k_mono_s16le.raw"
RATE_IN_FILE = 48000
RATE = 44100
CHUNK = RATE // 50  # 20 ms
MEDIA_ID = 1


def load_recording(path, rate=RATE):
    """The 16-bit recording as float32 samples in [-1, 1], converted from 48 kHz to `rate`."""
    pcm = np.fromfile(path, dtype="<i2").astype(np.float32) / 32768.0
    if rate == RATE_IN_FILE:
        return pcm
    duration = len(pcm) / RATE_IN_FILE
    times_out = np.arange(int(duration * rate)) / rate
    times_in = np.arange(len(pcm)) / RATE_IN_FILE
    return np.interp(times_out, times_in, pcm).astype(np.float32)


def write_wav(path, samples, rate=RATE):
    pcm = (np.clip(samples, -1.0, 1.0) * 32767.0).astype("<i2")
    with wave.open(str(path), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(pcm.tobytes())


def run(samples, loss=0.05, seed=1):
    """Encodes, drops about `loss` of the datagrams, decodes. Returns (decoded samples, statistics, details)."""
    encoder = kavo_voice.KavoEncoder(kavo_voice.KavoAudioEncoderConfig.voice_mono(RATE))
    pipeline = encoder.pipeline
    pipeline.insert_vad(0, kavo_voice.KavoVadConfig())
    apm = kavo_voice.KavoApmConfig(high_pass_filter=True,
                                   noise_suppression_level=kavo_voice.KavoNoiseSuppressionLevel.Moderate)
    pipeline.insert_apm(1, RATE, False, apm)

    decoder = kavo_voice.KavoDecoder(kavo_voice.KavoAudioDecoderConfig(MEDIA_ID, sample_rate=RATE))
    chooser = random.Random(seed)
    sent = dropped = 0
    decoded = np.zeros(len(samples), dtype=np.float32)
    for start in range(0, len(samples), CHUNK):
        chunk = samples[start:start + CHUNK]
        encoder.push(chunk)
        while (packet := encoder.pop([MEDIA_ID])) is not None:
            sent += 1
            if chooser.random() < loss:
                dropped += 1
                continue
            decoder.push(packet[0])
        out, _silent = decoder.pop(len(chunk))
        decoded[start:start + len(chunk)] = out
    details = {"sent": sent, "dropped": dropped, "pipeline": pipeline.dump()}
    return decoded, decoder.jitter_stats, details


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--input", type=Path, default=DEFAULT_INPUT, help="48 kHz mono 16-bit raw recording")
    parser.add_argument("--output", type=Path, default=Path("decoded.wav"), help="WAV file to write")
    parser.add_argument("--loss", type=float, default=0.05, help="share of datagrams to drop")
    args = parser.parse_args(argv)

    samples = load_recording(args.input)
    decoded, stats, details = run(samples, loss=args.loss)
    write_wav(args.output, decoded)

    print(f"input:    {args.input} ({len(samples) / RATE:.2f} s at {RATE} Hz)")
    print(f"output:   {args.output} ({len(decoded) / RATE:.2f} s at {RATE} Hz)")
    print(f"datagrams sent {details['sent']}, dropped {details['dropped']}")
    print("jitter statistics:")
    for name in ("packets_buffered", "packets_total", "packets_processed", "packets_too_early",
                 "packets_too_late", "packets_dropped", "packets_invalid", "packets_repeated", "packets_lost"):
        print(f"  {name:18} {getattr(stats, name)}")
    print("pipeline:", details["pipeline"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
