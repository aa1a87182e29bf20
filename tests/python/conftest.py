"""Makes the freshly built extension module and the test fixtures importable, and frees each test's garbage
on the main thread."""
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


@pytest.fixture(autouse=True)
def collect_garbage_on_the_main_thread():
    """Frees each test's reference cycles (tracebacks holding encoders and decoders) on the thread that made
    them, so that the collector never runs their release on a server thread of a later test."""
    yield
    gc.collect()
