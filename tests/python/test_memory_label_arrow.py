"""scan_label_arrow over flushed rows with newer writes still in memory reads as scan_label."""
import random

from conftest import new_id
from test_client_arrow import FIXED, same_rows, table_from_views


def test_unflushed_writes_over_flushed_rows_read_as_the_views(tmp_path):
    # Two flushed generations compacted, then writes left in memory: overwrites with
    # other kinds and new keys, tombstones, relabels both ways, new nodes
    # among, before and after the flushed ids; some committed, some staged
    # by the open transaction.
    from tavrin import Client

    rng = random.Random(11)
    c = Client(f"file://{tmp_path}?ns=mem")
    ids = sorted(new_id() for _ in range(4000))
    flushed, fresh = ids[100:3900:2], ids[:100] + ids[101:3900:2] + ids[3900:]
    for generation in range(2):
        for node in rng.sample(flushed, 1500):
            labels = ["P"] if rng.random() < 0.8 else ["P", "Q"]
            c.upsert_node_with_labels(labels, node, {"n": rng.randrange(1000), "g": generation,
                                                     "s": f"s{rng.randrange(50)}",
                                                     "f": rng.random()})
        c.commit()
        c.flush()
    # One generation of disjoint SSTs under the writes.
    for _ in range(8):
        if not c.compact()["applied"]:
            break
    for node in rng.sample(flushed, 600) + rng.sample(fresh, 300):
        roll = rng.random()
        if roll < 0.15:
            c.tombstone_node("P", node)
        elif roll < 0.3:
            c.upsert_node_with_labels(["Q"], node, {"n": -1})
        else:
            props = {"n": rng.randrange(1000), "f": rng.randrange(10)}
            if roll < 0.5:
                props["mem"] = "only in memory"
            if roll < 0.4:
                props["s"] = None
            c.upsert_node_with_labels(["P", "Q"] if roll > 0.9 else ["P"], node, props)
        if rng.random() < 0.9:
            c.commit()
    for label in ["P", "Q"]:
        got = c.scan_label_arrow(label)
        want = table_from_views(c, label)
        assert got.column_names[:len(FIXED)] == FIXED
        assert got.schema == want.schema, label
        assert same_rows(got.to_pylist(), want.to_pylist()), label
