"""The resident memory a whole-label projection of a flushed local store
takes on its way to Arrow: each measurement in a fresh child process, since
the allocator and the caches remember what earlier queries did."""
import os

import pytest

from conftest import last_json, run_child

MB = 1 << 20

pytestmark = pytest.mark.skipif(
    any(k in os.environ for k in ("ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"))
    or "san" in os.environ.get("LD_PRELOAD", ""),
    reason="resident sizes mean nothing under a sanitizer")

BUILD = """
import sys
import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import tavrin

root, n = sys.argv[1], int(sys.argv[2])
raw = np.random.default_rng(5).integers(0, 256, size=(n, 16), dtype=np.uint8)
uid = np.arange(n, dtype=np.int64)
ids = pa.FixedSizeBinaryArray.from_buffers(pa.binary(16), n, [None, pa.py_buffer(raw.tobytes())])
path = root + "/people.parquet"
pq.write_table(pa.table({"node_id": ids, "uid": uid,
                         "name": np.char.add("person-", uid.astype("U10")),
                         "age": uid % 100}), path)
c = tavrin.Client(f"file://{root}/store?ns=mem")
c.load_parquet_nodes("Person", path, 0)
c.commit()
c.flush()
"""

# The children's reader of /proc/self/status, in bytes.
STATUS = """
def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
"""

MEASURE = STATUS + """
import json, sys
import pyarrow  # the user's library: its import is no part of the query
import tavrin

def growth(query):
    # Linux: writing 5 resets the peak resident size to the current one.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    base = status("VmRSS")
    t = c.cypher(query).to_arrow()
    return status("VmHWM") - base, t

c = tavrin.Client(f"file://{sys.argv[1]}/store?ns=mem")
QUERY = "MATCH (n:Person) RETURN n.name AS name, n.age AS age"
# A scan of the whole label first (uid has no index): what it leaves
# behind, in the range cache or the allocator, is there for both calls.
c.cypher("MATCH (n:Person) WHERE n.uid = 1 RETURN n.name").rows()
first, t = growth(QUERY)
out = {"first": first, "bytes": t.nbytes, "rows": t.num_rows,
       "chunks": [c.num_chunks for c in t.columns],
       "types": [str(f.type) for f in t.schema]}
del t
out["second"], _ = growth(QUERY)
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """A flushed label of N rows, shared by the measurements (each made in a
    child of its own)."""
    root = tmp_path_factory.mktemp("arrow_memory")
    run_child(BUILD, str(root), str(N))
    return root


N = 600_000


def test_a_flushed_label_to_arrow_peaks_within_twice_its_table(store):
    # The result's columns grow in chunks that are never copied (a single
    # growing buffer was reallocated, both copies live at once, and copied
    # again when finished), and the scan reads only the row groups its
    # slices in flight need: the first call adds its table, the pages it
    # decodes and the batches and row groups in flight (0.6 to 1.5 times the
    # table here), and a second one finds room in what the first freed.
    # How far the pool runs ahead depends on how often the calling thread
    # gets a core: on a loaded machine every read-ahead fills, the case the
    # bound must hold for (with four row groups read ahead it ranged from 1.7
    # to 2.7 times the table, and passed twice the table plus 8 MiB only
    # while the machine was quiet). The child runs with one malloc arena:
    # with one per worker thread, how much each keeps of what it freed varies
    # from run to run by tens of megabytes, whatever the query holds.
    env = dict(os.environ, MALLOC_ARENA_MAX="1")
    out = last_json(run_child(MEASURE, str(store), env=env))
    assert out["rows"] == N
    assert out["types"] == ["string", "int64"]
    assert all(k > 1 for k in out["chunks"]), out
    assert out["first"] <= 2 * out["bytes"], out
    assert out["second"] <= out["bytes"], out


LABEL_ARROW = STATUS + """
import json, sys
import pyarrow  # the user's library: its import is no part of the scan
import tavrin

c = tavrin.Client(f"file://{sys.argv[1]}/store?ns=mem")
c.cypher("RETURN 1 AS x").rows()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
base = status("VmRSS")
t = c.scan_label_arrow("Person")
print(json.dumps({"first": status("VmHWM") - base, "bytes": t.nbytes, "rows": t.num_rows,
                  "chunks": [c.num_chunks for c in t.columns]}))
"""


def test_a_flushed_label_scan_to_arrow_keeps_no_second_copy_of_its_table(store):
    # The scan builds the table in slices on the worker threads and hands
    # their arrays over as chunks: the first call in a fresh process holds
    # the table once, beside the pages it decodes and the range cache it
    # fills (about twice the table at this size; joining the slices into
    # one array per column held both copies at once, near three times).
    # One malloc arena, as above.
    env = dict(os.environ, MALLOC_ARENA_MAX="1")
    out = last_json(run_child(LABEL_ARROW, str(store), env=env))
    assert out["rows"] == N
    assert all(k > 1 for k in out["chunks"]), out
    assert out["first"] <= 2.4 * out["bytes"], out
