/*
 * Turns the winning write of a row into a compact record, files it under its node id next to the
 * row's ordinal, and reads both back. An encoded record goes to a builder's push(), which feeds
 * two paged indexes under the same key; finish() consumes the builder and lays the locator index
 * before the record index and its values. The readers depend on that layout, finding the second
 * index through the header of the first. The row counter in a builder ties the two indexes
 * together, and the zstd contexts are kept per thread and reused between records.
 */
#include "storage/sst/nodes/node_locator.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "core/binary.h"
#include "core/text_format.h"

namespace tavrin {

namespace {

StorageError invariant(std::string_view m) { return StorageError::invariant(m); }

// The paged index takes keys as byte strings, so the ids are copied out as raw bytes in the order
// given.
std::vector<std::string> key_list(std::span<const NodeId> ids) {
  std::vector<std::string> keys;
  keys.reserve(ids.size());
  for (const auto& id : ids) keys.emplace_back(id.bytes().begin(), id.bytes().end());
  return keys;
}

// Lets the thread_local unique_ptr below free its context when the thread ends.
struct CctxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DctxDeleter {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// Decompresses one frame into at most `cap` bytes. The output grows with what
// the frame really produces, so a header that claims a huge length costs
// nothing until the data is there.
StorageResult<std::string> zstd_decode_capped(ByteView body, uint32_t cap) {
  thread_local std::unique_ptr<ZSTD_DCtx, DctxDeleter> dctx(ZSTD_createDCtx());
  if (!dctx) throw std::bad_alloc();
  // The context is shared by successive calls on this thread, and an earlier decode may have
  // stopped in the middle of a frame, so its state is cleared first.
  ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_and_parameters);
  // A small record whose frame declares the expected length and is the whole
  // body: one call into a buffer of exactly that length (the output cannot
  // pass it), much cheaper than streaming.
  constexpr uint32_t kOneShotMax = 1u << 20;
  // A body that fails this test is not refused yet: it goes to the streaming loop, which reports
  // trailing data, truncation or a wrong length.
  if (cap <= kOneShotMax && ZSTD_getFrameContentSize(body.data(), body.size()) == cap &&
      ZSTD_findFrameCompressedSize(body.data(), body.size()) == body.size()) {
    std::string whole(cap, '\0');
    const size_t rc =
        ZSTD_decompressDCtx(dctx.get(), whole.data(), whole.size(), body.data(), body.size());
    if (ZSTD_isError(rc))
      return std::unexpected(invariant(fill(locator_msg::kZstdDecode, {ZSTD_getErrorName(rc)})));
    if (rc != cap) return std::unexpected(invariant(locator_msg::kDecodedLength));
    return whole;
  }
  std::string out(std::min<size_t>(cap, 64 * 1024), '\0');
  ZSTD_inBuffer in{body.data(), body.size(), 0};
  size_t produced = 0;
  uint8_t spill;  // receives output beyond the cap, which is an error
  while (true) {
    // A full buffer does not prove that the frame has ended, so the decoder is called again with
    // the one-byte spill as its output. With a cap of 0 this holds from the first round.
    const bool at_cap = produced == out.size() && out.size() == cap;
    // Doubling stops at the cap: for a cap of 200000 the buffer goes from 65536 to 131072 and then
    // to 200000 bytes.
    if (produced == out.size() && !at_cap)
      out.resize(std::min<size_t>(cap, std::max<size_t>(out.size() * 2, 4096)));
    ZSTD_outBuffer o =
        at_cap ? ZSTD_outBuffer{&spill, 1, 0} : ZSTD_outBuffer{out.data(), out.size(), produced};
    const size_t in_before = in.pos;
    const size_t out_before = o.pos;
    const size_t rc = ZSTD_decompressStream(dctx.get(), &o, &in);
    if (ZSTD_isError(rc))
      return std::unexpected(invariant(fill(locator_msg::kZstdDecode, {ZSTD_getErrorName(rc)})));
    if (at_cap && o.pos > 0) return std::unexpected(invariant(locator_msg::kDecodedLength));
    if (!at_cap) produced = o.pos;
    if (rc == 0) break;  // frame complete
    // A round that neither reads input nor writes output means the body ran out before the frame
    // did; without this test the loop would not end.
    if (in.pos == in_before && o.pos == out_before)
      return std::unexpected(invariant(fill(locator_msg::kZstdDecode, {"truncated frame"})));
  }
  // The decoder stops at the end of the first frame, so unread input here is extra data behind it.
  if (in.pos != in.size)
    return std::unexpected(invariant(fill(locator_msg::kZstdDecode, {"data after the frame"})));
  // Output beyond the cap was refused in the loop, so this catches a frame that ends too early.
  if (produced != cap) return std::unexpected(invariant(locator_msg::kDecodedLength));
  out.resize(produced);
  return out;
}

}  // namespace

StorageResult<std::vector<uint8_t>> encode_exact_node_record(std::optional<ByteView> payload,
                                                             uint64_t lsn) {
  std::vector<uint8_t> out;
  TRY(encode_exact_node_record_into(payload, lsn, out));
  return out;
}

StorageResult<void> encode_exact_node_record_into(std::optional<ByteView> payload, uint64_t lsn,
                                                  std::vector<uint8_t>& out) {
  // Clearing keeps the capacity and makes the record start at offset 0; after a failed append the
  // buffer is left empty.
  out.clear();
  return append_exact_node_record(payload, lsn, out);
}

StorageResult<void> append_exact_node_record(std::optional<ByteView> payload, uint64_t lsn,
                                             std::vector<uint8_t>& out) {
  // Start of this record. Offsets are taken from here so that records already in the buffer stay
  // untouched. The payload must not point into the buffer, since growing it can move the storage.
  const size_t base = out.size();
  // Writes into bytes that must already exist, so callers resize first. The pointer is taken on
  // each call because a resize may have moved the buffer.
  auto header = [&](uint8_t encoding, uint32_t raw_length) {
    uint8_t* h = out.data() + base;
    h[0] = encoding;
    store_le<uint64_t>(h + 1, lsn);
    store_le<uint32_t>(h + 9, raw_length);
  };
  if (!payload) {
    out.resize(base + kExactRecordHeaderBytes);
    header(kExactRecordTombstone, 0);
    return {};
  }
  // The raw length field has 32 bits, so a longer payload would be cut by the cast below.
  if (payload->size() > UINT32_MAX) return std::unexpected(invariant(locator_msg::kRecordTooLarge));
  const auto raw_length = static_cast<uint32_t>(payload->size());
  auto store_raw = [&] {
    // After a compression attempt this shrinks the buffer, which discards the frame before the
    // payload is appended in its place.
    out.resize(base + kExactRecordHeaderBytes);
    header(kExactRecordRaw, raw_length);
    out.insert(out.end(), payload->data(), payload->data() + payload->size());
  };
  // No frame is ever smaller than this, so a record no longer than it is
  // stored raw without trying.
  if (payload->size() <= kExactRecordMinZstdFrame) {
    store_raw();
    return {};
  }
  thread_local std::unique_ptr<ZSTD_CCtx, CctxDeleter> cctx(ZSTD_createCCtx());
  if (!cctx) throw std::bad_alloc();
  // Compressed straight after the header; only a frame smaller than the
  // payload is kept, so the bound needs no zeroed scratch of its own. The
  // one-shot call sets the level itself, sparing a parameter reset per row.
  const size_t bound = ZSTD_compressBound(payload->size());
  const size_t body = base + kExactRecordHeaderBytes;
  // Growing to at least twice the capacity keeps a long run of appends from reallocating for every
  // record: with a capacity of 1000 and a need of 1100, 2000 bytes are reserved.
  if (out.capacity() < body + bound) out.reserve(std::max(body + bound, out.capacity() * 2));
  out.resize(body + bound);
  const size_t n = ZSTD_compressCCtx(cctx.get(), out.data() + body, bound, payload->data(),
                                     payload->size(), kExactRecordZstdLevel);
  if (ZSTD_isError(n)) {
    // Cuts off the unfinished record so that the caller gets its earlier bytes back unchanged.
    out.resize(base);
    return std::unexpected(invariant(fill(locator_msg::kZstdEncode, {ZSTD_getErrorName(n)})));
  }
  // A tie goes to raw: a 100-byte payload is kept as a frame of 99 bytes but not as one of 100.
  // The resize drops the unused part of the bound.
  if (n < payload->size()) {
    out.resize(body + n);
    header(kExactRecordZstd, raw_length);
    return {};
  }
  store_raw();
  return {};
}

StorageResult<ExactNodeRecord> decode_exact_node_record(ByteView bytes) {
  // The three header reads below take 1 + 8 + 4 = 13 bytes and are dereferenced unchecked, so this
  // length test has to come first.
  if (bytes.size() < kExactRecordHeaderBytes)
    return std::unexpected(invariant(locator_msg::kTruncated));
  BinaryReader r(bytes);
  const uint8_t encoding = *r.u8();
  ExactNodeRecord out;
  out.lsn = *r.u64();
  const uint32_t raw_length = *r.u32();
  const ByteView body = r.rest();
  switch (encoding) {
    case kExactRecordTombstone:
      // A valid tombstone is therefore exactly the 13 header bytes.
      if (raw_length != 0 || !body.empty())
        return std::unexpected(invariant(locator_msg::kTombstonePayload));
      return out;
    case kExactRecordRaw:
      if (body.size() != raw_length) return std::unexpected(invariant(locator_msg::kRawLength));
      out.payload = body.to_string();
      return out;
    case kExactRecordZstd: {
      const unsigned long long declared = ZSTD_getFrameContentSize(body.data(), body.size());
      // A frame that declares another length is refused before any decompression. One with no
      // declared or readable length passes on to zstd_decode_capped, which reports the bad frame
      // or checks the real output against raw_length.
      if (declared != ZSTD_CONTENTSIZE_ERROR && declared != ZSTD_CONTENTSIZE_UNKNOWN &&
          declared != raw_length)
        return std::unexpected(invariant(locator_msg::kDecodedLength));
      TRY_ASSIGN(std::string payload, zstd_decode_capped(body, raw_length));
      out.payload = std::move(payload);
      return out;
    }
    default:
      return std::unexpected(
          invariant(fill(locator_msg::kUnknownEncoding, {dec(uint32_t{encoding})})));
  }
}

NodeLocatorBuilder::NodeLocatorBuilder()
    : locator_(PagedIndexKind::NodeLocator), records_(PagedIndexKind::NodeRecord) {}

StorageResult<void> NodeLocatorBuilder::push(const NodeId& node, ByteView encoded_record) {
  // Both pushes use the same key, so entry k stands for the same row in both indexes. A failed
  // push ends the build, as one index may already hold the row.
  TRY(records_.push_external(node.bytes(), encoded_record));
  uint8_t ordinal[8];
  // Little-endian bytes of the count before this row: the first row gets 0, and row 258 starts
  // with the bytes 2 and 1.
  for (int i = 0; i < 8; ++i) ordinal[i] = static_cast<uint8_t>(rows_ >> (8 * i));
  TRY(locator_.push_inline(node.bytes(), ByteView(ordinal, 8)));
  // Tested before the increment, which would otherwise wrap to 0 and hand out ordinals a second
  // time.
  if (rows_ == UINT64_MAX) return std::unexpected(invariant(locator_msg::kRowOrdinalOverflow));
  ++rows_;
  return {};
}

StorageResult<NodeLocatorBuild> NodeLocatorBuilder::finish() && {
  // Catches indexes that have drifted from the row count, where an ordinal and a record could
  // belong to different rows.
  if (locator_.entry_count() != rows_ || records_.entry_count() != rows_)
    return std::unexpected(invariant(locator_msg::kMisaligned));
  TRY_ASSIGN(PagedIndexParts locator, std::move(locator_).finish_parts());
  TRY_ASSIGN(PagedIndexSpooledParts records, std::move(records_).finish_spooled_parts());
  NodeLocatorBuild out;
  out.row_count = rows_;
  uint64_t size = locator.index.size();
  const uint64_t parts[] = {locator.values.size(), records.index.size(),
                            records.value_region_length};
  for (uint64_t p : parts) {
    // Each length is tested against the room left before it is added, so the sum cannot wrap.
    if (size > UINT64_MAX - p) return std::unexpected(invariant(locator_msg::kSizeOverflow));
    size += p;
  }
  out.size = size;
  out.locator_index = std::move(locator.index);
  out.record_index = std::move(records.index);
  out.record_values = std::move(records.values);
  out.record_values_length = records.value_region_length;
  return out;
}

namespace {

// A node-keyed entry always fits a page.
StorageResult<void> require_fit(StorageResult<bool> pushed) {
  TRY_ASSIGN(const bool fit, std::move(pushed));
  // Turns an entry that did not fit into an error, so that push() can pass both kinds of failure
  // on through TRY.
  if (!fit) return std::unexpected(invariant(paged_msg::kPageOverflow));
  return {};
}

}  // namespace

// Both page regions are a header and whole pages, so the exact records
// start this far past a page boundary of the object.
constexpr uint64_t kRecordValuesLead = (2 * kPagedIndexHeaderBytes) % kScratchInsertUnit;
// Whole pages then leave an offset unchanged modulo the insert unit. Only the two headers shift
// it, which makes the lead a constant that is known before the number of pages is.
static_assert(kPagedIndexPageBytes % kScratchInsertUnit == 0);

SpooledNodeLocatorBuilder::SpooledNodeLocatorBuilder()
    : locator_(PagedIndexKind::NodeLocator), records_(PagedIndexKind::NodeRecord) {
  // Set before the first push, because the lead has to sit in front of the first spooled value.
  records_.lead_values(kRecordValuesLead);
}

StorageResult<void> SpooledNodeLocatorBuilder::push(const NodeId& node, ByteView encoded_record) {
  // The same lockstep as in NodeLocatorBuilder::push: record first, then the ordinal, and the row
  // is counted only when both are in.
  TRY(require_fit(records_.push_external(node.bytes(), encoded_record)));
  uint8_t ordinal[8];
  for (int i = 0; i < 8; ++i) ordinal[i] = static_cast<uint8_t>(rows_ >> (8 * i));
  TRY(require_fit(locator_.push_inline(node.bytes(), ByteView(ordinal, 8))));
  if (rows_ == UINT64_MAX) return std::unexpected(invariant(locator_msg::kRowOrdinalOverflow));
  ++rows_;
  return {};
}

StorageResult<SpooledNodeLocatorBuild> SpooledNodeLocatorBuilder::finish() && {
  if (locator_.entry_count() != rows_ || records_.entry_count() != rows_)
    return std::unexpected(invariant(locator_msg::kMisaligned));
  TRY_ASSIGN(SpooledPagedIndex locator, std::move(locator_).finish());
  TRY_ASSIGN(SpooledPagedIndex records, std::move(records_).finish());
  if (locator.total_size > UINT64_MAX - records.total_size)
    return std::unexpected(invariant(locator_msg::kSizeOverflow));
  SpooledNodeLocatorBuild out;
  out.size = locator.total_size + records.total_size;
  out.row_count = rows_;
  // Without a value file or a lead there is nothing to insert in front of, so the regions stay
  // separate files in object order.
  if (!records.values || records.value_lead == 0) {
    out.parts.push_back(std::move(locator.pages));
    out.parts.push_back(std::move(records.pages));
    if (records.values) out.parts.push_back(std::move(*records.values));
    return out;
  }
  // Room in front of the records for both page regions; the lead's zeros
  // end up under the last bytes of the record index's pages.
  ScratchFile& whole = *records.values;
  // Offset at which the records must start in the joined file. The lead already covers part of it,
  // so only the difference is inserted. If the unit were 4096, a front of 8392 with a lead of 200
  // would need 8192 bytes, two units.
  const uint64_t front = locator.total_size + records.page_region_end;
  // The first comparison keeps the subtraction from wrapping; the second holds the insertion to
  // whole units.
  if (front < records.value_lead || (front - records.value_lead) % kScratchInsertUnit != 0)
    return std::unexpected(invariant(locator_msg::kMisaligned));
  TRY(whole.insert_front(front - records.value_lead));
  // The two copies fill the front exactly, the locator pages up to their total size and the record
  // pages from there to the first record.
  TRY(copy_scratch_range(locator.pages, 0, locator.total_size, whole, 0));
  TRY(copy_scratch_range(records.pages, 0, records.page_region_end, whole, locator.total_size));
  TRY(whole.sync());
  TRY_ASSIGN(const uint64_t on_disk, whole.file_size());
  // The joined file must have exactly the announced size; a difference means the spool is not what
  // the builders counted.
  if (on_disk != out.size) return std::unexpected(invariant(paged_build_msg::kValueSpoolChanged));
  TRY(whole.rewind());
  out.parts.push_back(std::move(whole));
  return out;
}

// Differs from the overload for NodeLocatorBuild only in the build type, so a change to one
// belongs in both. The key and the path come from the same name and level and so point to one
// object.
NodeLocatorObject node_locator_object_key(const NamespaceLocation& ns, uint32_t level,
                                          const Uuid& sst_id,
                                          const SpooledNodeLocatorBuild& build) {
  NodeLocatorObject o;
  o.name = node_locator_object_name(sst_id);
  o.relative_key = sst_level_key(level, o.name);
  o.path = sst_path(ns, level, o.name);
  o.size = build.size;
  o.entry_count = build.row_count;
  return o;
}

std::string node_locator_object_name(const Uuid& sst_id) {
  return fill("{}-{}.nloc2", {sst_id.to_string(), "nodes"});
}

NodeLocatorObject node_locator_object_key(const NamespaceLocation& ns, uint32_t level,
                                          const Uuid& sst_id, const NodeLocatorBuild& build) {
  NodeLocatorObject o;
  o.name = node_locator_object_name(sst_id);
  o.relative_key = sst_level_key(level, o.name);
  o.path = sst_path(ns, level, o.name);
  o.size = build.size;
  o.entry_count = build.row_count;
  return o;
}

StorageResult<NodeId> node_record_id(std::string_view key) {
  auto id = NodeId::from_bytes(ByteView(key));
  if (!id) return std::unexpected(invariant(locator_msg::kRecordKeyWidth));
  return *id;
}

StorageResult<NodeOrdinals> node_locator_ordinals(RangeSource& source,
                                                  std::span<const NodeId> ids) {
  // The locator index is the first thing in the object, hence base offset 0. An id for which the
  // lookup returns no value gets no entry in the result.
  TRY_ASSIGN(PagedLookupResult found,
             PagedIndexReader::lookup(source, key_list(ids), 0, PagedIndexKind::NodeLocator,
                                      std::nullopt));
  NodeOrdinals out;
  out.stats = found.stats;
  for (const auto& [key, value] : found.values) {
    const auto id = NodeId::from_bytes(ByteView(key));
    // The width test must precede the read below, which dereferences its result unchecked.
    if (!id || value.size() != 8)
      return std::unexpected(invariant(locator_msg::kInvalidLocatorEntry));
    BinaryReader r(ByteView(value.data(), 8));
    out.ordinals.emplace(*id, *r.u64());
  }
  return out;
}

StorageResult<NodeExactRecords> node_locator_exact_records(RangeSource& source,
                                                           std::span<const NodeId> ids) {
  TRY_ASSIGN(const PagedIndexHeader first,
             read_paged_index_header(source, 0, PagedIndexKind::NodeLocator));
  // The first index starts at offset 0, so the end of its page region is also the object offset
  // where the record index begins.
  TRY_ASSIGN(PagedLookupResult found,
             PagedIndexReader::lookup(source, key_list(ids), first.page_region_end,
                                      PagedIndexKind::NodeRecord, std::nullopt));
  NodeExactRecords out;
  out.stats = found.stats;
  // The header was read outside the lookup, whose figures do not include it, so its bytes are
  // added here.
  out.stats.bytes_read += kPagedIndexHeaderBytes;
  for (const auto& [key, value] : found.values) {
    TRY_ASSIGN(const NodeId id, node_record_id(key));
    // One record that does not decode fails the whole batch, and the records decoded before it are
    // dropped.
    TRY_ASSIGN(ExactNodeRecord record,
               decode_exact_node_record(ByteView(value.data(), value.size())));
    out.records.emplace(id, std::move(record));
  }
  return out;
}

}  // namespace tavrin
