"""The Python snippets of the README and of docs/python-api.md run as
written, each in a fresh interpreter."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
DOCUMENTS = [README, ROOT / "docs" / "python-api.md"]
FENCE = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)


def snippets(documents=DOCUMENTS):
    found = []
    for doc in documents:
        text = doc.read_text(encoding="utf-8")
        for m in FENCE.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            found.append(pytest.param(m.group(1), id=f"{doc.relative_to(ROOT)}:{line}"))
    return found


def test_readme_has_snippets_and_shows_the_quickstart_as_it_is():
    code = [p.values[0] for p in snippets([README])]
    assert len(code) >= 4
    # The quickstart block is examples/quickstart.py itself, so the two cannot drift,
    # and it comes first.
    assert code[0] == (ROOT / "examples" / "quickstart.py").read_text(encoding="utf-8")
    # Read in ten minutes.
    assert len(README.read_text(encoding="utf-8").splitlines()) < 300


@pytest.mark.parametrize("code", snippets())
def test_readme_snippet_runs(code, tmp_path):
    # What a snippet leaves in its temporary folders stays under tmp_path.
    env = dict(os.environ, TMPDIR=str(tmp_path))
    run = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-4000:]
