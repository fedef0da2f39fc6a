/*
 * Runs the search side of a memtable flush: resolves a working state for each index, opens a delta
 * builder, feeds the rows in chunks with their before-images, then turns each finished builder
 * into a segment to upload or a record that nothing changed. Either way the index gets one event,
 * a coverage entry for the new node SST and a new barrier. Feeding and finishing each take a gate
 * permit, while before-image lookups run outside it. Feeds are moved out of the builds and back by
 * position. The result is validated on a copy of the working manifest before it is returned.
 */
#include "storage/search/flush/search_flush.h"

#include <algorithm>
#include <exception>
#include <set>
#include <string_view>

#include "core/binary.h"
#include "core/int_parse.h"
#include "core/rfc3339.h"
#include "core/text_format.h"
#include "storage/flush/built_sst.h"
#include "storage/index_build_memory.h"
#include "storage/ingest/snapshot_sst_reads.h"
#include "storage/search/lsm/barrier.h"
#include "storage/search/lsm/catalog_identity.h"
#include "storage/search/lsm/legacy_adoption.h"
#include "storage/search/lsm/object_naming.h"
#include "storage/search/lsm/state_validation.h"
#include "storage/settings.h"

namespace tavrin {

namespace {

constexpr std::string_view kClassifierDomain = "Tavrin/SearchFlushClassifier/v1";
constexpr uint64_t kMaxSegmentsCeiling = 32;
constexpr uint64_t kMaxSegmentsFloor = 2;
constexpr uint64_t kDefaultMaxSegments = 8;

StorageError precondition(std::string_view text,
                          std::initializer_list<std::string_view> args = {}) {
  return StorageError::precondition(fill(text, args));
}
StorageError invariant(std::string_view text, std::initializer_list<std::string_view> args = {}) {
  return StorageError::invariant(fill(text, args));
}

// An unset variable gives 8. A value below 2 is an error, while one above 32 is lowered without
// one: 1 fails, 2 stays 2 and 100 becomes 32.
StorageResult<uint64_t> read_max_segments(const Env& env) {
  const auto v = env.get(kEnvSearchLsmMaxSegments);
  if (!v) return kDefaultMaxSegments;
  if (!Env::is_utf8(*v))
    return std::unexpected(precondition(kNotUtf8Text, {kEnvSearchLsmMaxSegments}));
  const auto n = parse_u64(*v);
  if (!n) {
    return std::unexpected(
        precondition(search_flush_msg::kNotInteger,
                     {kEnvSearchLsmMaxSegments, int_parse_error_text(n.error())}));
  }
  if (*n < kMaxSegmentsFloor) {
    return std::unexpected(precondition(search_flush_msg::kAtLeast,
                                        {kEnvSearchLsmMaxSegments, dec(kMaxSegmentsFloor)}));
  }
  return std::min(*n, kMaxSegmentsCeiling);
}

// The one legacy base the index may adopt, or none. Reads the first eight
// bytes of the candidate object: only a base of the index's own format is
// adopted, whatever its descriptor says.
StorageResult<std::optional<SstDescriptor>> adoptable_legacy_base(SearchIndexKind kind,
                                                                  std::string_view name,
                                                                  const Manifest& working,
                                                                  const NamespaceHandle& ns) {
  const SstKind sst_kind = search_index_sst_kind(kind);
  std::vector<const SstDescriptor*> candidates;
  uint64_t newest_nodes = 0;
  for (const SstDescriptor& d : working.ssts) {
    if (d.kind == SstKind::Nodes) newest_nodes = std::max(newest_nodes, d.max_lsn);
    if (d.kind == sst_kind && d.scope == name && !is_canonical_barrier_descriptor(d)) {
      candidates.push_back(&d);
    }
  }
  // Exactly one candidate may exist, since nothing here could choose between two, and it must
  // reach the newest node LSN. With node SSTs up to LSN 90, a base that ends at 80 is refused
  // because later writes may be absent from it.
  if (candidates.size() != 1 || newest_nodes == 0 || candidates[0]->max_lsn < newest_nodes) {
    return std::optional<SstDescriptor>();
  }
  std::vector<std::string> identities;
  if (kind == SearchIndexKind::Vector) {
    for (const auto& v : working.vector_indexes) {
      if (v.name != name) continue;
      identities = {compute_catalog_signature(v, working.schema),
                    serialize_vector_catalog_descriptor(v, working.schema)};
    }
  } else {
    for (const auto& t : working.text_indexes) {
      if (t.name != name) continue;
      identities = {serialize_text_catalog_descriptor(t), text_descriptor_signature(t)};
    }
  }
  // The manifest must also hold a build record that reaches the newest node LSN and carries one of
  // the identity strings computed from the present catalog entry, so a base recorded under another
  // definition does not match. If the index is not in the catalog, identities is empty and nothing
  // matches.
  const bool recorded = std::any_of(
      working.search_index_builds.begin(), working.search_index_builds.end(), [&](const auto& b) {
        return b.kind == sst_kind && b.name == name && b.max_node_lsn >= newest_nodes &&
               std::find(identities.begin(), identities.end(), b.catalog_signature) !=
                   identities.end();
      });
  if (!recorded) return std::optional<SstDescriptor>();
  // The object store is asked last, so an index that fails the manifest checks costs no request. A
  // failed read is returned as an error and not taken for the absence of a base.
  TRY_ASSIGN(ObjectPath key, object_path_join(ns.location, candidates[0]->path));
  TRY_ASSIGN(GetResult head, ns.objects().get_range(key, ByteRange{0, 8}));
  if (head.bytes.view() != legacy_base_magic(kind)) return std::optional<SstDescriptor>();
  return std::optional<SstDescriptor>(*candidates[0]);
}

// The index's working state: a copy of its valid committed state, or a
// new generation (adopting its legacy base when one qualifies). Old
// barriers of a replaced generation go to `superseded`.
StorageResult<SearchLsmState> resolve_working_state(SearchIndexKind kind, const std::string& name,
                                                    const Manifest& working,
                                                    const NamespaceHandle& ns, bool committed_valid,
                                                    std::set<Uuid>& superseded) {
  const auto identity = search_catalog_identity(working, kind, name);
  if (!identity) return std::unexpected(precondition(search_flush_msg::kIdentity, {name}));
  std::vector<const SearchLsmState*> collected;
  for (const SearchLsmState& s : working.search_lsm) {
    if (s.kind == kind && s.index_name == name) collected.push_back(&s);
  }
  // The state is reused only if it is the single one for this index and its signature equals the
  // present catalog identity. Two states, or a signature from another definition, lead to a new
  // generation.
  if (committed_valid && collected.size() == 1 && collected[0]->catalog_signature == *identity) {
    return *collected[0];
  }
  const SstKind sst_kind = search_index_sst_kind(kind);
  // From here on the old generation is being replaced. Barriers are collected from the states and
  // again from the descriptors below, so one that only a single side knows is still superseded;
  // the set absorbs ids found twice.
  for (const SearchLsmState* s : collected) {
    if (s->compat_barrier_sst_id) superseded.insert(*s->compat_barrier_sst_id);
  }
  bool any_index_sst = false, any_nodes = false;
  for (const SstDescriptor& d : working.ssts) {
    any_nodes = any_nodes || d.kind == SstKind::Nodes;
    if (d.kind != sst_kind || d.scope != name) continue;
    any_index_sst = true;
    if (is_canonical_barrier_descriptor(d)) superseded.insert(d.id);
  }
  TRY_ASSIGN(auto legacy, adoptable_legacy_base(kind, name, working, ns));
  if (legacy) {
    auto adopted = register_legacy_search_base(working, kind, name, legacy->id, Uuid::now_v7(),
                                               Uuid::now_v7());
    if (!adopted) {
      return std::unexpected(
          precondition(search_flush_msg::kAdoption, {adopted.error().to_string()}));
    }
    return std::move(*adopted);
  }
  SearchLsmState fresh;
  fresh.index_name = name;
  fresh.kind = kind;
  fresh.catalog_signature = *identity;
  fresh.generation_id = Uuid::now_v7();
  // Earlier node SSTs or index SSTs hold data that this empty state does not cover, so it starts
  // as Building. Only when the working manifest has neither can it start as Active.
  fresh.status = any_nodes || any_index_sst ? SearchLsmStatus::Building : SearchLsmStatus::Active;
  return fresh;
}

std::optional<uint32_t> label_id_of(const Manifest& m, std::string_view label) {
  return m.label_dict.id_of(label);
}

// Whether a committed node SST may hold a node with an indexed label. When
// none may (each lists its labels, none indexed), no before-image can give
// an index a document, so the flush skips looking them up.
bool before_images_matter(const Manifest& committed, const Manifest& working) {
  // Errs towards true: a needless lookup costs only time, but a wrong false would feed a changed
  // node without its before side, and the index would not learn that an old document is gone.
  std::set<uint32_t> ids;
  std::set<std::string_view> names;
  const auto add = [&](const std::string& label) {
    names.insert(label);
    // A label without an id is kept by name only, and can then match an SST's scope but not its
    // label counts.
    if (const auto id = label_id_of(working, label)) ids.insert(*id);
  };
  for (const VectorIndexDescriptor& index : working.vector_indexes) add(index.label);
  for (const TextIndexDescriptor& index : working.text_indexes) add(index.label);
  for (const SstDescriptor& d : committed.ssts) {
    if (d.kind != SstKind::Nodes || d.row_count == 0) continue;
    // A scoped SST gives its label to rows that list none.
    if (!d.scope.empty() && names.contains(d.scope)) return true;
    const auto& index = d.label_index;
    // Counts can rule labels out only when the list is complete. An SST without a label index, or
    // one that declares 3 labels and lists 2, is taken as a possible holder.
    if (!index || index->per_label_counts.size() != index->label_count) return true;
    for (const auto& [id, count] : index->per_label_counts) {
      if (count > 0 && ids.contains(id)) return true;
    }
  }
  return false;
}

StorageResult<SearchFlushBuild> new_vector_build(const VectorIndexDescriptor& index,
                                                 SearchLsmState state, const Manifest& working,
                                                 uint64_t share) {
  // The whole flush is one event for the index, written as a half-open range: with next_event_seq
  // at 7 it runs from 7 to 8. The caller has already refused UINT64_MAX, where the addition would
  // wrap to 0.
  const SearchEventRange events{state.next_event_seq, state.next_event_seq + 1};
  std::vector<std::string> filters = native_filter_properties(working.schema, index.label);
  VectorV6BuildBudget budget;
  // This is one index's part of the memory, as the builders of all indexes are open at the same
  // time.
  budget.memory_bytes = share;
  budget.max_filter_values = 4096;
  budget.page_rows = 256;
  budget.zstd_level = 3;
  // The builder's binding and the feed get the same list of filter names, so a payload extracted
  // from a row carries no filter that the segment does not declare.
  TRY_ASSIGN(auto builder,
             VectorV6ExternalBuilder::create(state, index, {{events}, filters, Uuid::now_v7()},
                                             budget, false, 0));
  VectorFeedIndex feed{std::move(builder),
                       index,
                       std::move(filters),
                       label_id_of(working, index.label),
                       start_search_flush_classifier(SearchIndexKind::Vector),
                       FeedKeyRange{}};
  // The builder was created from state, so state can be moved away only now.
  return SearchFlushBuild{std::move(state), events, std::move(feed)};
}

StorageResult<SearchFlushBuild> new_text_build(const TextIndexDescriptor& index,
                                               SearchLsmState state, const Manifest& working,
                                               uint64_t share) {
  const SearchEventRange events{state.next_event_seq, state.next_event_seq + 1};
  std::vector<std::string> filters = native_filter_properties(working.schema, index.label);
  TextV4BuildConfig config;
  config.memory_budget = share;
  config.filter_value_cap = 4096;
  config.posting_block_cardinality = 256;
  config.dictionary_block_cardinality = 128;
  config.compression_level = 3;
  TRY_ASSIGN(auto builder, TextV4ExternalBuilder::create(
                               state, TextV4SegmentBinding{{events}, filters, Uuid::now_v7()},
                               config, /*delta=*/true, std::nullopt));
  // The values follow the member order of TextFeedIndex. The 0 is live_token_count, which the
  // feeder raises row by row across all chunks.
  TextFeedIndex feed{std::move(builder),
                     index,
                     std::move(filters),
                     label_id_of(working, index.label),
                     start_search_flush_classifier(SearchIndexKind::Text),
                     0,
                     FeedKeyRange{}};
  return SearchFlushBuild{std::move(state), events, std::move(feed)};
}

// Runs `task` holding a permit of `gate`, as the flush's own build does.
template <class Task>
auto under_gate(FlushBuildGate& gate, const Env& env, Task&& task) -> decltype(task(nullptr)) {
  const uint64_t timeout = flush_build_gate_timeout_secs(env);
  // Capping the seconds at 1,000,000,000 before multiplying by 1000 keeps a huge setting from
  // overflowing the millisecond count. The error below still reports the uncapped timeout.
  const std::chrono::milliseconds wait(std::min<uint64_t>(timeout, 1'000'000'000ull) * 1000);
  std::optional<FlushBuildGate::Permit> permit = gate.acquire(wait);
  if (!permit) return std::unexpected(precondition(flush_msg::kGateSaturated, {dec(timeout)}));
  try {
    // The task receives the permit in shared ownership and so decides when it ends; both tasks
    // used here reset it once their work is done.
    return task(std::make_shared<FlushBuildGate::Permit>(std::move(*permit)));
  } catch (const std::exception& e) {
    // An exception thrown by the task becomes an Invariant error, so callers have one way of
    // failing to handle.
    return std::unexpected(invariant(flush_msg::kBuildFailed, {e.what()}));
  }
}

// The next chunk of `mutations` from `from`: at most 512 rows within
// `budget` bytes, counting 64 bytes and the payload per row. A row above
// the budget alone forms a chunk of its own, so that no write the commit
// accepted can stop every later flush.
StorageResult<size_t> chunk_end(std::span<const FlushNodeRow> mutations, size_t from,
                                uint64_t budget) {
  // A cost that would not fit is pinned at UINT64_MAX instead of wrapping to a small number that
  // would pass for a cheap row.
  const auto cost = [](const FlushNodeRow& m) {
    const uint64_t payload = m.payload ? m.payload->size() : 0;
    return payload > UINT64_MAX - kSearchFlushMutationOverhead
               ? UINT64_MAX
               : payload + kSearchFlushMutationOverhead;
  };
  // The first row is taken without a test, so from must be below mutations.size() and each call
  // moves forward. With a budget of 1000 and payloads of 400, 300 and 200 bytes the costs are 464,
  // 364 and 264: the first two make 828 and form a chunk, while the third would reach 1092 and
  // starts the next.
  uint64_t total = cost(mutations[from]);
  size_t end = from + 1;
  if (total > budget) return end;
  while (end < mutations.size() && end - from < kSearchFlushChunkIds) {
    uint64_t next;
    if (__builtin_add_overflow(total, cost(mutations[end]), &next)) {
      return std::unexpected(precondition(search_flush_msg::kChunkOverflow));
    }
    if (next > budget) break;
    total = next;
    ++end;
  }
  return end;
}

}  // namespace

StorageResult<SearchFlushSettings> read_search_flush_settings(uint64_t indexes, const Env& env) {
  SearchFlushSettings s;
  TRY_ASSIGN(s.max_segments, read_max_segments(env));
  // Zero indexes count as one, so the share is worked out for at least one builder.
  TRY_ASSIGN(auto memory, index_build_memory_share(IndexBuildMemoryRule::SearchFlush,
                                                   std::max<uint64_t>(indexes, 1), env));
  s.memory = memory->value;
  s.builder_share = memory->share;
  // A chunk may take a quarter of the memory and at least one byte: 1024 gives 256, and 3 gives 1
  // rather than 0.
  s.chunk_budget = std::max<uint64_t>(s.memory >> 2, 1);
  return s;
}

// The domain string, version and kind byte go in ahead of any row, so a vector and a text index
// fed the same rows start from different input. Changing any of them changes every digest, which
// is why the version is also stored beside the digest in the empty coverage.
Xxh3Hasher start_search_flush_classifier(SearchIndexKind kind) {
  Xxh3Hasher h;
  h.update(ByteView(kClassifierDomain));
  std::string head;
  BinaryWriter w(head);
  w.u16(kSearchFlushClassifierVersion);
  w.u8(kind == SearchIndexKind::Vector ? 0 : 1);
  h.update(ByteView(head));
  return h;
}

StorageResult<void> write_search_barrier(SearchLsmState state, SearchEventRange events,
                                         CoverageDisposition disposition,
                                         const SstDescriptor& nodes, const NamespaceLocation& ns,
                                         SearchFlushOutcome& out) {
  // The event counter and the coverage must be updated before the barrier is prepared, since it is
  // built from this state. The caller must likewise have added its segment or empty range already.
  state.next_event_seq = events.end;
  state.coverage.push_back(SearchCoverage{nodes.id, nodes.max_lsn, {events}, disposition});
  if (state.compat_barrier_sst_id) out.superseded_sst_ids.insert(*state.compat_barrier_sst_id);
  auto barrier = prepare_search_lsm_barrier(state, 0);
  if (!barrier) {
    return std::unexpected(
        invariant(search_flush_msg::kBarrierEncode, {barrier.error().to_string()}));
  }
  TRY_ASSIGN(ObjectPath key, object_path_join(ns, barrier->path));
  // The upload, the descriptor and the state are added only after every step that can fail, so a
  // state in the outcome has its barrier among the new SSTs and the uploads.
  out.uploads.push_back(SstArtefact{
      std::move(key), UploadSource::memory({SharedBytes::from_string(
                          std::make_shared<const std::string>(std::move(barrier->bytes)))})});
  out.new_ssts.push_back(std::move(barrier->descriptor));
  out.new_states.push_back(std::move(state));
  return {};
}

namespace {

// A finished delta, whichever its kind.
struct FinishedDelta {
  ScratchFile file;
  uint64_t length = 0;
  SearchSegmentRef segment;
  KindSpecificStats stats;
};

// An empty result means there is no segment to write, which the caller records as an empty event
// range. finish() uses up the builder, but the feed's digest and key range stay readable.
StorageResult<std::optional<FinishedDelta>> finish_feed(VectorFeedIndex& feed) {
  TRY_ASSIGN(auto done, std::move(feed.builder).finish());
  if (!done) return std::optional<FinishedDelta>();
  const VectorIndexDescriptor& d = feed.index;
  VectorGraphSstStats stats{
      d.dim,
      std::string(JsonEnumDef<VectorMetric>::names[static_cast<size_t>(d.metric)]),
      done->segment.live_payload_count,
      d.r,
      d.l_build,
      d.alpha,
      0};
  return std::optional<FinishedDelta>(
      FinishedDelta{std::move(done->file), done->object_len, done->segment, stats});
}

StorageResult<std::optional<FinishedDelta>> finish_feed(TextFeedIndex& feed) {
  TRY_ASSIGN(auto done, std::move(feed.builder).finish());
  if (!done) return std::optional<FinishedDelta>();
  // The token total is the feeder's own count over new or changed documents, not a figure from the
  // finished segment.
  TextIndexSstStats stats{done->segment.live_payload_count, 0, feed.live_token_count};
  return std::optional<FinishedDelta>(
      FinishedDelta{std::move(done->file), done->length, done->segment, stats});
}

}  // namespace

// Works through the builds in order. An error for one index returns without the outcome, so the
// artefacts already gathered for earlier indexes are dropped with it and no partial set is handed
// on.
StorageResult<SearchFlushOutcome> search_flush_finish_artifacts(
    std::vector<SearchFlushBuild> builds, const SstDescriptor& nodes, const NamespaceLocation& ns,
    uint64_t max_segments, std::set<Uuid> superseded, std::shared_ptr<void> permit) {
  SearchFlushOutcome out;
  out.superseded_sst_ids = std::move(superseded);
  for (SearchFlushBuild& build : builds) {
    SearchLsmState& state = build.state;
    TRY_ASSIGN(auto delta, std::visit([](auto& feed) { return finish_feed(feed); }, build.feed));
    CoverageDisposition disposition = SegmentCoverage{};
    if (!delta) {
      // No segment came out, so the digest over every row's before and after fingerprints is kept
      // in the coverage as evidence of what was looked at.
      const uint64_t digest =
          std::visit([](auto& feed) { return feed.push_digest.nonzero_digest(); }, build.feed);
      state.proven_empty_event_ranges.push_back(build.events);
      disposition = ProvenEmptyCoverage{kSearchFlushClassifierVersion, digest};
    } else {
      // The cap is tested only when a segment is about to be added, so an index without changes
      // still flushes when it is full. With a cap of 8, a state with 7 segments takes an eighth
      // and one with 8 is refused.
      if (state.segments.size() >= max_segments) {
        return std::unexpected(precondition(search_flush_msg::kSegmentCap,
                                            {state.index_name, dec(state.segments.size()),
                                             kEnvSearchLsmMaxSegments, dec(max_segments)}));
      }
      const bool text = state.kind == SearchIndexKind::Text;
      const std::string name =
          search_object_name(delta->segment.sst_id, state.kind, state.index_name,
                             text ? SearchObjectSuffix::TextV4 : SearchObjectSuffix::VectorV6);
      SstDescriptor d;
      d.id = delta->segment.sst_id;
      d.kind = search_index_sst_kind(state.kind);
      d.level = 0;
      d.path = search_object_relative_path(0, name);
      d.scope = state.index_name;
      d.size_bytes = delta->length;
      d.row_count = delta->segment.mutation_count;
      d.created_at = utc_now();
      // Only rows whose fingerprints differ were added to keys, so the descriptor's range spans
      // the changed nodes and not all the flushed ones.
      const FeedKeyRange& keys =
          std::visit([](auto& feed) -> const FeedKeyRange& { return feed.keys; }, build.feed);
      d.min_key = keys.min.value_or(NodeId());
      d.max_key = keys.max;
      d.min_lsn = delta->segment.min_lsn;
      d.max_lsn = delta->segment.max_lsn;
      d.kind_specific = delta->stats;
      TRY_ASSIGN(ObjectPath key, object_path_join(ns, d.path));
      std::vector<ScratchFile> files;
      files.push_back(std::move(delta->file));
      TRY_ASSIGN(UploadSource source, files_source({}, std::move(files), delta->length));
      out.uploads.push_back(SstArtefact{std::move(key), std::move(source)});
      out.new_ssts.push_back(std::move(d));
      // Moved last, because the object name and the descriptor are filled from this segment.
      state.segments.push_back(std::move(delta->segment));
    }
    // Both branches end here: the barrier must describe the segment or the empty range just added.
    // state is given away and must not be used after this.
    TRY(write_search_barrier(std::move(state), build.events, disposition, nodes, ns, out));
  }
  permit.reset();
  return out;
}

StorageResult<SearchFlushOutcome> flush_search_lsm(const SearchFlushInputs& in) {
  const Manifest& committed = in.committed.manifest();
  if (in.mutations.empty() || in.nodes.kind != SstKind::Nodes) {
    return std::unexpected(invariant(search_flush_msg::kNoNodes));
  }
  // The coverage written later claims the whole node SST, so the rows fed here must be as many as
  // that SST holds.
  if (in.nodes.row_count != in.mutations.size()) {
    return std::unexpected(invariant(search_flush_msg::kRowCount));
  }
  const uint64_t n = committed.vector_indexes.size() + committed.text_indexes.size();
  if (n == 0) return SearchFlushOutcome{};
  TRY_ASSIGN(const SearchFlushSettings settings, read_search_flush_settings(n, in.env));

  // A catalog change (invariant 1) starts new generations; any other fault
  // of the committed states is not ours to repair.
  bool committed_valid = true;
  if (auto checked = SearchLsmState::validate(committed); !checked) {
    if (checked.error().invariant != 1) {
      return std::unexpected(
          invariant(search_flush_msg::kCommittedInvalid, {checked.error().to_string()}));
    }
    committed_valid = false;
  } else if (!SearchLsmState::validate(in.working)) {
    // Here only the working manifest fails. Its states are not reused either, whatever the fault,
    // so each index starts a new generation or adopts its legacy base.
    committed_valid = false;
  }

  std::set<Uuid> superseded;
  std::vector<SearchFlushBuild> builds;
  const auto start = [&](SearchIndexKind kind,
                         const std::string& name) -> StorageResult<SearchLsmState> {
    TRY_ASSIGN(SearchLsmState state,
               resolve_working_state(kind, name, in.working, in.ns, committed_valid, superseded));
    // Stopping here keeps the event range from wrapping, which would reuse sequence numbers.
    if (state.next_event_seq == UINT64_MAX) {
      return std::unexpected(precondition(search_flush_msg::kEventsExhausted));
    }
    return state;
  };
  for (const VectorIndexDescriptor& index : in.working.vector_indexes) {
    TRY_ASSIGN(SearchLsmState state, start(SearchIndexKind::Vector, index.name));
    TRY_ASSIGN(SearchFlushBuild build,
               new_vector_build(index, std::move(state), in.working, settings.builder_share));
    builds.push_back(std::move(build));
  }
  for (const TextIndexDescriptor& index : in.working.text_indexes) {
    TRY_ASSIGN(SearchLsmState state, start(SearchIndexKind::Text, index.name));
    TRY_ASSIGN(SearchFlushBuild build,
               new_text_build(index, std::move(state), in.working, settings.builder_share));
    builds.push_back(std::move(build));
  }

  std::vector<SearchFeedIndex> feeds;
  const bool lookups = before_images_matter(committed, in.working);
  for (size_t from = 0; from < in.mutations.size();) {
    TRY_ASSIGN(const size_t end, chunk_end(in.mutations, from, settings.chunk_budget));
    // Starts as one null per row. With lookups off the nulls stay, and every row reads as having
    // no earlier version.
    std::vector<NodeViewPtr> before(end - from);
    if (lookups) {
      std::vector<NodeId> ids;
      for (size_t i = from; i < end; ++i) ids.push_back(in.mutations[i].node_id);
      TRY_ASSIGN(before, in.before_images.batch_lookup_nodes(in.committed, ids));
    }
    // Results are matched to rows by position below, so a list of another length would give nodes
    // the wrong before-image.
    if (before.size() != end - from) {
      return std::unexpected(invariant(search_flush_msg::kLookupCardinality));
    }
    std::vector<FlushedNodeRow> rows;
    rows.reserve(end - from);
    for (size_t i = from; i < end; ++i) {
      const FlushNodeRow& m = in.mutations[i];
      FlushedNodeRow row{m.node_id, m.lsn, std::nullopt, std::nullopt};
      if (m.payload) row.record = std::string(m.payload->view());
      if (const NodeViewPtr& b = before[i - from]) {
        row.previous = FlushedNodeRow::Previous{b->labels, b->properties};
      }
      rows.push_back(std::move(row));
    }
    // The rows hold their own copies of labels and properties, so the looked-up views can be let
    // go before waiting for the gate.
    before.clear();
    // The task owns the feeds while it runs. Moving them back by index is right because the feeder
    // returns the states in the order it got them; after an error they are gone and the flush
    // cannot go on.
    for (SearchFlushBuild& b : builds) feeds.push_back(std::move(b.feed));
    TRY_ASSIGN(feeds, under_gate(in.gate, in.env, [&](std::shared_ptr<void> permit) {
                 return search_flush_feed_rows(std::move(feeds), rows, std::move(permit));
               }));
    for (size_t i = 0; i < builds.size(); ++i) builds[i].feed = std::move(feeds[i]);
    feeds.clear();
    from = end;
  }

  TRY_ASSIGN(SearchFlushOutcome outcome,
             under_gate(in.gate, in.env, [&](std::shared_ptr<void> permit) {
               return search_flush_finish_artifacts(std::move(builds), in.nodes, in.ns.location,
                                                    settings.max_segments, std::move(superseded),
                                                    std::move(permit));
             }));

  // The outcome as the flush will publish it must pass the same checks.
  Manifest applied = in.working;
  // The new coverage entries name the node SST, so it is added to the copy before the check.
  applied.ssts.push_back(in.nodes);
  apply_search_flush_update(
      SearchFlushUpdate{outcome.new_ssts, outcome.superseded_sst_ids, outcome.new_states}, applied);
  if (auto checked = SearchLsmState::validate(applied); !checked) {
    return std::unexpected(
        invariant(search_flush_msg::kPreparedInvalid, {checked.error().to_string()}));
  }
  return outcome;
}

SearchLsmFlushHook::SearchLsmFlushHook(NamespaceHandle ns,
                                       std::shared_ptr<SstNodeReads> before_images, const Env& env,
                                       FlushBuildGate& gate)
    : ns_(std::move(ns)), before_images_(std::move(before_images)), env_(env), gate_(gate) {}

StorageResult<SearchFlushResult> SearchLsmFlushHook::flush(const Memtable& table,
                                                           const BuiltSst& nodes,
                                                           const ManifestView& base) {
  const std::vector<FlushNodeRow> rows = memtable_node_rows(table);
  // base serves twice, as the committed view and, through its manifest, as the working one, so for
  // flushes through this hook the two are the same.
  TRY_ASSIGN(SearchFlushOutcome outcome,
             flush_search_lsm(SearchFlushInputs{base, base.manifest(), nodes.descriptor, rows, ns_,
                                                *before_images_, env_, gate_}));
  SearchFlushResult r;
  r.update.ssts = std::move(outcome.new_ssts);
  r.update.superseded = std::move(outcome.superseded_sst_ids);
  r.update.states = std::move(outcome.new_states);
  r.artefacts = std::move(outcome.uploads);
  return r;
}

// Every client's flusher: the level-0 build and the search flush hook.
std::unique_ptr<MemtableFlusher> make_default_memtable_flusher(const NamespaceHandle& ns,
                                                               const WriterIdentity& writer) {
  return std::make_unique<SstFlusher>(ns, writer, default_search_flush_hook(ns));
}

// The result is never null: with the search flush disabled the caller gets a NoSearchFlush object
// and needs no test of its own.
std::shared_ptr<SearchFlushHook> default_search_flush_hook(const NamespaceHandle& ns,
                                                           const Env& env) {
  if (search_flush_enabled(env)) {
    // Fresh caches: before-images come from the committed SSTs alone.
    return std::make_shared<SearchLsmFlushHook>(
        ns, std::make_shared<SnapshotSstNodeReads>(ns, nullptr), env);
  }
  return std::make_shared<NoSearchFlush>();
}

}  // namespace tavrin
