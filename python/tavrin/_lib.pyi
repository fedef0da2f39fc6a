"""Every public name of Tavrin's native extension; the package wrapper
re-exports them as tavrin.<name>."""

import asyncio
from collections.abc import Sequence
from typing import Any

import pyarrow

__version__: str

# What a property may hold: None, bool, int (64-bit; larger ones become
# float), float, str, bytes, or a sequence of numbers (a float32 vector).
PropertyValue = None | bool | int | float | str | bytes | Sequence[float]

class Client:
    """A namespace handle: the object store, the namespace's writer session
    and the caches that every storage call of this client goes through.

    `uri` is memory://<ns>, file:///abs?ns=<ns>, s3://<bucket>[/<prefix>]?ns=<ns>,
    gs://<bucket>?ns=<ns> or az://<account>/<container>?ns=<ns>; `cache_bytes`
    is the byte budget of the SST cache (64 MiB when None). Writes are staged
    by the upsert, tombstone and merge methods and become durable with
    commit(); reads see committed data only. A client has no close method:
    it ends when it is dropped."""

    def __new__(cls, uri: str, cache_bytes: int | None = None) -> Client: ...
    def upsert_node(self, label: str, id: str, properties: dict[str, PropertyValue]) -> None:
        """Stage a node upsert into the current batch. Raises ValueError when
        a unique constraint of the label would be broken."""
    def upsert_node_with_labels(
        self, labels: Sequence[str], id: str, properties: dict[str, PropertyValue]
    ) -> None:
        """Stage a multi-label node upsert into the current batch. `labels` is the
        full label set the node carries; the node is keyed by `id` alone, so a
        later upsert with a different set replaces it (last-write-wins)."""
    def tombstone_node(self, label: str, id: str) -> None:
        """Stage a node tombstone into the current batch."""
    def upsert_edge(
        self, edge_type: str, src: str, dst: str, properties: dict[str, PropertyValue]
    ) -> None:
        """Stage an edge upsert into the current batch."""
    def tombstone_edge(self, edge_type: str, src: str, dst: str) -> None:
        """Stage an edge tombstone into the current batch."""
    def merge_nodes(self, label: str, rows: list[dict[str, Any]]) -> int:
        """Stage a batch of node upserts with one acquisition of the client
        mutex. Each row is a dict with string keys that must contain a string
        'id' (a UUID); all other keys become node properties. Returns the
        number of staged rows; like upsert_node, the writes are durable only
        after a subsequent commit()."""
    def merge_edges(self, edge_type: str, rows: list[dict[str, Any]]) -> int:
        """Stage a batch of edge upserts. Each row needs 'src' and 'dst' UUID
        strings; the remaining keys become edge properties. Returns the number
        of staged rows; like upsert_edge, the writes are durable only after a
        subsequent commit()."""
    def load_parquet_nodes(self, label: str, path: str, commit_every: int = 0) -> int:
        """Bulk-load nodes from a Parquet file. Required column `node_id`
        (`FixedSizeBinary(16)` raw UUID); every other column becomes a
        property. `commit_every` rows per durability boundary (`0` leaves
        everything pending for a final `commit()` / `flush()`). Returns the
        number of rows loaded."""
    def load_parquet_edges(self, edge_type: str, path: str, commit_every: int = 0) -> int:
        """Bulk-load edges from a Parquet file. Required columns `src` / `dst`
        (`FixedSizeBinary(16)` endpoint UUIDs); every other column becomes a
        property. Returns the number of edges loaded."""
    def commit(self) -> int | None:
        """Make the staged batch durable (one WAL segment and the next manifest
        version). Returns the last LSN persisted, or None when nothing was staged."""
    def flush(self) -> None:
        """Commit the staged batch, then write the memtable out as level-0 SSTs."""
    def compact(self) -> dict[str, bool | int]:
        """Run one pass of leveled compaction and return its report as a dict:
        applied, manifest_version_before, manifest_version_after, l0_before,
        l0_after, source_ssts_removed, new_ssts_written, bloom_sidecars_written."""
    def acompact(self) -> asyncio.Future[dict[str, bool | int]]:
        """Like compact(), on a worker thread: returns an asyncio future of the
        report dict. Must be called with a running event loop."""
    def lookup_node(self, label: str, id: str) -> dict[str, Any] | None:
        """Look up a single node by `(label, id)`: a dict with the keys id,
        label, labels, lsn, schema_version and properties, or None."""
    def out_edges(self, edge_type: str, src: str) -> list[dict[str, Any]]:
        """All outgoing edges of `(edge_type, src)`, each a dict with the keys
        edge_type, src, dst, lsn and properties."""
    def in_edges(self, edge_type: str, dst: str) -> list[dict[str, Any]]:
        """All incoming edges of `(edge_type, dst)`, as out_edges gives them."""
    def scan_label(self, label: str) -> list[dict[str, Any]]:
        """All nodes under `label` (memtable + SSTs, last-write-wins), as
        lookup_node gives them."""
    def scan_edge_type(self, edge_type: str) -> list[dict[str, Any]]:
        """All edges of `edge_type` (memtable + SSTs, last-write-wins)."""
    def scan_label_arrow(self, label: str) -> pyarrow.Table:
        """Scan every node under `label` and return the result as a
        `pyarrow.Table`. Columns: `id`, `label`, `labels`, `lsn`,
        `schema_version`, then the union of property keys across the
        scanned views (missing keys are filled with `None`)."""
    def cypher(self, query: str, params: dict[str, Any] | None = None) -> QueryResult:
        """Run one Cypher statement and return a QueryResult. `params` maps
        parameter names (without `$`) to Python values. A write query is
        committed before this returns; a failed one leaves nothing of its own
        staged. Keeps the interpreter lock while it runs. Raises ValueError
        for parse and planning errors, RuntimeError for execution, commit and
        schema-command failures."""
    def acypher(
        self, query: str, params: dict[str, Any] | None = None
    ) -> asyncio.Future[QueryResult]:
        """Like cypher(), on a worker thread: returns an asyncio future of the
        QueryResult. Must be called with a running event loop. Cancelling the
        future stops the query at its next check and rolls back its own staged
        writes; a commit that has begun completes."""
    def cache_stats(self) -> tuple[int, int, int, int]:
        """The client cache's counters: a tuple (hits, misses, inserts, usage_bytes)."""
    def namespace_prefix(self) -> str:
        """The key prefix under which the namespace's objects live."""
    def store_repr(self) -> str:
        """A one-line description of the object store (credentials never shown)."""

class QueryResult:
    """The result of a Cypher query: its rows, exposed to Python as a list
    of dicts and as Arrow, pandas and polars tables."""

    @property
    def columns(self) -> list[str]:
        """The column names of the result, in projection order."""
    def rows(self) -> list[dict[str, Any]]:
        """One dict per row, keyed by column name in column order; nodes and
        relationships as dicts with a "_kind" key, paths as lists."""
    def first(self) -> dict[str, Any] | None:
        """First row as `dict[str, Any]` or `None` if the result is empty."""
    def to_arrow(self) -> pyarrow.Table:
        """The result as a `pyarrow.Table`, column types as `pyarrow.array`
        infers them from the rows' Python values."""
    def to_pandas(self) -> Any:
        """A `pandas.DataFrame` view of the result (through `to_arrow()`)."""
    def to_polars(self) -> Any:
        """A `polars.DataFrame` view of the result (through `to_arrow()`);
        needs `pip install 'tavrin[polars]'`."""
    def __len__(self) -> int: ...
