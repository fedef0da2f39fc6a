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
    is the byte budget of the SST cache (64 MiB when None).

    Ids: a node id is a UUID text (str): 32 hex digits, the hyphenated
    8-4-4-4-12 form, that form in braces or after "urn:uuid:". Ids come
    back as lower-case hyphenated texts; a bad text raises ValueError.

    Property values: None, bool, int (64-bit; larger ones become float),
    float (NaN and infinities are stored as None), str, bytes, or a list or
    tuple of numbers, stored as a vector of 32-bit floats (an int above
    2**24 loses precision there; NaN or infinity in it is refused). dict,
    datetime.date, datetime.datetime, lists of str and nested lists raise
    ValueError.

    Writes are staged by the upsert, tombstone, merge and load methods and
    become durable with commit(); the read methods see committed data only.
    One writer per namespace: opening a Client fences the namespace's
    previous one, in this process or another (its next commit fails), and
    there is no read-only client. Synchronous calls keep the interpreter
    lock while they run, so Ctrl-C takes effect when the call returns.
    namespace_prefix() returns the key prefix (str) under which the
    namespace's objects live. A client has no close method: it ends when
    it is dropped."""

    def __new__(cls, uri: str, cache_bytes: int | None = None) -> Client: ...
    def upsert_node(self, label: str, id: str, properties: dict[str, PropertyValue]) -> None:
        """Stage a node upsert into the current batch.

        label: str. id: str, a UUID text. properties: dict of str to property
        values (see Client). The node is keyed by id alone: once committed, this
        record replaces whatever the id held, under any label, with this one
        label and exactly these properties (nothing is merged). Raises
        ValueError when a unique constraint of the label would be broken.
        Returns None; durable after commit()."""
    def upsert_node_with_labels(
        self, labels: Sequence[str], id: str, properties: dict[str, PropertyValue]
    ) -> None:
        """Stage a multi-label node upsert into the current batch. `labels` is the
        full label set the node carries; the node is keyed by `id` alone, so a
        later upsert with a different set replaces it (last-write-wins).

        labels: a list or tuple of str (a str alone is refused). id: str, a UUID
        text. properties: dict of str to property values (see Client). Replaces
        the whole node, as upsert_node does. Returns None; durable after
        commit()."""
    def tombstone_node(self, label: str, id: str) -> None:
        """Stage a node tombstone into the current batch.

        label: str (any label: the node goes whatever labels it carries). id:
        str, a UUID text. The node's edges stay in place and are still read;
        remove them with tombstone_edge. Returns None; durable after commit()."""
    def upsert_edge(
        self, edge_type: str, src: str, dst: str, properties: dict[str, PropertyValue]
    ) -> None:
        """Stage an edge upsert into the current batch.

        edge_type: str. src, dst: str, UUID texts. properties: dict of str to
        property values (see Client). There is one edge per (edge_type, src,
        dst): a later upsert replaces it whole. Nothing checks that src and dst
        name existing nodes. Returns None; durable after commit()."""
    def tombstone_edge(self, edge_type: str, src: str, dst: str) -> None:
        """Stage an edge tombstone into the current batch.

        edge_type: str. src, dst: str, UUID texts. Returns None; durable after
        commit()."""
    def merge_nodes(self, label: str, rows: list[dict[str, Any]]) -> int:
        """Stage a batch of node upserts with one acquisition of the client
        mutex. Each row is a dict with string keys that must contain a string
        'id' (a UUID); all other keys become node properties. Returns the
        number of staged rows; like upsert_node, the writes are durable only
        after a subsequent commit().

        label: str. rows: a list of dicts; property values as for upsert_node.
        Despite the name nothing is merged: each row replaces its whole node.
        Returns an int. A failing row ends the call; the rows before it stay
        staged."""
    def merge_edges(self, edge_type: str, rows: list[dict[str, Any]]) -> int:
        """Stage a batch of edge upserts. Each row needs 'src' and 'dst' UUID
        strings; the remaining keys become edge properties. Returns the number
        of staged rows; like upsert_edge, the writes are durable only after a
        subsequent commit().

        edge_type: str. rows: a list of dicts. Each row replaces the edge
        (edge_type, src, dst) whole; nothing checks that the endpoints exist.
        Returns an int."""
    def load_parquet_nodes(self, label: str, path: str, commit_every: int = 0) -> int:
        """Bulk-load nodes from a Parquet file. Required column `node_id`
        (`FixedSizeBinary(16)` raw UUID); every other column becomes a
        property. `commit_every` rows per durability boundary (`0` leaves
        everything pending for a final `commit()` / `flush()`). Returns the
        number of rows loaded. This is the file-to-graph fast path, no
        per-row dict construction.

        label: str. path: str, a local file. commit_every: int, 0 or more.
        Property columns may be boolean, integer (not uint64), float, string,
        binary, timestamp[us] or date32 (stored as integers) or
        FixedSizeList<float32> (a vector); a null cell adds no property. Each
        row replaces its whole node, as upsert_node does. Returns an int."""
    def load_parquet_edges(self, edge_type: str, path: str, commit_every: int = 0) -> int:
        """Bulk-load edges from a Parquet file. Required columns `src` / `dst`
        (`FixedSizeBinary(16)` endpoint UUIDs); every other column becomes a
        property. Endpoint nodes must already exist, so load the node files
        first. Returns the number of edges loaded.

        edge_type: str. path: str, a local file. commit_every: int, as for
        load_parquet_nodes, with the same property column types. The loader does
        not check the endpoints: an edge naming a missing node is loaded as
        given. Returns an int."""
    def load_vault(
        self,
        path: str,
        label: str = "Note",
        edge_type: str = "LINKS_TO",
        commit_every: int = 1000,
        prune: bool = False,
        placeholders: bool = False,
    ) -> dict[str, int]:
        """Load an Obsidian-style markdown vault into this namespace as a graph.

        Each `.md` note under `path` becomes a node (default label `Note`),
        each `[[wikilink]]` an edge (default type `LINKS_TO`), and YAML
        frontmatter becomes node properties; the raw note body is kept as a
        `body` property. Unlike `upsert_node` / `upsert_edge`, this commits
        the load before returning, so the graph is durable on exit.

        With `prune=True` the load mirrors the vault: notes and links removed
        from `path` since a previous load are tombstoned, so the graph stays a
        faithful index. The default (`prune=False`) is additive.

        Each note's string tags also become shared `:Tag` nodes linked by
        `:TAGGED` edges, so tag traversals run on the graph. With
        `placeholders=True`, links/embeds whose target has no real note get a
        stub `:Note` (`placeholder: true`) so unresolved references show up.

        Returns a dict with `notes_loaded`, `links_resolved`, `links_dangling`,
        `embeds_resolved`, `embeds_dangling`, `name_collisions`,
        `aliases_registered`, `notes_pruned`, `links_pruned`, `embeds_pruned`,
        `tags_loaded`, `tag_links`, `tags_pruned`, `tag_links_pruned`,
        `subtag_edges`, `subtag_edges_pruned`, `placeholders_created` and
        `commit_batches`.

        path: str, the vault folder. label, edge_type: str. commit_every: int,
        writes per intermediate commit (0: only the final one).
        prune, placeholders: bool. A folder that cannot be walked, or a note
        that is not UTF-8, raises RuntimeError "vault load failed: ...";
        symbolic links are followed only inside the vault."""
    def commit(self) -> int | None:
        """Make the staged batch durable (one WAL segment and the next manifest
        version). Returns the last LSN persisted, or None when nothing was staged.

        Returns an int or None. A failure raises RuntimeError "tavrin storage
        error: ..."; a client fenced by a newer Client of its namespace fails
        so, and so does every later commit or flush of it: open a new Client."""
    def flush(self) -> None:
        """Commit the staged batch, then write the memtable out as level-0 SSTs.
        Returns None.

        The WAL segments the SSTs replace are kept in the store (nothing deletes
        them)."""
    def compact(self) -> dict[str, bool | int]:
        """Run one pass of leveled compaction and return its report as a dict:
        applied, manifest_version_before, manifest_version_after, l0_before,
        l0_after, source_ssts_removed, new_ssts_written, bloom_sidecars_written.

        applied is a bool, the rest ints. The calling thread keeps the
        interpreter lock until the pass ends (acompact() frees the event loop).
        The SSTs a pass replaces leave the manifest but stay in the store."""
    def acompact(self) -> asyncio.Future[dict[str, bool | int]]:
        """Like compact(), on a worker thread: returns an asyncio future of the
        report dict. Must be called with a running event loop.

        The event loop keeps running while the pass runs: report = await
        client.acompact()."""
    def lookup_node(self, label: str, id: str) -> dict[str, Any] | None:
        """Look up a single node by `(label, id)`.

        label: str. id: str, a UUID text. Returns a dict with the keys id (the
        lower-case hyphenated UUID text), label (the node's smallest label),
        labels (a sorted list), lsn, schema_version and properties (a dict), or
        None when no live node has that id and carries that label. Reads
        committed writes only."""
    def out_edges(self, edge_type: str, src: str) -> list[dict[str, Any]]:
        """All outgoing edges of `(edge_type, src)`.

        edge_type: str. src: str, a UUID text. Returns a list of dicts with the
        keys edge_type, src, dst, lsn and properties (empty when there are
        none). Reads committed writes only."""
    def in_edges(self, edge_type: str, dst: str) -> list[dict[str, Any]]:
        """All incoming edges of `(edge_type, dst)`.

        edge_type: str. dst: str, a UUID text. Returns a list of edge dicts as
        out_edges gives them ("src" and "dst" as stored). Reads committed writes
        only."""
    def scan_label(self, label: str) -> list[dict[str, Any]]:
        """All nodes under `label` (memtable + SSTs, last-write-wins).

        label: str. Returns a list of node dicts as lookup_node gives them, all
        at once (no paging). Reads committed writes only."""
    def scan_edge_type(self, edge_type: str) -> list[dict[str, Any]]:
        """All edges of `edge_type` (memtable + SSTs, last-write-wins).

        edge_type: str. Returns a list of edge dicts as out_edges gives them,
        all at once (no paging). Reads committed writes only."""
    def scan_label_arrow(self, label: str) -> pyarrow.Table:
        """Scan every node under `label` and return the result as a
        `pyarrow.Table`. Columns: `id`, `label`, `labels`, `lsn`,
        `schema_version`, then the union of property keys across the
        scanned views (missing keys are filled with `None`).

        label: str. One row per live node; reads committed writes only. A
        property named like one of the five identity columns (`id`, say) is
        the column `property.id`, with `_` appended while that name is taken
        too; the identity columns keep their names. A property holding values
        of different kinds on different nodes makes pyarrow refuse the column."""
    def cypher(self, query: str, params: dict[str, Any] | None = None) -> QueryResult:
        """Run one Cypher statement and return a QueryResult. `params` maps
        parameter names (without `$`) to Python values. A write query is
        committed before this returns; a failed one leaves nothing of its own
        staged. Keeps the interpreter lock while it runs. Raises ValueError
        for parse and planning errors, RuntimeError for execution, commit and
        schema-command failures.

        query: str, one Cypher statement. params: dict of str to Python
        values, or None. Ids in queries and results are UUID texts. Returns a
        QueryResult."""
    def acypher(
        self, query: str, params: dict[str, Any] | None = None
    ) -> asyncio.Future[QueryResult]:
        """Like cypher(), on a worker thread: returns an asyncio future of the
        QueryResult. Must be called with a running event loop. Cancelling the
        future stops the query at its next check and rolls back its own staged
        writes; a commit that has begun completes.

        query: str. params: dict of str to Python values, or None. Returns an
        asyncio future of the QueryResult."""
    def cache_stats(self) -> tuple[int, int, int, int]:
        """The client cache's counters: a tuple (hits, misses, inserts, usage_bytes).

        Returns four ints, not read at one instant."""
    def namespace_prefix(self) -> str:
        """The key prefix under which the namespace's objects live."""
    def store_repr(self) -> str:
        """A one-line description of the object store (credentials never shown).

        Returns a str."""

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
