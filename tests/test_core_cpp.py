"""Builds the C++ core tests (tests/cpp) with CMake and runs them through ctest."""

import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]


@pytest.mark.skipif(
    shutil.which("cmake") is None or shutil.which("ctest") is None, reason="cmake/ctest not on PATH"
)
def test_core_tests_pass(tmp_path):
    env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL="2")
    # Under the sanitizer run the interpreter is started with libasan preloaded; the compilers
    # and test programs CMake starts must not inherit that.
    env.pop("LD_PRELOAD", None)
    build = tmp_path / "build"

    def run(*cmd):
        r = subprocess.run(cmd, cwd=tmp_path, env=env, capture_output=True, text=True)
        assert r.returncode == 0, f"{' '.join(cmd)}\n{r.stdout}\n{r.stderr}"
        return r.stdout

    run(
        "cmake",
        "-S",
        str(ROOT),
        "-B",
        str(build),
        "-DZIZOZOVA_BUILD_TESTS=ON",
        "-DZIZOZOVA_BUILD_PYTHON=OFF",
        "-DCMAKE_BUILD_TYPE=Release",
    )
    run("cmake", "--build", str(build))
    out = run("ctest", "--test-dir", str(build), "--output-on-failure")
    assert "100% tests passed" in out
