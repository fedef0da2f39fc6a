"""Every public name of Tavrin's native extension; the package wrapper
re-exports them as tavrin.<name>."""

import asyncio
from collections.abc import Sequence
from typing import Any

import pyarrow

__version__: str

PropertyValue = None | bool | int | float | str | bytes | Sequence[float]

class Client:
    """A namespace handle: the object store, the namespace's writer session
    and the caches that every storage call of this client goes through."""

    def __new__(cls, uri: str, cache_bytes: int | None = None) -> Client: ...
    def upsert_node(self, label: str, id: str, properties: dict[str, PropertyValue]) -> None:
        """Stage a node upsert into the current batch."""
    def upsert_node_with_labels(
        self, labels: Sequence[str], id: str, properties: dict[str, PropertyValue]
    ) -> None:
        """Stage a multi-label node upsert into the current batch."""
    def tombstone_node(self, label: str, id: str) -> None:
        """Stage a node tombstone into the current batch."""
    def upsert_edge(
        self, edge_type: str, src: str, dst: str, properties: dict[str, PropertyValue]
    ) -> None:
        """Stage an edge upsert into the current batch."""
    def tombstone_edge(self, edge_type: str, src: str, dst: str) -> None:
        """Stage an edge tombstone into the current batch."""
    def merge_nodes(self, label: str, rows: list[dict[str, Any]]) -> int:
        """Stage one node upsert per row (each with a string 'id'); returns the row count."""
    def merge_edges(self, edge_type: str, rows: list[dict[str, Any]]) -> int:
        """Stage one edge upsert per row (each with 'src' and 'dst'); returns the row count."""
    def load_parquet_nodes(self, label: str, path: str, commit_every: int = 0) -> int:
        """Bulk-load nodes from a Parquet file; returns the number of rows loaded."""
    def load_parquet_edges(self, edge_type: str, path: str, commit_every: int = 0) -> int:
        """Bulk-load edges from a Parquet file; returns the number of edges loaded."""
    def commit(self) -> int | None:
        """Make the staged batch durable; the last LSN persisted, or None."""
    def flush(self) -> None:
        """Commit, then write the memtable out as level-0 SSTs."""
    def compact(self) -> dict[str, bool | int]:
        """Run one pass of leveled compaction and return its report."""
    def acompact(self) -> asyncio.Future[dict[str, bool | int]]:
        """compact() on a worker thread, as an asyncio future."""
    def lookup_node(self, label: str, id: str) -> dict[str, Any] | None:
        """Look up a single node by `(label, id)`."""
    def out_edges(self, edge_type: str, src: str) -> list[dict[str, Any]]:
        """All outgoing edges of `(edge_type, src)`."""
    def in_edges(self, edge_type: str, dst: str) -> list[dict[str, Any]]:
        """All incoming edges of `(edge_type, dst)`."""
    def scan_label(self, label: str) -> list[dict[str, Any]]:
        """All nodes under `label` (memtable + SSTs, last-write-wins)."""
    def scan_edge_type(self, edge_type: str) -> list[dict[str, Any]]:
        """All edges of `edge_type` (memtable + SSTs, last-write-wins)."""
    def scan_label_arrow(self, label: str) -> pyarrow.Table:
        """Every node under `label` as a pyarrow.Table."""
    def cache_stats(self) -> tuple[int, int, int, int]:
        """(hits, misses, inserts, usage_bytes) of the client cache."""
    def namespace_prefix(self) -> str:
        """The key prefix under which the namespace's objects live."""
    def store_repr(self) -> str:
        """A one-line description of the object store."""

class QueryResult:
    """The result of a Cypher query."""
