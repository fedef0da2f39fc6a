/*
 * Turns node properties into sort records of ordinal, key and node id for the unique, equality and
 * composite side-cars. Each create fixes the list of properties or indexes, and a position in that
 * list is the ordinal push_node files its records under. A value that is missing or has no usable
 * key leaves no record, and an overlong key marks its ordinal in skipped_; neither fails the push.
 * flush_sidecar_label_def merges the properties of all labels into one definition that the
 * equality builder can select from.
 */
#include "storage/flush/sidecar_builders.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "core/binary.h"
#include "storage/read/composite_key.h"
#include "storage/read/equality_key.h"

namespace tavrin {

namespace {

ByteView view_of(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Looks at the declared type only, to decide whether a property gets an ordinal; push_node goes by
// the kind of the stored value.
bool equality_type(DataTypeKind k) {
  return k == DataTypeKind::Bool || k == DataTypeKind::Int32 || k == DataTypeKind::Int64 ||
         k == DataTypeKind::Float32 || k == DataTypeKind::Float64 || k == DataTypeKind::Utf8 ||
         k == DataTypeKind::LargeUtf8;
}

bool text_or_bool(DataTypeKind k) {
  return k == DataTypeKind::Bool || k == DataTypeKind::Utf8 || k == DataTypeKind::LargeUtf8;
}

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// The sorter of a builder over `count` ordinals (which must fit the u32
// group of a sort record).
StorageResult<ExternalPairSorter> sorter_for(size_t count, std::string_view too_many,
                                             const Env& env) {
  // The push loops count ordinals in a uint32_t, so a larger count would wrap there as well.
  if (count > kU32Max) return std::unexpected(StorageError::invariant(too_many));
  return ExternalPairSorter::from_env(env);
}

// Pushes `key` under ordinal `i`, or marks `i` skipped when the key is too
// long for any side-car.
StorageResult<void> push_or_skip(ExternalPairSorter& sorter, std::vector<bool>& skipped, uint32_t i,
                                 std::string_view key, const NodeId& node) {
  // A key of exactly kMaxSidecarKeyBytes is already too long. The mark stays set, but records
  // pushed earlier remain in the sorter and later shorter keys are still added.
  if (key.size() >= kMaxSidecarKeyBytes) {
    skipped[i] = true;
    return {};
  }
  return sorter.push(i, view_of(key), node);
}

}  // namespace

std::optional<std::string> encode_tuple_key(std::span<const Value* const> values) {
  return composite_tuple_key(values);
}

LabelDef flush_sidecar_label_def(const Schema& schema) {
  std::map<std::string, PropertyDef, std::less<>> kept;
  for (const auto& [label_name, label] : schema.labels) {
    for (const auto& p : label.properties) {
      if (!p.unique && !p.indexed) continue;
      auto it = kept.find(p.name);
      if (it == kept.end()) {
        // The first definition met for a name stands unless a text or bool one replaces a
        // definition of another type. For example, Int64 followed by Utf8 ends as Utf8, and a
        // later Bool or Int64 changes nothing.
        kept.emplace(p.name, p);
      } else if (text_or_bool(p.data_type.kind) && !text_or_bool(it->second.data_type.kind)) {
        it->second = p;
      }
    }
  }
  LabelDef def;
  for (auto& [name, p] : kept) {
    PropertyDef out;
    out.name = name;
    out.data_type = p.data_type;
    out.nullable = p.nullable;
    // A property that was only unique comes out as indexed, so EqualitySidecarBuilder::create can
    // select it, while UniqueSidecarBuilder::create finds nothing in this definition.
    out.unique = false;
    out.indexed = true;
    def.properties.push_back(std::move(out));
  }
  return def;
}

StorageResult<UniqueSidecarBuilder> UniqueSidecarBuilder::create(
    std::span<const PropertyDef> properties, const Env& env) {
  std::vector<std::string> names;
  for (const auto& p : properties) {
    if (p.unique) names.push_back(p.name);
  }
  TRY_ASSIGN(ExternalPairSorter sorter, sorter_for(names.size(), sidecar_msg::kUniqueCount, env));
  return UniqueSidecarBuilder(std::move(names), std::move(sorter));
}

StorageResult<void> UniqueSidecarBuilder::push_node(const NodeId& node,
                                                    const ValueMap& properties) {
  for (uint32_t i = 0; i < properties_.size(); ++i) {
    auto it = properties.find(properties_[i]);
    // Only strings are recorded, with their bytes as the key and no type tag; a number stored
    // under a unique property leaves no record here.
    if (it == properties.end() || it->second.kind() != ValueKind::Str) continue;
    TRY(push_or_skip(sorter_, skipped_, i, it->second.as_str(), node));
  }
  return {};
}

StorageResult<EqualitySidecarBuilder> EqualitySidecarBuilder::create(
    std::span<const PropertyDef> properties, const Env& env) {
  std::vector<EqualityProperty> selected;
  for (const auto& p : properties) {
    if (p.indexed && equality_type(p.data_type.kind)) {
      selected.push_back(EqualityProperty{p.name});
    }
  }
  TRY_ASSIGN(ExternalPairSorter sorter,
             sorter_for(selected.size(), sidecar_msg::kEqualityCount, env));
  return EqualitySidecarBuilder(std::move(selected), std::move(sorter));
}

StorageResult<void> EqualitySidecarBuilder::push_node(const NodeId& node,
                                                      const ValueMap& properties) {
  for (uint32_t i = 0; i < properties_.size(); ++i) {
    auto it = properties.find(properties_[i].name);
    if (it == properties.end()) continue;
    const Value& v = it->second;
    const ValueKind k = v.kind();
    // Numbers are indexed whatever the declared type: a property declared
    // before any data (a constraint on an empty label) takes a text type,
    // and numbers stored under it later must still be found by a seek.
    const bool take =
        k == ValueKind::Bool || k == ValueKind::Str || k == ValueKind::I64 || k == ValueKind::F64;
    if (!take) continue;
    // A value that equality_key_into refuses is passed over without marking the ordinal as
    // skipped.
    if (!equality_key_into(v, key_)) continue;
    TRY(push_or_skip(sorter_, skipped_, i, key_, node));
  }
  return {};
}

StorageResult<CompositeSidecarBuilder> CompositeSidecarBuilder::create(
    std::span<const IndexDef> indexes, const Env& env) {
  std::vector<std::vector<std::string>> lists;
  for (const auto& index : indexes) {
    bool seen = false;
    // Indexes with the same property list share one ordinal. Order counts, so (a, b) and (b, a)
    // are kept as two lists.
    for (const auto& l : lists) seen |= l == index.properties;
    if (!seen) lists.push_back(index.properties);
  }
  TRY_ASSIGN(ExternalPairSorter sorter,
             sorter_for(lists.size(), sidecar_msg::kCompositeCount, env));
  return CompositeSidecarBuilder(std::move(lists), std::move(sorter));
}

StorageResult<void> CompositeSidecarBuilder::push_node(const NodeId& node,
                                                       const ValueMap* properties) {
  std::vector<const Value*>& values = values_;
  for (uint32_t i = 0; i < indexes_.size(); ++i) {
    const auto& names = indexes_[i];
    if (!properties) {
      // Without properties, an index that names any cannot be complete; only an empty list still
      // matches, and it gets the empty key.
      if (names.empty()) TRY(sorter_.push(i, ByteView(), node));
      continue;
    }
    // The buffer is shared by all indexes and calls and holds pointers into the caller's map, so
    // it must be emptied before each tuple.
    values.clear();
    bool complete = true;
    for (const auto& name : names) {
      auto it = properties->find(name);
      if (it == properties->end()) {
        complete = false;
        break;
      }
      values.push_back(&it->second);
    }
    // No partial tuples are stored: a node with only a has no record in an index over (a, b).
    if (!complete) continue;
    if (!composite_tuple_key_into(values, key_)) continue;
    TRY(push_or_skip(sorter_, skipped_, i, key_, node));
  }
  return {};
}

}  // namespace tavrin
