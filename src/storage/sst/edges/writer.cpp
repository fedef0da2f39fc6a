/*
 * Turns edges, pushed in ascending key and partner order, into one object of checksummed sections.
 * While edges arrive, each kind of data gathers in its own spool or column; when the key changes,
 * end_key() encodes the finished key's partners and records where they lie. finish() closes the
 * last key, streams the spools through a SectionAssembler into object_, which already holds the
 * key ids, and adds binding, checksum directory and footer. EdgePointBuilder builds an optional
 * sidecar alongside, dropped without an error when it passes a size limit.
 */
#include "storage/sst/edges/writer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "core/binary.h"
#include "core/text_format.h"
#include "core/xxh3.h"
#include "storage/settings.h"
#include "storage/sst/edges/encoding.h"
#include "storage/sst/edges/fence_index.h"
#include "storage/sst/edges/identity_binding.h"
#include "storage/sst/edges/page_checksums.h"
#include "storage/sst/edges/section_assembler.h"

namespace tavrin {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// What the object starts with until finish() knows the header's flags.
constexpr std::array<uint8_t, kEdgeHeaderSize> kHeaderPlaceholder{};

std::unexpected<StorageError> invariant(std::string m) {
  return std::unexpected(StorageError::invariant(m));
}

// Little-endian, so the low bytes come first; write_offsets() relies on that when it shortens an
// offset.
StorageResult<void> write_u64(EdgeSpool& spool, uint64_t v) {
  uint8_t b[8];
  store_le<uint64_t>(b, v);
  return spool.write_all(ByteView(b, 8));
}

StorageResult<uint64_t> checked_add(uint64_t a, uint64_t b, std::string_view message) {
  if (b > kU64Max - a) return invariant(std::string(message));
  return a + b;
}

}  // namespace

StorageResult<std::vector<uint8_t>> EdgeSstBuild::read_object() const {
  std::vector<uint8_t> out;
  out.reserve(total_length);
  for (const auto& p : parts) {
    const size_t at = out.size();
    out.resize(at + p.length());
    TRY(p.read_at(0, out.data() + at, p.length()));
  }
  return out;
}

// A spooled object is a memory prefix followed by files. Memory parts ahead of the first file join
// the prefix; a later one is written to a file of its own to keep the byte order. Parts memory,
// file, memory give one prefix piece and two files.
StorageResult<SpooledObject> EdgeSstBuild::into_spooled_object() {
  std::vector<SharedBytes> prefix;
  std::vector<SpoolFile> files;
  for (auto& p : parts) {
    if (p.in_memory()) {
      if (files.empty()) {
        prefix.push_back(p.bytes());
        continue;
      }
      TRY_ASSIGN(SpoolFile f, SpoolFile::create_anonymous(spool_dir()));
      TRY(f.write_all(p.bytes().span()));
      files.push_back(std::move(f));
      continue;
    }
    files.push_back(std::move(*p.take_file()));
  }
  parts.clear();
  return SpooledObject::from_parts(std::move(prefix), std::move(files), total_length);
}

// Appends the value file to the page file at page_region_end, leaving one file. Dropping values
// afterwards makes a second call a no-op.
StorageResult<void> EdgePointSidecar::join_regions() {
  if (!index.values) return {};
  // Both files are written out (the builder synced them when it finished).
  TRY(copy_spool_range(index.values->fd(), 0, index.pages.fd(), index.page_region_end,
                       index.value_region_length));
  index.values.reset();
  // Synced here too, so that handing the file over (which syncs it) and
  // the upload find nothing left to write.
  return index.pages.sync();
}

StorageResult<SpooledObject> EdgePointSidecar::into_spooled_object() {
  TRY(join_regions());
  std::vector<SpoolFile> files;
  TRY_ASSIGN(SpoolFile pages, std::move(index.pages).into_spool_file());
  files.push_back(std::move(pages));
  return SpooledObject::from_parts({}, std::move(files), total_length);
}

EdgePointBuilder::EdgePointBuilder(std::vector<std::string> property_names, const Env& env)
    : property_names_(std::move(property_names)),
      limits_(EdgePointLimits::from_env(env)),
      index_(std::in_place, PagedIndexKind::EdgePoint) {}

