"""Makes the freshly built extension module and the test fixtures importable."""
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
build_dir = os.environ.get("KAVO_BUILD_DIR")
if build_dir:
    sys.path.insert(0, str(Path(build_dir) / "kavo_voice"))
sys.path.insert(0, str(ROOT / "tests"))
