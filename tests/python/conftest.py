"""Makes the build's extension module and the test fixtures importable, stops the run at once unless the module
that imports is the tests' module of the build named by KAVO_BUILD_DIR, and frees each test's garbage on the main
thread."""
import ctypes
import gc
import os
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
build_dir = os.environ.get("KAVO_BUILD_DIR")
if build_dir:
    sys.path.insert(0, str(Path(build_dir) / "kavo_voice"))
sys.path.insert(0, str(ROOT / "tests"))

# A hook of kavo_voice/testing/: the tests' module carries it, the module that installs does not.
TEST_HOOK = "kavo_voice_test_stream"


def why_not_the_tests_module():
    """None when `import kavo_voice` finds the tests' module of the build in KAVO_BUILD_DIR (the file in its
    kavo_voice/ folder, hooks included), else what it finds instead."""
    if not build_dir:
        return ("KAVO_BUILD_DIR is not set: the tests run against the module of a CMake build folder "
                "(KAVO_BUILD_DIR=$PWD/build after `cmake --build build`)")
    folder = (Path(build_dir) / "kavo_voice").resolve()
    try:
        import kavo_voice
    except ImportError as error:
        return f"kavo_voice does not import ({error}): is it built in {folder}?"
    found = getattr(kavo_voice, "__file__", None)
    if found is None:
        return (f"kavo_voice is not built in {folder}: `import kavo_voice` finds only the folder "
                f"{', '.join(kavo_voice.__path__)}")
    if Path(found).resolve().parent != folder:
        return f"kavo_voice is not built in {folder}: `import kavo_voice` finds {found} instead"
    if not hasattr(ctypes.PyDLL(found), TEST_HOOK):
        return f"{found} carries none of the tests' hooks (a build without tests or benchmarks)"
    return None


def pytest_sessionstart(session):
    problem = why_not_the_tests_module()
    if problem is not None:
        raise pytest.UsageError(problem)


@pytest.fixture(autouse=True)
def collect_garbage_on_the_main_thread():
    """Frees each test's reference cycles (tracebacks holding encoders and decoders) on the thread that made
    them, so that the collector never runs their release on a server thread of a later test."""
    yield
    gc.collect()
