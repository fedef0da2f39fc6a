/*
 * Hashes coverage entries into one number that does not depend on their order. Pointers to the
 * entries are sorted, then the domain, the count and each checked entry go into a single hash
 * stream. Field order, widths and tags are all part of the result: changing one changes the
 * digests, and recorded values stop matching.
 */
#include "storage/search/compaction/identity.h"

#include <algorithm>
#include <vector>

#include "core/binary.h"
#include "core/xxh3.h"

namespace tavrin {

namespace m = coverage_digest_msg;

namespace {

class DigestStream {
 public:
  void raw(const void* p, size_t n) { h_.update(ByteView(static_cast<const uint8_t*>(p), n)); }
  template <class T>
  void le(T v) {
    // The width of T is part of the preimage, so callers name it explicitly; a size_t passed bare
    // could differ between platforms.
    uint8_t b[sizeof(T)];
    store_le(b, v);
    raw(b, sizeof(T));
  }
  uint64_t finish() const { return h_.nonzero_digest(); }

 private:
  Xxh3Hasher h_;
};

StorageResult<void> feed_entry(DigestStream& in, const SearchCoverage& c) {
  in.raw(c.node_sst_id.bytes().data(), 16);
  in.le<uint64_t>(c.node_sst_max_lsn);
  // The count keeps ranges apart from the fields that follow them.
  in.le<uint64_t>(c.event_ranges.size());
  for (const SearchEventRange& r : c.event_ranges) {
    // Empty ranges fail too: 5 to 5 is refused.
    if (r.start >= r.end) return std::unexpected(StorageError::invariant(m::kInvalidRange));
    in.le<uint64_t>(r.start);
    in.le<uint64_t>(r.end);
  }
  if (std::holds_alternative<SegmentCoverage>(c.disposition)) {
    in.le<uint8_t>(1);
  } else if (const auto* pe = std::get_if<ProvenEmptyCoverage>(&c.disposition)) {
    if (pe->classifier_version == 0 || pe->before_after_digest == 0)
      return std::unexpected(StorageError::invariant(m::kInvalidProvenEmpty));
    in.le<uint8_t>(2);
    in.le<uint16_t>(pe->classifier_version);
    in.le<uint64_t>(pe->before_after_digest);
  } else if (const auto* lr = std::get_if<LogicalRewriteCoverage>(&c.disposition)) {
    if (lr->input_coverage_digest == 0)
      return std::unexpected(StorageError::invariant(m::kZeroDigest));
    in.le<uint8_t>(3);
    in.le<uint64_t>(lr->input_coverage_digest);
  } else {
    return std::unexpected(StorageError::invariant(m::kUnknownDisposition));
  }
  return {};
}

}  // namespace

StorageResult<uint64_t> nodes_rewrite_coverage_digest(std::span<const SearchCoverage> coverage) {
  std::vector<const SearchCoverage*> sorted;
  sorted.reserve(coverage.size());
  for (const SearchCoverage& c : coverage) sorted.push_back(&c);
  // Sorting pointers leaves the caller's list untouched.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const SearchCoverage* a, const SearchCoverage* b) {
                     return a->node_sst_id.bytes() < b->node_sst_id.bytes();
                   });
  DigestStream in;
  in.raw(kNodesCoverageDomain.data(), kNodesCoverageDomain.size());
  in.le<uint64_t>(sorted.size());
  // An error discards the half-fed stream, so no partial digest gets out.
  for (const SearchCoverage* c : sorted) TRY(feed_entry(in, *c));
  return in.finish();
}

}  // namespace tavrin
