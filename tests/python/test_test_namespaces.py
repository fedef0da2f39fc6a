"""tools/test_namespaces.py: each C++ test file's code in a namespace of its
own, so that files compiled as one unit cannot answer each other's lookups."""

from __future__ import annotations

import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

TOOL = Path(__file__).resolve().parents[2] / "tools" / "test_namespaces.py"


def run(mode: str, *files: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, str(TOOL), mode, *map(str, files)],
                          capture_output=True, text=True, check=False)


def source(text: str) -> str:
    return textwrap.dedent(text).lstrip("\n")


# (file as written, file after --fix)
REWRITES = {
    "named_block": (
        """
        #include <gtest/gtest.h>

        namespace tavrin {
        namespace {
        constexpr int kTypes = 2;
        }  // namespace
        }  // namespace tavrin
        """,
        """
        #include <gtest/gtest.h>

        namespace tavrin::TAVRIN_TEST_FILE_NS {
        namespace {
        constexpr int kTypes = 2;
        }  // namespace
        }  // namespace tavrin::TAVRIN_TEST_FILE_NS
        """,
    ),
    # File-scope code is wrapped with the comment above it; braces and
    # semicolons inside literals and comments do not end a declaration.
    "file_scope_then_block": (
        """
        // A header comment.
        #include <string>

        // The helper's comment.
        using Text = std::string;
        namespace {
        const char* kBrace = "}{;";  // }
        const char* kRaw = R"x(})x";
        }  // namespace
        struct Pair {
          int a, b;
        };

        namespace tavrin {
        Text twice(Text t) { return t + t; }
        }  // namespace tavrin
        """,
        """
        // A header comment.
        #include <string>

        namespace TAVRIN_TEST_FILE_NS {
        // The helper's comment.
        using Text = std::string;
        namespace {
        const char* kBrace = "}{;";  // }
        const char* kRaw = R"x(})x";
        }  // namespace
        struct Pair {
          int a, b;
        };
        }  // namespace TAVRIN_TEST_FILE_NS

        namespace tavrin::TAVRIN_TEST_FILE_NS {
        using namespace ::TAVRIN_TEST_FILE_NS;
        Text twice(Text t) { return t + t; }
        }  // namespace tavrin::TAVRIN_TEST_FILE_NS
        """,
    ),
    # Specialisations of the engine's templates stay where they must be.
    "kept_global": (
        """
        #include <functional>

        namespace tavrin {
        struct Key {};
        }  // namespace tavrin
        // test_namespaces: global
        namespace tavrin {
        template <>
        struct Trait<TAVRIN_TEST_FILE_NS::Key> {};
        }  // namespace tavrin
        namespace std {
        template <>
        struct hash<tavrin::TAVRIN_TEST_FILE_NS::Key> {};
        }  // namespace std
        """,
        """
        #include <functional>

        namespace tavrin::TAVRIN_TEST_FILE_NS {
        struct Key {};
        }  // namespace tavrin::TAVRIN_TEST_FILE_NS
        // test_namespaces: global
        namespace tavrin {
        template <>
        struct Trait<TAVRIN_TEST_FILE_NS::Key> {};
        }  // namespace tavrin
        namespace std {
        template <>
        struct hash<tavrin::TAVRIN_TEST_FILE_NS::Key> {};
        }  // namespace std
        """,
    ),
}


@pytest.mark.parametrize("name", sorted(REWRITES))
def test_fix_rewrites_into_the_form_and_check_accepts_it(tmp_path: Path, name: str) -> None:
    written, expected = (source(t) for t in REWRITES[name])
    path = tmp_path / f"{name}_test.cpp"
    path.write_text(written)
    if written != expected:
        assert run("--check", path).returncode == 1
    assert run("--fix", path).returncode == 0
    assert path.read_text() == expected
    assert run("--check", path).returncode == 0
    # A second --fix changes nothing.
    assert run("--fix", path).returncode == 0
    assert path.read_text() == expected


@pytest.mark.parametrize(
    "text, problem",
    [
        # Code above an #include would end up outside the file's namespace.
        ("#include <string>\nint a;\n#include <vector>\n",
         "line 2: code before the last #include"),
        # A macro would reach the next file of the batch.
        ("#include <string>\n#define TWICE(x) ((x) + (x))\nnamespace TAVRIN_TEST_FILE_NS {\n}\n",
         "macro TWICE is never #undef'd"),
        ("#include <string>\nnamespace tavrin {\n}  // namespace tavrin\n",
         "line 2: namespace tavrin outside namespace TAVRIN_TEST_FILE_NS"),
    ],
)
def test_check_names_what_is_out_of_form(tmp_path: Path, text: str, problem: str) -> None:
    path = tmp_path / "x_test.cpp"
    path.write_text(text)
    result = run("--check", path)
    assert result.returncode == 1
    assert problem in result.stdout


def test_an_undefined_macro_passes(tmp_path: Path) -> None:
    path = tmp_path / "x_test.cpp"
    path.write_text("#include <string>\n#define TWICE(x) ((x) + (x))\n#undef TWICE\n")
    assert run("--check", path).returncode == 0


def test_files_in_form_keep_their_own_names_in_one_unit(tmp_path: Path) -> None:
    """Two files compiled as one unit (the way the build batches them): each
    file's function reads its own constant, though only one of them defines
    it where the other's lookup would have found it."""
    compiler = shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    first = tmp_path / "first_test.cpp"
    first.write_text(source("""
        #include <cstdio>

        namespace tavrin {
        namespace {
        constexpr int kTypes = 7;
        }  // namespace
        int first_types() { return kTypes; }
        }  // namespace tavrin
        """))
    second = tmp_path / "second_test.cpp"
    second.write_text(source("""
        #include <cstdio>

        namespace {
        constexpr int kTypes = 2;
        }  // namespace
        namespace tavrin {
        int second_types() { return kTypes; }
        }  // namespace tavrin
        """))

    def unity(*ids: str) -> Path:
        lines = []
        for path, unique in zip((first, second), ids):
            lines += ["#undef TAVRIN_TEST_FILE_NS", f"#define TAVRIN_TEST_FILE_NS {unique}",
                      f'#include "{path}"']
        lines.append(source("""
            int main() {
              std::printf("%d %d\\n", tavrin::TAVRIN_TEST_FILE_NS::second_types(),
                          tavrin::first_file::first_types());
            }
            """))
        unit = tmp_path / "unit.cpp"
        unit.write_text("\n".join(lines))
        return unit

    def output(unit: Path) -> str:
        exe = tmp_path / "unit"
        subprocess.run([compiler, "-std=c++20", "-o", str(exe), str(unit)], check=True)
        return subprocess.run([str(exe)], capture_output=True, text=True, check=True).stdout

    # As written, the second file's lookup from tavrin finds the first
    # file's constant: the fault the form prevents. (The ids are unused.)
    written = tmp_path / "written.cpp"
    written.write_text(unity("first_file", "second_file").read_text()
                       .replace("tavrin::TAVRIN_TEST_FILE_NS::second_types", "tavrin::second_types")
                       .replace("tavrin::first_file::first_types", "tavrin::first_types"))
    assert output(written) == "7 7\n"

    assert run("--fix", first, second).returncode == 0
    assert output(unity("first_file", "second_file")) == "2 7\n"
