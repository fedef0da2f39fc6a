/*
 * Turns the sorted records of the three side-car builders into finished index files and the
 * manifest descriptors that point at them. Each build function finishes its builder's sorter into
 * a merge cursor, opens one set of writers per ordinal with open_sidecars, and drains the cursor
 * into them. Unique records are written one by one, while equality and composite records pass
 * through emit_groups, which gathers the node ids of one key in a PostingGroup. Only then does
 * finish_sidecars run, because its describe callbacks read counts that are final once the cursor
 * is empty. The ordinal ties everything together: it indexes the property list, skipped flags,
 * writers and counts alike.
 */
#include "storage/flush/sidecar_finishers.h"

#include <optional>

#include "core/binary.h"
#include "core/crc32.h"
#include "storage/flush/legacy_property_map.h"
#include "storage/flush/object_names.h"

namespace tavrin {

namespace {

std::unexpected<StorageError> invariant(std::string_view m) {
  return std::unexpected(StorageError::invariant(m));
}

// The view borrows the string's memory, so it must be used before the string changes or dies. The
// length travels with it, so zero bytes inside a key survive.
ByteView view_of(const std::string& s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

struct NamedObject {
  std::string key;  // relative, as descriptors record it
  SstArtefact artefact;
  uint64_t size = 0;
};

// The relative key and the full path are built from the same level and name, so the descriptor and
// the upload cannot disagree about the object.
NamedObject name_object(const SidecarTarget& t, const std::string& name, UploadSource source,
                        uint64_t size) {
  return NamedObject{sst_level_key(t.level, name),
                     SstArtefact{sst_path(t.ns, t.level, name), std::move(source)}, size};
}

// Consumes the scratch file and wraps it as an object with no leading in-memory chunks. The size
// is taken on the caller's word and must equal the file's byte count.
StorageResult<UploadSource> scratch_source(ScratchFile file, uint64_t size) {
  TRY_ASSIGN(SpoolFile spool, std::move(file).into_spool_file());
  std::vector<SpoolFile> files;
  files.push_back(std::move(spool));
  return UploadSource::spooled(SpooledObject::from_parts({}, std::move(files), size));
}

// The node ids of one open (ordinal, key) group: in memory while small,
// then in one scratch file. One object serves every group in turn, so its
// buffers are allocated once.
class PostingGroup {
 public:
  bool is_open() const { return open_; }
  uint32_t ordinal() const { return ordinal_; }
  const std::string& key() const { return key_; }
  uint64_t length() const { return length_; }

  // Drops the previous group's scratch file and empties the buffer; clear() keeps its capacity.
  // Length and contents must be reset together, since emit derives the id count from length_
  // alone.
  void open(uint32_t ordinal, const std::string& key) {
    open_ = true;
    ordinal_ = ordinal;
    key_.assign(key);
    memory_.clear();
    scratch_.reset();
    length_ = 0;
  }
  // Only marks the group closed. The key, buffer and scratch file stay as they are until the next
  // open() resets them.
  void close() { open_ = false; }

  StorageResult<void> append(const NodeId& node) {
    if (length_ > UINT64_MAX - 16) return invariant(sidecar_msg::kPostingOverflow);
    // A posting stays strictly below 2^32 bytes. At 16 bytes an id the largest one accepted holds
    // 268,435,455 ids, and one more fails the whole build with a precondition error.
    if (length_ + 16 >= (uint64_t{1} << 32)) {
      return std::unexpected(
          StorageError::precondition(std::string(sidecar_msg::kPostingWireLimit)));
    }
    const ByteView id(node.bytes().data(), 16);
    // The buffer holds exactly 4,096 ids (65,536 bytes); the 4,097th moves the group to a scratch
    // file. The buffered ids are written there first and the new one after them, which keeps the
    // posting in arrival order. From then on memory_ stays empty and each further id goes straight
    // to the file.
    if (!scratch_ && memory_.size() + 16 > kEqualityGroupMemoryBytes) {
      TRY_ASSIGN(ScratchFile f, ScratchFile::create());
      scratch_.emplace(std::move(f));
      TRY(scratch_->append(ByteView(memory_)));
      memory_.clear();
    }
    if (scratch_) {
      TRY(scratch_->append(id));
    } else {
      memory_.insert(memory_.end(), id.data(), id.data() + 16);
    }
    length_ += 16;
    return {};
  }

  // Writes the group to `index` (unless it is already unbuildable) and to
  // `legacy`.
  StorageResult<void> emit(SpooledPagedIndexBuilder& index, LegacyPropertyMapWriter* legacy) {
    if (length_ >= (uint64_t{1} << 32)) return invariant(paged_build_msg::kValueTooLarge);
    // An index that has become unbuildable takes no more entries, but the legacy copy below is
    // still written, so that side-car stays complete by itself.
    if (!index.unsupported()) {
      if (scratch_) {
        // The index and the legacy writer each read the whole scratch file, so each pass starts
        // with its own rewind. Without it, reading would begin where the last append or read
        // stopped.
        TRY(scratch_->rewind());
        TRY(index.push_external_copy(view_of(key_), *scratch_, length_));
      } else {
        TRY(index.push_external(view_of(key_), ByteView(memory_)));
      }
    }
    // A legacy entry is the key, the number of ids as a little-endian u64, then the ids. A group
    // of three ids has length_ 48 and writes the count 3 followed by 48 bytes. The entry is
    // counted only after all of its bytes are written.
    if (legacy) {
      if (length_ % 16 != 0) return invariant(sidecar_msg::kLegacyNotAligned);
      TRY(legacy->push_key(view_of(key_)));
      uint8_t count[8];
      store_le<uint64_t>(count, length_ / 16);
      TRY(legacy->write(ByteView(count, 8)));
      if (scratch_) {
        TRY(scratch_->rewind());
        std::vector<uint8_t> buf(64 * 1024);
        uint64_t copied = 0;
        for (;;) {
          TRY_ASSIGN(const size_t got, scratch_->read_some(buf.data(), buf.size()));
          if (got == 0) break;
          TRY(legacy->write(ByteView(buf.data(), got)));
          copied += got;
        }
        // The count went out ahead of the ids, so a scratch file yielding more or fewer bytes than
        // length_ would leave an entry whose count does not match its contents.
        if (copied != length_) return invariant(sidecar_msg::kLegacyScratchChanged);
      } else {
        TRY(legacy->write(ByteView(memory_)));
      }
      TRY(legacy->count_entry());
    }
    return {};
  }

 private:
  bool open_ = false;
  uint32_t ordinal_ = 0;
  std::string key_;
  // Holds the ids only while scratch_ is empty; the two are never both in use once append returns.
  std::vector<uint8_t> memory_;
  std::optional<ScratchFile> scratch_;
  // Counts bytes, not ids, wherever the ids are stored.
  uint64_t length_ = 0;
};

// Groups the sorted records of `cursor` by (ordinal, key) and writes each
// group; counts distinct keys per ordinal.
StorageResult<void> emit_groups(PairMergeCursor& cursor, size_t ordinals,
                                std::string_view ordinal_message,
                                std::vector<SpooledPagedIndexBuilder>& indexes,
                                std::vector<std::optional<LegacyPropertyMapWriter>>* legacy,
                                std::vector<uint64_t>& distinct) {
  // Works in one pass because the records of one (ordinal, key) pair arrive next to each other.
  // The records (0, a, n1), (0, a, n2), (0, b, n1), (1, b, n1) give three groups and the distinct
  // counts 2 and 1. Skipped ordinals are not filtered here: their remaining keys are written too,
  // and finish_sidecars leaves those writers unused.
  PostingGroup open;
  auto close = [&]() -> StorageResult<void> {
    if (!open.is_open()) return {};
    const uint32_t p = open.ordinal();
    // Null both when the caller passes no legacy list and when this ordinal has no legacy writer.
    LegacyPropertyMapWriter* writer = legacy && (*legacy)[p] ? &*(*legacy)[p] : nullptr;
    TRY(open.emit(indexes[p], writer));
    if (distinct[p] == UINT64_MAX) return invariant(sidecar_msg::kDistinctOverflow);
    ++distinct[p];
    open.close();
    return {};
  };
  for (;;) {
    TRY_ASSIGN(const SortRecord* record, cursor.next_ref());
    if (!record) break;
    // Checked before the ordinal is used, since close() indexes indexes, legacy and distinct with
    // it unchecked.
    if (record->group >= ordinals) return invariant(ordinal_message);
    // The ordinal must be compared as well as the key: two properties can hold the same value, and
    // their ids belong in different indexes.
    if (open.is_open() && (open.ordinal() != record->group || open.key() != record->key))
      TRY(close());
    if (!open.is_open()) open.open(record->group, record->key);
    TRY(open.append(record->node));
  }
  // The last group has no following record to close it, so it is written here. With no records at
  // all this does nothing.
  return close();
}

}  // namespace

StorageResult<UploadSource> spooled_index_source(SpooledPagedIndex index) {
  std::vector<SpoolFile> files;
  TRY_ASSIGN(SpoolFile pages, std::move(index.pages).into_spool_file());
  // The pages come first and the value region, when there is one, directly after them. The object
  // is the concatenation of its files, so this order is part of its layout, and total_size has to
  // cover both.
  files.push_back(std::move(pages));
  if (index.values) {
    TRY_ASSIGN(SpoolFile values, std::move(*index.values).into_spool_file());
    files.push_back(std::move(values));
  }
  return UploadSource::spooled(SpooledObject::from_parts({}, std::move(files), index.total_size));
}

namespace {

// One paged index per property (or index) ordinal and, when `env` is given
// and the legacy setting asks for them, one legacy side-car each.
struct OpenSidecars {
  std::vector<SpooledPagedIndexBuilder> indexes;
  std::vector<std::optional<LegacyPropertyMapWriter>> legacy;
};

StorageResult<OpenSidecars> open_sidecars(size_t count, PagedIndexKind kind, const Env* env) {
  OpenSidecars open;
  for (size_t i = 0; i < count; ++i) open.indexes.emplace_back(kind);
  // Sized even when no legacy side-car is wanted, so that legacy[p] can be tested for every
  // ordinal.
  open.legacy.resize(count);
  if (!env) return open;
  TRY_ASSIGN(std::optional<uint64_t> limit, legacy_index_max_bytes(*env));
  if (limit) {
    // Each writer receives the full limit; it is not divided among the ordinals.
    for (auto& w : open.legacy) {
      TRY_ASSIGN(LegacyPropertyMapWriter created, LegacyPropertyMapWriter::create(*limit));
      w.emplace(std::move(created));
    }
  }
  return open;
}

// The finisher loop all three kinds share. For each ordinal not skipped,
// `describe(p)` gives the descriptor without its location (nullopt: nothing
// for this ordinal) and `name(p, legacy)` the object name. The paged index
// (unless unbuildable) and the legacy side-car (when kept) are finished and
// recorded: with a legacy side-car the descriptor points at it (LegacyV0)
// and carries the paged index beside it; without, at the paged index
// (PagedV1). An ordinal with neither is dropped, unless
// `keep_unbuildable`, which records it as paged_build_unsupported.
// A skipped ordinal (a key too long for any side-car) gets no objects; the
// kinds with a completeness flag record it as paged_build_unsupported and
// not complete, so that no read trusts it, while compaction planning sees
// the SST settled: a rebuild of the same rows would skip the same key.
template <class D, class Describe, class Name>
StorageResult<SidecarSet<D>> finish_sidecars(OpenSidecars& open, const std::vector<bool>& skipped,
                                             const SidecarTarget& target, Describe describe,
                                             Name name, bool keep_unbuildable) {
  SidecarSet<D> out;
  for (size_t p = 0; p < open.indexes.size(); ++p) {
    // Asked before the skipped test, because a skipped ordinal may still need its descriptor
    // recorded.
    std::optional<D> d = describe(p);
    if (skipped[p]) {
      // Chosen at compile time by the descriptor's fields. A descriptor type without
      // mixed_type_complete has no way to say it is incomplete, so a skipped ordinal of that type
      // leaves no trace.
      if constexpr (requires { d->mixed_type_complete; }) {
        if (d) {
          d->mixed_type_complete = false;
          if constexpr (requires { d->numeric_complete; }) d->numeric_complete = false;
          d->paged_build_unsupported = true;
          out.descriptors.push_back(std::move(*d));
        }
      }
      continue;
    }
    if (!d) continue;
    std::optional<NamedObject> paged;
    // Read before finish() consumes the builder, as the legacy branch below still needs the
    // answer.
    const bool unsupported = open.indexes[p].unsupported();
    if (!unsupported) {
      TRY_ASSIGN(SpooledPagedIndex index, std::move(open.indexes[p]).finish());
      const uint64_t size = index.total_size;
      TRY_ASSIGN(UploadSource source, spooled_index_source(std::move(index)));
      paged = name_object(target, name(p, false), std::move(source), size);
    }
    if (open.legacy[p]) {
      TRY_ASSIGN(LegacyPropertyMapWriter::Finished bin, std::move(*open.legacy[p]).finish());
      const uint64_t size = bin.size;
      TRY_ASSIGN(UploadSource source, scratch_source(std::move(bin.file), size));
      NamedObject object = name_object(target, name(p, true), std::move(source), size);
      d->path = object.key;
      d->size_bytes = object.size;
      d->format = SidecarFormat::LegacyV0;
      if (paged) d->paged = PagedPropertyIndexDescriptor{paged->key, paged->size};
      d->paged_build_unsupported = unsupported;
      // One descriptor can bring two artefacts. The legacy object, which the descriptor's path
      // names, goes ahead of the paged one.
      out.artefacts.push_back(std::move(object.artefact));
      if (paged) out.artefacts.push_back(std::move(paged->artefact));
    } else if (paged) {
      d->path = paged->key;
      d->size_bytes = paged->size;
      d->format = SidecarFormat::PagedV1;
      out.artefacts.push_back(std::move(paged->artefact));
    } else if (keep_unbuildable) {
      // No object exists in this case, so path and size_bytes keep whatever describe left in them.
      d->paged_build_unsupported = true;
    } else {
      continue;
    }
    out.descriptors.push_back(std::move(*d));
  }
  return out;
}

}  // namespace

StorageResult<SidecarSet<UniquePropertyIndexDescriptor>> build_unique_sidecars(
    UniqueSidecarBuilder builder, const SidecarTarget& target, const Env& env) {
  const std::vector<std::string> properties = builder.properties();
  const std::vector<bool> skipped = builder.skipped();
  TRY_ASSIGN(PairMergeCursor cursor, std::move(builder.sorter()).finish());
  TRY_ASSIGN(OpenSidecars open, open_sidecars(properties.size(), PagedIndexKind::Unique, &env));
  std::vector<uint64_t> counts(properties.size());
  bool have_last = false;
  uint32_t last_ordinal = 0;
  std::string last_key;
  for (;;) {
    TRY_ASSIGN(const SortRecord* record, cursor.next_ref());
    if (!record) break;
    const uint32_t p = record->group;
    if (p >= properties.size()) return invariant(sidecar_msg::kUniqueOrdinal);
    // Of equal keys only the first (smallest node id) counts.
    if (have_last && last_ordinal == p && last_key == record->key) continue;
    // Remembered before the skipped test, so repeats of a key are passed over in the same way for
    // every ordinal. The ordinal is part of the comparison because the next property may begin
    // with the key the last one ended on.
    have_last = true;
    last_ordinal = p;
    last_key.assign(record->key);
    // Leaves the count of a skipped property at 0, so describe returns nullopt for it.
    if (skipped[p]) continue;
    // Asked again for every record, since an earlier push may have made the index unbuildable. The
    // legacy side-car and the count carry on regardless.
    if (!open.indexes[p].unsupported()) {
      TRY(open.indexes[p].push_inline(view_of(record->key),
                                      ByteView(record->node.bytes().data(), 16)));
    }
    if (open.legacy[p]) TRY(open.legacy[p]->push_unique(view_of(record->key), record->node));
    if (counts[p] == UINT64_MAX) return invariant(sidecar_msg::kUniqueEntryCount);
    ++counts[p];
  }
  return finish_sidecars<UniquePropertyIndexDescriptor>(
      open, skipped, target,
      [&](size_t p) -> std::optional<UniquePropertyIndexDescriptor> {
        // A property gets objects only when it has entries.
        if (counts[p] == 0) return std::nullopt;
        UniquePropertyIndexDescriptor d;
        d.property = properties[p];
        d.entry_count = counts[p];
        return d;
      },
      [&](size_t p, bool legacy) {
        return unique_sidecar_name(target.sst_id, target.scope, properties[p], legacy);
      },
      false);
}

StorageResult<SidecarSet<EqualityIndexDescriptor>> build_equality_sidecars(
    EqualitySidecarBuilder builder, const SidecarTarget& target, const Env& env) {
  const std::vector<EqualityProperty> properties = builder.properties();
  const std::vector<bool> skipped = builder.skipped();
  TRY_ASSIGN(PairMergeCursor cursor, std::move(builder.sorter()).finish());
  TRY_ASSIGN(OpenSidecars open, open_sidecars(properties.size(), PagedIndexKind::Equality, &env));
  std::vector<uint64_t> distinct(properties.size());
  // Must finish before finish_sidecars is called: it fills both the writers and the distinct
  // counts that the descriptors copy.
  TRY(emit_groups(cursor, properties.size(), sidecar_msg::kEqualityOrdinal, open.indexes,
                  &open.legacy, distinct));
  return finish_sidecars<EqualityIndexDescriptor>(
      open, skipped, target,
      [&](size_t p) -> std::optional<EqualityIndexDescriptor> {
        EqualityIndexDescriptor d;
        d.property = properties[p].name;
        d.distinct_values = distinct[p];
        d.key_encoding = EqualityKeyEncoding::ScalarV1;
        // Both flags start out true, also for a property with no keys at all; finish_sidecars
        // clears them when the builder skipped a key.
        d.mixed_type_complete = true;
        d.numeric_complete = true;
        return d;
      },
      [&](size_t p, bool legacy) {
        return equality_sidecar_name(target.sst_id, target.scope, properties[p].name, legacy);
      },
      false);
}

StorageResult<SidecarSet<CompositeEqualityIndexDescriptor>> build_composite_sidecars(
    CompositeSidecarBuilder builder, const SidecarTarget& target) {
  const std::vector<std::vector<std::string>> indexes_props = builder.indexes();
  const std::vector<bool> skipped = builder.skipped();
  TRY_ASSIGN(PairMergeCursor cursor, std::move(builder.sorter()).finish());
  // The null environment means no legacy writers are opened, so finish_sidecars takes only the
  // paged or the unbuildable branch.
  TRY_ASSIGN(OpenSidecars open,
             open_sidecars(indexes_props.size(), PagedIndexKind::Equality, nullptr));
  std::vector<uint64_t> distinct(indexes_props.size());
  TRY(emit_groups(cursor, indexes_props.size(), sidecar_msg::kCompositeOrdinal, open.indexes,
                  nullptr, distinct));
  std::vector<std::string> used_names;
  return finish_sidecars<CompositeEqualityIndexDescriptor>(
      open, skipped, target,
      [&](size_t p) -> std::optional<CompositeEqualityIndexDescriptor> {
        CompositeEqualityIndexDescriptor d;
        d.properties = indexes_props[p];
        d.distinct_values = distinct[p];
        d.mixed_type_complete = true;
        d.key_encoding = CompositeKeyEncoding::TupleV1;
        // Set here because finish_sidecars fills in the format only when there is an object, and
        // skipped or unbuildable indexes are recorded without one.
        d.format = SidecarFormat::PagedV1;
        return d;
      },
      [&](size_t p, bool) {
        // Depends on being called at most once per ordinal, which holds as there is no legacy
        // object to name. A second call for the same ordinal would find its own name in used_names
        // and return a different one. If ordinals 0 and 3 both produce the name N, the second
        // becomes N~3.
        std::string index_name = composite_index_name(indexes_props[p]);
        // Hashed long names could meet; an object name is never used twice.
        for (const auto& used : used_names) {
          if (used == index_name) {
            index_name += "~" + std::to_string(p);
            break;
          }
        }
        used_names.push_back(index_name);
        return composite_sidecar_name(target.sst_id, target.scope, index_name);
      },
      true);
}

}  // namespace tavrin
