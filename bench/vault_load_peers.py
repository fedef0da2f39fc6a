"""The peers of bench/vault_load_bench.cpp's parse phase on the same kind of
vault (TAVRIN_BENCH_VAULT_NOTES notes, default 10,000; 10 wikilinks, 3
nested tags and 5 front matter keys each): cmarkgfm rendering each body once
plus PyYAML's C loader on each front matter. Also times the whole
Client.load_vault on a file:// store."""

import os
import random
import shutil
import tempfile
import time

import yaml

from tavrin import Client


def make_vault(root, n):
    rng = random.Random(1)
    for i in range(n):
        links = " ".join(f"[[Note {rng.randrange(n)}]]" for _ in range(10))
        tags = " ".join(f"#t{rng.randrange(50)}/s{rng.randrange(5)}" for _ in range(3))
        text = (f"---\ntitle: Note {i}\nstatus: open\npriority: {i % 5}\nscore: {i}.5\n"
                f"created: 2024-01-02\n---\n# Note {i}\n\nSome text. {links}\n\nMore text {tags}"
                "\n\n```\ncode [[not]] #no\n```\n")
        sub = os.path.join(root, f"d{i % 20}")
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, f"Note {i}.md"), "w", encoding="utf-8") as f:
            f.write(text)


def main():
    n = int(os.environ.get("TAVRIN_BENCH_VAULT_NOTES", "10000"))
    base = tempfile.mkdtemp(dir=os.environ.get("TAVRIN_BENCH_DIR", "/var/tmp"))
    try:
        vault = os.path.join(base, "vault")
        make_vault(vault, n)
        texts = []
        for d, _, files in os.walk(vault):
            for name in files:
                with open(os.path.join(d, name), encoding="utf-8") as f:
                    texts.append(f.read())
        parts = [t[4:].split("\n---\n", 1) for t in texts]
        try:
            import cmarkgfm
        except ImportError:
            cmarkgfm = None
        t = time.perf_counter()
        for front, _ in parts:
            yaml.load(front, Loader=yaml.CSafeLoader)
        yaml_s = time.perf_counter() - t
        print(f"PyYAML C loader, {n} front matters: {yaml_s * 1000:.0f} ms")
        if cmarkgfm:
            t = time.perf_counter()
            for _, body in parts:
                cmarkgfm.markdown_to_html(body)
            md_s = time.perf_counter() - t
            print(f"cmarkgfm, {n} bodies: {md_s * 1000:.0f} ms; "
                  f"peers together {(md_s + yaml_s) * 1000:.0f} ms")
        client = Client(f"file://{base}/store?ns=vault")
        t = time.perf_counter()
        report = client.load_vault(vault)
        print(f"Client.load_vault, {report['notes_loaded']} notes on file://: "
              f"{time.perf_counter() - t:.2f} s")
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