// Dropping the index turns later pushes into no-ops; the sidecar is left out while the SST itself
// is still built.
void EdgePointBuilder::skip() {
  index_.reset();
  skipped_ = true;
}

// A test before any encoding: an estimate from the raw values that passes the entry limit drops
// the sidecar for good. A limit of 0 means none, and tombstones are let through because they carry
// no payload.
bool EdgePointBuilder::admits(const EdgeSstRecord& r) {
  if (!index_) return false;
  const uint64_t entry_limit = limits_.max_entry_bytes;
  if (!r.tombstone && entry_limit != 0) {
    const uint64_t raw =
        edge_point_raw_estimate(r.overflow_json, property_names_, r.property_values);
    if (raw > UINT64_MAX - kEdgePointEntryOverhead || raw + kEdgePointEntryOverhead > entry_limit) {
      skip();
      return false;
    }
  }
  return true;
}

// Picks the payload by precedence: the caller's point payload, the overflow text when it is marked
// as one, then a payload built from the properties. A live edge with none of these gets an empty
// JSON object, a tombstone an empty body.
StorageResult<void> EdgePointBuilder::encode_value(const std::vector<std::string>& property_names,
                                                   const EdgeSstRecord& r,
                                                   std::vector<uint8_t>& out) {
  using namespace edge_text;
  std::string payload;
  bool any_property = r.overflow_json.has_value();
  for (const auto& v : r.property_values) any_property |= v.has_value();
  const std::string* given = nullptr;  // the caller's payload, taken as given
  if (!r.tombstone) {
    if (r.point_payload) {
      given = &*r.point_payload;
    } else if (r.overflow_is_point_payload && r.overflow_json) {
      given = &*r.overflow_json;
    } else if (any_property) {
      TRY_ASSIGN(payload, edge_point_payload(r.overflow_json, property_names, r.property_values));
    } else {
      payload = "{}";
    }
  }
  const std::string_view body = given ? std::string_view(*given) : std::string_view(payload);
  if (body.size() > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(StorageError::invariant(kEpPayload4G));
  }
  encode_edge_point_record(r.lsn, r.tombstone, body, out);
  return {};
}

// Tests the encoded size against the entry limit, then the running total against the sidecar
// limit. The new total waits in pending_estimate_ until append() has stored the entry. Its sums
// stop at the maximum, so a huge total cannot wrap to a small one.
void EdgePointBuilder::admit_value(uint64_t size) {
  const uint64_t entry_limit = limits_.max_entry_bytes;
  if (entry_limit != 0 && size + kEdgePointEntryOverhead > entry_limit) {
    skip();
    return;
  }
  uint64_t estimate = estimate_;
  estimate = kEdgePointEntryOverhead > UINT64_MAX - estimate ? UINT64_MAX
                                                             : estimate + kEdgePointEntryOverhead;
  estimate = size > UINT64_MAX - estimate ? UINT64_MAX : estimate + size;
  const uint64_t sidecar_limit = limits_.max_sst_bytes;
  if (sidecar_limit != 0 && estimate > sidecar_limit) {
    skip();
    return;
  }
  pending_estimate_ = estimate;
}

// First half of a pair with commit(): encodes into record_ and tests the limits without adding to
// the index, so the writer can still refuse the record for its order.
StorageResult<void> EdgePointBuilder::prepare(const EdgeSstRecord& r) {
  if (!admits(r)) return {};
  record_.clear();
  TRY(encode_value(property_names_, r, record_));
  admit_value(record_.size());
  return {};
}

// Does nothing once the sidecar is dropped, which admit_value() may have done just before. An
// entry that the index reports as not fitting drops the sidecar too, rather than failing the
// write.
StorageResult<void> EdgePointBuilder::append(const EdgeSstRecord& r, ByteView value,
                                             std::optional<uint32_t> value_crc) {
  if (!index_) return {};
  const auto key = edge_point_key(r.key.data(), r.partner.data());
  TRY_ASSIGN(const bool fitted, value_crc ? index_->push_external(key, value, *value_crc)
                                          : index_->push_external(key, value));
  if (fitted) {
    estimate_ = pending_estimate_;
  } else {
    skip();
  }
  return {};
}

