"""The edge flush alone, at a chosen size: loads N nodes and flushes them, loads
the 2N edges and commits, then times the flush of the edges (wall, CPU of the
process, its peak RSS during the flush) with the load average around it. Run
it at two sizes to see how the flush scales with the edge count; the machine
load printed beside each figure says how far to trust it.

  python bench/edge_flush_scale.py --files /var/tmp/files2m      # tn/te.parquet there
  python bench/edge_flush_scale.py --nodes 4000000 --dir /var/tmp/x  # generated, then removed
  python bench/edge_flush_scale.py                  # TAVRIN_BENCH_NODES (1,000,000) nodes
Options: --dir (default TAVRIN_BENCH_DIR or /var/tmp: the database, and the
generated files). The process pid is written to <dir>/edge_flush.pid a few
seconds before the flush, for a profiler to attach. Judges nothing.
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ingest_vs_kuzu import peak_rss_gib, reset_peak_rss, rss_gib, write_files  # noqa: E402

import tavrin  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--files")
    p.add_argument("--nodes", type=int)
    p.add_argument("--dir", default=os.environ.get("TAVRIN_BENCH_DIR", "/var/tmp"))
    a = p.parse_args()
    if a.files and a.nodes:
        p.error("give at most one of --files and --nodes")
    if not a.files and not a.nodes:
        a.nodes = int(os.environ.get("TAVRIN_BENCH_NODES", 1_000_000))
    root = tempfile.mkdtemp(prefix="tavrin-edge-flush-", dir=a.dir)
    try:
        files = a.files
        if a.nodes:
            files = os.path.join(root, "files")
            os.makedirs(files)
            write_files(files, a.nodes, 2 * a.nodes)
            for k in ("kn", "ke"):
                os.remove(os.path.join(files, k + ".parquet"))
        c = tavrin.Client(f"file://{root}/db?ns=bench")
        c.load_parquet_nodes("Person", os.path.join(files, "tn.parquet"), 0)
        c.commit()
        c.flush()
        c.load_parquet_edges("KNOWS", os.path.join(files, "te.parquet"), 0)
        c.commit()
        with open(os.path.join(a.dir, "edge_flush.pid"), "w") as f:
            f.write(str(os.getpid()))
        time.sleep(3)
        load_before = os.getloadavg()[0]
        rss_before = rss_gib()
        reset_peak_rss()
        r0, t0 = os.times(), time.perf_counter()
        c.flush()
        t1, r1 = time.perf_counter(), os.times()
        peak = peak_rss_gib()
        cpu = (r1.user - r0.user) + (r1.system - r0.system)
        peak_text = f"{peak:.2f} GiB" if peak is not None else "unknown"
        print(f"edge flush: wall {t1 - t0:.2f} s, cpu {cpu:.2f} s (user {r1.user - r0.user:.2f}, "
              f"sys {r1.system - r0.system:.2f}); resident {rss_before:.2f} GiB before, "
              f"peak {peak_text} during; load average {load_before:.1f} before, "
              f"{os.getloadavg()[0]:.1f} after")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
