#!/usr/bin/env python3
"""Keeps every C++ test file's own names in a namespace of its own.

The test binary is built in batches (a unity build: several test files
compiled as one translation unit). Within one unit, every file's anonymous
namespace at the same scope is the same namespace, so a file-local helper or
constant of one file could silently answer a lookup in another. The build
defines `TAVRIN_TEST_FILE_NS` to a name unique to each file, and each test
file declares its code inside it:

  - a top-level `namespace N {` becomes `namespace N::TAVRIN_TEST_FILE_NS {`
    (the file's code stays inside `N`, so `N`'s own names resolve as before);
  - top-level code outside a named namespace (an anonymous namespace, a
    using-directive, a TEST at global scope) is wrapped in
    `namespace TAVRIN_TEST_FILE_NS { ... }`; a namespace block after such
    code gets `using namespace ::TAVRIN_TEST_FILE_NS;`, so it still sees
    those names as it did at file scope.

Left global on purpose: `namespace std` blocks (specialisations keyed on the
file's own types), and a top-level namespace block on the line after the
marker comment `// test_namespaces: global` (explicit specialisations of the
engine's templates, which must be declared in the template's namespace).

A macro defined by a test file would reach every later file of its batch, so
each `#define` needs an `#undef` later in the same file.

  tools/test_namespaces.py --check   lists the files that do not follow the
                                     form; exit 1 if any
  tools/test_namespaces.py --fix     rewrites them (idempotent); files it
                                     cannot rewrite are listed, exit 1

Only the test files (`tests/cpp/*_test.cpp`) are batched and kept in this
form; the other sources there (tests/cpp/support/*.cpp, parser_test_tables.cpp)
define what their headers declare and are built alone.
"""

from __future__ import annotations

import argparse
import re
import sys
from dataclasses import dataclass
from pathlib import Path

MACRO = "TAVRIN_TEST_FILE_NS"
GLOBAL_MARKER = "// test_namespaces: global"
ROOT = Path(__file__).resolve().parent.parent
TEST_DIR = ROOT / "tests" / "cpp"


def code_mask(text: str) -> tuple[list[bool], list[tuple[int, int]]]:
    """Per character: is it code (not a comment, literal or preprocessor
    line)? Also the spans of the preprocessor lines."""
    n = len(text)
    mask = [False] * n
    directives: list[tuple[int, int]] = []
    i = 0
    line_start = True  # only whitespace so far on this line
    while i < n:
        c = text[i]
        if c == "\n":
            line_start = True
            i += 1
            continue
        if c in " \t\r":
            i += 1
            continue
        if line_start and c == "#":
            start = i
            while i < n and text[i] != "\n":
                if text.startswith("//", i):
                    # A line comment ends the directive; skip to its end.
                    while i < n and text[i] != "\n":
                        i += 1
                    break
                if text.startswith("/*", i):
                    end = text.find("*/", i + 2)
                    i = n if end < 0 else end + 2
                    continue
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    i += 2
                    continue
                i += 1
            directives.append((start, i))
            continue
        line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
            continue
        raw = re.match(r'(?:u8|u|U|L)?R"([^(\s]*)\(', text[i : i + 24])
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            close = ")" + raw.group(1) + '"'
            end = text.find(close, i + raw.end())
            i = n if end < 0 else end + len(close)
            continue
        if c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            continue
        mask[i] = True
        i += 1
    return mask, directives


@dataclass
class Item:
    start: int  # first code character
    end: int  # one past the last character (the closing brace or semicolon)
    namespace: str | None  # the name of a named namespace block, else None
    name_span: tuple[int, int] = (0, 0)  # where that name stands


NAMESPACE_HEAD = re.compile(r"namespace\s+([A-Za-z_][\w:]*)?\s*\{")


def top_level_items(text: str, mask: list[bool], begin: int) -> list[Item]:
    """The declarations at file scope from `begin` on."""
    items: list[Item] = []
    n = len(text)
    i = begin
    while i < n:
        if not mask[i] or text[i].isspace():
            i += 1
            continue
        start = i
        head = NAMESPACE_HEAD.match(text, i)
        depth = 0
        while i < n:
            if mask[i]:
                if text[i] == "{":
                    depth += 1
                elif text[i] == "}":
                    depth -= 1
                    if depth == 0:
                        # A class or an initialiser ends at its semicolon.
                        j = i + 1
                        while j < n and (not mask[j] or text[j].isspace()):
                            j += 1
                        if head is None and j < n and text[j] == ";":
                            i = j
                        break
                elif text[i] == ";" and depth == 0:
                    break
            i += 1
        end = min(i + 1, n)
        if head is not None and head.group(1):
            items.append(Item(start, end, head.group(1), head.span(1)))
        else:
            items.append(Item(start, end, None))
        i = end
    return items


def line_start(text: str, pos: int) -> int:
    return text.rfind("\n", 0, pos) + 1


def line_end(text: str, pos: int) -> int:
    """One past the newline of the line holding `pos`."""
    nl = text.find("\n", pos)
    return len(text) if nl < 0 else nl + 1


def previous_line(text: str, pos: int) -> str:
    """The line before the one holding `pos`."""
    start = line_start(text, pos)
    if start == 0:
        return ""
    return text[line_start(text, start - 1) : start - 1]


@dataclass
class Analysis:
    items: list[Item]
    problems: list[str]
    rewritable: bool  # the body's start is known


