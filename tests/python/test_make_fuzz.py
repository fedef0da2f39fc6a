"""`make fuzz`: a target that crashes fails the run, and the others still run.

The fuzz recipe is taken from `make -n` (set-up and build steps left out) and
run over stand-in targets, so no fuzzer has to be built here.
"""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

MAKEFILE = Path(__file__).resolve().parents[2] / "Makefile"

pytestmark = pytest.mark.skipif(shutil.which("make") is None, reason="make is not installed")


def run_fuzz_loop(root: Path) -> subprocess.CompletedProcess[str]:
    shutil.copy(MAKEFILE, root / "Makefile")
    # Run as a make of its own, also when the tests run under make.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    printed = subprocess.run(["make", "--no-print-directory", "-n", "fuzz"], cwd=root, env=env,
                             capture_output=True, text=True, check=True).stdout
    steps = [line for line in printed.splitlines(keepends=True)
             if not line.startswith(("bash scripts/setup.sh", "cmake "))]
    return subprocess.run(["bash", "-c", "".join(steps)], cwd=root, capture_output=True,
                          text=True, check=False)


def stand_in(root: Path, name: str, body: str) -> None:
    path = root / "build" / "fuzz" / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n" + body + "\n")
    path.chmod(0o755)


def test_a_crashing_target_fails_the_run_and_the_rest_still_run(tmp_path: Path) -> None:
    stand_in(tmp_path, "a_fuzz", "echo crashed; exit 77")
    stand_in(tmp_path, "b_fuzz", "echo ran > ran.txt")
    done = run_fuzz_loop(tmp_path)
    assert done.returncode != 0, done.stdout
    assert "a_fuzz" in done.stdout
    assert (tmp_path / "ran.txt").exists()


def test_targets_that_all_pass_pass_the_run(tmp_path: Path) -> None:
    stand_in(tmp_path, "a_fuzz", "echo fine")
    done = run_fuzz_loop(tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
