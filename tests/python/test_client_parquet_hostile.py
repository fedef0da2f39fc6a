"""Parquet files whose footer or page headers lie, whose pages expand to more
than a load may hold, or whose names are not plain text, loaded through the
client: the load fails with a storage error (never MemoryError) and stages
nothing it cannot account for."""
import copy
import os
import struct
import subprocess
import sys
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

# A file the loader cannot use is a fault of the input, not of the engine.
STORAGE = "tavrin storage error: precondition failed: "
UNOPENED = "tavrin storage error: io error: "


# ---- footer editing: just enough of Thrift's compact protocol ----
# A struct is a list of [field id, type, value]; lists are ("list", element
# type, items). Booleans keep the compact type 1.


def _varint(b, i):
    out = shift = 0
    while True:
        x = b[i]
        i += 1
        out |= (x & 0x7F) << shift
        shift += 7
        if not x & 0x80:
            return out, i


def _plain_varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    return bytes(out + bytes([n]))


def _zigzag_varint(n):
    return _plain_varint(((n << 1) ^ (n >> 63)) & (2**64 - 1))


def _read_value(b, i, t):
    if t in (1, 2):
        return t == 1, i
    if t == 3:
        return struct.unpack_from("b", b, i)[0], i + 1
    if t in (4, 5, 6):
        v, i = _varint(b, i)
        return (v >> 1) ^ -(v & 1), i
    if t == 7:
        return struct.unpack_from("<d", b, i)[0], i + 8
    if t == 8:
        n, i = _varint(b, i)
        return bytes(b[i:i + n]), i + n
    if t in (9, 10):
        head = b[i]
        i += 1
        n, et = head >> 4, head & 15
        if n == 15:
            n, i = _varint(b, i)
        items = []
        for _ in range(n):
            if et in (1, 2):  # a boolean element takes a byte of its own
                v, i = b[i] == 1, i + 1
            else:
                v, i = _read_value(b, i, et)
            items.append(v)
        return ("list", et, items), i
    if t == 12:
        return _read_struct(b, i)
    raise ValueError(f"compact type {t}")


def _read_struct(b, i):
    fields, last = [], 0
    while True:
        head = b[i]
        i += 1
        if head == 0:
            return fields, i
        t, delta = head & 15, head >> 4
        if delta:
            fid = last + delta
        else:
            v, i = _varint(b, i)
            fid = (v >> 1) ^ -(v & 1)
        last = fid
        v, i = _read_value(b, i, t)
        fields.append([fid, 1 if t in (1, 2) else t, v])


def _write_value(t, v):
    if t == 3:
        return struct.pack("b", v)
    if t in (4, 5, 6):
        return _zigzag_varint(v)
    if t == 7:
        return struct.pack("<d", v)
    if t == 8:
        return _plain_varint(len(v)) + v
    if t in (9, 10):
        # A fourth element is the count the list's header claims.
        _, et, items = v[:3]
        n = v[3] if len(v) > 3 else len(items)
        head = bytes([(n << 4) | et]) if n < 15 else bytes([0xF0 | et]) + _plain_varint(n)
        if et in (1, 2):
            return head + bytes(1 if x else 2 for x in items)
        return head + b"".join(_write_value(et, x) for x in items)
    if t == 12:
        return _write_struct(v)
    raise ValueError(f"compact type {t}")


def _write_struct(fields):
    out, last = bytearray(), 0
    for fid, t, v in fields:
        wire = (1 if v else 2) if t == 1 else t
        if 0 < fid - last <= 15:
            out.append(((fid - last) << 4) | wire)
        else:
            out.append(wire)
            out += _zigzag_varint(fid)
        last = fid
        if t != 1:
            out += _write_value(t, v)
    return bytes(out + b"\0")


def field(fields, fid):
    return next(f for f in fields if f[0] == fid)


def edit_footer(path, edit):
    """Rewrites the file's footer (FileMetaData) after `edit` changed it."""
    data = open(path, "rb").read()
    n = struct.unpack("<I", data[-8:-4])[0]
    meta, _ = _read_struct(data[-8 - n:-8], 0)
    assert _write_struct(meta) == data[-8 - n:-8]
    meta = copy.deepcopy(meta)
    edit(meta)
    footer = _write_struct(meta)
    with open(path, "wb") as f:
        f.write(data[:-8 - n] + footer + struct.pack("<I", len(footer)) + b"PAR1")


# FileMetaData: 3 num_rows, 4 row_groups; RowGroup: 3 num_rows.
def file_rows(meta, n):
    field(meta, 3)[2] = n


def group_rows(meta, k, n):
    field(field(meta, 4)[2][2][k], 3)[2] = n


