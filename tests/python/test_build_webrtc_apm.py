"""scripts/build-webrtc-apm under one shared cache: each recipe and compiler gets its own prefix, built once
(concurrent runs of one recipe included), complete when it appears, and never removed or rebuilt by a run of
another. A small meson project laid out like the registry's source distribution stands in for it."""
import io
import os
import shutil
import subprocess
import tarfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "build-webrtc-apm"
SOURCE_DIR = "aec_audio_processing-1.0.1/webrtc-audio-processing"
BUILDING = "build-webrtc-apm: building"

pytestmark = pytest.mark.skipif(
    not all(shutil.which(tool) for tool in ("meson", "ninja", "cc", "c++", "flock", "pkg-config")),
    reason="needs meson, ninja, a C and C++ compiler, flock and pkg-config",
)

FAKE_FILES = {
    "meson.build": """project('webrtc-audio-processing', 'c', 'cpp', version : '2.1')
subdir('webrtc/modules/audio_processing')
install_headers('webrtc/api/recipe.h', subdir : 'webrtc-audio-processing-2/api')
import('pkgconfig').generate(apm, filebase : 'webrtc-audio-processing-2', name : 'webrtc-audio-processing-2',
  subdirs : 'webrtc-audio-processing-2', version : meson.project_version())
""",
    "webrtc/modules/audio_processing/meson.build":
        "apm = static_library('webrtc-audio-processing-2', 'apm.cc', install : true)\n",
    "webrtc/modules/audio_processing/apm.cc": "int fake_audio_processing() { return 1; }\n",
    "webrtc/modules/audio_processing/private.h": "#pragma once\n",
    "subprojects/abseil-cpp-20240722.0/absl/base/config.h": "#pragma once\n",
}


def make_sdist(path: Path, recipe: str) -> Path:
    """A source archive whose library's headers say which recipe they come from."""
    files = dict(FAKE_FILES)
    files["webrtc/api/recipe.h"] = f'#define FAKE_RECIPE "{recipe}"\n'
    with tarfile.open(path, "w:gz") as archive:
        for name, text in files.items():
            data = text.encode()
            info = tarfile.TarInfo(f"{SOURCE_DIR}/{name}")
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    return path


def script_env(tmp_path: Path, sdist: Path, **extra: str) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items()
           if k not in ("KAVO_WEBRTC_APM_PREFIX", "CC", "CXX", "CPPFLAGS", "CFLAGS", "CXXFLAGS", "LDFLAGS")}
    (tmp_path / "tmp").mkdir(exist_ok=True)
    env.update(XDG_CACHE_HOME=str(tmp_path / "cache"), TMPDIR=str(tmp_path / "tmp"), KAVO_DEPS_JOBS="1",
               KAVO_WEBRTC_APM_TEST_SDIST=str(sdist), **extra)
    return env


def start(env: dict[str, str]) -> subprocess.Popen[str]:
    return subprocess.Popen(["bash", str(SCRIPT)], env=env, cwd=ROOT, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def finish(run: subprocess.Popen[str]) -> tuple[str, str]:
    """The printed prefix and the log of a run that must succeed."""
    out, err = run.communicate(timeout=600)
    assert run.returncode == 0, err
    prefix = out.strip()
    assert prefix and "\n" not in prefix, out
    return prefix, err


def check_complete(prefix: str, recipe: str) -> tuple[int, int]:
    """Checks that the prefix holds a whole build of the recipe that pkg-config finds where it is; returns the
    identity of the prefix and of its stamp, which a rebuild or a replacement would change."""
    root = Path(prefix)
    assert (root / "lib" / "libwebrtc-audio-processing-2.a").is_file()
    assert (root / "include" / "absl" / "base" / "config.h").is_file()
    assert (root / "include" / "webrtc-audio-processing-2" / "modules" / "audio_processing" / "private.h").is_file()
    header = root / "include" / "webrtc-audio-processing-2" / "api" / "recipe.h"
    assert f'"{recipe}"' in header.read_text()
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webrtc-audio-processing-2 = 2.1"],
                           env={**os.environ, "PKG_CONFIG_PATH": str(root / "lib" / "pkgconfig")},
                           capture_output=True, text=True, check=True).stdout.split()
    assert f"-I{root}/include/webrtc-audio-processing-2" in flags
    assert f"-L{root}/lib" in flags
    stamp = root / ".kavo-build-ok"
    return root.stat().st_ino, stamp.stat().st_mtime_ns


