"""End to end through the Python surface: speech at 44.1 kHz through an encoder with a voice activity effect and
an audio-processing effect, 5% of the datagrams lost, a decoder with its jitter statistics. Runs the example
program's own code on the tests' module, and the program itself on the module that installs."""
import importlib.util
import wave
from pathlib import Path

import numpy as np
import pytest

from shipped_module import run_on_shipped_module

ROOT = Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "voice_round_trip.py"


@pytest.fixture(scope="module")
def example():
    spec = importlib.util.spec_from_file_location("voice_round_trip", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def band_energies(samples, rate, width=50, top=4000):
    spectrum = np.abs(np.fft.rfft(samples)) ** 2
    freqs = np.fft.rfftfreq(len(samples), 1 / rate)
    starts = np.arange(0, top, width)
    return starts, np.array([spectrum[(freqs >= s) & (freqs < s + width)].sum() for s in starts])


@pytest.fixture(scope="module")
def round_trip(example):
    samples = example.load_recording(example.DEFAULT_INPUT)
    decoded, stats, details = example.run(samples, loss=0.05, seed=1)
    return samples, decoded, stats, details


def test_output_has_the_input_length_and_its_dominant_frequencies(example, round_trip):
    samples, decoded, _, _ = round_trip
    assert len(decoded) == len(samples)
    assert np.max(np.abs(decoded)) > 0.05
    starts, before = band_energies(samples, example.RATE)
    _, after = band_energies(decoded, example.RATE)
    top_in = set(starts[np.argsort(before)[::-1][:5]])
    top_out = set(starts[np.argsort(after)[::-1][:10]])
    assert top_in <= top_out
    assert np.corrcoef(np.log(before + 1e-9), np.log(after + 1e-9))[0, 1] > 0.9


def test_jitter_statistics_count_the_losses(round_trip):
    _, _, stats, details = round_trip
    assert 0 < details["dropped"] < details["sent"] * 0.1
    assert stats.packets_total == details["sent"] - details["dropped"]
    # Every dropped datagram is a gap in the sequence numbers, except one dropped at the very end.
    assert details["dropped"] - 1 <= stats.packets_lost <= details["dropped"]
    assert stats.packets_invalid == stats.packets_repeated == stats.packets_too_late == 0


def test_pipeline_dump_lists_both_effects(round_trip):
    _, _, _, details = round_trip
    assert '"type":"vad"' in details["pipeline"] and '"type":"apm"' in details["pipeline"]


def test_example_command_writes_a_wav(tmp_path):
    """The program as a user runs it, on the module that installs."""
    output = tmp_path / "decoded.wav"
    result = run_on_shipped_module(EXAMPLE, "--output", output, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "packets_lost" in result.stdout and "pipeline: [" in result.stdout
    with wave.open(str(output)) as wav:
        assert (wav.getnchannels(), wav.getsampwidth(), wav.getframerate()) == (1, 2, 44100)
        assert wav.getnframes() == 518208
