/*
 * Turns node rows into Arrow columns, either as one table or as slices joined afterwards. A row
 * goes through begin_row, column for its properties and end_row, which pads the property columns
 * the row did not reach so that all lengths agree. A property column takes its type from its first
 * value and can later change only from integers to doubles; after a failed append the builder's
 * lengths may disagree and it must be dropped. finish_part returns a slice's arrays with the flags
 * join_label_table_parts needs to apply the same typing rules across slices. Arrow failures and
 * columns that need pyarrow are reported alike.
 */
#include "storage/read/label_table.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <tuple>

#include "core/uuid.h"
#include "storage/arrow_pool.h"

namespace tavrin {

arrow::MemoryPool* label_table_pool() { return storage_memory_pool(); }

namespace {

// The identity columns' names, in table order.
constexpr std::array<std::string_view, 5> kFixedColumns = {"id", "label", "labels", "lsn",
                                                           "schema_version"};

// Finish also empties the builder, so its rows can be taken only once. An Arrow error becomes
// null, which callers pass on as a failed column.
template <class Builder>
std::shared_ptr<arrow::Array> finish_builder(Builder& b) {
  std::shared_ptr<arrow::Array> out;
  if (!b.Finish(&out).ok()) return nullptr;
  return out;
}

// The text of an id (a UUID's).
constexpr int64_t kIdTextBytes = 36;

// The "id" column of `text`, kIdTextBytes a row; null past the 32-bit
// offsets of a string column.
std::shared_ptr<arrow::Array> finish_ids(arrow::BufferBuilder& text) {
  // Read before text.Finish below, which resets the length to 0.
  const int64_t rows = text.length() / kIdTextBytes;
  // The last offset is rows * 36 and must fit in int32: 59,652,323 rows end at 2,147,483,628, and
  // one more row would overflow.
  if (rows > std::numeric_limits<int32_t>::max() / kIdTextBytes) return nullptr;
  arrow::TypedBufferBuilder<int32_t> offsets(label_table_pool());
  if (!offsets.Reserve(rows + 1).ok()) return nullptr;
  // One offset more than there are rows, the last being the end of the text: two rows give 0, 36,
  // 72.
  for (int64_t i = 0; i <= rows; ++i) offsets.UnsafeAppend(static_cast<int32_t>(i * kIdTextBytes));
  std::shared_ptr<arrow::Buffer> offset_buffer, text_buffer;
  if (!offsets.Finish(&offset_buffer).ok() || !text.Finish(&text_buffer).ok()) return nullptr;
  return std::make_shared<arrow::StringArray>(rows, std::move(offset_buffer),
                                              std::move(text_buffer));
}

// Whether `v` survives the conversion to double unchanged, by pyarrow's
// rule: within +-2^53.
bool exact_as_double(int64_t v) {
  // 2^53 + 1 would round to 2^53. The test is on the range, not the value, so 2^54 is refused
  // although a double holds it exactly.
  constexpr int64_t kLimit = int64_t{1} << 53;
  return v >= -kLimit && v <= kLimit;
}

// Has to match the type the builder of the same kind produces: chunked() hands it to
// ChunkedArray::Make, which rejects chunks of another type.
std::shared_ptr<arrow::DataType> native_type(NativeColumn kind) {
  switch (kind) {
    case NativeColumn::Bool:
      return arrow::boolean();
    case NativeColumn::Int:
      return arrow::int64();
    case NativeColumn::Float:
      return arrow::float64();
    case NativeColumn::Str:
      return arrow::utf8();
    case NativeColumn::Bytes:
      return arrow::binary();
    case NativeColumn::FloatList:
      return arrow::list(arrow::float64());
    case NativeColumn::Null:
      break;
  }
  return arrow::null();
}

// The cast is unchecked, so `ints` must be an Int64Array. Exactness is not tested here:
// join_property has already refused a mixed column with an inexact integer. Nulls stay nulls.
std::shared_ptr<arrow::Array> ints_as_doubles(const arrow::Array& ints) {
  const auto& a = static_cast<const arrow::Int64Array&>(ints);
  arrow::DoubleBuilder b(label_table_pool());
  if (!b.Reserve(a.length()).ok()) return nullptr;
  for (int64_t i = 0; i < a.length(); ++i) {
    if (a.IsNull(i)) {
      b.UnsafeAppendNull();
    } else {
      b.UnsafeAppend(static_cast<double>(a.Value(i)));
    }
  }
  return finish_builder(b);
}

// A column of `pieces` (slices in order): the non-empty ones as its chunks,
// one empty chunk when every piece is empty.
std::shared_ptr<arrow::ChunkedArray> chunked(std::vector<std::shared_ptr<arrow::Array>> pieces,
                                             const std::shared_ptr<arrow::DataType>& type) {
  std::vector<std::shared_ptr<arrow::Array>> chunks;
  chunks.reserve(pieces.size());
  for (auto& piece : pieces)
    if (piece->length() > 0) chunks.push_back(std::move(piece));
  // The loop moved out only non-empty pieces, so when no chunk was taken the first piece is still
  // intact.
  if (chunks.empty() && !pieces.empty()) chunks.push_back(std::move(pieces.front()));
  auto made = arrow::ChunkedArray::Make(std::move(chunks), type);
  if (!made.ok()) return nullptr;
  return std::move(made).ValueUnsafe();
}

// Lets null through, so that finish() can build all its columns first and check them in one loop.
std::shared_ptr<arrow::ChunkedArray> one_chunk(std::shared_ptr<arrow::Array> array) {
  if (!array) return nullptr;
  return std::make_shared<arrow::ChunkedArray>(std::move(array));
}

// One property column over all slices, as a single builder would have
// typed it; null when it needs pyarrow.
std::shared_ptr<arrow::ChunkedArray> join_property(std::string_view key,
                                                   std::vector<LabelTableBuilder::Part>& parts,
                                                   int64_t total) {
  std::optional<NativeColumn> kind;
  bool ints = false, floats = false, inexact = false, nonempty_vec = false;
  int64_t widest_gap = 0;  // the most rows of a slice without values
  // The first pass settles the column's type over all slices before the second converts or moves
  // an array. Int, absent, Float gives Float; Int, Str gives null.
  for (auto& part : parts) {
    auto it = part.properties.find(key);
    // A slice that has the key but only nulls carries no array, so it is handled like a slice
    // without the key.
    if (it == part.properties.end() || it->second.kind == NativeColumn::Null) {
      widest_gap = std::max(widest_gap, part.rows);
      continue;
    }
    const auto& p = it->second;
    ints |= p.kind == NativeColumn::Int;
    floats |= p.kind == NativeColumn::Float;
    if (p.kind == NativeColumn::Int) inexact |= p.any_inexact_int;
    nonempty_vec |= p.any_nonempty_vec;
    if (!kind || *kind == p.kind) {
      kind = p.kind;
    } else if ((*kind == NativeColumn::Int || *kind == NativeColumn::Float) &&
               (p.kind == NativeColumn::Int || p.kind == NativeColumn::Float)) {
      kind = NativeColumn::Float;
    } else {
      return nullptr;
    }
  }
  // No slice holds a value, so there is no type to give the nulls.
  if (!kind) return one_chunk(std::make_shared<arrow::NullArray>(total));
  // Integers beside doubles become doubles, unless one would round.
  if (ints && floats && inexact) return nullptr;
  // Tested over all slices, as one builder would: a slice with only empty vectors is accepted if
  // another slice has a non-empty one.
  if (*kind == NativeColumn::FloatList && !nonempty_vec) return nullptr;
  const auto type = native_type(*kind);
  // The slices without values share one array of nulls, each a slice of it.
  std::shared_ptr<arrow::Array> nulls;
  if (widest_gap > 0) {
    // Sized for the largest gap: slices of 100 and 40 rows without values take the first 100 and
    // the first 40 of the same 100 nulls.
    auto made = arrow::MakeArrayOfNull(type, widest_gap, label_table_pool());
    if (!made.ok()) return nullptr;
    nulls = std::move(made).ValueUnsafe();
  }
  std::vector<std::shared_ptr<arrow::Array>> pieces;
  pieces.reserve(parts.size());
  for (auto& part : parts) {
    auto it = part.properties.find(key);
    std::shared_ptr<arrow::Array> piece;
    if (it == part.properties.end() || it->second.kind == NativeColumn::Null) {
      // When the only gaps are empty slices, `nulls` was not made, so this must come before the
      // Slice call.
      if (part.rows == 0) continue;
      piece = nulls->Slice(0, part.rows);
    } else if (it->second.kind == NativeColumn::Int && *kind == NativeColumn::Float) {
      piece = ints_as_doubles(*it->second.array);
      // Releases the integers now, so that the unconverted arrays do not pile up beside the
      // doubles.
      it->second.array.reset();
    } else {
      piece = std::move(it->second.array);
    }
    if (!piece) return nullptr;
    pieces.push_back(std::move(piece));
  }
  return chunked(std::move(pieces), type);
}

}  // namespace

// Rows before the key first appeared are counted as pending nulls, since no type is known yet. A
// key first met after 5 finished rows starts with size_ and pending_ both 5.
PropertyColumnBuilder::PropertyColumnBuilder(int64_t rows_before, int64_t expected_rows)
    : expected_(expected_rows), size_(rows_before), pending_(rows_before) {}

bool PropertyColumnBuilder::append(const Value* v) {
  if (!v) return append_null();
  switch (v->kind()) {
    case ValueKind::Null:
      return append_null();
    case ValueKind::Bool:
      return append_bool(v->as_bool());
    case ValueKind::I64:
      return append_i64(v->as_i64());
    case ValueKind::F64:
      return append_f64(v->as_f64());
    case ValueKind::Str:
      return append_str(v->as_str());
    case ValueKind::Bytes:
      // The row is counted before it is known to fit, as in the other appends, so after a false
      // result size_ is ahead of the builder.
      ++size_;
      return accept(NativeColumn::Bytes) &&
             bytes_.Append(v->as_bytes().data(), static_cast<int32_t>(v->as_bytes().size())).ok();
    case ValueKind::Vec:
    case ValueKind::VecI8:
      ++size_;
      return accept(NativeColumn::FloatList) && append_vector(*v);
    default:
      return false;
  }
}

bool PropertyColumnBuilder::append_null() {
  ++size_;
  // Without a type there is no builder to put the null in; start() writes the pending ones once
  // the first value arrives.
  if (kind_ == NativeColumn::Null) {
    ++pending_;
    return true;
  }
  return append_nonnull_null();
}

bool PropertyColumnBuilder::append_bool(bool v) {
  ++size_;
  return accept(NativeColumn::Bool) && bools_.Append(v).ok();
}

bool PropertyColumnBuilder::append_i64(int64_t v) {
  ++size_;
  if (!accept(NativeColumn::Int)) return false;
  // accept() also returns true for an integer in a Float column and leaves kind_ as it is, so the
  // builder is chosen by kind_ and not by the value.
  if (kind_ == NativeColumn::Float) {
    if (!exact_as_double(v)) return false;
    return doubles_.Append(static_cast<double>(v)).ok();
  }
  // Still fine in a pure integer column; the flag only bars a later change to doubles. 2^53 + 1
  // then 1.5 fails in accept(), and 1.5 then 2^53 + 1 fails in the branch above, so the order does
  // not matter.
  if (!exact_as_double(v)) any_inexact_int_ = true;
  return ints_.Append(v).ok();
}

bool PropertyColumnBuilder::append_f64(double v) {
  ++size_;
  return accept(NativeColumn::Float) && doubles_.Append(v).ok();
}

bool PropertyColumnBuilder::append_str(std::string_view v) {
  ++size_;
  return accept(NativeColumn::Str) && strs_.Append(v).ok();
}

// Does nothing when the column already reaches `rows`, which lets end_row call it on all columns
// alike.
bool PropertyColumnBuilder::fill_to(int64_t rows) {
  while (size_ < rows)
    if (!append_null()) return false;
  return true;
}

// The column's kind after a value of kind `want`; false when they do not mix.
bool PropertyColumnBuilder::accept(NativeColumn want) {
  if (kind_ == want) return true;
  if (kind_ == NativeColumn::Null) return start(want);
  // Integers beside floats become doubles, unless one would round.
  if (kind_ == NativeColumn::Int && want == NativeColumn::Float)
    return !any_inexact_int_ && ints_to_doubles();
  // The one mix left is an integer in a Float column. Whether that integer is exact is for
  // append_i64 to check.
  return kind_ == NativeColumn::Float && want == NativeColumn::Int;
}

// The return type is deduced once, so `f` must return the same type for each builder. For a Null
// column the result is false or a null pointer, which callers read as failure.
template <class F>
decltype(auto) PropertyColumnBuilder::with_builder(F&& f) {
  switch (kind_) {
    case NativeColumn::Bool:
      return f(bools_);
    case NativeColumn::Int:
      return f(ints_);
    case NativeColumn::Float:
      return f(doubles_);
    case NativeColumn::Str:
      return f(strs_);
    case NativeColumn::Bytes:
      return f(bytes_);
    case NativeColumn::FloatList:
      return f(*vecs_);
    case NativeColumn::Null:
      break;
  }
  return decltype(f(bools_)){};
}

// Leaves size_ alone: the row was counted by append_null, or earlier while it was pending.
bool PropertyColumnBuilder::append_nonnull_null() {
  return with_builder([](auto& b) { return b.AppendNull().ok(); });
}

// The first value's kind; the rows before it are null.
bool PropertyColumnBuilder::start(NativeColumn kind) {
  // Set before anything else, because with_builder below picks the builder by kind_.
  kind_ = kind;
  if (kind == NativeColumn::FloatList)
    vecs_ = std::make_unique<arrow::ListBuilder>(pool(), vec_values_);
  // Room for the expected rows, but for bytes and vectors, which grow as
  // they come.
  if (expected_ > size_ && kind != NativeColumn::Bytes && kind != NativeColumn::FloatList &&
      !with_builder([&](auto& b) { return b.Reserve(expected_).ok(); }))
    return false;
  // Replays the nulls that came before the first value: null, null, 7 puts two nulls in ints_
  // here, and append_i64 then adds the 7.
  const int64_t nulls = pending_;
  pending_ = 0;
  for (int64_t i = 0; i < nulls; ++i)
    if (!append_nonnull_null()) return false;
  return true;
}

// Called only when no integer so far is inexact, so the casts keep each value: 1, null becomes
// 1.0, null, and the float that caused the change follows. doubles_ is still empty, as it is used
// only once the column is Float.
bool PropertyColumnBuilder::ints_to_doubles() {
  auto ints = finish_builder(ints_);
  if (!ints) return false;
  const auto& a = static_cast<const arrow::Int64Array&>(*ints);
  for (int64_t i = 0; i < a.length(); ++i) {
    const auto st =
        a.IsNull(i) ? doubles_.AppendNull() : doubles_.Append(static_cast<double>(a.Value(i)));
    if (!st.ok()) return false;
  }
  kind_ = NativeColumn::Float;
  return true;
}

bool PropertyColumnBuilder::append_vector(const Value& v) {
  // Opens the row's list at the current end of vec_values_, so it has to come before the row's
  // numbers are appended there.
  if (!vecs_->Append().ok()) return false;
  if (v.kind() == ValueKind::Vec) {
    if (!v.as_vec().empty()) any_nonempty_vec_ = true;
    for (float f : v.as_vec())
      if (!vec_values_->Append(static_cast<double>(f)).ok()) return false;
    return true;
  }
  // Quantised codes are stored as the numbers they stand for: scale 0.5 and code -3 give -1.5.
  const VecI8& q = v.as_vec_i8();
  if (!q.codes.empty()) any_nonempty_vec_ = true;
  for (int8_t c : q.codes)
    if (!vec_values_->Append(static_cast<double>(q.scale * static_cast<float>(c))).ok())
      return false;
  return true;
}

std::shared_ptr<arrow::Array> PropertyColumnBuilder::finish() {
  if (kind_ == NativeColumn::FloatList && !any_nonempty_vec_) return nullptr;
  auto part = finish_part();
  if (!part) return nullptr;
  // finish_part succeeds without an array for a column that saw no value; size_ still gives its
  // length.
  if (kind_ == NativeColumn::Null) return std::make_shared<arrow::NullArray>(size_);
  return std::move(part->array);
}

std::optional<PropertyColumnBuilder::Part> PropertyColumnBuilder::finish_part() {
  Part p;
  p.kind = kind_;
  p.rows = size_;
  p.any_inexact_int = any_inexact_int_;
  p.any_nonempty_vec = any_nonempty_vec_;
  // Returns before the array check, since a missing array is valid for this kind and an error for
  // the others.
  if (kind_ == NativeColumn::Null) return p;
  p.array = with_builder([](auto& b) { return finish_builder(b); });
  if (!p.array) return std::nullopt;
  return p;
}

bool LabelTableBuilder::reserve(int64_t rows) {
  // Kept for property columns, which do not exist until their key is met and reserve when their
  // first value comes.
  expected_ = rows;
  // Arrow reserves beyond what a builder holds: only the rows still to come.
  const int64_t more = std::max<int64_t>(0, rows - rows_);
  return ids_.Reserve(kIdTextBytes * more).ok() && label_.Reserve(more).ok() &&
         labels_.Reserve(more).ok() && label_values_->Reserve(more).ok() &&
         lsn_.Reserve(more).ok() && schema_version_.Reserve(more).ok();
}

bool LabelTableBuilder::add(const NodeView& n) {
  if (!begin_row(n.id, n.labels, n.lsn, n.schema_version)) return false;
  // The key's position in the row, which column() uses to guess the right column without a map
  // lookup.
  size_t k = 0;
  for (const auto& [key, value] : n.properties)
    if (!column(key, k++).append(&value)) return false;
  return end_row();
}

bool LabelTableBuilder::begin_row(const NodeId& id, std::span<const std::string> labels,
                                  uint64_t lsn, uint64_t schema_version) {
  // Written in place: the text is never copied.
  if (!ids_.Reserve(kIdTextBytes).ok()) return false;
  // Writes into the reserved space past the current length; the bytes count as part of the buffer
  // only after UnsafeAdvance.
  format_uuid_bytes(id.bytes().data(),
                    reinterpret_cast<char*>(ids_.mutable_data() + ids_.length()));
  ids_.UnsafeAdvance(kIdTextBytes);
  // A node without labels gets an empty string here, not a null, and an empty list in "labels".
  if (!label_.Append(labels.empty() ? std::string_view() : std::string_view(labels.front())).ok())
    return false;
  // Opens the row's list before its labels go into the shared value builder.
  if (!labels_.Append().ok()) return false;
  for (const std::string& l : labels)
    if (!label_values_->Append(l).ok()) return false;
  if (!lsn_.Append(static_cast<int64_t>(lsn)).ok()) return false;
  return schema_version_.Append(static_cast<int64_t>(schema_version)).ok();
}

PropertyColumnBuilder& LabelTableBuilder::column(std::string_view key, size_t k) {
  // Rows of one label mostly share their keys: the column of the k-th key
  // of the last row is tried first.
  if (k < recent_.size() && recent_[k]->first == key) return recent_[k]->second;
  // A row that skips a key misses the guess: after a, b, c, a row of a, c finds b at position 1,
  // looks up c and stores it there. A new column starts with rows_ absent rows, which leaves out
  // the row being built.
  auto it = columns_.find(key);
  if (it == columns_.end())
    it = columns_
             .emplace(std::piecewise_construct, std::forward_as_tuple(key),
                      std::forward_as_tuple(rows_, expected_))
             .first;
  // k must not exceed recent_.size(), or push_back would store the column at another position. The
  // stored iterators stay valid because std::map keeps them across insertions and no column is
  // erased.
  if (k < recent_.size()) {
    recent_[k] = it;
  } else {
    recent_.push_back(it);
  }
  return it->second;
}

// `first_row` counts only when the column is new; an existing one needs the caller's fill_to. As
// all rows are in by now, rows_ is the final length and a good size to reserve.
PropertyColumnBuilder& LabelTableBuilder::column_from(std::string_view key, int64_t first_row) {
  auto it = columns_.find(key);
  if (it == columns_.end())
    it = columns_
             .emplace(std::piecewise_construct, std::forward_as_tuple(key),
                      std::forward_as_tuple(first_row, std::max(expected_, rows_)))
             .first;
  return it->second;
}

bool LabelTableBuilder::end_row() {
  // Raised first, so that fill_to covers the row just ended.
  ++rows_;
  for (auto& [key, column] : columns_)
    if (!column.fill_to(rows_)) return false;
  return true;
}

std::optional<LabelTableColumns> LabelTableBuilder::finish() {
  LabelTableColumns out;
  out.emplace_back("id", one_chunk(finish_ids(ids_)));
  out.emplace_back("label", one_chunk(finish_builder(label_)));
  out.emplace_back("labels", one_chunk(finish_builder(labels_)));
  out.emplace_back("lsn", one_chunk(finish_builder(lsn_)));
  out.emplace_back("schema_version", one_chunk(finish_builder(schema_version_)));
  // Expects columns that already reach rows_, as end_row leaves them. Trailing rows of columns
  // filled through column_from are added only in finish_part.
  for (auto& [key, column] : columns_) out.emplace_back(key, one_chunk(column.finish()));
  for (const auto& [name, array] : out)
    if (!array) return std::nullopt;
  return out;
}

std::optional<LabelTableBuilder::Part> LabelTableBuilder::finish_part() {
  Part part;
  part.rows = rows_;
  // Same order as kFixedColumns: the join takes name and array by the same index.
  part.fixed = {finish_ids(ids_), finish_builder(label_), finish_builder(labels_),
                finish_builder(lsn_), finish_builder(schema_version_)};
  for (const auto& a : part.fixed)
    if (!a) return std::nullopt;
  for (auto& [key, column] : columns_) {
    // Columns filled through column_from may stop before the last row; the join needs each array
    // to have part.rows rows.
    if (!column.fill_to(rows_)) return std::nullopt;
    auto p = column.finish_part();
    if (!p) return std::nullopt;
    part.properties.emplace(key, std::move(*p));
  }
  return part;
}

std::optional<LabelTableColumns> join_label_table_parts(
    std::vector<LabelTableBuilder::Part> parts) {
  // Without slices the result is still a table: the five identity columns, each with one empty
  // chunk.
  if (parts.empty()) return LabelTableBuilder().finish();
  int64_t total = 0;
  // Ordered, so the joined property columns come out in the same ascending key order as a single
  // builder's map.
  std::set<std::string, std::less<>> keys;
  for (const auto& part : parts) {
    total += part.rows;
    for (const auto& [key, p] : part.properties) keys.insert(key);
  }
  LabelTableColumns out;
  out.reserve(kFixedColumns.size() + keys.size());
  for (size_t i = 0; i < kFixedColumns.size(); ++i) {
    std::vector<std::shared_ptr<arrow::Array>> pieces;
    pieces.reserve(parts.size());
    for (auto& part : parts) pieces.push_back(std::move(part.fixed[i]));
    // Copied out before `pieces` is moved into chunked().
    const auto type = pieces.front()->type();
    auto column = chunked(std::move(pieces), type);
    if (!column) return std::nullopt;
    out.emplace_back(kFixedColumns[i], std::move(column));
  }
  for (const std::string& key : keys) {
    auto column = join_property(key, parts, total);
    if (!column) return std::nullopt;
    out.emplace_back(key, std::move(column));
  }
  return out;
}

}  // namespace tavrin