@pytest.mark.parametrize("other", ["source", "compiler"])
def test_two_recipes_share_one_cache(tmp_path: Path, other: str) -> None:
    env_a = script_env(tmp_path, make_sdist(tmp_path / "a.tar.gz", "A"))
    if other == "source":
        env_b, recipe_b = script_env(tmp_path, make_sdist(tmp_path / "b.tar.gz", "B")), "B"
    else:
        if not (shutil.which("clang") and shutil.which("clang++")):
            pytest.skip("needs clang")
        env_b, recipe_b = script_env(tmp_path, tmp_path / "a.tar.gz", CC="clang", CXX="clang++"), "A"

    # Two runs of A and one of B at once: one build each, in two prefixes.
    runs = [start(env_a), start(env_b), start(env_a)]
    (prefix_a, log_a1), (prefix_b, log_b), (prefix_a2, log_a2) = [finish(run) for run in runs]
    assert prefix_a2 == prefix_a
    assert prefix_b != prefix_a
    assert (log_a1 + log_a2).count(BUILDING) == 1, log_a1 + log_a2
    assert log_b.count(BUILDING) == 1, log_b
    built = {prefix_a: check_complete(prefix_a, "A"), prefix_b: check_complete(prefix_b, recipe_b)}
    if other == "compiler":
        assert "Clang" in (Path(prefix_b) / ".kavo-build-ok").read_text()
    # Nothing half-built or moved aside is left beside them.
    cache = tmp_path / "cache" / "kavo_voice"
    assert sorted(p.name for p in cache.iterdir()) == sorted(
        name for prefix in built for name in (Path(prefix).name, Path(prefix).name + ".lock"))

    # Again, taking turns: each finds its own prefix as it was.
    for env, prefix in ((env_a, prefix_a), (env_b, prefix_b), (env_a, prefix_a)):
        again, log = finish(start(env))
        assert again == prefix
        assert BUILDING not in log, log
    for prefix, identity in built.items():
        assert check_complete(prefix, "A" if prefix == prefix_a else recipe_b) == identity


def test_explicit_prefix_holds_one_build(tmp_path: Path) -> None:
    """An explicit prefix is used as is: a build of another recipe replaces the one it holds, whole; a folder
    that holds no build is left alone."""
    prefix = tmp_path / "apm"
    env_a = script_env(tmp_path, make_sdist(tmp_path / "a.tar.gz", "A"), KAVO_WEBRTC_APM_PREFIX=str(prefix))
    env_b = script_env(tmp_path, make_sdist(tmp_path / "b.tar.gz", "B"), KAVO_WEBRTC_APM_PREFIX=str(prefix))
    for env, recipe in ((env_a, "A"), (env_b, "B")):
        printed, log = finish(start(env))
        assert printed == str(prefix)
        assert log.count(BUILDING) == 1, log
        check_complete(printed, recipe)
    # Nothing half-built or moved aside is left beside it, and nothing went to the cache.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.tar.gz", "apm", "apm.lock", "b.tar.gz", "tmp"]

    foreign = tmp_path / "foreign"
    (foreign / "lib").mkdir(parents=True)
    run = start({**env_a, "KAVO_WEBRTC_APM_PREFIX": str(foreign)})
    _, err = run.communicate(timeout=600)
    assert run.returncode != 0
    assert "holds no build of this script" in err
    assert [p.name for p in foreign.iterdir()] == ["lib"]
