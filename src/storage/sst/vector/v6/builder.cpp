/*
 * Builds one immutable vector segment from mutations that arrive in strictly ascending NodeId
 * order, holding at most one raw page of rows in memory. create fixes the page size from the
 * memory budget. push or push_reconciled then validates a change and hands it to push_version,
 * which writes a version record, appends live rows to the current page and feeds their filter
 * values to an external sorter. finish joins the spools into one object laid out as magic and
 * version table, vector pages, filter postings, footer and tail. A failed push poisons the
 * builder, so finish can't seal a half-recorded mutation.
 */
#include "storage/sst/vector/v6/builder.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/binary.h"
#include "core/crc32.h"
#include "core/text_format.h"
#include "core/xxh3.h"
#include "storage/sst/search_delta/filter_ordinals.h"
#include "storage/sst/search_delta/filter_sort_key.h"
#include "storage/sst/search_delta/zstd_block.h"

namespace tavrin {

namespace {

// Errors come in two kinds: inv reports data or counters that contradict each other or overflow,
// pre reports a broken call order, a reserved LSN or an exceeded budget.
StorageError inv(std::string_view m) { return StorageError::invariant(m); }
StorageError pre(std::string m) { return StorageError::precondition(std::move(m)); }

constexpr uint64_t kMaxFingerprintBudget = 536870904;
constexpr uint64_t kMaxPageRaw = 536870904;  // 8 + K x page_rows must fit 512 MiB
// Floor for the sorter's memory, applied when a quarter of the budget is smaller.
constexpr uint64_t kMinSorterBytes = 65536;
constexpr std::string_view kPoisoned =
    "vector v6 external builder is poisoned by an earlier push failure";
constexpr std::string_view kPostingLabel = "vector external filter posting block";

// Adds the remainder test instead of computing a + b - 1, which could wrap for a near UINT64_MAX.
// b must not be zero.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// Saturates at UINT64_MAX, so an overflowing product fails the limit checks that follow instead of
// wrapping to a small value that passes them.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// The byte form that vector_payload_fingerprint hashes: a count before each list, so the border
// between vector and filters is part of the input. Changing the order or widths here changes every
// fingerprint.
template <class W>
void encode_payload(W& w, const VectorV6Payload& p) {
  w.count(p.vector.size());
  // Hashes the bit pattern, so 0.0 and -0.0 give different bytes although payloads_equal treats
  // them as the same component.
  for (float x : p.vector) w.u32(std::bit_cast<uint32_t>(x));
  w.count(p.filters.size());
  for (const auto& [name, value] : p.filters) {
    w.text(name);
    value.encode(w);
  }
}

bool payloads_equal(const VectorV6Payload& a, const VectorV6Payload& b) {
  if (a.vector.size() != b.vector.size()) return false;
  for (size_t i = 0; i < a.vector.size(); ++i)
    if (!(a.vector[i] == b.vector[i])) return false;
  return a.filters == b.filters;
}

}  // namespace

// Hashes the domain string and then the bounded encoding, which keeps these digests apart from
// hashes of the same bytes under another prefix. push stores the result in the version record and
// push_reconciled compares it with the one already recorded, so both must go through this
// function.
StorageResult<uint64_t> vector_payload_fingerprint(const VectorV6Payload& payload) {
  for (const auto& [name, value] : payload.filters)
    if (name.empty()) return std::unexpected(inv("native-filter property name is empty"));
  TRY_ASSIGN(std::string encoded,
             encode_bounded("vector payload fingerprint", kMaxFingerprintBudget, 1,
                            kV6MaxBlockBytes, [&](auto& w) { encode_payload(w, payload); }));
  Xxh3Hasher h;
  h.update(ByteView(kVectorV6PayloadDomain));
  h.update(ByteView(encoded));
  return h.nonzero_digest();
}

// Everything a build carries between calls. The current page is described by the page_ fields
// until flush_page turns them into an entry of pages; the counters are compared with the version
// table in finish.
struct VectorV6ExternalBuilder::State {
  SearchLsmState generation;  // name, kind, signature and id only
  VectorIndexDescriptor index;
  VectorV6BuildContext context;
  VectorV6BuildBudget budget;
  // Encoded size of one row. It is the same for every row because the dimension is fixed, which
  // lets flush_page check a page by multiplication.
  uint64_t row_bytes = 0;
  // Optional so that finish can move the writer out and leave an empty slot, which push_version
  // and finish test for. The sorter below is held the same way.
  std::optional<SearchVersionTableWriter> writer;  // owns the object spool
  ScratchFile page_spool;
  std::optional<ExternalPairSorter> sorter;
  std::string page;  // the raw page being filled, capacity fixed at create
  uint64_t page_row_count = 0;
  // Ordinal of the page's first row; the others follow consecutively, so a page covers
  // page_first_ordinal up to page_first_ordinal + page_row_count - 1.
  uint64_t page_first_ordinal = 0;
  NodeId page_first, page_last;
  // Start values of an empty range: the first row's LSN replaces both through min and max.
  uint64_t page_min_lsn = UINT64_MAX, page_max_lsn = 0;
  std::vector<VectorPageRef> pages;
  uint64_t live_rows = 0, suppressions = 0, mutations = 0;
  // Net change in live nodes. push adjusts it by one per insert or removal; a reconciled build
  // keeps the value given to create.
  int64_t live_delta = 0;
  // peak_workspace is the largest single raw page, posting or footer seen, not the sum of buffers
  // held at once.
  uint64_t largest_page = 0, peak_workspace = 0, filter_values = 0;
  // Highest NodeId accepted so far, including changes push dropped as having no effect. It means
  // nothing until has_last is set.
  NodeId last;
  bool has_last = false;
  bool reconciled = false;
  bool poisoned = false;

