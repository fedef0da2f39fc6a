"""Full-text peers on the seeded Zipf corpus of bench/zipf_corpus.h (made-up
words: public domain by construction), installed by `make bench` only:
PyPI `tantivy` indexing (one writer thread, 64 MB heap, positions kept, as
a v3 build keeps them) and searching, and PyPI `bm25s` ("lucene" BM25 with
this system's k1 = 1.5 and b = 0.75, given the very tokens tokenize_text
makes) answering one-term queries at k = 10. The text v3 builder and search
(build/bench/text_peer_bench) run beside them on the same documents and
queries. Each top 10 is set beside the top 10 of this system's BM25 rule
(brute force over tokenize_text, also from text_peer_bench), whose scores
are 2.5 (k1 + 1) times bm25s's. Single thread both sides. Prints figures
and goal ratios; judges nothing.

Default sizes are small; the full scale (the build over 1M documents of 200
tokens on average, search over 100K documents, 1K queries):

    TAVRIN_BENCH_FULL=1 flock /work/wt/bigmem.lock .venv/bin/python bench/text_peers.py

The corpus is streamed from the generator, never written to disk."""
import functools
import json
import os
import subprocess
import time

import numpy as np

from bench_support import peak_rss_mib

print = functools.partial(print, flush=True)

FULL = os.environ.get("TAVRIN_BENCH_FULL") == "1"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = os.path.join(ROOT, "build", "bench", "text_peer_bench")
TOKENS = 200
BUILD_DOCS = 1_000_000 if FULL else 20_000
SEARCH_DOCS = 100_000 if FULL else 10_000
QUERIES = 1000


def lines(*args):
    """The generator's output, one line at a time, without keeping it."""
    proc = subprocess.Popen([BINARY, *map(str, args)], stdout=subprocess.PIPE, text=True,
                            bufsize=1 << 20)
    for line in proc.stdout:
        yield line.rstrip("\n")
    if proc.wait() != 0:
        raise RuntimeError(f"{BINARY} {args} failed")


def v3(*args):
    """The text v3 side from the binary: its answer lines and its JSON
    summary, or (None, None) when the binary has no text v3 modes."""
    proc = subprocess.run([BINARY, *map(str, args)], capture_output=True, text=True)
    if proc.returncode != 0:
        print(f"  text v3 {args[0]}: not run ({proc.stderr.strip()[:200]})")
        return None, None
    out = proc.stdout.splitlines()
    return [line for line in out if not line.startswith("{")], \
        next(json.loads(line) for line in out if line.startswith("{"))


def tantivy_index(docs, heap=64 << 20):
    """Indexes the corpus's first `docs` documents; only the time spent in
    tantivy counts."""
    import tantivy

    sb = tantivy.SchemaBuilder()
    sb.add_text_field("body", stored=False, index_option="position")
    sb.add_unsigned_field("id", stored=True)
    index = tantivy.Index(sb.build())
    writer = index.writer(heap, 1)
    spent = 0.0
    for i, text in enumerate(lines("corpus", docs, TOKENS)):
        start = time.perf_counter()
        writer.add_document(tantivy.Document(body=text, id=i))
        spent += time.perf_counter() - start
    start = time.perf_counter()
    writer.commit()
    writer.wait_merging_threads()
    spent += time.perf_counter() - start
    index.reload()
    return index, spent


def timed_queries(fn, queries):
    """Per-query latencies (seconds) and the answers."""
    times, answers = [], []
    for q in queries:
        start = time.perf_counter()
        answers.append(fn(q))
        times.append(time.perf_counter() - start)
    return np.array(times), answers


def latency_line(label, times):
    return (f"  {label}: {len(times) / times.sum():.0f} QPS, p50 {np.percentile(times, 50) * 1e6:.0f} us,"
            f" p99 {np.percentile(times, 99) * 1e6:.0f} us")


def overlap(ours, theirs):
    return float(np.mean([len(set(a) & set(b)) / max(1, len(a)) for a, b in zip(ours, theirs)]))