StorageResult<void> EdgePointBuilder::commit(const EdgeSstRecord& r) {
  return append(r, ByteView(record_));
}

// Takes a value that is already encoded. admits() comes first, so an encoding error no longer
// matters once the sidecar is dropped.
StorageResult<void> EdgePointBuilder::push_encoded(const EdgeSstRecord& r,
                                                   StorageResult<ByteView> value,
                                                   std::optional<uint32_t> value_crc) {
  if (!admits(r)) return {};
  if (!value) return std::unexpected(std::move(value.error()));
  admit_value(value->size());
  return append(r, *value, value_crc);
}

StorageResult<void> EdgePointBuilder::finish(uint64_t edge_count, EdgeSstBuild& build) && {
  using namespace edge_text;
  if (index_) {
    TRY_ASSIGN(SpooledPagedIndex index, std::move(*index_).finish());
    index_.reset();
    const uint64_t sidecar_limit = limits_.max_sst_bytes;
    if (sidecar_limit != 0 && index.total_size > sidecar_limit) {
      skipped_ = true;
    } else {
      // Every edge must have its entry; a sidecar with gaps would miss edges that the SST holds.
      if (index.entry_count != edge_count) return invariant(std::string(kEpCount));
      const uint64_t total_size = index.total_size;
      const uint64_t entries = index.entry_count;
      build.edge_points.emplace(EdgePointSidecar{std::move(index), total_size, entries});
    }
  }
  build.edge_points_skipped = skipped_;
  return {};
}

// Column 0 holds the overflow text and column c property c - 1, the order push_column() relies on.
// The filter is sized from the expected key count, raised to at least one key and one bit per key.
EdgeSstWriter::EdgeSstWriter(EdgeSstWriterConfig config, const Env& env)
    : config_(std::move(config)),
      max_split_degree_(config_.max_split_degree.value_or(kDefaultMaxSplitDegree)),
      uuid_(Uuid::now_v7()),
      bloom_(BloomFilter::for_keys(std::max<uint64_t>(config_.expected_keys, 1),
                                   std::max<uint8_t>(config_.bloom_bits_per_key, 1))) {
  columns_.reserve(config_.property_names.size() + 1);
  columns_.push_back({EdgePropertyColumn(std::string(kOverflowJsonStream), config_.zstd_pages,
                                         config_.page_pool)});
  for (const auto& name : config_.property_names) {
    columns_.push_back({EdgePropertyColumn(name, config_.zstd_pages, config_.page_pool)});
  }
  if (!config_.inverse && !config_.edge_points_apart) {
    edge_points_.emplace(config_.property_names, env);
  }
}

// push_column() indexes property_values by column, so this has to pass before a record reaches it.
StorageResult<void> EdgeSstWriter::check_shape(const EdgeSstRecord& record) const {
  using namespace edge_text;
  if (record.property_values.size() != config_.property_names.size()) {
    return invariant(
        fill(kWPropertyCount, {dec(uint64_t{record.property_values.size()}),
                               dec(uint64_t{config_.property_names.size()}), config_.edge_type}));
  }
  return {};
}