  explicit State(ScratchFile pages_file) : page_spool(std::move(pages_file)) {}
};

VectorV6ExternalBuilder::VectorV6ExternalBuilder(std::unique_ptr<State> s) : s_(std::move(s)) {}
// The moves and the destructor are defined after State because unique_ptr needs the complete type
// to destroy it. A moved-from builder holds a null s_, and its accessors must not be called.
VectorV6ExternalBuilder::VectorV6ExternalBuilder(VectorV6ExternalBuilder&&) noexcept = default;
VectorV6ExternalBuilder& VectorV6ExternalBuilder::operator=(VectorV6ExternalBuilder&&) noexcept =
    default;
VectorV6ExternalBuilder::~VectorV6ExternalBuilder() = default;

// The effective page size, which create may have cut below the caller's limit.
uint64_t VectorV6ExternalBuilder::page_rows() const { return s_->budget.page_rows; }
int64_t VectorV6ExternalBuilder::live_delta() const { return s_->live_delta; }
bool VectorV6ExternalBuilder::poisoned() const { return s_->poisoned; }

// Checks everything before creating any spool, so a refused configuration leaves no scratch file
// behind. The caller's page_rows is an upper limit, and initial_live_delta is ignored unless
// reconciled is set.
StorageResult<VectorV6ExternalBuilder> VectorV6ExternalBuilder::create(
    const SearchLsmState& generation, const VectorIndexDescriptor& index,
    VectorV6BuildContext context, VectorV6BuildBudget budget, bool reconciled,
    int64_t initial_live_delta) {
  const uint64_t mem = budget.memory_bytes;
  if (mem < VectorV6BuildBudget::kMinMemoryBytes)
    return std::unexpected(pre(fill("vector v6 external memory budget {} is below minimum {}",
                                    {dec(mem), dec(VectorV6BuildBudget::kMinMemoryBytes)})));
  if (budget.page_rows == 0 || budget.max_filter_values == 0)
    return std::unexpected(pre("vector v6 external cardinality limits must be positive"));
  const uint64_t k = vector_v6_row_bytes(index.dim);
  // Refuses a row whose tripled size exceeds the whole budget. A row between a quarter and a third
  // of the budget still passes and gets pages of one row.
  if (sat_mul(3, k) > mem)
    return std::unexpected(
        pre(fill("one vector v6 row requires an estimated {} bytes of page/compression "
                 "workspace, above the configured {}-byte budget",
                 {dec(sat_mul(3, k)), dec(mem)})));
  // Fits a page into a quarter of the budget, but never below one row. With a quarter of
  // 16,777,216 bytes and rows of 4,000 bytes the result is 4,194 rows; a caller's limit of 1,000
  // would win over that.
  budget.page_rows = std::min(std::max(std::max(mem / 4, k) / k, uint64_t{1}), budget.page_rows);
  if (generation.kind != SearchIndexKind::Vector || generation.index_name != index.name ||
      generation.generation_id.is_nil() || context.sst_id.is_nil())
    return std::unexpected(inv("vector v6 build context disagrees with vector generation"));
  if (index.dim < 1 || index.dim > kV6MaxDimension || !std::isfinite(index.alpha) || index.r < 1 ||
      index.l_build < 1)
    return std::unexpected(inv("vector v6 descriptor configuration is invalid"));
  const uint64_t page_bytes = sat_mul(k, budget.page_rows);
  // Catches a saturated product too, and ensures that adding the 8-byte header cannot wrap.
  if (page_bytes >= UINT64_MAX - 8) return std::unexpected(inv("vector v6 page size overflows"));
  if (page_bytes > kMaxPageRaw)
    return std::unexpected(inv("vector v6 configured page exceeds the raw block limit"));
  const auto& ranges = context.event_ranges;
  bool ranges_ok = !ranges.empty();
  // Ranges must be non-empty and ascending, and neighbours may touch: 1 to 5 followed by 5 to 9
  // passes, 1 to 5 followed by 4 to 9 fails.
  for (size_t i = 0; ranges_ok && i < ranges.size(); ++i)
    ranges_ok = ranges[i].start < ranges[i].end && (i == 0 || ranges[i - 1].end <= ranges[i].start);
  if (!ranges_ok)
    return std::unexpected(inv("search delta event ranges are empty, invalid, or overlapping"));
  auto& props = context.complete_filter_properties;
  // The sorted, duplicate-free order is relied on later: stage_payload and push_version search it
  // by bisection, and a name's position is both its group number in the sorter and its index in
  // the filter directory.
  std::sort(props.begin(), props.end());
  props.erase(std::unique(props.begin(), props.end()), props.end());
  // An empty name sorts before all others, so looking at the front is enough.
  if (!props.empty() && props.front().empty())
    return std::unexpected(inv("vector v6 complete filter property is empty"));

  TRY_ASSIGN(ScratchFile object, ScratchFile::create());
  // The magic must be in the spool before the version writer takes it over, since the version
  // table follows it at the start of the finished object.
  TRY(object.append(ByteView(kVectorV6Magic)));
  TRY_ASSIGN(SearchVersionTableWriter writer, SearchVersionTableWriter::create(std::move(object)));
  TRY_ASSIGN(ScratchFile page_file, ScratchFile::create());
  auto s = std::make_unique<State>(std::move(page_file));
  s->generation.index_name = generation.index_name;
  s->generation.kind = generation.kind;
  s->generation.catalog_signature = generation.catalog_signature;
  s->generation.generation_id = generation.generation_id;
  s->index = index;
  s->context = std::move(context);
  s->budget = budget;
  s->row_bytes = k;
  s->writer.emplace(std::move(writer));
  s->sorter.emplace(std::max(mem / 4, kMinSorterBytes));
  // Reserves a full page at once, so appending rows doesn't reallocate and briefly hold two copies
  // of the page.
  s->page.reserve(static_cast<size_t>(kV6PageHeaderBytes + page_bytes));
  s->reconciled = reconciled;
  s->live_delta = reconciled ? initial_live_delta : 0;
  return VectorV6ExternalBuilder(std::move(s));
}

// Only validates and changes no state: dimension, finite components, and filter names found in the
// list given to create. push calls it on the old payload as well as the new one.
StorageResult<void> VectorV6ExternalBuilder::stage_payload(const VectorV6Payload& payload) const {
  if (payload.vector.size() != s_->index.dim)
    return std::unexpected(
        inv(fill("vector v6 payload dimension {} != declared {}",
                 {dec(uint64_t{payload.vector.size()}), dec(uint64_t{s_->index.dim})})));
  for (float x : payload.vector)
    if (!std::isfinite(x))
      return std::unexpected(inv("vector v6 payload contains a non-finite component"));
  const auto& props = s_->context.complete_filter_properties;
  for (const auto& [name, value] : payload.filters) {
    if (name.empty()) return std::unexpected(inv("native-filter property name is empty"));
    if (!std::binary_search(props.begin(), props.end(), name))
      return std::unexpected(
          inv("vector v6 payload contains an unadvertised native-filter property"));
  }
  return {};
}

// Turns an old and a new state into at most one version. Neither state, or two equal ones, writes
// nothing; only an old one writes a suppression and lowers live_delta; only a new one writes a
// live row and raises it; two different ones write a live row and leave it alone.
StorageResult<void> VectorV6ExternalBuilder::push(const VectorV6Payload* before,
                                                  const VectorV6Payload* after,
                                                  const NodeId& node_id, uint64_t lsn) {
  // The poison and mode checks stand outside the lambda, so calling the wrong push method is
  // refused without poisoning the builder.
  if (s_->poisoned) return std::unexpected(pre(std::string(kPoisoned)));
  if (s_->reconciled)
    return std::unexpected(pre("reconciled vector v6 builder requires push_reconciled"));
  auto result = [&]() -> StorageResult<void> {
    if (lsn == 0) return std::unexpected(pre("vector v6 external mutation uses reserved LSN zero"));
    if (s_->has_last && !(s_->last < node_id))
      return std::unexpected(pre("vector v6 external builder requires strictly ascending NodeIds"));
    if (before) TRY(stage_payload(*before));
    if (!after) {
      if (!before) {
        // A dropped change still advances last, so a second push for the same node is refused as
        // out of order.
        s_->last = node_id;
        s_->has_last = true;
        return {};
      }
      if (s_->live_delta == INT64_MIN) return std::unexpected(inv("vector live delta underflows"));
      // Adjusted before the version is written. If push_version then fails, the builder is
      // poisoned and finish never uses the altered value.
      s_->live_delta -= 1;
      return push_version(
          {node_id, lsn, kCanonicalSuppressionFingerprint, SearchVersionOperation::suppress()},
          nullptr);
    }
    TRY(stage_payload(*after));
    if (before && payloads_equal(*before, *after)) {
      s_->last = node_id;
      s_->has_last = true;
      return {};
    }
    TRY_ASSIGN(uint64_t fp, vector_payload_fingerprint(*after));
    if (!before) {
      if (s_->live_delta == INT64_MAX) return std::unexpected(inv("vector live delta overflows"));
      s_->live_delta += 1;
    }
    // The zero is a placeholder; push_version replaces it with the row's real ordinal.
    return push_version({node_id, lsn, fp, SearchVersionOperation::live(0)}, after);
  }();
  // Any failure inside the lambda is final, even a mere ordering mistake: the version table,
  // sorter and page may already disagree about this record, and nothing here rolls them back.
  if (!result) s_->poisoned = true;
  return result;
}

// Takes a version already chosen elsewhere and keeps its LSN and fingerprint. A live record must
// come with its payload and a suppression without one. live_delta stays untouched, and
// push_version checks the LSN and the NodeId order.
StorageResult<void> VectorV6ExternalBuilder::push_reconciled(const SearchVersionRecord& record,
                                                             const VectorV6Payload* payload) {
  if (s_->poisoned) return std::unexpected(pre(std::string(kPoisoned)));
  if (!s_->reconciled) return std::unexpected(pre("ordinary vector v6 builder requires push"));
  auto result = [&]() -> StorageResult<void> {
    if (!record.operation.is_live()) {
      if (payload)
        return std::unexpected(inv("reconciled vector operation and payload presence disagree"));
      if (record.payload_fingerprint != kCanonicalSuppressionFingerprint)
        return std::unexpected(
            inv("reconciled vector suppression has a non-canonical fingerprint"));
      return push_version(record, nullptr);
    }
    if (!payload)
      return std::unexpected(inv("reconciled vector operation and payload presence disagree"));
    TRY(stage_payload(*payload));
    TRY_ASSIGN(uint64_t fp, vector_payload_fingerprint(*payload));
    // Recomputes the hash from the payload, so a payload paired with the wrong record is refused
    // before anything is written.
    if (fp != record.payload_fingerprint)
      return std::unexpected(
          inv("reconciled vector payload fingerprint differs from its source winner"));
    return push_version(record, payload);
  }();
  if (!result) s_->poisoned = true;
  return result;
}

// Shared last step of both push methods. payload must be non-null for a live record, which the
// callers ensure. The version record, filter keys and page row all carry the same ordinal, and
// that is what ties the three structures together.
StorageResult<void> VectorV6ExternalBuilder::push_version(const SearchVersionRecord& record,
                                                          const VectorV6Payload* payload) {
  State& s = *s_;
  if (record.lsn == 0)
    return std::unexpected(pre("vector v6 external mutation uses reserved LSN zero"));
  if (s.has_last && !(s.last < record.node_id))
    return std::unexpected(pre("vector v6 external builder requires strictly ascending NodeIds"));
  const bool live = record.operation.is_live();
  const uint64_t rows = s.live_rows + (live ? 1 : 0);
  // Estimates the in-memory directories at 128 bytes per version page and per vector page,
  // counting the record about to be added. With 1,000 rows per page, 2,500 live rows contribute 3
  // pages or 384 bytes. Checking first refuses the record before the writer sees it.
  const uint64_t dir = sat_mul(
      128, ceil_div(s.mutations + 1, kSvRecordsPerPage) + ceil_div(rows, s.budget.page_rows));
  if (dir > s.budget.memory_bytes / 4)
    return std::unexpected(
        pre(fill("vector v6 sparse directories require an estimated {} bytes, above their "
                 "configured workspace",
                 {dec(dir)})));
  if (!s.writer) return std::unexpected(inv("vector v6 version writer is absent"));
  if (live) {
    // Live rows are numbered from 0 without gaps and suppressions take no number: live,
    // suppressed, live gives 0, none, 1.
    const uint64_t ordinal = s.live_rows;
    TRY(s.writer->push_record(record.node_id, record.lsn, record.payload_fingerprint,
                              SearchVersionOperation::live(ordinal)));
    const auto& props = s.context.complete_filter_properties;
    std::string key;
    for (const auto& [name, value] : payload->filters) {
      const auto it = std::lower_bound(props.begin(), props.end(), name);
      if (it == props.end() || *it != name)
        return std::unexpected(inv("vector v6 payload contains an unadvertised filter"));
      const uint64_t index = static_cast<uint64_t>(it - props.begin());
      if (index > UINT32_MAX) return std::unexpected(inv("vector filter ordinal exceeds u32"));
      if (!s.sorter) return std::unexpected(inv("vector filter sorter is absent"));
      key.clear();
      append_filter_sort_key(key, value);
      // The sorter's record carries a NodeId, so the row ordinal travels in its low half with the
      // high half zero. write_filter_postings unpacks it and refuses a non-zero high half.
      TRY(s.sorter->push(static_cast<uint32_t>(index), ByteView(key),
                         NodeId::from_halves(0, ordinal)));
    }
    // The first row opens the page. Opening it lazily means no empty page exists after a flush,
    // and the ordinal, first NodeId and LSN range restart here.
    if (s.page_row_count == 0) {
      s.page.clear();
      BinaryWriter w(s.page);
      w.u32(0);  // row count, patched by flush_page
      w.u32(s.index.dim);
      s.page_first_ordinal = ordinal;
      s.page_first = record.node_id;
      s.page_min_lsn = UINT64_MAX;
      s.page_max_lsn = 0;
    }
    append_vector_v6_row(s.page, record.node_id, record.lsn, record.payload_fingerprint,
                         payload->vector);
    // NodeIds ascend, so the latest row is always the page's upper bound.
    s.page_last = record.node_id;
    s.page_min_lsn = std::min(s.page_min_lsn, record.lsn);
    s.page_max_lsn = std::max(s.page_max_lsn, record.lsn);
    s.page_row_count += 1;
    if (s.live_rows == UINT64_MAX) return std::unexpected(inv("vector v6 live count overflows"));
    s.live_rows += 1;
    if (s.page_row_count == s.budget.page_rows) TRY(flush_page());
  } else {
    TRY(s.writer->push_record(record.node_id, record.lsn, record.payload_fingerprint,
                              SearchVersionOperation::suppress()));
    if (s.suppressions == UINT64_MAX)
      return std::unexpected(inv("vector v6 suppress count overflows"));
    s.suppressions += 1;
  }
  if (s.mutations == UINT64_MAX) return std::unexpected(inv("vector mutation count overflows"));
  s.mutations += 1;
  // Moves forward only once the whole record has been accepted.
  s.last = record.node_id;
  s.has_last = true;
  return {};
}

// Compresses the filled page into the page spool and records its reference. An empty page is a
// no-op, so finish can call this whether or not the last page was just flushed.
StorageResult<void> VectorV6ExternalBuilder::flush_page() {
  State& s = *s_;
  if (s.page_row_count == 0) return {};
  // Rows are appended with consecutive ordinals in NodeId order by
  // push_version; the raw size follows from the row count.
  const uint64_t raw = kV6PageHeaderBytes + s.page_row_count * s.row_bytes;
  // Three rows of 4,000 bytes must give 12,008 bytes with the header. Another size means that a
  // row was encoded with a width other than row_bytes.
  if (raw != s.page.size())
    return std::unexpected(inv("vector v6 page rows are not contiguous and sorted"));
  s.largest_page = std::max(s.largest_page, raw);
  s.peak_workspace = std::max(s.peak_workspace, raw);
  if (s.page_row_count > UINT32_MAX)
    return std::unexpected(inv("vector v6 page row count exceeds u32"));
  BinaryWriter(s.page).patch_u32(0, static_cast<uint32_t>(s.page_row_count));
  TRY_ASSIGN(SearchBlockRef block,
             write_zstd_block(s.page_spool, ByteView(s.page), s.budget.zstd_level, kVectorPageLabel,
                              kVectorV6BlockLimits));
  // The block's offset counts from the start of the page spool; finish shifts it once the spools
  // are joined.
  s.pages.push_back(VectorPageRef{s.page_first_ordinal, static_cast<uint32_t>(s.page_row_count),
                                  s.page_first, s.page_last, s.page_min_lsn, s.page_max_lsn,
                                  block});
  s.page_row_count = 0;
  s.page.clear();
  return {};
}

namespace {

// One (property, value) posting as write_filter_postings assembles it: LEB128
// deltas until they take as many bytes as the bitmap, then the bitmap.
struct PostingAssembly {
  uint64_t rows = 0;
  uint64_t bitmap_bytes = 0;
  // The extra 10 bytes are the longest LEB128 form of a 64-bit value. add converts as soon as the
  // size reaches bitmap_bytes, so the buffer holds at most bitmap_bytes - 1 + 10 bytes and never
  // regrows.
  std::vector<uint8_t> sparse;  // capacity bitmap_bytes + 10, reserved once
  std::vector<uint8_t> dense;   // bitmap_bytes, reserved once
  bool is_dense = false;
  uint64_t count = 0;
  // Only meaningful while count is above zero, which is why reset leaves it alone.
  uint64_t previous = 0;

