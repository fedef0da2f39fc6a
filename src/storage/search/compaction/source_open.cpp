/*
 * Opens one DeltaRun source and hands it back only once its whole content has been checked. The
 * functions taking a NamespaceHandle do the HEAD and the pinning, then pass the reader to the
 * matching `_at` function. That one fills a DeltaRunSource in a fixed order: footer, version
 * table, content check, each step reading what the one before it stored. Text sources get their
 * footer from the text v4 reader, while the vector v6 framing is taken apart here.
 */
#include "storage/search/compaction/source_open.h"

#include <array>

#include "core/text_format.h"
#include "storage/object_store/paths.h"
#include "storage/search/compaction/verify_text_v4.h"
#include "storage/search/compaction/verify_vector_v6.h"
#include "storage/sst/vector/v6/reader.h"

namespace tavrin {

namespace {

StorageError inv(std::string_view m) { return StorageError::invariant(m); }

// Every fault after the HEAD is the stored object's, reported at its path.
template <class T>
StorageResult<T> at_path(const SstDescriptor& descriptor, StorageResult<T> r) {
  // Success passes untouched. A failure keeps its original kind only inside the detail text, so
  // callers see an Invariant from a footer check as Corrupted.
  if (r) return r;
  return std::unexpected(StorageError::corrupted(descriptor.path, r.error().to_string()));
}

// The vector v6 framing: magic and trailer probes, footer length, footer
// read, checksum, decode and validation.
StorageResult<VectorV6Footer> open_vector_v6_footer(RangeSource& source, uint64_t size,
                                                    uint64_t& footer_offset,
                                                    const SearchLsmState& generation,
                                                    const SearchSegmentRef& segment,
                                                    const VectorIndexDescriptor& index) {
  // Must come before the probes, since `size` is unsigned and subtracting the tail from a tiny
  // body would wrap. A body of 27 bytes stops here; one of 28 goes on.
  if (size < 28) return std::unexpected(inv("vector v6 body is too short"));
  // Ranges are half-open, so the second probe ends exactly at the object's end. One call fetches
  // both ends of the body.
  const std::array<ByteRange, 2> probes = {ByteRange{0, kV6MagicBytes},
                                           ByteRange{size - kV6TailBytes, size}};
  TRY_ASSIGN(const auto heads, source.read_ranges(probes));
  // The count is tested first because the other two conditions index into `heads`.
  if (heads.size() != 2 || heads[0].view() != kVectorV6Magic || heads[1].size() != kV6TailBytes) {
    return std::unexpected(inv("vector v6 magic/trailer range probes are malformed"));
  }
  TRY_ASSIGN(const VectorV6Trailer trailer,
             check_vector_v6_trailer(ByteView(heads[1].data(), heads[1].size())));
  // The length comes from stored bytes, so it is bounded before it sizes a read; a damaged trailer
  // cannot ask for a huge footer.
  if (trailer.footer_len == 0 || trailer.footer_len > kV6MaxFooterBytes) {
    return std::unexpected(inv("vector v6 footer length is invalid"));
  }
  // Written to the caller's variable before the footer is read, so it may be set even when this
  // function fails; the caller then drops the whole DeltaRunSource.
  TRY_ASSIGN(footer_offset, vector_v6_footer_start(size, trailer.footer_len));
  TRY_ASSIGN(const SharedBytes bytes, source.read_range(footer_offset, size - kV6TailBytes));
  if (bytes.size() != trailer.footer_len) {
    return std::unexpected(
        inv(fill("vector v6 {} range returned {} bytes, expected {}",
                 {"footer", dec(uint64_t{bytes.size()}), dec(trailer.footer_len)})));
  }
  TRY_ASSIGN(VectorV6Footer footer,
             decode_checked_vector_v6_footer(ByteView(bytes.data(), bytes.size()), trailer));
  // A footer that decodes may still belong elsewhere, so it is also held against the generation,
  // segment and index the caller named.
  TRY(validate_vector_v6_footer(footer, footer_offset, generation, segment, index));
  return footer;
}

}  // namespace

StorageResult<std::shared_ptr<PinnedObjectRangeSource>> open_compaction_source(
    const NamespaceHandle& ns, const SstDescriptor& descriptor) {
  TRY_ASSIGN(const ObjectPath location, object_path_join(ns.location, descriptor.path));
  TRY_ASSIGN(ObjectMeta meta, ns.objects().head(location));
  // Later steps locate the trailer from `descriptor.size_bytes` without asking the source for its
  // size, so the two sizes must be proven equal here.
  if (meta.location != location || meta.size != descriptor.size_bytes) {
    return std::unexpected(StorageError::corrupted(
        location.str(), fill(kCompactionHeadDisagrees,
                             {meta.location.str(), dec(meta.size), dec(descriptor.size_bytes)})));
  }
  // `meta` is moved last because the error text above still reads it.
  return PinnedObjectRangeSource::open(ns.store, std::move(meta));
}

StorageResult<DeltaRunSource> open_text_delta_run_source_at(std::shared_ptr<RangeSource> source,
                                                            const SearchLsmState& generation,
                                                            const SearchSegmentRef& segment,
                                                            const SstDescriptor& descriptor) {
  // The lambda gives every TRY inside it a single exit, so at_path wraps all failures in one
  // place. A TRY placed outside would return its error without the path.
  auto run = [&]() -> StorageResult<DeltaRunSource> {
    DeltaRunSource out;
    out.path = descriptor.path;
    out.source = source;
    out.object_size = descriptor.size_bytes;
    TRY_ASSIGN(out.text, open_text_v4_segment(source, descriptor.size_bytes, generation, segment));
    // Taken from the opened segment, so it has to follow the assignment of `out.text`, as does the
    // version table, whose reference sits in that footer.
    out.footer_offset = out.text->footer_offset();
    TRY_ASSIGN(out.version_table,
               open_version_table(source, out.text->footer().binding.version_table));
    // Runs last because it reads the text segment, the version table and the source out of `out`.
    TRY(verify_text_v4_source(out));
    return out;
  };
  return at_path(descriptor, run());
}

StorageResult<DeltaRunSource> open_vector_delta_run_source_at(std::shared_ptr<RangeSource> source,
                                                              const SearchLsmState& generation,
                                                              const SearchSegmentRef& segment,
                                                              const SstDescriptor& descriptor,
                                                              const VectorIndexDescriptor& index) {
  auto run = [&]() -> StorageResult<DeltaRunSource> {
    DeltaRunSource out;
    out.path = descriptor.path;
    out.source = source;
    out.object_size = descriptor.size_bytes;
    // `out.footer_offset` is filled by reference during this call. Only the decoded footer is kept
    // for a vector source; `out.text` stays null.
    TRY_ASSIGN(out.vector, open_vector_v6_footer(*source, descriptor.size_bytes, out.footer_offset,
                                                 generation, segment, index));
    TRY_ASSIGN(out.version_table, open_version_table(source, out.vector->binding.version_table));
    TRY(verify_vector_v6_source(out));
    return out;
  };
  return at_path(descriptor, run());
}

StorageResult<DeltaRunSource> open_text_delta_run_source(const NamespaceHandle& ns,
                                                         const SearchLsmState& generation,
                                                         const SearchSegmentRef& segment,
                                                         const SstDescriptor& descriptor) {
  // This TRY sits outside at_path, which is how errors of the HEAD and of pinning reach the caller
  // unwrapped.
  TRY_ASSIGN(auto source, open_compaction_source(ns, descriptor));
  return open_text_delta_run_source_at(std::move(source), generation, segment, descriptor);
}

StorageResult<DeltaRunSource> open_vector_delta_run_source(const NamespaceHandle& ns,
                                                           const SearchLsmState& generation,
                                                           const SearchSegmentRef& segment,
                                                           const SstDescriptor& descriptor,
                                                           const VectorIndexDescriptor& index) {
  TRY_ASSIGN(auto source, open_compaction_source(ns, descriptor));
  return open_vector_delta_run_source_at(std::move(source), generation, segment, descriptor, index);
}

}  // namespace tavrin
