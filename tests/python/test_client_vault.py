"""Client.load_vault: counters and their order, placeholders, tags, batch
commits, pruning and the error texts."""

import os
import subprocess
import sys

import pytest

from tavrin import Client

KEYS = [
    "notes_loaded", "links_resolved", "links_dangling", "embeds_resolved", "embeds_dangling",
    "name_collisions", "aliases_registered", "notes_pruned", "links_pruned", "embeds_pruned",
    "placeholders_created", "tags_loaded", "tag_links", "tags_pruned", "tag_links_pruned",
    "subtag_edges", "subtag_edges_pruned", "commit_batches",
]


def write(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")


@pytest.fixture
def vault(tmp_path):
    root = tmp_path / "vault"
    root.mkdir()
    return root


def titles(client, label="Note"):
    return sorted(n["properties"]["title"] for n in client.scan_label(label))


def test_defaults_report_in_order_and_commit(client, vault):
    write(vault, {
        "A.md": "---\ntitle: Alpha\naliases: [First]\nstatus: done\n---\n[[B]] [[Gone]] ![[B]] #x/y",
        "dir/B.md": "[[first]] #x\n```\n[[InCode]] #hidden\n```",
        "C.md": "no links",
    })
    r = client.load_vault(str(vault))
    assert list(r) == KEYS
    assert {k: v for k, v in r.items() if v} == {
        "notes_loaded": 3, "links_resolved": 2, "links_dangling": 1, "embeds_resolved": 1,
        "aliases_registered": 1, "tags_loaded": 2, "tag_links": 2, "subtag_edges": 1,
    }
    # Committed by the call itself.
    assert titles(client) == ["Alpha", "B", "C"]
    a = [n for n in client.scan_label("Note") if n["properties"]["title"] == "Alpha"][0]
    props = a["properties"]
    assert props["status"] == "done" and props["key"] == "a" and props["path"] == "A.md"
    assert len(props["content_hash"]) == 64
    assert props["tags"] == ["x/y"]
    assert sorted(t["properties"]["name"] for t in client.scan_label("Tag")) == ["x", "x/y"]
    assert len(client.scan_edge_type("SUBTAG_OF")) == 1
    assert len(client.scan_edge_type("LINKS_TO")) == 2
    assert len(client.scan_edge_type("EMBEDS")) == 1


def test_custom_label_and_edge_type(client, vault):
    write(vault, {"a.md": "[[b]]", "b.md": ""})
    r = client.load_vault(str(vault), label="Doc", edge_type="REFS")
    assert r["notes_loaded"] == 2 and r["links_resolved"] == 1
    assert len(client.scan_label("Doc")) == 2 and client.scan_label("Note") == []
    assert len(client.scan_edge_type("REFS")) == 1


def test_placeholders_stub_unresolved_targets(client, vault):
    write(vault, {"a.md": "[[Missing]] ![[pic.png]]", "b.md": "[[missing]]"})
    r = client.load_vault(str(vault), placeholders=True)
    assert (r["placeholders_created"], r["links_dangling"], r["embeds_dangling"]) == (2, 2, 1)
    assert (r["links_resolved"], r["embeds_resolved"]) == (0, 0)
    stubs = [n["properties"] for n in client.scan_label("Note") if n["properties"].get("placeholder")]
    assert sorted(s["key"] for s in stubs) == ["missing", "pic.png"]
    assert all(s["title"] == s["key"] for s in stubs)
    assert len(client.scan_edge_type("LINKS_TO")) == 2


def test_colliding_notes_never_wrap_the_resolved_count(client, vault):
    write(vault, {"x/N.md": "[[gone]]", "y/n.md": "[[gone]]"})
    r = client.load_vault(str(vault), placeholders=True)
    assert (r["name_collisions"], r["links_dangling"], r["links_resolved"]) == (1, 2, 0)


@pytest.mark.parametrize("every,batches", [(0, 0), (1, 5), (2, 2), (1000, 0)])
def test_commit_every(client, vault, every, batches):
    # Three notes and one tag, one tag edge: five staged writes.
    write(vault, {"a.md": "#t", "b.md": "", "c.md": ""})
    r = client.load_vault(str(vault), commit_every=every)
    assert r["commit_batches"] == batches
    assert titles(client) == ["a", "b", "c"]  # the final commit, always


def test_prune_round_trip(client, vault):
    write(vault, {"a.md": "[[b]] #only", "b.md": "[[a]] #shared", "c.md": "#shared"})
    client.load_vault(str(vault), prune=True)
    os.remove(vault / "a.md")
    r = client.load_vault(str(vault), prune=True)
    assert (r["notes_pruned"], r["links_pruned"], r["tags_pruned"], r["tag_links_pruned"]) == (1, 2, 1, 1)
    assert titles(client) == ["b", "c"]
    assert [t["properties"]["name"] for t in client.scan_label("Tag")] == ["shared"]
    again = client.load_vault(str(vault), prune=True)
    assert all(v == 0 for k, v in again.items() if k.endswith("_pruned"))
    # Without prune a load is additive.
    write(vault, {"a.md": ""})
    client.load_vault(str(vault))
    os.remove(vault / "a.md")
    assert client.load_vault(str(vault))["notes_pruned"] == 0
    assert titles(client) == ["a", "b", "c"]


def test_argument_types(client, vault):
    np = pytest.importorskip("numpy")
    assert client.load_vault(path=str(vault), prune=True, placeholders=np.True_)["notes_loaded"] == 0
    cases = [
        ({"prune": 1}, TypeError, "argument 'prune'"),
        ({"placeholders": 0}, TypeError, "argument 'placeholders'"),
        ({"label": None}, TypeError, "argument 'label'"),
        ({"label": ""}, ValueError, "argument 'label': label must not be empty"),
        ({"edge_type": 3}, TypeError, "argument 'edge_type'"),
        ({"commit_every": "2"}, TypeError, "commit_every"),
        ({"commit_every": -1}, OverflowError, None),
        ({"commit_every": 2**64}, OverflowError, None),
    ]
    for kwargs, exc, text in cases:
        with pytest.raises(exc, match=text):
            client.load_vault(str(vault), **kwargs)
    with pytest.raises(TypeError):
        client.load_vault(None)


def test_error_texts(client, tmp_path, vault):
    missing = str(tmp_path / "nope")
    with pytest.raises(RuntimeError) as e:
        client.load_vault(missing)
    assert str(e.value) == f"vault load failed: walking vault at {missing}: {os.strerror(2)}"
    (vault / "bad.md").write_bytes(b"\xff\xfe")
    with pytest.raises(RuntimeError) as e:
        client.load_vault(str(vault))
    assert str(e.value).startswith(f"vault load failed: walking vault at {vault}: reading "
                                   f"{vault}/bad.md: stream did not contain valid UTF-8: ")
    assert client.scan_label("Note") == []


def test_links_outside_the_vault_are_not_followed(client, tmp_path, vault):
    (tmp_path / "secret.md").write_text("private key")
    os.symlink(tmp_path / "secret.md", vault / "leak.md")
    os.symlink(vault, vault / "loop")
    write(vault, {"a.md": "x"})
    assert client.load_vault(str(vault))["notes_loaded"] == 1
    assert [n["properties"]["body"] for n in client.scan_label("Note")] == ["x"]


# A note's links are de-duplicated through a hash set and a long paragraph
# is read in pieces, so both notes below load in time linear in their size
# (read whole, either took minutes). Each load runs in a child under a time
# bound, so that a slow reading fails the test rather than stalling it.
LARGE_NOTE = """
import sys, time
from tavrin import Client
kind, root = sys.argv[1], sys.argv[2]
if kind == "links":  # 200,000 distinct links, each written twice
    text = "".join(f"[[n{i}]] " for i in range(200_000)) * 2
else:  # one 20 MB paragraph: lines of links, no blank line
    line = "see [[a]] and [[b]], then [[c]]\\n"
    text = line * (20_000_000 // len(line))
with open(f"{root}/big.md", "w") as f:
    f.write(text)
report = Client(f"memory://large-{kind}").load_vault(root, commit_every=0)
print(report["links_dangling"])
"""


@pytest.mark.parametrize("kind, dangling", [("links", 200_000), ("paragraph", 3)])
def test_large_notes_load_in_linear_time(vault, kind, dangling):
    run = subprocess.run([sys.executable, "-c", LARGE_NOTE, kind, str(vault)],
                         capture_output=True, text=True, timeout=90)
    assert run.returncode == 0, run.stderr[-2000:]
    assert int(run.stdout) == dangling
