"""scripts/format.sh: check names the tracked files that differ, fix rewrites them."""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "format.sh"

pytestmark = pytest.mark.skipif(shutil.which("clang-format-16") is None,
                                reason="clang-format-16 is installed by scripts/setup.sh")


def repo(tmp_path: Path) -> Path:
    (tmp_path / "scripts").mkdir()
    shutil.copy(SCRIPT, tmp_path / "scripts" / "format.sh")
    (tmp_path / ".clang-format").write_text("BasedOnStyle: Google\nColumnLimit: 100\n")
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "tidy.h").write_text("int tidy();\n")
    (tmp_path / "src" / "messy.cpp").write_text("int  messy( ){return 1;}\n")
    # Untracked: never checked nor rewritten.
    (tmp_path / "src" / "scratch.cpp").write_text("int  scratch( ){return 2;}\n")
    subprocess.run(["git", "init", "-q"], cwd=tmp_path, check=True)
    subprocess.run(["git", "add", ".clang-format", "scripts", "src/tidy.h", "src/messy.cpp"],
                   cwd=tmp_path, check=True)
    return tmp_path


def run(root: Path, mode: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(["bash", str(root / "scripts" / "format.sh"), mode],
                          capture_output=True, text=True, check=False)


def test_check_names_differing_files_and_fix_rewrites_them(tmp_path: Path) -> None:
    root = repo(tmp_path)
    checked = run(root, "check")
    assert checked.returncode == 1
    assert checked.stdout.split() == ["src/messy.cpp"]

    assert run(root, "fix").returncode == 0
    assert (root / "src" / "messy.cpp").read_text() == "int messy() { return 1; }\n"
    assert (root / "src" / "scratch.cpp").read_text() == "int  scratch( ){return 2;}\n"
    assert run(root, "check").returncode == 0


def test_unknown_mode_is_refused(tmp_path: Path) -> None:
    assert run(repo(tmp_path), "format").returncode == 2
