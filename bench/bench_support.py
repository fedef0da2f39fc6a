"""What the Python benchmarks share: per-call latency percentiles, the CPU
time and memory of this process, random node ids and their UUID texts, a
loaded and flushed store, and a measurement run in a child process.

The benchmarks run as scripts (`python bench/x.py`), so this folder is on
their import path; run alone this module does nothing."""
import json
import math
import os
import resource
import subprocess
import time

import numpy as np
import pyarrow as pa


def latency_us(fn, probes):
    """p50 and p99 of fn(p), one call per probe, in microseconds."""
    out = []
    for p in probes:
        start = time.perf_counter_ns()
        fn(p)
        out.append(time.perf_counter_ns() - start)
    out.sort()
    return out[len(out) // 2] / 1e3, out[len(out) * 99 // 100] / 1e3


def seconds_each(fn, reps):
    """Wall seconds of each call fn(i), i in range(reps)."""
    times = []
    for i in range(reps):
        start = time.perf_counter()
        fn(i)
        times.append(time.perf_counter() - start)
    return times


def cpu_seconds():
    """User and system CPU seconds of this process so far (all threads)."""
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def peak_rss_mib():
    """This process's own peak resident size since it started or since the
    last reset_peak_rss (VmHWM; ru_maxrss would carry the forking parent's),
    or None where /proc cannot be read."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return None


def reset_peak_rss():
    """Restarts this process's peak-RSS count (Linux; ignored elsewhere)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def rss_mib():
    """This process's resident size now."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def random_ids(rng, n):
    """n random 16-byte node ids, one draw of 16 n bytes from `rng`, as an
    Arrow binary(16) array."""
    return pa.Array.from_buffers(pa.binary(16), n, [None, pa.py_buffer(rng.bytes(16 * n))])


def ids_array(raw):
    """The 16-byte ids of `raw` (an (n, 16) uint8 array) as an Arrow
    binary(16) array."""
    return pa.FixedSizeBinaryArray.from_buffers(pa.binary(16), len(raw),
                                               [None, pa.py_buffer(raw.tobytes())])


def uuid_texts(ids):
    """The 36-character lower-case hyphenated text of each id of a binary(16)
    array, vectorised, as an Arrow string array."""
    n = len(ids)
    hexd = np.frombuffer(b"0123456789abcdef", dtype=np.uint8)
    b = np.frombuffer(ids.buffers()[1], dtype=np.uint8)[16 * ids.offset:16 * (ids.offset + n)]
    b = b.reshape(n, 16)
    out = np.full((n, 36), ord("-"), dtype=np.uint8)
    pos = 0
    for i in range(16):
        if i in (4, 6, 8, 10):
            pos += 1
        out[:, pos] = hexd[b[:, i] >> 4]
        out[:, pos + 1] = hexd[b[:, i] & 15]
        pos += 2
    offsets = np.arange(0, 36 * n + 1, 36, dtype=np.int64)
    return pa.Array.from_buffers(pa.large_string(), n,
                                 [None, pa.py_buffer(offsets), pa.py_buffer(out)]).cast(pa.string())


def flushed_client(uri, nodes=(), edges=()):
    """A client on `uri` after loading each (label, Parquet path) of `nodes`,
    then each (type, path) of `edges`, one commit and a flush."""
    import tavrin

    c = tavrin.Client(uri)
    for label, path in nodes:
        c.load_parquet_nodes(label, path)
    for edge_type, path in edges:
        c.load_parquet_edges(edge_type, path)
    c.commit()
    c.flush()
    return c


def json_child(args, what, env=None):
    """Runs `args` and returns the JSON of its last output line; a failure
    ends this process naming `what`, with the child's error output."""
    done = subprocess.run(args, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise SystemExit(f"{what} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def same_answer(a, b):
    """Answers equal across systems: lists element by element, floats to
    1e-9 relative (or absolute near zero), anything else exactly."""
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same_answer(x, y) for x, y in zip(a, b))
    if isinstance(a, float) or isinstance(b, float):
        return math.isclose(float(a), float(b), rel_tol=1e-9, abs_tol=1e-9)
    return a == b
