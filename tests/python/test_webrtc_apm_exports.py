"""The extension module exports the audio-processing C interface for other programs loading it, and nothing of
the static libraries it carries."""
import ctypes
import shutil
import subprocess

import pytest

import kavo_voice

NAMES = [
    "init_config", "create", "destroy", "set_config", "get_config", "process_reverse_stream", "process_stream",
    "set_stream_delay", "get_stream_delay", "enable_vad", "disable_vad", "get_vad_status", "set_vad_mode",
    "get_vad_mode",
]


def test_all_functions_are_exported_and_usable():
    lib = ctypes.CDLL(kavo_voice.__file__)
    for name in NAMES:
        assert hasattr(lib, "webrtc_apm_" + name), name

    lib.webrtc_apm_create.restype = ctypes.c_void_p
    lib.webrtc_apm_create.argtypes = [ctypes.c_uint32, ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p]
    lib.webrtc_apm_destroy.argtypes = [ctypes.c_void_p]
    lib.webrtc_apm_get_vad_status.argtypes = [ctypes.c_void_p]
    lib.webrtc_apm_get_vad_status.restype = ctypes.c_uint8
    lib.webrtc_apm_process_stream.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.POINTER(ctypes.c_float))]
    lib.webrtc_apm_process_stream.restype = ctypes.c_int32

    assert lib.webrtc_apm_create(1, 0, None, None) is None  # refused, not a crash
    handle = lib.webrtc_apm_create(1, 48000, None, None)
    assert handle
    try:
        assert lib.webrtc_apm_get_vad_status(handle) == 1
        chunk = (ctypes.c_float * 480)(*([0.25] * 480))
        channels = (ctypes.POINTER(ctypes.c_float) * 1)(ctypes.cast(chunk, ctypes.POINTER(ctypes.c_float)))
        assert lib.webrtc_apm_process_stream(handle, channels) == 0
        assert abs(chunk[100] - 0.25) < 1e-6  # every component is off by default
    finally:
        lib.webrtc_apm_destroy(handle)


def test_nothing_else_is_exported():
    # The dynamic symbol table: the entry point, the webrtc_apm_ functions and the module's own hooks for tests and
    # benchmarks (kavo_voice_*); no symbol of webrtc, abseil, pffft or of C++ templates.
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", kavo_voice.__file__], check=True, capture_output=True,
                             text=True).stdout
    names = {line.split()[-1].split("@")[0] for line in listing.splitlines() if line.strip()}
    assert {n for n in names if n.startswith("webrtc_apm_")} == {"webrtc_apm_" + n for n in NAMES}
    assert "PyInit_kavo_voice" in names
    others = sorted(n for n in names if n != "PyInit_kavo_voice" and not n.startswith(("webrtc_apm_", "kavo_voice_")))
    assert others == [], f"{len(others)} more exported symbols, such as {others[:5]}"