// Keys must not descend, and partners must strictly ascend within a key, so a duplicate edge is
// refused. The sidecar entry is prepared first but committed only after the order checks, so a
// misplaced record never reaches its index.
StorageResult<void> EdgeSstWriter::push_keyed(const EdgeSstRecord& record) {
  using namespace edge_text;
  if (edge_points_) TRY(edge_points_->prepare(record));
  if (!current_key_) {
    current_key_ = record.key;
    if (!config_.bloom_from_pushed_keys) bloom_.insert(record.key);
  } else {
    const int c = compare_id16(record.key, *current_key_);
    if (c < 0) return invariant(std::string(kWKeyOrder));
    if (c == 0) {
      if (last_partner_ && compare_id16(record.partner, *last_partner_) <= 0) {
        return invariant(std::string(kWPartnerOrder));
      }
    } else {
      // Closes the old key while current_key_, degree_ and split_cost_ still describe it.
      TRY(end_key());
      current_key_ = record.key;
      if (!config_.bloom_from_pushed_keys) bloom_.insert(record.key);
    }
  }
  if (edge_points_) TRY(edge_points_->commit(record));
  TRY(key_partners_.write_all(record.partner));
  const uint64_t hi = split_hi(record.partner.data());
  // Adds what this partner would take in split form: a varint of the step from the previous high
  // half, plus 8 low bytes. end_key() weighs the total against 16 bytes per partner.
  TRY_ASSIGN(split_cost_,
             checked_add(split_cost_, varint_length(hi - prev_split_) + 8, kWSplitCost));
  prev_split_ = hi;
  TRY_ASSIGN(degree_, checked_add(degree_, 1, kWDegree));
  last_partner_ = record.partner;
  ++edge_count_;
  return {};
}

// Tombstone bits fill each byte from the lowest bit: edge 10, counted from 0, is bit 2 of byte 1.
// An unfinished last byte waits in tombstone_byte_ for finish().
StorageResult<void> EdgeSstWriter::push_lsn(const EdgeSstRecord& record) {
  TRY(write_u64(lsns_, record.lsn));
  if (record.tombstone) {
    tombstone_byte_ |= static_cast<uint8_t>(1u << tombstone_bits_);
    ++tombstone_count_;
  }
  if (++tombstone_bits_ == 8) {
    TRY(tombstones_.write_all(ByteView(&tombstone_byte_, 1)));
    tombstone_byte_ = 0;
    tombstone_bits_ = 0;
  }
  min_lsn_ = std::min(min_lsn_, record.lsn);
  max_lsn_ = std::max(max_lsn_, record.lsn);
  return {};
}

// An absent value is pushed as well, so that row i of each column stays edge i.
StorageResult<void> EdgeSstWriter::push_column(size_t column, const EdgeSstRecord& record) {
  const std::optional<std::string>& value =
      column == 0 ? record.overflow_json : record.property_values[column - 1];
  return columns_[column].column.push(value ? std::optional<std::string_view>(*value)
                                            : std::nullopt);
}

StorageResult<void> EdgeSstWriter::push_edge(const EdgeSstRecord& record) {
  TRY(check_shape(record));
  TRY(push_keyed(record));
  TRY(push_lsn(record));
  for (size_t c = 0; c < columns_.size(); ++c) TRY(push_column(c, record));
  return {};
}

// Merges the results of push_keys() and push_values() into the failure that push_edge() would have
// met first. Both failing at 5 gives the keys' failure, as keys go before values; keys at 7 and
// values at 3 give the values'.
std::optional<EdgePushFailure> first_push_failure(std::optional<EdgePushFailure> keys,
                                                  std::optional<EdgePushFailure> values) {
  if (keys && (!values || keys->index <= values->index)) return keys;
  return values;
}

// Leaves the columns alone, while push_values() changes nothing else. Both need the same records
// for the rows to agree. Stops at the first failure and returns its index, undoing nothing.
std::optional<EdgePushFailure> EdgeSstWriter::push_keys(std::span<const EdgeSstRecord> records) {
  for (size_t i = 0; i < records.size(); ++i) {
    const EdgeSstRecord& r = records[i];
    StorageResult<void> pushed = check_shape(r);
    if (pushed) pushed = push_keyed(r);
    if (pushed) pushed = push_lsn(r);
    if (!pushed) return EdgePushFailure{i, std::move(pushed.error())};
  }
  return std::nullopt;
}

