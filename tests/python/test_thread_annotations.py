"""core/mutex.h: under clang's thread-safety analysis a guarded field touched
without its lock, or locks taken against their declared order, fail the
build; the engine state's locking passes it."""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CLANG = "clang++-16"
# The flags every clang build of the tree carries (CMakeLists.txt).
FLAGS = ["-std=c++2b", "-U__cpp_concepts", "-D__cpp_concepts=202002L",
         "-Wno-builtin-macro-redefined", "-Wthread-safety", "-Wthread-safety-beta",
         "-Werror=thread-safety", "-Werror=thread-safety-beta", "-fsyntax-only"]

pytestmark = pytest.mark.skipif(shutil.which(CLANG) is None,
                                reason="clang-16 is installed by scripts/setup.sh")

FIXTURE = """
#include "core/mutex.h"
namespace tavrin {
class Box {
 public:
  int get() TAVRIN_EXCLUDES(mu_) { ReaderLock l(mu_); return v_; }
  void set(int v) TAVRIN_EXCLUDES(mu_) { WriterLock l(mu_); v_ = v; }
  void both() { MutexLock a(first_); MutexLock b(second_); }
  void bump() TAVRIN_REQUIRES(mu_) { ++v_; }
  void bump_locked() { WriterLock l(mu_); bump(); }
#ifdef FAULT
  FAULT
#endif
 private:
  SharedMutex mu_;
  int v_ TAVRIN_GUARDED_BY(mu_) = 0;
  Mutex first_;
  Mutex second_ TAVRIN_ACQUIRED_AFTER(first_);
};
}  // namespace tavrin
"""


def compile_source(path: Path, *defines: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([CLANG, *FLAGS, f"-I{ROOT / 'src'}", *defines, str(path)],
                          capture_output=True, text=True, check=False)


@pytest.mark.parametrize(
    "fault, diagnostic",
    [
        (None, None),
        ("int peek() { return v_; }", "requires holding mutex 'mu_'"),
        ("void poke() { ReaderLock l(mu_); v_ = 1; }", "requires holding mutex 'mu_' exclusively"),
        ("void reversed() { MutexLock b(second_); MutexLock a(first_); }",
         "mutex 'first_' must be acquired before 'second_'"),
        ("void unlocked_bump() { bump(); }", "calling function 'bump' requires holding mutex"),
        ("void twice() { WriterLock l(mu_); set(1); }", "cannot call function 'set' while mutex"),
    ],
)
def test_lock_faults_fail_the_clang_build(tmp_path: Path, fault: str | None,
                                          diagnostic: str | None) -> None:
    source = tmp_path / "box.cpp"
    source.write_text(FIXTURE)
    result = compile_source(source, *([f"-DFAULT={fault}"] if fault else []))
    if diagnostic is None:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode != 0
        assert diagnostic in result.stderr


def test_engine_state_locking_passes_the_analysis() -> None:
    result = compile_source(ROOT / "src" / "storage" / "cache" / "engine_state.cpp")
    assert result.returncode == 0, result.stderr
