"""The resident memory `to_arrow()` of a whole label adds at its peak, and
where the allocator holds it.

    python bench/arrow_peak_memory.py STORE_ROOT [warm|cold|nolimit] [--arenas]
    python bench/arrow_peak_memory.py      # a store of TAVRIN_BENCH_NODES made and removed

STORE_ROOT holds a store at STORE_ROOT/a/tavrin, namespace `bench`, with a
`:Person` label of `name` and `age` (bench/whole_label_vs_kuzu.py writes
one). `warm` runs `RETURN 1` and a `LIMIT 5` projection first, `nolimit`
only `RETURN 1`, `cold` nothing. Each call prints its exact peak growth (the
peak resident size reset before the call through /proc/self/clear_refs and
read back from VmHWM, Linux only) against the table's size. With
`--arenas`, a second run samples the resident size every half millisecond
and, at its highest, each malloc arena's size and bytes in use
(malloc_info, glibc only): the sampling slows the query and moves its
peak, so only the split is worth reading, not the total.
"""
import ctypes
import os
import re
import sys
import threading
import time

import tavrin
from bench_support import peak_rss_mib, reset_peak_rss, rss_mib

QUERY = "MATCH (n:Person) RETURN n.name AS name, n.age AS age"


def rss():
    """The resident size now, in bytes."""
    return rss_mib() * 2**20


class Libc:
    def __init__(self):
        self.c = ctypes.CDLL("libc.so.6")
        self.c.fopen.restype = ctypes.c_void_p
        self.c.fopen.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        self.c.malloc_info.argtypes = [ctypes.c_int, ctypes.c_void_p]
        self.c.fclose.argtypes = [ctypes.c_void_p]

    def arenas(self, path):
        """Each arena's (size, bytes in use), from malloc_info."""
        fp = self.c.fopen(path.encode(), b"w")
        self.c.malloc_info(0, fp)
        self.c.fclose(fp)
        out = {}
        with open(path) as f:
            text = f.read()
        for m in re.finditer(r'<heap nr="(\d+)">(.*?)</heap>', text, re.S):
            body = m.group(2)
            size = int(re.search(r'<system type="current" size="(\d+)"/>', body).group(1))
            free = sum(int(x) for x in re.findall(r'<total type="\w+" count="\d+" size="(\d+)"/>',
                                                  body))
            out[int(m.group(1))] = (size, size - free)
        return out


def open_client(root, mode):
    c = tavrin.Client(f"file://{root}/a/tavrin?ns=bench")
    import pyarrow  # noqa: F401  (the user's library: not the query's)
    if mode in ("warm", "nolimit"):
        c.cypher("RETURN 1 AS x").to_arrow()
    if mode == "warm":
        c.cypher(QUERY + " LIMIT 5").to_arrow()
    return c


def exact(root, mode):
    c = open_client(root, mode)
    for call in (1, 2):
        base = rss()
        reset_peak_rss()
        t0 = time.perf_counter()
        table = c.cypher(QUERY).to_arrow()
        ms = (time.perf_counter() - t0) * 1e3
        grown = peak_rss_mib() * 2**20 - base
        print(f"{mode} call {call}: peak growth {grown / 1e6:.1f} MB, table "
              f"{table.nbytes / 1e6:.1f} MB ({grown / table.nbytes:.2f}x), {ms:.0f} ms, "
              f"{table.num_rows} rows", flush=True)
        del table


def arenas(root, mode):
    libc = Libc()
    c = open_client(root, mode)
    scratch = f"/tmp/arrow_peak_memory.{os.getpid()}.xml"
    before = libc.arenas(scratch)
    base = rss()
    top = [base, before]
    done = threading.Event()

    def sample():
        while not done.is_set():
            r = rss()
            if r > top[0]:
                top[0], top[1] = r, libc.arenas(scratch)
            time.sleep(0.0005)

    t = threading.Thread(target=sample)
    t.start()
    c.cypher(QUERY).to_arrow()
    done.set()
    t.join()
    os.unlink(scratch)
    print(f"sampled peak growth {(top[0] - base) / 1e6:.1f} MB; arenas (MB): "
          "size before -> at the peak, in use before -> at the peak")
    for k in sorted(set(before) | set(top[1])):
        s0, u0 = before.get(k, (0, 0))
        s1, u1 = top[1].get(k, (0, 0))
        print(f"  arena {k}: {s0 / 1e6:.1f} -> {s1 / 1e6:.1f} ({(s1 - s0) / 1e6:+.1f}), "
              f"in use {u0 / 1e6:.1f} -> {u1 / 1e6:.1f}")


def made_store(nodes):
    """A store of `nodes` :Person rows as bench/whole_label_vs_kuzu.py makes
    it, in a fresh directory; the caller removes it."""
    import tempfile
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import whole_label_vs_kuzu as wl
    root = tempfile.mkdtemp(prefix="arrow_peak_", dir=os.environ.get("TAVRIN_BENCH_DIR", "/var/tmp"))
    files = wl.write_files(root, nodes)
    wl.Tavrin(os.path.join(root, "a"), files, 0)
    return root


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if not args:
        import shutil
        import subprocess
        root = made_store(int(os.environ.get("TAVRIN_BENCH_NODES", 200_000)))
        try:
            for mode in ("warm", "cold"):
                subprocess.run([sys.executable, __file__, root, mode, "--arenas"], check=True)
        finally:
            shutil.rmtree(root, ignore_errors=True)
        sys.exit(0)
    root, mode = args[0], args[1] if len(args) > 1 else "warm"
    if "--arenas-only" in sys.argv:
        arenas(root, mode)
    else:
        exact(root, mode)
        if "--arenas" in sys.argv:
            # A fresh process: the allocator remembers the calls above.
            os.execv(sys.executable, [sys.executable, __file__, root, mode, "--arenas-only"])
