"""The module as the wheel installs it, from the build tree's own install rule (the one the wheel build runs):
its dynamic symbols are the entry point and the audio-processing C interface only, it carries none of the hooks
that the tests and benchmarks reach in the build tree's module, and it imports and works on its own.

The module is built for the interpreter that configured the build, which runs it here whichever Python runs the
tests."""
import os
import shutil
import subprocess
import textwrap
from pathlib import Path

import pytest

from test_type_checkers import build_dir
from test_webrtc_apm_exports import NAMES

# One known hook of every file of kavo_voice/testing/: each is in the build tree's module, none in the installed.
HOOKS = ["kavo_voice_test_trust_gateway_ca", "kavo_voice_test_rotation_limit", "kavo_voice_bench_receive_setup",
         "kavo_voice_test_stream", "kavo_voice_test_hold_across_release", "kavo_voice_test_transport_time_scale",
         "kavo_voice_test_rpc_to_python", "kavo_voice_render_stub"]

USE = textwrap.dedent("""\
    import math
    import sys

    import kavo_voice
    from kavo_voice import (KavoAudioDecoderConfig, KavoAudioEncoderConfig, KavoCipher, KavoCryptoPeerStatus,
                            KavoDecoder, KavoEncoder)

    assert kavo_voice.__file__.startswith(sys.argv[1]), kavo_voice.__file__
    cipher = KavoCipher("secret")
    cipher.set_password(b"other")
    assert cipher.peer_status(1) == KavoCryptoPeerStatus.Unknown
    # A quarter second of a tone through the encoder and back through the decoder.
    rate = 48000
    encoder = KavoEncoder(KavoAudioEncoderConfig())
    encoder.push([0.4 * math.sin(2 * math.pi * 440 * i / rate) for i in range(rate // 4)])
    decoder = KavoDecoder(KavoAudioDecoderConfig(7))
    packets = 0
    while (packet := encoder.pop([7])) is not None:
        decoder.push(packet[0])
        packets += 1
    samples = []
    for _ in range(packets):
        samples += decoder.pop(960)[0]
    assert packets >= 10 and math.sqrt(sum(s * s for s in samples) / len(samples)) > 0.1
    print("ok", packets)
    """)


def symbols(path, *flags):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is not installed")
    listing = subprocess.run([nm, *flags, "--defined-only", path], check=True, capture_output=True, text=True).stdout
    return {line.split()[-1].split("@")[0] for line in listing.splitlines() if line.strip()}


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """(prefix, the module installed there, the interpreter it was built for)."""
    build = build_dir()
    prefix = tmp_path_factory.mktemp("installed")
    subprocess.run(["cmake", "--install", build, "--component", "extension_module", "--prefix", prefix],
                   check=True, capture_output=True, timeout=120)
    modules = [p for p in prefix.rglob("*") if p.is_file()]
    assert [p.name.split(".")[0] for p in modules] == ["kavo_voice"], modules
    assert modules[0].parent == prefix and modules[0].suffix == ".so"
    cache = (build / "CMakeCache.txt").read_text()
    python = next(line.split("=", 1)[1] for line in cache.splitlines() if line.startswith("Python3_EXECUTABLE:"))
    return prefix, modules[0], python


def test_exports_only_the_entry_point_and_the_audio_processing_interface(installed):
    _, module, _ = installed
    assert symbols(module, "-D") == {"PyInit_kavo_voice"} | {"webrtc_apm_" + n for n in NAMES}


def test_carries_none_of_the_hooks_of_the_build_trees_module(installed):
    _, module, _ = installed
    tests_module = next((build_dir() / "kavo_voice").glob(module.name))
    assert set(HOOKS) <= symbols(tests_module, "-D")
    # Its whole symbol table, not only the exported part: the hooks' code is not in it.
    everything = symbols(module)
    assert "PyInit_kavo_voice" in everything
    assert sorted(n for n in everything if n.startswith("kavo_voice_")) == []


def test_imports_and_works_on_its_own(installed):
    prefix, _, python = installed
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "KAVO_"))}
    env["PYTHONPATH"] = str(prefix)
    result = subprocess.run([python, "-c", USE, str(prefix)], cwd=prefix, env=env, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("ok ")