# RowGroup: 1 columns; ColumnChunk: 3 meta_data; ColumnMetaData: 5 num_values.
def chunk_values(meta, k, n):
    for chunk in field(field(meta, 4)[2][2][k], 1)[2][2]:
        field(field(chunk, 3)[2], 5)[2] = n


def optional(fields, fid):
    return next((f for f in fields if f[0] == fid), None)


def edit_pages(path, edit):
    """Rewrites every page as edit(row group, column, header, body) returns it
    (a PageHeader as fields, the page's stored bytes), moving the pages and
    mending the footer's offsets and sizes to match. PageHeader: 1 type (2 a
    dictionary page), 2 uncompressed size, 3 compressed size."""
    data = open(path, "rb").read()
    n = struct.unpack("<I", data[-8:-4])[0]
    meta, _ = _read_struct(data[-8 - n:-8], 0)
    out = bytearray(b"PAR1")
    for g, group in enumerate(field(meta, 4)[2][2]):
        group_start = len(out)
        for c, chunk in enumerate(field(group, 1)[2][2]):
            # ColumnMetaData: 6 total_uncompressed_size, 7 total_compressed_size,
            # 9 data_page_offset, 11 dictionary_page_offset.
            cmeta = field(chunk, 3)[2]
            dictionary = optional(cmeta, 11)
            pos = dictionary[2] if dictionary else field(cmeta, 9)[2]
            end = pos + field(cmeta, 7)[2]
            chunk_start, first_data, uncompressed = len(out), None, 0
            while pos < end:
                header, pos = _read_struct(data, pos)
                body = data[pos:pos + field(header, 3)[2]]
                pos += len(body)
                header, body = edit(g, c, copy.deepcopy(header), body)
                if field(header, 1)[2] != 2 and first_data is None:
                    first_data = len(out)
                encoded = _write_struct(header)
                uncompressed += len(encoded) + max(field(header, 2)[2], 0)
                out += encoded + body
            if dictionary:
                dictionary[2] = chunk_start
            field(cmeta, 9)[2] = first_data
            field(cmeta, 7)[2] = len(out) - chunk_start
            field(cmeta, 6)[2] = uncompressed
            if optional(chunk, 2):  # ColumnChunk: 2 file_offset
                field(chunk, 2)[2] = chunk_start
        # RowGroup: 5 file_offset, 6 total_compressed_size.
        if optional(group, 5):
            field(group, 5)[2] = group_start
        if optional(group, 6):
            field(group, 6)[2] = len(out) - group_start
    footer = _write_struct(meta)
    with open(path, "wb") as f:
        f.write(bytes(out) + footer + struct.pack("<I", len(footer)) + b"PAR1")


# ---- fixtures ----


def ids(n):
    return pa.array([uuid.UUID(int=(7 << 64) | i).bytes for i in range(n)], pa.binary(16))


@pytest.fixture
def two_groups(tmp_path):
    """100 rows in two row groups of 50."""
    path = tmp_path / "nodes.parquet"
    pq.write_table(pa.table({"node_id": ids(100), "x": list(range(100))}), path,
                   row_group_size=50)
    return path


def staged_rows(client):
    client.commit()
    return len(client.scan_label("L"))


# (id, footer edit, message after the prefix, rows left staged)
FOOTER_LIES = [
    # The reader would decode 40 rows of the first group's 50 and load 90.
    ("group_counts_fewer", lambda m: group_rows(m, 0, 40),
     "open parquet reader: row groups hold 90 rows, the footer counts 100", 0),
    ("group_counts_negative", lambda m: group_rows(m, 0, -1),
     "open parquet reader: row group 0 counts -1 rows", 0),
    # A negative count must not be made up for by another group's surplus.
    ("negative_offset_by_surplus", lambda m: (group_rows(m, 0, -1), group_rows(m, 1, 101)),
     "open parquet reader: row group 0 counts -1 rows", 0),
    ("file_counts_absurd", lambda m: file_rows(m, 1 << 62),
     "open parquet reader: row groups hold 100 rows, the footer counts 4611686018427387904", 0),
    ("file_counts_negative", lambda m: file_rows(m, -5),
     "open parquet reader: row groups hold 100 rows, the footer counts -5", 0),
    # Counts that agree but promise rows the pages do not hold.
    ("pages_hold_fewer", lambda m: (group_rows(m, 0, 60), file_rows(m, 110)),
     "open parquet reader: row group 0 column 'node_id' counts 50 values for 60 rows", 0),
    ("pages_and_chunks_hold_fewer",
     lambda m: (group_rows(m, 0, 60), chunk_values(m, 0, 60), file_rows(m, 110)),
     "open parquet reader: row group 0 column 'node_id': the pages count 50 values, the footer 60",
     0),
    # Counts that agree but promise fewer rows than the pages hold: the
    # reader would load 90 rows, the first group's last 10 in place of the
    # second group's.
    ("pages_hold_more", lambda m: (group_rows(m, 0, 40), file_rows(m, 90)),
     "open parquet reader: row group 0 column 'node_id' counts 50 values for 40 rows", 0),
    ("pages_hold_more_than_chunks_count",
     lambda m: (group_rows(m, 0, 40), chunk_values(m, 0, 40), file_rows(m, 90)),
     "open parquet reader: row group 0 column 'node_id': the pages count 50 values, the footer 40",
     0),
]


