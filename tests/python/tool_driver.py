"""Finds and runs the kavo_test_tool executable that the C++ build makes."""
import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

PROXY_VARIABLES = [
    "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy",
    "REQUEST_METHOD",
]


def tool_path() -> Path:
    candidates = []
    if os.environ.get("KAVO_BUILD_DIR"):
        candidates.append(Path(os.environ["KAVO_BUILD_DIR"]) / "tests" / "kavo_test_tool")
    candidates.append(ROOT / "build" / "tests" / "kavo_test_tool")
    for c in candidates:
        if c.exists():
            return c
    pytest.skip("kavo_test_tool has not been built")


def run_tool(*args, env_extra=None, check=False):
    env = {k: v for k, v in os.environ.items() if k not in PROXY_VARIABLES}
    env.update(env_extra or {})
    proc = subprocess.run(
        [str(tool_path()), *args], capture_output=True, text=True, env=env, timeout=60, check=check
    )
    return proc


class LineTool:
    """A test executable spoken to one line at a time: words out (byte strings as hex, the empty one as "."),
    one reply line back."""

    def __init__(self, path):
        self.proc = subprocess.Popen([str(path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def call(self, *words):
        line = " ".join((w.hex() or ".") if isinstance(w, (bytes, bytearray)) else str(w) for w in words)
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        reply = self.proc.stdout.readline().strip()
        assert reply, "tool ended"
        return reply

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def built_test_file(name):
    """The path of `name` as the build makes it under $KAVO_BUILD_DIR/tests; skips the test without it."""
    build = os.environ.get("KAVO_BUILD_DIR")
    path = Path(build) / "tests" / name if build else None
    if path is None or not path.exists():
        pytest.skip(f"{name} is not built (set KAVO_BUILD_DIR)")
    return path


def start_line_tool(name, cls=LineTool):
    """Starts the built test executable `name` (under $KAVO_BUILD_DIR/tests), or skips the test without it."""
    return cls(built_test_file(name))
