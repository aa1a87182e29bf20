"""Runs a program on the module as it installs: the build's kavo_voice/shipped/ (the file the install rule and
the wheel install, without the tests' hooks), alone on the path, in a process of its own under the interpreter
the build made it for (whichever Python runs the tests)."""
import os
import subprocess
from pathlib import Path


def shipped_module_folder():
    return (Path(os.environ["KAVO_BUILD_DIR"]) / "kavo_voice" / "shipped").resolve()


def build_python():
    """The interpreter that configured the build (the shipped module is built for it alone)."""
    cache = (Path(os.environ["KAVO_BUILD_DIR"]) / "CMakeCache.txt").read_text()
    return next(line.split("=", 1)[1] for line in cache.splitlines() if line.startswith("Python3_EXECUTABLE:"))


def run_on_shipped_module(*args, timeout):
    """`python *args` with only the shipped module's folder on PYTHONPATH; first checks that `import kavo_voice`
    finds the shipped module there. Returns the CompletedProcess (text output captured)."""
    folder = shipped_module_folder()
    python = build_python()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "KAVO_"))}
    env["PYTHONPATH"] = str(folder)
    # -P: the working folder is not on the path, as it is not for a program run from its file.
    probe = subprocess.run([python, "-P", "-c", "import kavo_voice; print(kavo_voice.__file__)"], env=env,
                           capture_output=True, text=True, timeout=60)
    assert probe.returncode == 0, probe.stderr
    found = Path(probe.stdout.strip()).resolve()
    assert found.parent == folder, f"`import kavo_voice` finds {found}, not the module in {folder}"
    return subprocess.run([python, *map(str, args)], env=env, capture_output=True, text=True, timeout=timeout)