@pytest.mark.parametrize("edit,message,staged", [c[1:] for c in FOOTER_LIES],
                         ids=[c[0] for c in FOOTER_LIES])
def test_footer_row_counts_that_disagree_fail_the_load(client, two_groups, edit, message,
                                                        staged):
    edit_footer(two_groups, edit)
    with pytest.raises(RuntimeError) as err:
        client.load_parquet_nodes("L", str(two_groups))
    assert str(err.value) == STORAGE + message
    assert staged_rows(client) == staged


# The loader's memory floor: 16 times the size of any file here is less.
BUDGET = 1 << 30


def over_budget(step):
    """The message of a load of `path` refused at `step` for its memory."""
    return lambda path: (f"{step}: decoding {path} would hold more than {BUDGET} bytes at once, "
                         f"the most a file of {os.path.getsize(path)} bytes may take")


# PageHeader: 1 type (0 data, 2 dictionary), 2 uncompressed_page_size,
# 3 compressed_page_size, 5 data_page_header, 7 dictionary_page_header (each
# with 1 num_values).
def uncompressed_size(header, n):
    field(header, 2)[2] = n


def compressed_size(header, n):
    field(header, 3)[2] = n


def page_values(header, n):
    field(field(header, 5 if field(header, 1)[2] == 0 else 7)[2], 1)[2] = n


# (id, type of the page of column 'x' in row group 0 edited, edit, message
# after the prefix, or what makes it of the path)
PAGE_LIES = [
    ("data_page_uncompressed_size", 0, lambda h: uncompressed_size(h, 2**31 - 1),
     over_budget("read parquet batch")),
    # Dictionary pages are decompressed while the pages are counted.
    ("dictionary_page_uncompressed_size", 2, lambda h: uncompressed_size(h, 2**31 - 1),
     over_budget("open parquet reader")),
    ("page_compressed_size", 0, lambda h: compressed_size(h, 2**31 - 1),
     over_budget("open parquet reader")),
    # 2^31 dictionary entries of 8 bytes: the reader would size 16 GiB.
    ("dictionary_values", 2, lambda h: page_values(h, 2**31 - 1),
     over_budget("read parquet batch")),
    ("data_page_values", 0, lambda h: page_values(h, 2**31 - 1),
     "open parquet reader: row group 0 column 'x': the pages count 2147483647 values, "
     "the footer 50"),
    ("data_page_values_fewer", 0, lambda h: page_values(h, 40),
     "open parquet reader: row group 0 column 'x': the pages count 40 values, the footer 50"),
]


@pytest.mark.parametrize("page_type,edit,message", [c[1:] for c in PAGE_LIES],
                         ids=[c[0] for c in PAGE_LIES])
def test_page_headers_that_lie_fail_the_load(client, two_groups, page_type, edit, message):
    def lie(g, c, header, body):
        if (g, c) == (0, 1) and field(header, 1)[2] == page_type:
            edit(header)
        return header, body

    edit_pages(two_groups, lie)
    with pytest.raises(RuntimeError) as err:
        client.load_parquet_nodes("L", str(two_groups))
    assert str(err.value) == STORAGE + (message if isinstance(message, str) else
                                        message(two_groups))
    assert staged_rows(client) == 0


def zstd_bomb(path, mib):
    """Appends `mib` MiB of zeros to the data page of every column but
    node_id, its header declaring the size it decompresses to; the page
    stays a few kilobytes (each MiB of zeros compresses to some 50 bytes)."""
    zeros = pa.compress(b"\0" * (1 << 20), codec="zstd", asbytes=True)

    def bomb(g, c, header, body):
        if c == 0 or field(header, 1)[2] != 0:
            return header, body
        values = pa.decompress(body, decompressed_size=field(header, 2)[2], codec="zstd",
                               asbytes=True)
        body = pa.compress(values, codec="zstd", asbytes=True) + zeros * mib
        field(header, 3)[2] = len(body)
        field(header, 2)[2] = len(values) + (mib << 20)
        return header, body

    edit_pages(path, bomb)