def is_kept_global(text: str, item: Item) -> bool:
    if item.namespace is None:
        return False
    if item.namespace == "std":
        return True
    return previous_line(text, item.start).strip() == GLOBAL_MARKER


def is_file_namespace(item: Item) -> bool:
    return item.namespace is not None and (
        item.namespace == MACRO or item.namespace.endswith("::" + MACRO)
    )


def analyse(text: str) -> Analysis:
    mask, directives = code_mask(text)
    problems: list[str] = []
    includes = [d for d in directives if re.match(r"#\s*include\b", text[d[0] : d[1]])]
    body = includes[-1][1] if includes else 0
    items = top_level_items(text, mask, 0)
    rewritable = True
    for item in items:
        if item.start < body:
            line = text.count("\n", 0, item.start) + 1
            problems.append(f"line {line}: code before the last #include (move the #include up)")
            rewritable = False
    defined: dict[str, int] = {}
    for start, end in directives:
        d = re.match(r"#\s*(define|undef)\s+(\w+)", text[start:end])
        if d and d.group(1) == "define":
            defined[d.group(2)] = start
        elif d:
            defined.pop(d.group(2), None)
    for name, pos in defined.items():
        line = text.count("\n", 0, pos) + 1
        problems.append(f"line {line}: macro {name} is never #undef'd (it would reach the next file)")
    return Analysis([it for it in items if it.start >= body], problems, rewritable)


def conforms(text: str, analysis: Analysis) -> list[str]:
    problems = list(analysis.problems)
    for item in analysis.items:
        if not is_file_namespace(item) and not is_kept_global(text, item):
            line = text.count("\n", 0, item.start) + 1
            what = f"namespace {item.namespace}" if item.namespace else "code"
            problems.append(f"line {line}: {what} outside namespace {MACRO}")
    return problems


def rewrite(text: str, analysis: Analysis) -> str:
    """The file in the form; a file already in it comes back unchanged."""
    edits: list[tuple[int, int, str]] = []  # (start, end, replacement)
    run: list[Item] = []

    def close_run() -> None:
        if not run:
            return
        start = line_start(text, run[0].start)
        # Comment lines right above the first declaration belong to it.
        while start > 0:
            above = line_start(text, start - 1)
            if not text[above:start].strip().startswith("//"):
                break
            start = above
        end = line_end(text, run[-1].end - 1)
        edits.append((start, start, f"namespace {MACRO} {{\n"))
        tail = "" if text[end - 1 : end] == "\n" else "\n"
        edits.append((end, end, f"{tail}}}  // namespace {MACRO}\n"))
        run.clear()

    wrapped = False  # file-scope code above has been wrapped
    for item in analysis.items:
        if is_file_namespace(item) or is_kept_global(text, item):
            wrapped |= bool(run)
            close_run()
            continue
        if item.namespace is None:
            run.append(item)
            continue
        wrapped |= bool(run)
        close_run()
        name = item.namespace
        edits.append((item.name_span[0], item.name_span[1], f"{name}::{MACRO}"))
        if wrapped:
            # The block's code saw the file-scope names above it; it still
            # does, as from file scope.
            eol = line_end(text, item.name_span[1])
            edits.append((eol, eol, f"using namespace ::{MACRO};\n"))
        close = item.end - 1  # the closing brace
        eol = line_end(text, close)
        rest = text[close + 1 : eol]
        comment = re.match(r"\s*//\s*namespace\s+" + re.escape(name) + r"\s*$", rest)
        if comment:
            edits.append((close + 1, close + 1 + len(rest.rstrip("\n")), f"  // namespace {name}::{MACRO}"))
        elif not rest.strip():
            edits.append((close + 1, close + 1, f"  // namespace {name}::{MACRO}"))
    close_run()

    out = text
    for start, end, replacement in sorted(edits, key=lambda e: (e[0], e[1]), reverse=True):
        out = out[:start] + replacement + out[end:]
    return out


def test_files(paths: list[str]) -> list[Path]:
    if paths:
        return [Path(p).resolve() for p in paths]
    return sorted(TEST_DIR.glob("*_test.cpp"))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--check", action="store_true", help="list the files out of form")
    mode.add_argument("--fix", action="store_true", help="rewrite the files into the form")
    parser.add_argument("files", nargs="*", help="default: every tests/cpp/*.cpp")
    args = parser.parse_args()

    failed = 0
    for path in test_files(args.files):
        text = path.read_text()
        analysis = analyse(text)
        shown = path.relative_to(ROOT) if path.is_relative_to(ROOT) else path
        if args.fix:
            if not analysis.rewritable:
                failed += 1
                for p in analysis.problems:
                    print(f"{shown}: {p} (fix by hand)")
                continue
            fixed = rewrite(text, analysis)
            if fixed != text:
                path.write_text(fixed)
                print(f"{shown}: rewritten")
            # A second pass must find the result in form, or the rewrite
            # has met a layout it does not understand.
            left = conforms(fixed, analyse(fixed))
            for p in left:
                print(f"{shown}: {p} (fix by hand)")
            failed += bool(left)
        else:
            problems = conforms(text, analysis)
            for p in problems:
                print(f"{shown}: {p}")
            failed += bool(problems)
    if failed and args.check:
        print(f"{failed} test file(s) out of form; run tools/test_namespaces.py --fix", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
