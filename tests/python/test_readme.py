"""The README's Python snippets run as written, each in a fresh interpreter."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
FENCE = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)


def snippets():
    text = README.read_text(encoding="utf-8")
    found = []
    for m in FENCE.finditer(text):
        line = text.count("\n", 0, m.start()) + 1
        found.append(pytest.param(m.group(1), id=f"README.md:{line}"))
    return found


def test_readme_has_snippets_and_shows_the_quickstart_as_it_is():
    code = [p.values[0] for p in snippets()]
    assert len(code) >= 4
    # The quickstart block is examples/quickstart.py itself, so the two cannot drift.
    assert (ROOT / "examples" / "quickstart.py").read_text(encoding="utf-8") in code


@pytest.mark.parametrize("code", snippets())
def test_readme_snippet_runs(code, tmp_path):
    # What a snippet leaves in its temporary folders stays under tmp_path.
    env = dict(os.environ, TMPDIR=str(tmp_path))
    run = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-4000:]