std::optional<EdgePushFailure> EdgeSstWriter::push_values(std::span<const EdgeSstRecord> records) {
  // Overflow texts are usually written by other threads: fetched a few
  // records ahead, copying each into its page does not wait for it.
  constexpr size_t kPrefetchRecords = 8;
  for (size_t i = 0; i < records.size(); ++i) {
    if (i + kPrefetchRecords < records.size()) {
      if (const auto& ahead = records[i + kPrefetchRecords].overflow_json) {
        __builtin_prefetch(ahead->data());
      }
    }
    const EdgeSstRecord& r = records[i];
    // A record of the wrong shape has no values to read; push_keys reports it.
    if (auto shaped = check_shape(r); !shaped) return EdgePushFailure{i, std::move(shaped.error())};
    for (size_t c = 0; c < columns_.size(); ++c) {
      if (auto pushed = push_column(c, r); !pushed) {
        return EdgePushFailure{i, std::move(pushed.error())};
      }
    }
  }
  return std::nullopt;
}

// Writes out the finished key and clears the per-key state. It must run before the next key's
// first edge is counted, because the degree and the ordinal are taken from the running counters.
StorageResult<void> EdgeSstWriter::end_key() {
  using namespace edge_text;
  if (!current_key_) return {};
  const uint64_t d = degree_;
  // Up to this bound, 16 * d below still fits in 64 bits.
  if (d > (uint64_t{1} << 60) - 1) return invariant(std::string(kWDenseBucket));
  TRY(write_u64(raw_offsets_, partners_.length()));
  // Split is used only when strictly smaller. Three partners with steps of 9, 2 and 2 bytes cost
  // 13 + 24 = 37, under 48, so split; a lone partner with a 9-byte step costs 17 against 16, so
  // dense.
  const bool split = d <= max_split_degree_ && split_cost_ < 16 * d;
  uint8_t head[kMaxPartnerBlockHead];
  size_t n = write_varint(head, d);
  head[n++] = split ? kSplitBlockTag : kDenseBlockTag;
  TRY(partners_.write_all(ByteView(head, n)));
  if (!split) {
    if (key_partners_.in_memory()) {
      TRY(partners_.write_all(key_partners_.memory()));
    } else {
      TRY(key_partners_.rewind());
      TRY(partners_.append_rest_of(key_partners_));
    }
  } else {
    // At most 1024 partners as configured by callers, but any limit works:
    // the partners stream through a bounded buffer. Partners still in memory
    // (nearly every key) are read in place.
    const bool in_memory = key_partners_.in_memory();
    const uint8_t* held = in_memory ? key_partners_.memory().data() : nullptr;
    if (!in_memory) TRY(key_partners_.rewind());
    std::vector<uint8_t>& out = split_out_;
    out.clear();
    uint64_t prev = 0;
    uint8_t read_id[16];
    for (uint64_t j = 0; j < d; ++j) {
      const uint8_t* id = read_id;
      if (in_memory) {
        id = held + 16 * j;
      } else {
        TRY(key_partners_.read_exact(read_id, 16));
      }
      const uint64_t hi = split_hi(id);
      uint8_t v[10 + 8];
      const size_t len = write_varint(v, hi - prev);
      prev = hi;
      std::memcpy(v + len, id + 8, 8);
      out.insert(out.end(), v, v + len + 8);
      if (out.size() >= 16 * 1024) {
        TRY(partners_.write_all(out));
        out.clear();
      }
    }
    TRY(partners_.write_all(out));
    // A key of many partners leaves no large buffer behind.
    if (out.capacity() > 32 * 1024) std::vector<uint8_t>().swap(out);
  }
  if (d > max_split_degree_) high_degree_ = true;
  histogram_.max_degree = std::max(histogram_.max_degree, d);
  histogram_.sum_degree = d > kU64Max - histogram_.sum_degree ? kU64Max : histogram_.sum_degree + d;
  // Buckets are powers of two: degrees 1, 5 and 1024 count in buckets 0, 2 and 10. This count and
  // the sum above stop at their maximum instead of wrapping.
  uint32_t& bucket = histogram_.counts[std::bit_width(d) - 1];
  if (bucket != std::numeric_limits<uint32_t>::max()) ++bucket;
  // The first key makes room for the header, so the ids that follow lie where finish() adopts them
  // as a section.
  if (object_.length() == 0) TRY(object_.write_all(ByteView(kHeaderPlaceholder)));
  TRY(object_.write_all(*current_key_));
  const uint64_t stride = std::max<uint32_t>(config_.fence_stride, 1);
  // Every stride-th key, from the first on, is stored with the byte offset of its id among the key
  // ids. With a stride of 128, key 256 gets 4096.
  if (key_count_ % stride == 0) {
    if (fence_entries_ == std::numeric_limits<uint32_t>::max()) {
      return invariant(std::string(kWFenceCount));
    }
    uint8_t entry[24];
    std::memcpy(entry, current_key_->data(), 16);
    store_le<uint64_t>(entry + 16, key_count_ > kU64Max / 16 ? kU64Max : key_count_ * 16);
    TRY(fence_.write_all(ByteView(entry, 24)));
    ++fence_entries_;
  }
  // Ordinals are running edge totals behind a leading 0, so there is one more than there are keys:
  // degrees 3 and 2 give 0, 3, 5.
  if (key_count_ == 0) TRY(write_u64(ordinals_, 0));
  ++key_count_;
  TRY(write_u64(ordinals_, edge_count_));
  if (!first_key_) first_key_ = *current_key_;
  last_key_ = *current_key_;
  TRY(key_partners_.reset());
  last_partner_.reset();
  prev_split_ = 0;
  degree_ = 0;
  split_cost_ = 0;
  return {};
}