  // Clears the contents but keeps rows, bitmap_bytes and the reserved buffers for the next
  // posting.
  void reset() {
    sparse.clear();
    dense.clear();
    is_dense = false;
    count = 0;
  }

  // Ordinal 10 sets bit 2 of byte 1, the mask 4. dense must already have its full size, which add
  // arranges when it switches form.
  StorageResult<void> set_bit(uint64_t ordinal) {
    if (ordinal >= rows) return std::unexpected(inv(kVectorV6FilterMessages.leaves_rows));
    if (ordinal / 8 >= dense.size())
      return std::unexpected(inv(kVectorV6FilterMessages.leaves_bitmap));
    dense[ordinal / 8] |= static_cast<uint8_t>(1u << (ordinal % 8));
    return {};
  }

  // Ordinals must strictly increase, so a duplicate is an error. With bitmap_bytes 2, ordinals 3
  // and 5 are stored as the bytes 3 and 2; the second fills the limit, and the posting becomes a
  // bitmap whose first byte is 40.
  StorageResult<void> add(uint64_t ordinal) {
    if (count > 0 && ordinal <= previous)
      return std::unexpected(inv("vector filter ordinals are not strictly increasing"));
    if (count == UINT64_MAX) return std::unexpected(inv("vector filter count overflows"));
    if (is_dense) {
      TRY(set_bit(ordinal));
    } else {
      // The first ordinal is stored whole, later ones as the distance from their predecessor.
      write_sparse_varint(sparse, count == 0 ? ordinal : ordinal - previous);
      if (sparse.size() >= bitmap_bytes) {
        dense.assign(static_cast<size_t>(bitmap_bytes), 0);
        const std::span<const uint8_t> bytes(sparse.data(), sparse.size());
        size_t pos = 0;
        uint64_t at = 0;
        // Runs through count inclusive because the current ordinal is already in sparse while
        // count is raised only at the end of add.
        for (uint64_t i = 0; i <= count; ++i) {
          TRY_ASSIGN(uint64_t d, read_sparse_varint(bytes, pos, kVectorV6VarintMessages));
          at = i == 0 ? d : at + d;
          TRY(set_bit(at));
        }
        sparse.clear();
        is_dense = true;
      }
    }
    previous = ordinal;
    count += 1;
    return {};
  }
};

}  // namespace

// Drains the sorter into one posting block per (property, value) at the end
// of `out`; returns the filter directory.
static StorageResult<std::vector<FilterDirectoryEntry>> write_filter_postings(
    ScratchFile& out, ExternalPairSorter sorter, uint64_t rows,
    const std::vector<std::string>& properties, const VectorV6BuildBudget& budget,
    uint64_t& peak_workspace, uint64_t& filter_values) {
  // One bitmap over all live rows must fit a quarter of the budget, with a floor of 4,096 bytes.
  // This is tested up front, even if every posting would stay sparse.
  const uint64_t m = filter_bitmap_bytes(rows);
  const uint64_t w = std::max(budget.memory_bytes / 4, uint64_t{4096});
  if (m > w)
    return std::unexpected(
        pre(fill("one vector native-filter bitmap requires {} bytes, above its {}-byte workspace",
                 {dec(m), dec(w)})));
  std::vector<FilterDirectoryEntry> directory;
  directory.reserve(properties.size());
  // Every advertised property gets an entry in sorted order, so the sorter's group number indexes
  // it directly. A property without any value keeps an empty list.
  for (const std::string& name : properties) directory.push_back({name, rows, {}});
  TRY_ASSIGN(PairMergeCursor cursor, std::move(sorter).finish());
  PostingAssembly posting;
  posting.rows = rows;
  posting.bitmap_bytes = m;
  uint32_t property = 0;
  std::string key;
  bool open = false;

  // Writes the posting described by property, key and posting. The loop calls it when the next
  // record is already in hand, which is why the key is kept as a copy.
  auto finish_posting = [&]() -> StorageResult<void> {
    if (property >= directory.size())
      return std::unexpected(inv("vector filter property ordinal is out of bounds"));
    FilterDirectoryEntry& entry = directory[property];
    // The limit on distinct values applies to each property separately and is checked before the
    // new block is written.
    if (entry.values.size() >= budget.max_filter_values)
      return std::unexpected(pre(fill("vector native filter '{}' exceeds {} distinct values",
                                      {entry.property, dec(budget.max_filter_values)})));
    TRY_ASSIGN(FilterValue value, decode_filter_sort_key(ByteView(key)));
    if (!posting.is_dense && posting.count == 0)
      return std::unexpected(inv("vector v6 filter posting input is inconsistent"));
    const std::vector<uint8_t>& raw = posting.is_dense ? posting.dense : posting.sparse;
    peak_workspace = std::max<uint64_t>(peak_workspace, raw.size());
    TRY_ASSIGN(SearchBlockRef block,
               write_zstd_block(out, ByteView(raw.data(), raw.size()), budget.zstd_level,
                                kPostingLabel, kVectorV6BlockLimits));
    entry.values.push_back(FilterValueRef{
        std::move(value), posting.count,
        posting.is_dense ? FilterPostingEncoding::Dense : FilterPostingEncoding::Sparse, block});
    if (filter_values == UINT64_MAX)
      return std::unexpected(inv("vector filter value count overflows"));
    filter_values += 1;
    return {};
  };

  for (;;) {
    TRY_ASSIGN(const SortRecord* rec, cursor.next_ref());
    if (!rec) break;
    if (rec->node.high() != 0) return std::unexpected(inv("vector filter ordinal exceeds u64"));
    const uint64_t ordinal = rec->node.low();
    if (ordinal >= rows)
      return std::unexpected(inv("vector filter observation leaves live ordinals"));
    // Relies on the merge delivering equal group and key side by side, so a change in either one
    // ends the posting.
    if (!open || rec->group != property || rec->key != key) {
      if (open) TRY(finish_posting());
      if (!open) {
        // Both buffers at their final capacity from the first posting on.
        posting.sparse.reserve(static_cast<size_t>(m + 10));
        posting.dense.reserve(static_cast<size_t>(m));
      }
      posting.reset();
      property = rec->group;
      key = rec->key;
      open = true;
    }
    TRY(posting.add(ordinal));
  }
  // The last posting has no following record to close it.
  if (open) TRY(finish_posting());
  return directory;
}

// Consumes the builder: the writer, sorter and page list are moved out on the way. Returns an
// empty optional when no version was written, which includes a run of pushes that were all dropped
// as having no effect.
StorageResult<std::optional<VectorV6Segment>> VectorV6ExternalBuilder::finish() && {
  State& s = *s_;
  if (s.poisoned)
    return std::unexpected(pre("cannot finish a poisoned vector v6 external builder"));
  if (s.mutations == 0) return std::optional<VectorV6Segment>();
  TRY(flush_page());
  // Swapping with an empty string gives the memory back, whereas clear may keep the capacity.
  std::string().swap(s.page);  // the postings and the footer reuse its share of the budget
  if (!s.writer) return std::unexpected(inv("vector v6 version writer is absent"));
  SearchVersionTableWriter writer = std::move(*s.writer);
  s.writer.reset();
  TRY_ASSIGN(auto table, std::move(writer).finish());
  auto& [object_spool, table_ref] = table;
  // Cross-checks the version table against the rows numbered here, since page and posting ordinals
  // count on the two agreeing.
  if (table_ref.live_count != s.live_rows || table_ref.suppress_count != s.suppressions)
    return std::unexpected(inv("vector v6 external version counts diverged"));

  TRY_ASSIGN(ScratchFile out, ScratchFile::create());
  const uint64_t a = object_spool.length();
  const uint64_t p = s.page_spool.length();
  // The version spool goes first, so offsets inside it stay valid; the page spool follows at
  // offset a.
  TRY(copy_scratch_range(object_spool, 0, a, out, 0));
  TRY(copy_scratch_range(s.page_spool, 0, p, out, a));
  for (VectorPageRef& page : s.pages) {
    if (page.block.offset > UINT64_MAX - a)
      return std::unexpected(inv("vector page offset overflows"));
    // With a version spool of 10,000 bytes, a page at offset 500 of its own spool ends up at
    // 10,500.
    page.block.offset += a;
  }
  if (a > UINT64_MAX - p) return std::unexpected(inv("vector spool length overflows"));
  if (a + p != out.length())
    return std::unexpected(inv("vector v6 external spool copy length changed"));

  if (!s.sorter) return std::unexpected(inv("vector filter sorter is absent"));
  ExternalPairSorter sorter = std::move(*s.sorter);
  s.sorter.reset();
  // Postings are written straight into the joined object, so their offsets need no shift. This
  // must come after the copies, which place the pages at offset a.
  TRY_ASSIGN(std::vector<FilterDirectoryEntry> filters,
             write_filter_postings(out, std::move(sorter), s.live_rows,
                                   s.context.complete_filter_properties, s.budget, s.peak_workspace,
                                   s.filter_values));

  const uint32_t metric = static_cast<uint32_t>(s.index.metric);
  // Computed after the page offsets were shifted and before pages and filters are moved into the
  // footer; moved earlier or later it would cover different values.
  TRY_ASSIGN(uint64_t digest, vector_v6_content_digest(table_ref, s.index.dim, metric, s.live_delta,
                                                       s.pages, filters));
  SearchSegmentRef segment;
  segment.sst_id = s.context.sst_id;
  segment.role = SearchSegmentRole::Delta;
  segment.format = SearchSegmentFormat::VectorV6;
  segment.payload = SearchSegmentPayload::Complete;
  segment.event_ranges = s.context.event_ranges;
  segment.min_lsn = table_ref.min_lsn;
  segment.max_lsn = table_ref.max_lsn;
  segment.mutation_count = table_ref.record_count;
  segment.live_payload_count = table_ref.live_count;
  segment.suppress_count = table_ref.suppress_count;
  segment.content_xxh3 = digest;
  segment.complete_filter_properties = s.context.complete_filter_properties;
  segment.stats = VectorSegmentStats{SearchStatDelta{s.live_delta}};
  segment.equal_lsn_conflict_count = 0;

  VectorV6Footer footer;
  TRY_ASSIGN(footer.binding, CommonDeltaFooter::from_builder(s.generation, segment, table_ref));
  footer.dimension = s.index.dim;
  footer.metric = metric;
  footer.live_delta = s.live_delta;
  footer.pages = std::move(s.pages);
  footer.filters = std::move(filters);
  TRY_ASSIGN(std::string bytes, encode_vector_v6_footer(footer));
  // The encoded footer may take at most half the budget.
  if (bytes.size() > s.budget.memory_bytes / 2)
    return std::unexpected(
        pre(fill("vector v6 footer requires {} bytes, above its configured workspace",
                 {dec(uint64_t{bytes.size()})})));
  s.peak_workspace = std::max<uint64_t>(s.peak_workspace, bytes.size());

  // The tail follows the footer and gives its length and CRC-32, so a reader can start at the end
  // of the object, locate the footer and verify it before decoding.
  std::string tail;
  tail.reserve(kV6TailBytes);
  BinaryWriter w(tail);
  w.bytes(ByteView(kVectorV6EndMarker));
  w.u64(bytes.size());
  w.u32(crc32(ByteView(bytes)));
  TRY(out.append(ByteView(bytes)));
  TRY(out.append(ByteView(tail)));
  TRY(out.sync());
  // Taken after the last append and kept in a local, because out is moved into the result below.
  const uint64_t object_len = out.length();
  TRY(out.rewind());
  if (footer.pages.size() > UINT32_MAX)
    return std::unexpected(inv("vector page count exceeds u32"));
  // Final check of the largest single buffer against the whole budget; the object is already
  // written by then, and an error here discards it.
  if (s.peak_workspace > s.budget.memory_bytes)
    return std::unexpected(pre(fill("vector v6 external build exceeded its {}-byte memory contract",
                                    {dec(s.budget.memory_bytes)})));
  // The page count comes from the footer because s.pages was moved into it.
  VectorV6Segment done{std::move(out), object_len,          std::move(segment),
                       table_ref,      s.live_rows,         s.suppressions,
                       s.mutations,    footer.pages.size(), s.peak_workspace};
  return std::optional<VectorV6Segment>(std::move(done));
}

}  // namespace tavrin