def main():
    if not os.access(BINARY, os.X_OK):
        print(f"{BINARY} missing (make bench builds it): skipped")
        return
    queries = list(lines("queries", QUERIES))

    print(f"== tantivy indexing {BUILD_DOCS} documents x {TOKENS} tokens (mean), 1 thread")
    index, spent = tantivy_index(BUILD_DOCS)
    tokens = BUILD_DOCS * TOKENS
    print(f"  {spent:.2f} s, {tokens / spent / 1e6:.2f} M tokens/s, {BUILD_DOCS / spent:.0f} docs/s")
    _, build = v3("v3build", BUILD_DOCS, TOKENS)
    if build:
        mib = 1 << 20
        print(f"  text v3 build, 64 MiB budget: {build['seconds']:.2f} s, "
              f"{build['tokens_per_s'] / 1e6:.2f} M tokens/s ({build['tokens']} tokens), "
              f"{build['spills']} spills, {build['merge_passes']} merge passes, peak logical "
              f"{build['peak_bytes'] / mib:.1f} MiB of {build['budget'] / mib:.0f} MiB, spooled "
              f"{build['spooled_bytes'] / mib:.0f} MiB, object {build['object_bytes'] / mib:.0f} "
              f"MiB, max RSS {build['max_rss_mib']:.0f} MiB")
        print(f"    goal >= 5M tokens/s: {build['tokens_per_s'] / 5e6:.2f}x; >= 0.5x tantivy: "
              f"{build['tokens_per_s'] / (tokens / spent):.2f}x; peak <= budget: "
              f"{build['peak_bytes'] <= build['budget']}")
    else:
        print("  goal for the v3 build: >= 5M tokens/s and >= 0.5x this rate")
    print(f"  peak RSS of this process {peak_rss_mib():.0f} MiB")
    del index

    print(f"== one-term queries at k = 10 over {SEARCH_DOCS} documents, {QUERIES} queries")
    ours = {}
    tenth = {}
    for line in lines("bm25", SEARCH_DOCS, TOKENS, QUERIES):
        parts = line.split()
        ours[int(parts[0])] = [int(x) for x in parts[2:]]
        tenth[int(parts[0])] = float(parts[1])
    ours = [ours[i] for i in range(QUERIES)]

    import bm25s
    from bm25s.tokenization import Tokenized

    vocab, ids = {}, []
    for text in lines("corpus", SEARCH_DOCS, TOKENS):
        ids.append([vocab.setdefault(t, len(vocab)) for t in text.split()])
    start = time.perf_counter()
    retriever = bm25s.BM25(k1=1.5, b=0.75, method="lucene")
    retriever.index(Tokenized(ids=ids, vocab=vocab), show_progress=False)
    print(f"  bm25s index: {time.perf_counter() - start:.2f} s")
    del ids
    query_ids = [[vocab[q]] if q in vocab else [] for q in queries]

    def bm25s_one(q):
        docs, scores = retriever.retrieve(Tokenized(ids=[q], vocab=vocab), k=10,
                                          show_progress=False, n_threads=1)
        return docs[0], scores[0]

    times, answers = timed_queries(bm25s_one, query_ids)
    print(latency_line("bm25s, one call per query", times))
    start = time.perf_counter()
    retriever.retrieve(Tokenized(ids=query_ids, vocab=vocab), k=10, show_progress=False,
                       n_threads=1)
    batched_qps = QUERIES / (time.perf_counter() - start)
    print(f"  bm25s, one batched call: {batched_qps:.0f} QPS")
    theirs = [[int(d) for d, s in zip(*a) if s > 0] for a in answers]
    hits, search = v3("v3search", SEARCH_DOCS, TOKENS, QUERIES)
    if search:
        mine = {}
        for line in hits:
            parts = line.split()
            mine[int(parts[0])] = [int(x) for x in parts[1:]]
        mine = [mine[i] for i in range(QUERIES)]
        print(f"  text v3 search, in memory: {search['qps']:.0f} QPS, p50 {search['p50_us']:.0f} us,"
              f" p99 {search['p99_us']:.0f} us, {search['requests']:.2f} range requests per query")
        print(f"    goal >= 0.5x bm25s QPS: {search['qps'] / batched_qps:.2f}x of the batched call, "
              f"{search['qps'] / (len(times) / times.sum()):.2f}x of one call per query")
        print(f"    top-10 overlap with bm25s: {overlap(mine, theirs):.4f} (goal >= 0.99); with "
              f"brute force over this system's BM25: {overlap(ours, mine):.4f}")
    print(f"  top-10 overlap with this system's BM25: {overlap(ours, theirs):.4f} (goal >= 0.99)")
    # Ties at the 10th score make either top 10 right: count a peer hit as
    # agreeing when its score (x 2.5) reaches this system's 10th score.
    agree = np.mean([
        np.mean([s * 2.5 >= tenth[i] * (1 - 1e-5) for s in a[1][a[1] > 0]]) if len(ours[i]) else 1.0
        for i, a in enumerate(answers)])
    print(f"  bm25s hits scoring at least this system's 10th score: {agree:.4f}")

    index, _ = tantivy_index(SEARCH_DOCS)
    searcher = index.searcher()
    parsed = [index.parse_query(q, ["body"]) for q in queries]
    times, answers = timed_queries(lambda q: searcher.search(q, 10, count=False).hits, parsed)
    print(latency_line("tantivy (k1 1.2, its own norms)", times))
    theirs = [[searcher.doc(addr)["id"][0] for _, addr in hits] for hits in answers]
    print(f"  tantivy top-10 overlap with this system's BM25: {overlap(ours, theirs):.4f}")
    print("  goal for the v3 search: >= 0.5x bm25s QPS, top-10 overlap >= 0.99")
    print(f"  peak RSS of this process {peak_rss_mib():.0f} MiB")


if __name__ == "__main__":
    main()
