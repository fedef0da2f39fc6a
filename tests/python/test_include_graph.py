"""tools/include_graph.py: folders that include each other fail the check."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

TOOL = Path(__file__).resolve().parents[2] / "tools" / "include_graph.py"


def write_tree(root: Path, files: dict[str, str]) -> Path:
    src = root / "src"
    for name, text in files.items():
        path = src / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return src


def run(src: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, str(TOOL), "--src", str(src)],
                          capture_output=True, text=True, check=False)


@pytest.mark.parametrize(
    "files, cycle",
    [
        # Two folders naming each other.
        ({"a/x.h": '#include "b/y.h"\n', "b/y.h": '#include "a/z.h"\n', "a/z.h": ""},
         "a -> b -> a"),
        # A cycle through a third folder, closed by a .cpp file.
        ({"a/x.cpp": '#include "b/y.h"\n', "b/y.h": '#include "c/z.h"\n',
          "c/z.h": '#  include "a/w.h"\n', "a/w.h": ""},
         "a -> b -> c -> a"),
        # A subfolder including its parent while the parent includes it.
        ({"s/open.cpp": '#include "s/cloud/c.h"\n', "s/cloud/c.h": '#include "s/api.h"\n',
          "s/api.h": ""},
         "s -> s/cloud -> s"),
    ],
)
def test_cycles_fail_and_are_named(tmp_path: Path, files: dict[str, str], cycle: str) -> None:
    result = run(write_tree(tmp_path, files))
    assert result.returncode == 1
    assert f"cycle: {cycle}" in result.stdout


def test_layered_folders_pass(tmp_path: Path) -> None:
    # Includes down the layers, within a folder, of system headers and of
    # files that do not exist are no edges back.
    src = write_tree(tmp_path, {
        "core/a.h": '#include <vector>\n#include "core/b.h"\n',
        "core/b.h": "",
        "storage/s.h": '#include "core/a.h"\n#include "storage/t.h"\n#include "gone/x.h"\n',
        "storage/t.h": "",
        "storage/sub/u.cpp": '#include "storage/s.h"\n// #include "storage/sub/v.h" in a comment line\n',
    })
    result = run(src)
    assert result.returncode == 0, result.stdout
    assert result.stdout == ""


def test_repository_has_no_folder_cycles() -> None:
    result = run(TOOL.parents[1] / "src")
    assert result.returncode == 0, result.stdout


@pytest.mark.parametrize(
    "files, fault",
    [
        # The lowest layer reaching up.
        ({"core/a.h": '#include "storage/b.h"\n', "storage/b.h": ""},
         "layer: core -> storage (core may not include storage)"),
        # A subfolder of storage reaching into a subfolder of query.
        ({"storage/read/a.cpp": '#include "query/parser/p.h"\n', "query/parser/p.h": ""},
         "layer: storage/read -> query/parser (storage may not include query)"),
        # Nothing but the module includes the module.
        ({"query/exec/a.cpp": '#include "py/m.h"\n', "py/m.h": ""},
         "layer: query/exec -> py (query may not include py)"),
        # Layers of one rank do not include each other either.
        ({"ann/a.h": '#include "graph/b.h"\n', "graph/b.h": ""},
         "layer: ann -> graph (ann may not include graph)"),
        # A new top folder has to be placed.
        ({"vault/a.h": '#include "core/b.h"\n', "core/b.h": ""},
         "layer: vault is in no layer"),
    ],
)
def test_wrong_way_includes_fail_and_are_named(tmp_path: Path, files: dict[str, str],
                                               fault: str) -> None:
    result = run(write_tree(tmp_path, files))
    assert result.returncode == 1
    assert fault in result.stdout
    assert "cycle:" not in result.stdout


def test_every_layer_may_include_those_below(tmp_path: Path) -> None:
    src = write_tree(tmp_path, {
        "core/c.h": "",
        "storage/s.h": '#include "core/c.h"\n',
        "ann/a.h": '#include "storage/s.h"\n#include "core/c.h"\n',
        "query/exec/q.cpp": '#include "ann/a.h"\n#include "storage/s.h"\n#include "query/p.h"\n',
        "query/p.h": "",
        "py/m.cpp": '#include "query/p.h"\n#include "core/c.h"\n',
    })
    result = run(src)
    assert result.returncode == 0, result.stdout
