"""A file:// namespace whose directories are swapped for links between calls."""
import os
import shutil
import uuid

import pytest

import tavrin


def tree(top):
    out = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, top)
            if os.path.islink(path) or os.path.isdir(path):
                out[rel] = "dir"
            else:
                with open(path, "rb") as f:
                    out[rel] = f.read()
    return out


@pytest.mark.parametrize("planted", ["a", "a/manifest", "a/manifest/pointer", "a/wal"])
def test_commit_never_writes_through_a_planted_directory_link(tmp_path, planted):
    root, outside = tmp_path / "root", tmp_path / "outside"
    root.mkdir()
    outside.mkdir()
    (outside / "current.json").write_text("precious user data\n")
    before = tree(outside)
    client = tavrin.Client(f"file://{root}?ns=a")
    kept = str(uuid.uuid4())
    client.upsert_node("P", kept, {})
    client.commit()

    real = root / planted
    shutil.move(real, tmp_path / "saved")
    os.symlink(outside, real)
    client.upsert_node("P", str(uuid.uuid4()), {})
    with pytest.raises(Exception, match="symbolic link"):
        client.commit()
    assert tree(outside) == before

    os.unlink(real)
    shutil.move(tmp_path / "saved", real)
    # The acknowledged commit is still there (the failed one may or may not be).
    ids = {n["id"] for n in tavrin.Client(f"file://{root}?ns=a").scan_label("P")}
    assert kept in ids
