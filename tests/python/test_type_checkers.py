"""The typing stub where a wheel installs it: mypy --strict and pyright (basedpyright, in strict mode) both find
it in the site-packages of a fresh virtual environment, accept the README's example, and give a program the types
the module declares.

The stub comes from the build tree's own install rule (the one the wheel build runs), with the module copied
beside it as the wheel places it."""
import json
import os
import shutil
import subprocess
import sys
import venv
from pathlib import Path

import pytest

import kavo_voice
from test_readme import readme_block

# Types a program relies on, checked with typing.assert_type (an error in both checkers on a mismatch, Any
# included).
USAGE = """\
import typing

import kavo_voice


async def usage(pool: kavo_voice.KavoConnectionPool, room: kavo_voice.KavoRoom) -> int:
    async for datagram in room.datagrams():
        typing.assert_type(datagram, kavo_voice.KavoDatagram)
        break
    typing.assert_type(await anext(room.datagrams()), kavo_voice.KavoDatagram)
    typing.assert_type(await room.joined(), tuple[int, list[int]])
    async for rpc in room.rpcs():
        typing.assert_type(rpc, typing.Any)
        break
    async with pool as entered:
        typing.assert_type(entered, kavo_voice.KavoConnectionPool)
    return 1
"""


def build_dir():
    configured = os.environ.get("KAVO_BUILD_DIR")
    candidate = Path(configured) if configured else Path(kavo_voice.__file__).resolve().parents[1]
    if not (candidate / "CMakeCache.txt").is_file():
        pytest.skip("kavo_voice is not imported from a CMake build tree")
    return candidate


@pytest.fixture(scope="module")
def checked_dir(tmp_path_factory):
    """A directory holding the README example and the usage probe, and the Python of a fresh virtual
    environment into whose site-packages the stub and the module are installed."""
    root = tmp_path_factory.mktemp("type_checkers")
    env = root / "env"
    venv.EnvBuilder(with_pip=False, symlinks=True).create(env)
    python = env / "bin" / "python"
    site = Path(subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
                               check=True, capture_output=True, text=True).stdout.strip())
    subprocess.run(["cmake", "--install", build_dir(), "--component", "typing_stub", "--prefix", site],
                   check=True, capture_output=True)
    shutil.copy(kavo_voice.__file__, site)
    code = root / "code"
    code.mkdir()
    (code / "readme_example.py").write_text(readme_block("Using it", "python"))
    (code / "usage.py").write_text(USAGE)
    (code / "pyrightconfig.json").write_text(json.dumps({"typeCheckingMode": "strict"}))
    return code, python


def run(command, cwd):
    result = subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=300)
    return result.returncode, result.stdout + result.stderr


@pytest.mark.parametrize("checker", ["mypy", "basedpyright"])
def test_the_checker_accepts_the_readme_example_and_sees_the_declared_types(checked_dir, checker):
    code, python = checked_dir
    if checker == "mypy":
        command = [sys.executable, "-m", "mypy", "--strict", "--python-executable", python,
                   "--cache-dir", code / ".mypy_cache", "readme_example.py", "usage.py"]
    else:
        command = [sys.executable, "-m", "basedpyright", "--pythonpath", python, "readme_example.py", "usage.py"]
    status, output = run(command, code)
    assert status == 0, output
