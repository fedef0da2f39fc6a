"""Point lookups by a unique integer property after a flush: 100K Person
nodes on a file:// store, then random `MATCH (p:Person {id_num: $x})` seeks
through client.cypher. Prints the median and mean latency per lookup.

    .venv/bin/python bench/integer_seek_bench.py [nodes] [lookups]
"""
import os
import random
import statistics
import sys
import tempfile
import time

import tavrin


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    lookups = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    with tempfile.TemporaryDirectory() as root:
        c = tavrin.Client(f"file://{os.path.join(root, 'db')}?ns=bench")
        c.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.id_num IS UNIQUE")
        step = 10_000
        for lo in range(0, n, step):
            rows = [{"i": i, "name": f"user-{i}"} for i in range(lo, min(n, lo + step))]
            c.cypher("UNWIND $rows AS r CREATE (:Person {id_num: r.i, name: r.name})",
                     {"rows": rows})
            c.commit()
        c.flush()
        query = "MATCH (p:Person {id_num: $x}) RETURN p.name AS name"
        print(c.cypher("EXPLAIN " + query, {"x": 1}).rows())
        rng = random.Random(7)
        keys = [rng.randrange(n) for _ in range(lookups)]
        times = []
        for x in keys:
            t0 = time.perf_counter()
            rows = c.cypher(query, {"x": x}).rows()
            times.append(time.perf_counter() - t0)
            assert rows == [{"name": f"user-{x}"}] or rows == [(f"user-{x}",)], rows
        print(f"nodes={n} lookups={lookups} median_ms={statistics.median(times) * 1e3:.3f} "
              f"mean_ms={statistics.mean(times) * 1e3:.3f}")
        del c


if __name__ == "__main__":
    main()