// Writes an entry for each section closed so far, the binding included, then adds the directory's
// own record to sections. The page checksums are moved out of the sections on the way.
StorageResult<void> EdgeSstWriter::append_checksum_directory(
    SectionAssembler& body, std::vector<AssembledSection>& sections) {
  using namespace edge_text;
  if (sections.size() > std::numeric_limits<uint32_t>::max()) {
    return invariant(std::string(kWChecksumSections));
  }
  std::vector<PageChecksumSection> entries;
  entries.reserve(sections.size());
  // A fixed 16 bytes, then 20 per section and 8 per page checksum: sections of 3 and 1 pages give
  // 16 + 44 + 28 = 88. Knowing the size ahead lets the limit be tested before writing and the
  // encoder's output be checked after.
  uint64_t length = 16;
  for (auto& s : sections) {
    const uint64_t entry = 20 + 8 * uint64_t{s.page_checksums.size()};
    TRY_ASSIGN(length, checked_add(length, entry, kWChecksumLength));
    entries.push_back(PageChecksumSection{s.record.offset, s.record.length, s.record.kind,
                                          std::move(s.page_checksums)});
  }
  if (length > kPageChecksumDirectoryMaxBytes) {
    return invariant(fill(kWChecksumLimit, {dec(length), dec(kPageChecksumDirectoryMaxBytes)}));
  }
  body.begin(SectionKind::PageChecksums, 0, {});
  TRY(encode_page_checksum_directory(kEdgeChecksumPageSize, entries,
                                     [&body](ByteView chunk) { return body.append(chunk); }));
  TRY_ASSIGN(AssembledSection dir, body.end());
  if (dir.record.length != length) {
    return invariant(fill(kWChecksumWrote, {dec(dir.record.length), dec(length)}));
  }
  sections.push_back(std::move(dir));
  return {};
}

// Offsets were spooled as 8 bytes each because the width depends on the final partners length.
// There is one more than there are keys, so 10,000 keys give blocks of 8192 and 1809; the first
// test keeps that count from wrapping.
StorageResult<void> EdgeSstWriter::write_offsets(uint8_t width, SectionAssembler& body) {
  using namespace edge_text;
  if (key_count_ == kU64Max) return invariant(std::string(kWOffsetRows));
  TRY(raw_offsets_.rewind());
  std::vector<uint8_t> out;
  // Read in blocks: one read per offset would be one system call per key.
  constexpr uint64_t kBlockEntries = 8192;
  std::vector<uint8_t> raw(8 * kBlockEntries);
  for (uint64_t done = 0; done <= key_count_;) {
    const uint64_t take = std::min<uint64_t>(kBlockEntries, key_count_ + 1 - done);
    TRY(raw_offsets_.read_exact(raw.data(), static_cast<size_t>(8 * take)));
    out.clear();
    // Keeps the low width bytes. No offset exceeds the partners length from which the width was
    // chosen.
    for (uint64_t i = 0; i < take; ++i) out.insert(out.end(), &raw[8 * i], &raw[8 * i] + width);
    TRY(body.append(out));
    done += take;
  }
  return raw_offsets_.reset();
}