def test_pages_that_decompress_past_the_budget_fail_before_their_allocation(client, tmp_path):
    # Two pages of 576 MiB in a file of a few kilobytes: the first is
    # decompressed, the second would pass the budget.
    path = tmp_path / "bomb.parquet"
    pq.write_table(pa.table({"node_id": ids(100), "a": list(range(100)), "b": list(range(100))}),
                   path, compression="zstd", use_dictionary=False)
    zstd_bomb(path, 576)
    assert os.path.getsize(path) < 1 << 20
    with pytest.raises(RuntimeError) as err:
        client.load_parquet_nodes("L", str(path))
    assert str(err.value) == STORAGE + over_budget("read parquet batch")(path)
    assert staged_rows(client) == 0


@pytest.mark.parametrize("codec", ["zstd", "snappy", "gzip", "brotli"])
def test_page_that_expands_past_its_declared_size_fails_cleanly(client, tmp_path, codec):
    path = tmp_path / "expands.parquet"
    pq.write_table(pa.table({"node_id": ids(100), "a": list(range(100))}), path,
                   compression=codec, use_dictionary=False)

    def expand(g, c, header, body):
        if c == 1:
            values = pa.decompress(body, decompressed_size=field(header, 2)[2], codec=codec,
                                   asbytes=True)
            body = pa.compress(values + b"\7" * (1 << 20), codec=codec, asbytes=True)
            field(header, 3)[2] = len(body)
        return header, body

    edit_pages(path, expand)
    with pytest.raises(RuntimeError) as err:
        client.load_parquet_nodes("L", str(path))
    assert str(err.value).startswith(STORAGE + "read parquet batch: ")
    assert staged_rows(client) == 0


# Loads a file in a fresh process; prints how far the load raised the
# process's peak resident memory, in MiB, then what the load raised. (The
# peak of the process's own memory: ru_maxrss would count the parent's from
# before the exec.)
LOAD_IN_CHILD = """
import sys
from tavrin import Client

def peak_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))

client = Client("memory://child")
before = peak_kib()
try:
    client.load_parquet_nodes("L", sys.argv[1])
    outcome = "loaded"
except BaseException as e:
    outcome = f"{type(e).__name__}: {e}"
print((peak_kib() - before) >> 10)
print(outcome, end="")
"""


def test_footer_list_claiming_a_million_elements_is_refused_before_it_is_sized(two_groups):
    # FileMetaData 2: schema, a list of a few elements whose header claims
    # 999999; the reader would allocate all of them (some 200 MiB) first.
    def claim(meta):
        schema = field(meta, 2)
        schema[2] = (*schema[2][:3], 999_999)

    edit_footer(two_groups, claim)
    out = subprocess.run([sys.executable, "-c", LOAD_IN_CHILD, str(two_groups)],
                         capture_output=True, text=True, check=True).stdout
    grown, outcome = out.split("\n", 1)
    assert outcome.startswith("RuntimeError: " + STORAGE + "open parquet reader: "), outcome
    assert int(grown) < 32, out


def rename_column(meta, old, new):
    """Renames a top-level column in the schema and the column chunks."""
    for element in field(meta, 2)[2][2]:
        name = next((f for f in element if f[0] == 4), None)
        if name and name[2] == old:
            name[2] = new
    for group in field(meta, 4)[2][2]:
        for chunk in field(group, 1)[2][2]:
            path = field(field(chunk, 3)[2], 3)[2][2]
            path[:] = [new if p == old else p for p in path]


def test_column_name_that_is_not_utf8_reaches_python_as_storage_error(client, tmp_path):
    path = tmp_path / "names.parquet"
    # Without the stored Arrow schema the names come from the Parquet schema.
    pq.write_table(pa.table({"node_id": ids(2), "ab": pa.array([None, 1], pa.uint64())}), path,
                   store_schema=False)
    edit_footer(path, lambda m: rename_column(m, b"ab", b"\xff\xfe"))
    with pytest.raises(RuntimeError) as err:
        client.load_parquet_nodes("L", str(path))
    assert str(err.value) == STORAGE + "column '\\xff\\xfe': unsupported Arrow type uint64"
    assert staged_rows(client) == 1


def test_path_with_nul_byte_is_refused_not_cut_short(client, two_groups):
    path = str(two_groups) + "\0.other"
    with pytest.raises(RuntimeError) as err:
        client.load_parquet_nodes("L", path)
    assert str(err.value) == UNOPENED + f"open parquet file {path}: path contains a NUL byte"
    assert staged_rows(client) == 0