// The stride and the entry count go ahead of the entries. The stride is raised to 1 as in
// end_key(), so the stored value is the one used.
StorageResult<void> EdgeSstWriter::write_fence(SectionAssembler& body) {
  std::vector<uint8_t> head;
  ByteVectorWriter w(head);
  w.u32(std::max<uint32_t>(config_.fence_stride, 1));
  w.u32(fence_entries_);
  TRY(body.append(head));
  TRY_ASSIGN(SpoolPart entries, fence_.finish());
  return body.append_part(entries);
}

// The order matters: columns finish before the header is encoded, as its flags depend on them; the
// binding needs the header and the data records, the directory the binding's checksums, and the
// footer every record.
StorageResult<EdgeSstBuild> EdgeSstWriter::finish() && {
  using namespace edge_text;
  TRY(end_key());
  const uint64_t partners_len = partners_.length();
  // The closing offset, where the last block ends, so each block runs up to the next offset.
  // Without keys there is still one offset and one ordinal, both 0.
  TRY(write_u64(raw_offsets_, partners_len));
  if (key_count_ == 0) TRY(write_u64(ordinals_, 0));
  if (tombstone_bits_ > 0) TRY(tombstones_.write_all(ByteView(&tombstone_byte_, 1)));
  if (partners_len >= (uint64_t{1} << 48)) {
    return invariant(fill(kWPartnersTooLarge, {dec(partners_len)}));
  }
  const uint8_t width = offsets_width_for(partners_len);
  // Fence entries are gathered for any number of keys; whether they are written is decided only
  // here.
  const bool with_fence = key_count_ > config_.fence_min_keys;
  std::vector<PropertyStreamSection> streams;
  for (auto& column : columns_) {
    TRY_ASSIGN(std::optional<PropertyStreamSection> s, std::move(column.column).finish());
    if (s) streams.push_back(std::move(*s));
  }
  columns_.clear();

  uint32_t flags = 0;
  if (!streams.empty()) flags |= kHasPropertyStreams;
  if (tombstone_count_ != 0) flags |= kHasTombstones;
  if (high_degree_) flags |= kHasHighDegreeKeys;
  if (config_.inverse) flags |= kInverseDirection;
  std::vector<uint8_t> header;
  EdgeSstHeader::make(config_.edge_type, config_.src_label, config_.dst_label, flags)
      .encode(header);

  // The object is assembled in one spool: the key_ids section already lies
  // in it, each other section's spool is read once into it, checksummed on
  // the way, and dropped; the header replaces its placeholder at the end.
  if (object_.length() == 0) TRY(object_.write_all(ByteView(kHeaderPlaceholder)));
  SectionAssembler body(object_);
  std::vector<AssembledSection> sections;
  uint64_t offset = kEdgeHeaderSize;
  auto add = [&](std::string_view overflow) -> StorageResult<void> {
    TRY_ASSIGN(AssembledSection s, body.end());
    TRY_ASSIGN(offset, checked_add(offset, s.record.length, overflow));
    sections.push_back(std::move(s));
    return {};
  };
  const uint8_t plain = 0;
  // finish() empties the spool and the part goes away on return, so its memory or file is released
  // before the next spool is copied.
  auto spooled = [&](EdgeSpool& spool, SectionKind kind,
                     SectionAssembler::Observer observe = nullptr) -> StorageResult<void> {
    TRY_ASSIGN(SpoolPart part, spool.finish());
    body.begin(kind, plain, {}, std::move(observe));
    TRY(body.append_part(part));
    return add(kWSectionOffsets);
  };
  SectionAssembler::Observer fill_bloom;
  if (config_.bloom_from_pushed_keys) {
    // Sized by the keys pushed and filled from the key_ids section as it
    // goes by; its pieces hold whole keys.
    static_assert(kEdgeChecksumPageSize % 16 == 0);
    bloom_ = BloomFilter::for_keys(std::max<uint64_t>(key_count_, 1),
                                   std::max<uint8_t>(config_.bloom_bits_per_key, 1));
    fill_bloom = [this](ByteView ids) {
      for (size_t at = 0; at + 16 <= ids.size(); at += 16)
        bloom_.insert(ByteView(ids.data() + at, 16));
    };
  }
  // Has to be the first section, as its bytes already lie directly after the header.
  body.begin(SectionKind::KeyIds, plain, {}, std::move(fill_bloom));
  TRY(body.adopt_written(kEdgeHeaderSize));
  TRY(add(kWSectionOffsets));
  body.begin(SectionKind::Offsets, plain, {});
  TRY(write_offsets(width, body));
  TRY(add(kWSectionOffsets));
  TRY(spooled(ordinals_, SectionKind::EdgeOrdinals));
  TRY(spooled(partners_, SectionKind::Partners));
  TRY(spooled(lsns_, SectionKind::PerEdgeLsn));
  if (tombstone_count_ != 0) TRY(spooled(tombstones_, SectionKind::Tombstones));
  if (with_fence) {
    body.begin(SectionKind::Fence, plain, {});
    TRY(write_fence(body));
    TRY(add(kWSectionOffsets));
  }
  for (auto& s : streams) {
    body.begin(SectionKind::PropertyStream, s.codec, std::move(s.name));
    TRY(body.append(s.head));
    TRY(body.append_part(s.pages));
    s.pages = SpoolPart();
    TRY(add(kWSectionOffsets));
  }

  std::vector<SectionRecord> records;
  records.reserve(sections.size() + 2);
  for (const auto& s : sections) records.push_back(s.record);
  // Computed before the binding's own record and the directory's join the list, so it covers the
  // header and the data sections.
  TRY_ASSIGN(IdentityBinding binding, IdentityBinding::compute(uuid_, header, records));
  {
    std::vector<uint8_t> bytes;
    binding.encode(bytes);
    body.begin(SectionKind::Binding, plain, {});
    TRY(body.append(bytes));
    TRY(add(kWBindingEnd));
    records.push_back(sections.back().record);
  }

  // Page checksum directory over the data sections and the binding.
  TRY(append_checksum_directory(body, sections));
  TRY_ASSIGN(offset, checked_add(offset, sections.back().record.length, kWDirectoryEnd));
  records.push_back(sections.back().record);

  std::vector<uint8_t> footer;
  Id16 first = first_key_.value_or(Id16{});
  Id16 last = first_key_ ? last_key_ : Id16{};
  TRY_ASSIGN(const uint32_t footer_len,
             EdgeSstFooter::encode(records, key_count_, edge_count_, 8 * width, first, last,
                                   edge_count_ ? min_lsn_ : 0, edge_count_ ? max_lsn_ : 0,
                                   config_.aux, footer));
  TRY_ASSIGN(const uint64_t total, checked_add(offset, footer_len, kWBodyLength));
  TRY(body.append_raw(footer));
  // Replaces the placeholder; it has to come before object_.finish(), which gives the bytes away.
  TRY(object_.overwrite(0, header));
  TRY_ASSIGN(SpoolPart whole, object_.finish());

  EdgeSstBuild build;
  build.parts.push_back(std::move(whole));
  build.total_length = total;
  build.uuid = uuid_;
  build.key_count = key_count_;
  build.edge_count = edge_count_;
  build.tombstone_count = tombstone_count_;
  build.first_key = first;
  build.last_key = last;
  build.min_lsn = edge_count_ ? min_lsn_ : 0;
  build.max_lsn = edge_count_ ? max_lsn_ : 0;
  build.inverse = config_.inverse;
  build.histogram = histogram_;
  // An object below this size is handed over without its filter.
  if (total >= kEdgeBloomMinObjectBytes) build.bloom = std::move(bloom_);
  if (edge_points_) {
    TRY(std::move(*edge_points_).finish(edge_count_, build));
    edge_points_.reset();
  }
  return build;
}

}  // namespace tavrin
