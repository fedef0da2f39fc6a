#include "storage/sst/nodes/node_sst_reader.h"

#include <arrow/api.h>
#include <arrow/array/concatenate.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/column_reader.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/page_index.h>
#include <parquet/statistics.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "core/json.h"
#include "core/text_format.h"
#include "core/value_json.h"
#include "storage/arrow_pool.h"
#include "storage/cache/parquet_range_file.h"
#include "storage/sst/nodes/arrow_bytes.h"
#include "storage/sst/nodes/node_sst_schema.h"

namespace tavrin {

namespace m = node_read_msg;

namespace {

std::shared_ptr<arrow::io::RandomAccessFile> file_of(const NodeSstBytes& object) {
  if (object.ranged()) return std::make_shared<PinnedParquetFile>(object.source());
  return reader_over(object.whole());
}

}  // namespace

std::string NodeSstBytes::location() const {
  return ranged_ ? ranged_->meta().location.str() : std::string(kInMemoryLocation);
}

struct NodeSstMetadata::Impl {
  std::shared_ptr<parquet::FileMetaData> parquet;
  std::shared_ptr<arrow::Schema> schema;
  int node_id_leaf = -1;
  // Per row group, read once at decode (the footer accessors throw on
  // inconsistent metadata, so nothing touches them later).
  std::vector<uint64_t> rows;
  struct Bounds {
    std::string min, max;
  };
  std::vector<std::optional<Bounds>> node_id_bounds;
  // The least min and the greatest max of those bounds (none without any):
  // what reads check against the manifest's key range, once per read.
  std::optional<Bounds> node_id_range;
};

NodeSstMetadata::NodeSstMetadata(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NodeSstMetadata::~NodeSstMetadata() = default;
int NodeSstMetadata::num_row_groups() const { return impl_->parquet->num_row_groups(); }
uint64_t NodeSstMetadata::row_group_rows(int row_group) const {
  return impl_->rows.at(static_cast<size_t>(row_group));
}
uint64_t NodeSstMetadata::num_rows() const {
  return static_cast<uint64_t>(impl_->parquet->num_rows());
}
const std::shared_ptr<arrow::Schema>& NodeSstMetadata::arrow_schema() const {
  return impl_->schema;
}

namespace {

StorageError invariant(std::string_view text) { return StorageError::invariant(text); }
StorageError invariant(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  return StorageError::invariant(fill(tmpl, args));
}

// A failed status as the error of the step named by `tmpl`.
StorageError status_error(std::string_view tmpl, const arrow::Status& st) {
  return error_from_status(
      st, [&](const arrow::Status& s) { return invariant(tmpl, {status_text(s)}); });
}

// `tmpl` filled with the reader's error, preceded by the object's location
// when the text has a place for it.
std::string step_text(std::string_view tmpl, std::string_view location, const arrow::Status& st) {
  if (tmpl.find("{}") != tmpl.rfind("{}")) return fill(tmpl, {location, status_text(st)});
  return fill(tmpl, {status_text(st)});
}

// A failed read of the pages at `location`: a page that failed its CRC is a
// damaged object (Corrupted there); a failed range read keeps its own error;
// anything else is Invariant.
StorageError page_read_error(std::string_view tmpl, const arrow::Status& st,
                             std::string_view location) {
  return error_from_status(st, [&](const arrow::Status& s) {
    if (page_checksum_failed(s))
      return StorageError::corrupted(std::string(location), step_text(tmpl, location, s));
    return invariant(step_text(tmpl, location, s));
  });
}

const NodeSstStepTexts& texts_for(const NodeSstBytes& object, const NodeSstReadTexts& texts) {
  return object.ranged() ? texts.ranged : texts.whole;
}

// A Parquet reader over `object` that reuses the decoded footer.
StorageResult<std::unique_ptr<parquet::arrow::FileReader>> open_reader(
    const NodeSstMetadata& metadata, const NodeSstBytes& object, std::string_view prefix,
    int64_t batch_rows = 64 * 1024) {
  std::unique_ptr<parquet::arrow::FileReader> out;
  auto st = arrow_call([&]() -> arrow::Status {
    auto pq = parquet::ParquetFileReader::Open(file_of(object), node_sst_reader_properties(),
                                               metadata.impl().parquet);
    parquet::ArrowReaderProperties props;
    props.set_batch_size(batch_rows);
    ARROW_ASSIGN_OR_RAISE(
        out, parquet::arrow::FileReader::Make(storage_memory_pool(), std::move(pq), props));
    return arrow::Status::OK();
  });
  if (!st.ok()) return std::unexpected(page_read_error(prefix, st, object.location()));
  return out;
}

// A reader of the batches of `groups`, of only `leaves` when given.
arrow::Status open_batches(parquet::arrow::FileReader& reader, const std::vector<int>& groups,
                           const std::optional<std::vector<int>>& leaves,
                           std::unique_ptr<arrow::RecordBatchReader>& batches) {
  return arrow_call([&]() -> arrow::Status {
    if (leaves) {
      ARROW_ASSIGN_OR_RAISE(batches, reader.GetRecordBatchReader(groups, *leaves));
    } else {
      ARROW_ASSIGN_OR_RAISE(batches, reader.GetRecordBatchReader(groups));
    }
    return arrow::Status::OK();
  });
}

// Appends every non-empty batch that `batches` still holds to `out`.
arrow::Status drain_batches(arrow::RecordBatchReader& batches, RecordBatchList& out) {
  return arrow_call([&]() -> arrow::Status {
    while (true) {
      std::shared_ptr<arrow::RecordBatch> b;
      ARROW_RETURN_NOT_OK(batches.ReadNext(&b));
      if (!b) break;
      if (b->num_rows() > 0) out.push_back(std::move(b));
    }
    return arrow::Status::OK();
  });
}

StorageResult<RecordBatchList> read_all(parquet::arrow::FileReader& reader,
                                        const NodeSstBytes& object, const std::vector<int>& groups,
                                        const std::optional<std::vector<int>>& leaves,
                                        std::string_view build_prefix,
                                        std::string_view read_prefix) {
  std::unique_ptr<arrow::RecordBatchReader> batches;
  auto st = open_batches(reader, groups, leaves, batches);
  if (!st.ok()) return std::unexpected(page_read_error(build_prefix, st, object.location()));
  RecordBatchList out;
  st = drain_batches(*batches, out);
  if (!st.ok()) return std::unexpected(page_read_error(read_prefix, st, object.location()));
  return out;
}

std::vector<int> all_groups(const NodeSstMetadata& m) {
  std::vector<int> g(static_cast<size_t>(m.num_row_groups()));
  for (size_t i = 0; i < g.size(); ++i) g[i] = static_cast<int>(i);
  return g;
}

std::optional<std::vector<int>> leaves_of(const NodeSstProjection& p) {
  if (p.all) return std::nullopt;
  return p.leaves;
}

int compare_bytes(ByteView a, ByteView b) {
  const size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Appends the rows `rows` (ascending local row numbers of one row group whose
// decoded batches are `batches`) as slices of consecutive runs.
void append_rows(const RecordBatchList& batches, const std::vector<uint64_t>& rows,
                 RecordBatchList& out) {
  size_t i = 0;
  uint64_t base = 0;
  for (const auto& batch : batches) {
    const uint64_t n = static_cast<uint64_t>(batch->num_rows());
    while (i < rows.size() && rows[i] < base + n) {
      size_t j = i;
      while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1 && rows[j + 1] < base + n) ++j;
      out.push_back(batch->Slice(static_cast<int64_t>(rows[i] - base),
                                 static_cast<int64_t>(rows[j] - rows[i] + 1)));
      i = j + 1;
    }
    base += n;
  }
}
}  // namespace

namespace {

// Builds the shared metadata from a decoded footer; every accessor that can
// throw on inconsistent metadata is touched here, under the guard.
arrow::Status fill_metadata(NodeSstMetadata::Impl& impl) {
  return arrow_call([&]() -> arrow::Status {
    parquet::ArrowReaderProperties props;
    ARROW_RETURN_NOT_OK(parquet::arrow::FromParquetSchema(
        impl.parquet->schema(), props, impl.parquet->key_value_metadata(), &impl.schema));
    const parquet::SchemaDescriptor* schema = impl.parquet->schema();
    for (int i = 0; i < schema->num_columns(); ++i)
      if (schema->Column(i)->path()->ToDotString() == kNodeIdColumn) {
        impl.node_id_leaf = i;
        break;
      }
    const auto& pq = *impl.parquet;
    uint64_t total = 0;
    for (int rg = 0; rg < pq.num_row_groups(); ++rg) {
      auto group = pq.RowGroup(rg);
      if (group->num_rows() < 0) return arrow::Status::Invalid("negative row count");
      impl.rows.push_back(static_cast<uint64_t>(group->num_rows()));
      total += impl.rows.back();
      for (int c = 0; c < group->num_columns(); ++c) {
        auto chunk = group->ColumnChunk(c);
        auto stats = chunk->is_stats_set() ? chunk->statistics() : nullptr;
        if (c != impl.node_id_leaf) continue;
        if (stats && stats->HasMinMax()) {
          impl.node_id_bounds.push_back(
              NodeSstMetadata::Impl::Bounds{stats->EncodeMin(), stats->EncodeMax()});
        } else {
          impl.node_id_bounds.push_back(std::nullopt);
        }
      }
    }
    if (pq.num_rows() < 0 || static_cast<uint64_t>(pq.num_rows()) != total)
      return arrow::Status::Invalid("row groups disagree with the file's row count");
    for (const auto& b : impl.node_id_bounds) {
      if (!b) continue;
      auto& range = impl.node_id_range;
      if (!range) {
        range = *b;
        continue;
      }
      if (compare_bytes(ByteView(b->min), ByteView(range->min)) < 0) range->min = b->min;
      if (compare_bytes(ByteView(b->max), ByteView(range->max)) > 0) range->max = b->max;
    }
    return arrow::Status::OK();
  });
}

// The expected schema's first difference from `found`, as the open message.
std::optional<std::string> schema_difference(const arrow::Schema& found,
                                             std::span<const PropertyDef> properties) {
  const auto expected = node_sst_arrow_schema(properties);
  if (found.num_fields() != expected->num_fields())
    return fill(m::kColumnCount,
                {dec(int64_t{found.num_fields()}), dec(int64_t{expected->num_fields()})});
  for (int i = 0; i < found.num_fields(); ++i) {
    const auto& got = found.field(i);
    const auto& want = expected->field(i);
    if (!got->Equals(*want, /*check_metadata=*/true))
      return fill(m::kColumnMismatch, {got->ToString(true), want->ToString(true)});
  }
  return std::nullopt;
}

}  // namespace

StorageResult<NodeSstMetadataPtr> decode_node_sst_metadata(const NodeSstBytes& object,
                                                           std::string_view ranged_failure) {
  auto impl = std::make_unique<NodeSstMetadata::Impl>();
  auto st = arrow_call([&]() -> arrow::Status {
    auto pq = parquet::ParquetFileReader::Open(file_of(object));
    impl->parquet = pq->metadata();
    return arrow::Status::OK();
  });
  if (st.ok()) st = fill_metadata(*impl);
  if (!st.ok())
    return std::unexpected(
        page_read_error(object.ranged() ? ranged_failure : m::kParquetOpen, st, object.location()));
  return std::make_shared<const NodeSstMetadata>(std::move(impl));
}

StorageResult<NodeSstMetadataPtr> open_node_sst_metadata(const NodeSstBytes& object,
                                                         std::span<const PropertyDef> properties,
                                                         std::string_view ranged_failure) {
  TRY_ASSIGN(NodeSstMetadataPtr meta, decode_node_sst_metadata(object, ranged_failure));
  TRY(check_node_sst_columns(*meta, properties, object.location()));
  return meta;
}

StorageResult<void> check_node_sst_columns(const NodeSstMetadata& metadata,
                                           std::span<const PropertyDef> properties,
                                           std::string_view location) {
  if (auto diff = schema_difference(*metadata.arrow_schema(), properties))
    return std::unexpected(StorageError::corrupted(std::string(location), std::move(*diff)));
  return {};
}

StorageResult<void> check_node_sst_key_range(const NodeSstMetadata& metadata, const NodeId& min_key,
                                             const NodeId& max_key, std::string_view location) {
  // Point lookups check on every read: the whole object's range first, the
  // row group only named once it fails.
  const auto& range = metadata.impl().node_id_range;
  if (!range || (compare_bytes(ByteView(range->min), min_key.bytes()) >= 0 &&
                 compare_bytes(ByteView(range->max), max_key.bytes()) <= 0)) {
    return {};
  }
  const auto& bounds = metadata.impl().node_id_bounds;
  size_t rg = 0;
  while (rg + 1 < bounds.size() &&
         (!bounds[rg] || (compare_bytes(ByteView(bounds[rg]->min), min_key.bytes()) >= 0 &&
                          compare_bytes(ByteView(bounds[rg]->max), max_key.bytes()) <= 0))) {
    ++rg;
  }
  return std::unexpected(StorageError::corrupted(
      std::string(location),
      fill(m::kOutsideKeyRange, {dec(uint64_t{rg}), min_key.to_string(), max_key.to_string()})));
}

StorageResult<std::vector<int>> row_groups_for_node_ids(const NodeSstMetadata& metadata,
                                                        std::span<const NodeId> ids) {
  const int leaf = metadata.impl().node_id_leaf;
  if (leaf < 0) return std::unexpected(invariant(m::kNodeIdNotInSchema));
  std::vector<int> out;
  const auto& bounds = metadata.impl().node_id_bounds;
  for (size_t rg = 0; rg < bounds.size(); ++rg) {
    if (!bounds[rg]) {
      out.push_back(static_cast<int>(rg));
      continue;
    }
    const std::string& min = bounds[rg]->min;
    const std::string& max = bounds[rg]->max;
    const auto it =
        std::lower_bound(ids.begin(), ids.end(), min, [](const NodeId& id, const std::string& lo) {
          return compare_bytes(id.bytes(), ByteView(lo)) < 0;
        });
    if (it != ids.end() && compare_bytes(it->bytes(), ByteView(max)) <= 0)
      out.push_back(static_cast<int>(rg));
  }
  return out;
}

NodeSstProjection node_sst_projection_mask(const NodeSstMetadata& metadata,
                                           std::span<const PropertyDef> properties,
                                           std::span<const PropertyPredicate> predicates,
                                           const std::optional<std::vector<std::string>>& keep) {
  NodeSstProjection p;
  if (!keep) return p;
  p.all = false;
  std::set<std::string> columns = {std::string(kNodeIdColumn), std::string(kTombstoneColumn),
                                   std::string(kLsnColumn), std::string(kSchemaVersionColumn),
                                   std::string(kLabelsColumn)};
  bool need_overflow = false;
  auto want = [&](const std::string& name) {
    const bool typed = std::any_of(properties.begin(), properties.end(),
                                   [&](const PropertyDef& d) { return d.name == name; });
    if (typed) {
      columns.insert(node_sst_property_column(name));
    } else {
      need_overflow = true;
    }
  };
  for (const auto& name : *keep) want(name);
  for (const auto& pred : predicates) want(pred.property);
  if (need_overflow) columns.insert(std::string(kOverflowJsonColumn));
  const parquet::SchemaDescriptor* schema = metadata.impl().parquet->schema();
  for (int i = 0; i < schema->num_columns(); ++i)
    if (columns.count(schema->Column(i)->path()->ToDotVector().front()) != 0) p.leaves.push_back(i);
  return p;
}

StorageResult<RecordBatchList> read_node_sst_row_groups(const NodeSstMetadata& metadata,
                                                        const NodeSstBytes& object,
                                                        std::span<const int> selection,
                                                        const NodeSstProjection& projection,
                                                        const NodeSstReadTexts& texts) {
  const NodeSstStepTexts& t = texts_for(object, texts);
  TRY_ASSIGN(auto reader, open_reader(metadata, object, t.open));
  return read_all(*reader, object, std::vector<int>(selection.begin(), selection.end()),
                  leaves_of(projection), t.build, t.read);
}

StorageResult<void> for_each_node_sst_batch(const NodeSstMetadata& metadata,
                                            const NodeSstBytes& object,
                                            std::span<const int> selection,
                                            const NodeSstProjection& projection,
                                            const NodeSstReadTexts& texts, int64_t batch_rows,
                                            const NodeSstBatchFn& each) {
  const NodeSstStepTexts& t = texts_for(object, texts);
  TRY_ASSIGN(auto reader, open_reader(metadata, object, t.open, std::max<int64_t>(batch_rows, 1)));
  std::unique_ptr<arrow::RecordBatchReader> batches;
  auto st = open_batches(*reader, std::vector<int>(selection.begin(), selection.end()),
                         leaves_of(projection), batches);
  if (!st.ok()) return std::unexpected(page_read_error(t.build, st, object.location()));
  while (true) {
    std::shared_ptr<arrow::RecordBatch> b;
    st = arrow_call([&]() { return batches->ReadNext(&b); });
    if (!st.ok()) return std::unexpected(page_read_error(t.read, st, object.location()));
    if (!b) return {};
    if (b->num_rows() == 0) continue;
    TRY_ASSIGN(const bool more, each(b));
    if (!more) return {};
  }
}

StorageResult<RecordBatchList> read_node_sst_batches(const NodeSstMetadata& metadata,
                                                     const NodeSstBytes& object,
                                                     const NodeSstProjection& projection) {
  const auto groups = all_groups(metadata);
  return read_node_sst_row_groups(metadata, object, groups, projection);
}

StorageResult<std::vector<RecordBatchList>> decode_row_groups_checked(
    std::span<const int> selection, const NodeSstMetadata& metadata,
    const RecordBatchList& batches) {
  std::vector<RecordBatchList> out;
  std::vector<uint64_t> wanted;
  for (int rg : selection) {
    const uint64_t rows = metadata.row_group_rows(rg);
    if (rows > 0) wanted.push_back(rows);
  }
  size_t group = 0;
  uint64_t filled = 0;
  for (const auto& batch : batches) {
    int64_t offset = 0;
    while (offset < batch->num_rows()) {
      if (group >= wanted.size()) return std::unexpected(invariant(m::kSplitTooMany));
      if (out.size() <= group) out.emplace_back();
      const uint64_t take = std::min<uint64_t>(wanted[group] - filled,
                                               static_cast<uint64_t>(batch->num_rows() - offset));
      out[group].push_back(offset == 0 && take == static_cast<uint64_t>(batch->num_rows())
                               ? batch
                               : batch->Slice(offset, static_cast<int64_t>(take)));
      offset += static_cast<int64_t>(take);
      filled += take;
      if (filled == wanted[group]) {
        ++group;
        filled = 0;
      }
    }
  }
  if (group != wanted.size()) return std::unexpected(invariant(m::kSplitTooFew));
  return out;
}

namespace {

// One data page of a column chunk: the rows it holds (from the offset index)
// and whether a picked row is among them.
struct PageSpan {
  uint64_t first = 0;
  uint64_t rows = 0;
  bool keep = false;
};
// Per row group, per leaf column: its data pages in file order.
using PagePlan = std::map<int, std::map<int, std::vector<PageSpan>>>;

// The pages of one column chunk from its offset index, each marked when one
// of `rows` (ascending local row numbers) falls in it; nullopt when the index
// is missing or does not describe `group_rows` rows from row 0 upwards.
std::optional<std::vector<PageSpan>> plan_pages(const parquet::OffsetIndex* index,
                                                uint64_t group_rows,
                                                const std::vector<uint64_t>& rows) {
  if (index == nullptr) return std::nullopt;
  const auto& locations = index->page_locations();
  if (locations.empty() || locations.front().first_row_index != 0) return std::nullopt;
  std::vector<PageSpan> pages;
  pages.reserve(locations.size());
  for (size_t k = 0; k < locations.size(); ++k) {
    const int64_t first = locations[k].first_row_index;
    const int64_t end = k + 1 < locations.size() ? locations[k + 1].first_row_index
                                                 : static_cast<int64_t>(group_rows);
    if (first < 0 || end <= first || static_cast<uint64_t>(end) > group_rows) return std::nullopt;
    pages.push_back(PageSpan{static_cast<uint64_t>(first), static_cast<uint64_t>(end - first)});
  }
  size_t k = 0;
  for (uint64_t r : rows) {
    while (k < pages.size() && r >= pages[k].first + pages[k].rows) ++k;
    if (k == pages.size()) return std::nullopt;
    pages[k].keep = true;
  }
  return pages;
}

// A row group whose column page readers pass over the data pages the plan
// does not keep, without decompressing or decoding them. A page the plan does
// not foresee, or whose header disagrees with the plan's row count, sets
// `*mismatch` (the caller then reads the whole row groups instead).
class PageSkippingRowGroup final : public parquet::RowGroupReader::Contents {
 public:
  PageSkippingRowGroup(std::shared_ptr<parquet::RowGroupReader> inner,
                       const std::map<int, std::vector<PageSpan>>* columns,
                       parquet::ReaderProperties properties, std::atomic<bool>* mismatch)
      : inner_(std::move(inner)),
        columns_(columns),
        properties_(std::move(properties)),
        mismatch_(mismatch) {}

  std::unique_ptr<parquet::PageReader> GetColumnPageReader(int i) override {
    auto pager = inner_->GetColumnPageReader(i);
    if (columns_ == nullptr) return pager;
    const auto it = columns_->find(i);
    if (it == columns_->end()) return pager;
    pager->set_data_page_filter([pages = &it->second, next = size_t{0}, mismatch = mismatch_](
                                    const parquet::DataPageStats& stats) mutable {
      if (next >= pages->size()) {
        mismatch->store(true);
        return false;
      }
      const PageSpan& page = (*pages)[next++];
      if (stats.num_rows && static_cast<uint64_t>(*stats.num_rows) != page.rows)
        mismatch->store(true);
      return !page.keep;
    });
    return pager;
  }
  const parquet::RowGroupMetaData* metadata() const override { return inner_->metadata(); }
  const parquet::ReaderProperties* properties() const override { return &properties_; }

 private:
  std::shared_ptr<parquet::RowGroupReader> inner_;
  const std::map<int, std::vector<PageSpan>>* columns_;
  parquet::ReaderProperties properties_;
  std::atomic<bool>* mismatch_;
};

class PageSkippingFile final : public parquet::ParquetFileReader::Contents {
 public:
  PageSkippingFile(std::unique_ptr<parquet::ParquetFileReader::Contents> inner,
                   const PagePlan* plan, parquet::ReaderProperties properties,
                   std::atomic<bool>* mismatch)
      : inner_(std::move(inner)),
        plan_(plan),
        properties_(std::move(properties)),
        mismatch_(mismatch) {}

  void Close() override { inner_->Close(); }
  std::shared_ptr<parquet::RowGroupReader> GetRowGroup(int i) override {
    auto inner = inner_->GetRowGroup(i);
    const auto it = plan_->find(i);
    return std::make_shared<parquet::RowGroupReader>(std::make_unique<PageSkippingRowGroup>(
        std::move(inner), it == plan_->end() ? nullptr : &it->second, properties_, mismatch_));
  }
  std::shared_ptr<parquet::FileMetaData> metadata() const override { return inner_->metadata(); }
  std::shared_ptr<parquet::PageIndexReader> GetPageIndexReader() override {
    return inner_->GetPageIndexReader();
  }
  parquet::BloomFilterReader& GetBloomFilterReader() override {
    return inner_->GetBloomFilterReader();
  }

 private:
  std::unique_ptr<parquet::ParquetFileReader::Contents> inner_;
  const PagePlan* plan_;
  parquet::ReaderProperties properties_;
  std::atomic<bool>* mismatch_;
};

// The whole selected row groups, decoded and cut down to the picked rows.
StorageResult<void> read_picked_from_groups(const NodeSstMetadata& metadata,
                                            const NodeSstBytes& object,
                                            const std::map<int, std::vector<uint64_t>>& picked,
                                            const NodeSstProjection& projection,
                                            const NodeSstReadTexts& texts, RecordBatchList& out) {
  std::vector<int> groups;
  for (const auto& [rg, rows] : picked) groups.push_back(rg);
  const NodeSstStepTexts& t = texts_for(object, texts);
  TRY_ASSIGN(auto reader, open_reader(metadata, object, t.open));
  TRY_ASSIGN(const auto batches,
             read_all(*reader, object, groups, leaves_of(projection), t.build, t.read));
  TRY_ASSIGN(const auto per_group, decode_row_groups_checked(groups, metadata, batches));
  for (size_t g = 0; g < per_group.size(); ++g)
    append_rows(per_group[g], picked.at(groups[g]), out);
  return {};
}

// Outcome of the page-selective read: done, or not possible for this file
// (no usable page index, or pages that disagree with it).
enum class PageRead { Done, Unusable };

// Reads each projected column alone, decoding only the data pages that hold
// picked rows, and aligns the columns by the page plan.
StorageResult<PageRead> read_picked_from_pages(const NodeSstMetadata& metadata,
                                               const NodeSstBytes& object,
                                               const std::map<int, std::vector<uint64_t>>& picked,
                                               const NodeSstProjection& projection,
                                               const NodeSstReadTexts& texts,
                                               RecordBatchList& out) {
  std::vector<int> leaves = projection.leaves;
  if (projection.all) {
    leaves.resize(static_cast<size_t>(metadata.impl().parquet->num_columns()));
    for (size_t i = 0; i < leaves.size(); ++i) leaves[i] = static_cast<int>(i);
  }
  std::vector<int> groups;
  for (const auto& [rg, rows] : picked) groups.push_back(rg);
  const parquet::ReaderProperties properties = node_sst_reader_properties();
  PagePlan plan;
  std::atomic<bool> mismatch{false};
  std::unique_ptr<parquet::arrow::FileReader> reader;
  bool usable = true;
  uint64_t kept_rows = 0, total_rows = 0;
  auto st = arrow_call([&]() -> arrow::Status {
    auto contents = parquet::ParquetFileReader::Contents::Open(file_of(object), properties,
                                                               metadata.impl().parquet);
    auto index = contents->GetPageIndexReader();
    for (const int rg : groups) {
      auto group_index = index ? index->RowGroup(rg) : nullptr;
      for (const int leaf : leaves) {
        auto pages = plan_pages(group_index ? group_index->GetOffsetIndex(leaf).get() : nullptr,
                                metadata.row_group_rows(rg), picked.at(rg));
        if (!pages) {
          usable = false;
          return arrow::Status::OK();
        }
        for (const auto& page : *pages) {
          total_rows += page.rows;
          if (page.keep) kept_rows += page.rows;
        }
        plan[rg][leaf] = std::move(*pages);
      }
    }
    // When most pages hold a wanted row, one read of the whole row groups
    // costs less than a read per column.
    if (kept_rows > total_rows / 5 * 4) {
      usable = false;
      return arrow::Status::OK();
    }
    auto file = std::make_unique<parquet::ParquetFileReader>();
    file->Open(
        std::make_unique<PageSkippingFile>(std::move(contents), &plan, properties, &mismatch));
    parquet::ArrowReaderProperties props;
    props.set_batch_size(64 * 1024);
    // Pre-buffering works only on the library's own file contents.
    props.set_pre_buffer(false);
    ARROW_ASSIGN_OR_RAISE(
        reader, parquet::arrow::FileReader::Make(storage_memory_pool(), std::move(file), props));
    return arrow::Status::OK();
  });
  const NodeSstStepTexts& t = texts_for(object, texts);
  if (!st.ok()) return std::unexpected(page_read_error(t.open, st, object.location()));
  if (!usable) return PageRead::Unusable;

  std::vector<std::shared_ptr<arrow::Field>> fields;
  std::vector<arrow::ArrayVector> columns;  // per leaf, its decoded batches in order
  for (const int leaf : leaves) {
    uint64_t kept = 0;
    for (const int rg : groups)
      for (const auto& page : plan[rg][leaf])
        if (page.keep) kept += page.rows;
    // Batch by batch, so that nothing is sized by the footer's row counts;
    // the column ends early (by the pages passed over) or with an empty batch.
    std::unique_ptr<arrow::RecordBatchReader> batches;
    st = open_batches(*reader, groups, std::vector<int>{leaf}, batches);
    if (!st.ok()) return std::unexpected(page_read_error(t.build, st, object.location()));
    arrow::ArrayVector chunks;
    uint64_t decoded = 0;
    std::shared_ptr<arrow::Schema> batch_schema;
    st = arrow_call([&]() -> arrow::Status {
      while (decoded < kept) {
        std::shared_ptr<arrow::RecordBatch> b;
        ARROW_RETURN_NOT_OK(batches->ReadNext(&b));
        if (!b || b->num_rows() == 0) break;
        if (b->num_columns() != 1) return arrow::Status::Invalid("projected batch of one column");
        batch_schema = b->schema();
        decoded += static_cast<uint64_t>(b->num_rows());
        chunks.push_back(b->column(0));
      }
      return arrow::Status::OK();
    });
    if (!st.ok()) return std::unexpected(page_read_error(t.read, st, object.location()));
    if (mismatch.load() || decoded != kept || !batch_schema) return PageRead::Unusable;
    fields.push_back(batch_schema->field(0));
    columns.push_back(std::move(chunks));
  }
  const auto schema = arrow::schema(fields);

  // Where each picked row sits in each decoded column: the rows of the kept
  // pages before its page, plus its place in that page.
  std::vector<uint64_t> base(leaves.size(), 0);
  std::vector<std::shared_ptr<arrow::Array>> slice(leaves.size());
  // Per column: the decoded batch the next run starts in, and its extent.
  std::vector<size_t> chunk(leaves.size(), 0);
  std::vector<uint64_t> chunk_start(leaves.size(), 0), chunk_end(leaves.size());
  for (size_t c = 0; c < leaves.size(); ++c)
    chunk_end[c] = static_cast<uint64_t>(columns[c].front()->length());
  for (const int rg : groups) {
    const auto& rows = picked.at(rg);
    std::vector<std::vector<uint64_t>> at(leaves.size());
    for (size_t c = 0; c < leaves.size(); ++c) {
      const auto& pages = plan[rg][leaves[c]];
      at[c].reserve(rows.size());
      size_t k = 0;
      uint64_t before = 0;
      for (uint64_t r : rows) {
        while (r >= pages[k].first + pages[k].rows) {
          if (pages[k].keep) before += pages[k].rows;
          ++k;
        }
        at[c].push_back(base[c] + before + (r - pages[k].first));
      }
      for (const auto& page : pages)
        if (page.keep) base[c] += page.rows;
    }
    // Runs of consecutive rows sit at consecutive places in every column;
    // a run is cut where a column's decoded batch ends.
    size_t i = 0;
    while (i < rows.size()) {
      size_t j = i;
      while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1) ++j;
      uint64_t length = j - i + 1;
      for (size_t c = 0; c < leaves.size(); ++c) {
        while (at[c][i] >= chunk_end[c]) {
          chunk_start[c] = chunk_end[c];
          chunk_end[c] += static_cast<uint64_t>(columns[c][++chunk[c]]->length());
        }
        length = std::min(length, chunk_end[c] - at[c][i]);
      }
      for (size_t c = 0; c < leaves.size(); ++c)
        slice[c] = columns[c][chunk[c]]->Slice(static_cast<int64_t>(at[c][i] - chunk_start[c]),
                                               static_cast<int64_t>(length));
      out.push_back(arrow::RecordBatch::Make(schema, static_cast<int64_t>(length), slice));
      i += length;
    }
  }
  return PageRead::Done;
}

// The picked rows (ascending local row numbers per row group) of the
// projected columns, appended to `out` as runs of consecutive rows.
StorageResult<void> read_picked_rows(const NodeSstMetadata& metadata, const NodeSstBytes& object,
                                     const std::map<int, std::vector<uint64_t>>& picked,
                                     const NodeSstProjection& projection,
                                     const NodeSstReadTexts& texts, RecordBatchList& out) {
  if (picked.empty()) return {};
  RecordBatchList from_pages;
  TRY_ASSIGN(const PageRead done,
             read_picked_from_pages(metadata, object, picked, projection, texts, from_pages));
  if (done == PageRead::Done) {
    out.insert(out.end(), from_pages.begin(), from_pages.end());
    return {};
  }
  return read_picked_from_groups(metadata, object, picked, projection, texts, out);
}

}  // namespace

StorageResult<std::vector<RowSelector>> row_selection_for_ordinals(uint64_t row_count,
                                                                   std::vector<uint64_t> ordinals) {
  std::sort(ordinals.begin(), ordinals.end());
  ordinals.erase(std::unique(ordinals.begin(), ordinals.end()), ordinals.end());
  std::vector<RowSelector> out;
  if (ordinals.empty()) return out;
  if (ordinals.back() >= row_count) return std::unexpected(invariant(m::kOrdinalBeyond));
  uint64_t next = 0;
  size_t i = 0;
  while (i < ordinals.size()) {
    size_t j = i;
    while (j + 1 < ordinals.size() && ordinals[j + 1] == ordinals[j] + 1) ++j;
    if (ordinals[i] > next) out.push_back(RowSelector{ordinals[i] - next, true});
    out.push_back(RowSelector{ordinals[j] - ordinals[i] + 1, false});
    next = ordinals[j] + 1;
    i = j + 1;
  }
  return out;
}

StorageResult<RecordBatchList> read_node_sst_rows_by_ordinal(const NodeSstMetadata& metadata,
                                                             const NodeSstBytes& object,
                                                             std::vector<uint64_t> ordinals,
                                                             const NodeSstProjection& projection) {
  TRY_ASSIGN(const auto selection,
             row_selection_for_ordinals(metadata.num_rows(), std::move(ordinals)));
  RecordBatchList out;
  if (selection.empty()) return out;
  // The selected rows of each touched row group, as local row numbers in
  // ascending order. Nothing here is sized by the footer's row counts (a
  // damaged footer may claim any count): only by the ordinals asked for.
  std::vector<uint64_t> group_start(static_cast<size_t>(metadata.num_row_groups()) + 1, 0);
  for (int rg = 0; rg < metadata.num_row_groups(); ++rg) {
    const uint64_t rows = metadata.row_group_rows(rg);
    if (rows > UINT64_MAX - group_start[rg]) return std::unexpected(invariant(m::kSplitTooMany));
    group_start[rg + 1] = group_start[rg] + rows;
  }
  std::map<int, std::vector<uint64_t>> picked;
  uint64_t row = 0;
  for (const auto& s : selection) {
    if (!s.skip) {
      for (uint64_t r = row; r < row + s.rows; ++r) {
        const int rg = static_cast<int>(
            std::upper_bound(group_start.begin(), group_start.end(), r) - group_start.begin() - 1);
        picked[rg].push_back(r - group_start[rg]);
      }
    }
    row += s.rows;
  }
  TRY(read_picked_rows(metadata, object, picked, projection, kOrdinalTexts, out));
  return out;
}

NodeIdSparsePredicate::NodeIdSparsePredicate(std::span<const NodeId> wanted)
    : wanted_(wanted.begin(), wanted.end()) {}

StorageResult<std::shared_ptr<arrow::BooleanArray>> NodeIdSparsePredicate::evaluate(
    const arrow::RecordBatch& batch) const {
  if (batch.num_columns() == 0 || batch.column(0)->type_id() != arrow::Type::FIXED_SIZE_BINARY)
    return std::unexpected(invariant(m::kSparseType));
  const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(*batch.column(0));
  arrow::BooleanBuilder out;
  if (auto st = out.Reserve(ids.length()); !st.ok())
    return std::unexpected(status_error(m::kSparseRead, st));
  for (int64_t i = 0; i < ids.length(); ++i) {
    bool hit = false;
    if (ids.IsValid(i) && ids.byte_width() == 16)
      hit = wanted_.count(*NodeId::from_bytes(ByteView(ids.GetValue(i), 16))) != 0;
    out.UnsafeAppend(hit);
  }
  std::shared_ptr<arrow::BooleanArray> result;
  if (auto st = out.Finish(&result); !st.ok())
    return std::unexpected(status_error(m::kSparseRead, st));
  return result;
}

StorageResult<RecordBatchList> read_node_sst_sparse_batch(const NodeSstMetadata& metadata,
                                                          const NodeSstBytes& object,
                                                          std::span<const NodeId> ids,
                                                          std::optional<std::span<const int>> only,
                                                          const NodeSstProjection& projection) {
  const int leaf = metadata.impl().node_id_leaf;
  if (leaf < 0) return std::unexpected(invariant(m::kNodeIdNotInSchema));
  std::vector<NodeId> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::vector<int> groups;
  if (only) {
    groups.assign(only->begin(), only->end());
  } else {
    TRY_ASSIGN(groups, row_groups_for_node_ids(metadata, sorted));
  }
  RecordBatchList out;
  if (groups.empty()) return out;
  const NodeIdSparsePredicate predicate(sorted);
  const NodeSstStepTexts& t = texts_for(object, kSparseTexts);
  TRY_ASSIGN(auto reader, open_reader(metadata, object, t.open));
  // The filter reads the node-id column alone; whole rows only where it hit.
  TRY_ASSIGN(const auto id_batches,
             read_all(*reader, object, groups, std::vector<int>{leaf}, t.build, t.read));
  TRY_ASSIGN(const auto id_groups, decode_row_groups_checked(groups, metadata, id_batches));
  std::map<int, std::vector<uint64_t>> picked;
  for (size_t g = 0; g < id_groups.size(); ++g) {
    std::vector<uint64_t> rows;
    uint64_t at = 0;
    for (const auto& b : id_groups[g]) {
      TRY_ASSIGN(const auto flags, predicate.evaluate(*b));
      for (int64_t i = 0; i < flags->length(); ++i)
        if (flags->Value(i)) rows.push_back(at + static_cast<uint64_t>(i));
      at += static_cast<uint64_t>(b->num_rows());
    }
    if (!rows.empty()) picked.emplace(groups[g], std::move(rows));
  }
  if (picked.empty()) return out;
  TRY(read_picked_rows(metadata, object, picked, projection, kSparseTexts, out));
  return out;
}

namespace {

// The cell at `row` of `array`, which must be an ArrayT (else Invariant
// `message`), made into a Value by `make`.
template <class ArrayT, class Make>
StorageResult<std::optional<Value>> typed_cell(const arrow::Array& array, int64_t row,
                                               std::string_view message, Make make) {
  if (array.type_id() != ArrayT::TypeClass::type_id) return std::unexpected(invariant(message));
  return std::optional<Value>(make(static_cast<const ArrayT&>(array).GetView(row)));
}

Value str_cell(std::string_view v) { return Value::str(std::string(v)); }
Value bytes_cell(std::string_view v) {
  return Value::bytes(std::vector<uint8_t>(v.begin(), v.end()));
}

}  // namespace

StorageResult<std::optional<Value>> property_value_from_array(const arrow::Array& array,
                                                              int64_t row, const DataType& type) {
  using T = arrow::Type;
  if (array.IsNull(row)) return std::optional<Value>();
  auto want = [&](T::type id, std::string_view message) -> StorageResult<void> {
    if (array.type_id() != id) return std::unexpected(invariant(message));
    return {};
  };
  switch (type.kind) {
    case DataTypeKind::Bool:
      return typed_cell<arrow::BooleanArray>(array, row, m::kExpectedBoolean, Value::boolean);
    case DataTypeKind::Int32:
      return typed_cell<arrow::Int32Array>(array, row, m::kExpectedInt32, Value::i64);
    case DataTypeKind::Int64:
      return typed_cell<arrow::Int64Array>(array, row, m::kExpectedInt64, Value::i64);
    case DataTypeKind::Float32:
      return typed_cell<arrow::FloatArray>(array, row, m::kExpectedFloat32, Value::f64);
    case DataTypeKind::Float64:
      return typed_cell<arrow::DoubleArray>(array, row, m::kExpectedFloat64, Value::f64);
    case DataTypeKind::Utf8:
      return typed_cell<arrow::StringArray>(array, row, m::kExpectedString, str_cell);
    case DataTypeKind::LargeUtf8:
      return typed_cell<arrow::LargeStringArray>(array, row, m::kExpectedLargeString, str_cell);
    case DataTypeKind::Binary:
      return typed_cell<arrow::BinaryArray>(array, row, m::kExpectedBinary, bytes_cell);
    case DataTypeKind::Date32:
      return typed_cell<arrow::Date32Array>(array, row, m::kExpectedDate32, Value::date);
    case DataTypeKind::TimestampMicrosUtc: {
      TRY(want(T::TIMESTAMP, m::kExpectedTimestamp));
      const auto& ts = static_cast<const arrow::TimestampType&>(*array.type());
      if (ts.unit() != arrow::TimeUnit::MICRO)
        return std::unexpected(invariant(m::kExpectedTimestamp));
      return Value::date_time(static_cast<const arrow::TimestampArray&>(array).Value(row));
    }
    case DataTypeKind::FloatVector: {
      TRY(want(T::FIXED_SIZE_LIST, m::kExpectedFixedSizeList));
      const auto& list = static_cast<const arrow::FixedSizeListArray&>(array);
      if (list.values()->type_id() != T::FLOAT)
        return std::unexpected(invariant(m::kExpectedInnerFloat32));
      const int32_t width = list.value_length();
      if (static_cast<uint32_t>(width) != type.dim)
        return std::unexpected(invariant(m::kFloatVectorDim, {dec(type.dim), dec(int64_t{width})}));
      const auto& values = static_cast<const arrow::FloatArray&>(*list.values());
      const int64_t start = list.value_offset(row);
      std::vector<float> v(static_cast<size_t>(width));
      for (int32_t i = 0; i < width; ++i) v[i] = values.Value(start + i);
      return Value::vec(std::move(v));
    }
    case DataTypeKind::Int8Vector: {
      TRY(want(T::FIXED_SIZE_BINARY, m::kExpectedFixedSizeBinary));
      const auto& a = static_cast<const arrow::FixedSizeBinaryArray&>(array);
      const uint64_t expected = uint64_t{type.dim} + 4;
      if (static_cast<uint64_t>(a.byte_width()) != expected)
        return std::unexpected(
            invariant(m::kInt8Width, {dec(expected), dec(int64_t{a.byte_width()})}));
      const uint8_t* p = a.GetValue(row);
      VecI8 v;
      uint32_t bits =
          uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
      std::memcpy(&v.scale, &bits, 4);
      v.codes.resize(type.dim);
      std::memcpy(v.codes.data(), p + 4, type.dim);
      return Value::vec_i8(std::move(v));
    }
    case DataTypeKind::Json: {
      TRY(want(T::STRING, m::kExpectedJsonString));
      TRY_ASSIGN(Value v,
                 value_from_json_text(static_cast<const arrow::StringArray&>(array).GetView(row)));
      return std::optional<Value>(std::move(v));
    }
  }
  return std::optional<Value>();
}

StorageResult<SstNodeRow> decode_node_row(const RecordBatchList& batches, const NodeId& id,
                                          std::span<const PropertyDef> properties,
                                          std::string_view requested_label,
                                          const LabelDict& labels) {
  for (const auto& batch : batches) {
    const auto id_col = batch->GetColumnByName(std::string(kNodeIdColumn));
    if (!id_col || id_col->type_id() != arrow::Type::FIXED_SIZE_BINARY)
      return std::unexpected(invariant(m::kNodeIdMissing));
    const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(*id_col);
    if (ids.byte_width() != 16) return std::unexpected(invariant(m::kNodeIdWidth));
    int64_t row = -1;
    for (int64_t i = 0; i < ids.length(); ++i)
      if (ids.IsValid(i) && std::memcmp(ids.GetValue(i), id.bytes().data(), 16) == 0) {
        row = i;
        break;
      }
    if (row < 0) continue;

    const auto tomb_col = batch->GetColumnByName(std::string(kTombstoneColumn));
    if (!tomb_col || tomb_col->type_id() != arrow::Type::BOOL)
      return std::unexpected(invariant(m::kTombstoneMissing));
    const auto lsn_col = batch->GetColumnByName(std::string(kLsnColumn));
    if (!lsn_col || lsn_col->type_id() != arrow::Type::UINT64)
      return std::unexpected(invariant(m::kLsnMissing));
    SstNodeRow out;
    out.lsn = static_cast<const arrow::UInt64Array&>(*lsn_col).Value(row);
    if (static_cast<const arrow::BooleanArray&>(*tomb_col).Value(row)) {
      out.state = SstNodeRow::State::Tombstone;
      return out;
    }
    out.state = SstNodeRow::State::Node;
    for (const auto& def : properties) {
      const std::string name = node_sst_property_column(def.name);
      const auto col = batch->GetColumnByName(name);
      if (!col) return std::unexpected(invariant(m::kMissingColumn, {name}));
      TRY_ASSIGN(auto v, property_value_from_array(*col, row, def.data_type));
      if (v) out.properties.insert_or_assign(def.name, std::move(*v));
    }
    const auto overflow = batch->GetColumnByName(std::string(kOverflowJsonColumn));
    if (!overflow) return std::unexpected(invariant(m::kOverflowMissing));
    if (overflow->type_id() != arrow::Type::STRING)
      return std::unexpected(invariant(m::kOverflowMissing));
    if (overflow->IsValid(row)) {
      const auto text = static_cast<const arrow::StringArray&>(*overflow).GetView(row);
      JsonReader reader(text);
      ValueMap extra;
      TRY(properties_from_json(reader, extra));
      TRY(reader.finish());
      for (auto& [k, v] : extra) out.properties.insert_or_assign(k, std::move(v));
    }
    const auto version = batch->GetColumnByName(std::string(kSchemaVersionColumn));
    if (!version || version->type_id() != arrow::Type::UINT64)
      return std::unexpected(invariant(m::kSchemaVersionMissing));
    out.schema_version = static_cast<const arrow::UInt64Array&>(*version).Value(row);

    const auto label_col = batch->GetColumnByName(std::string(kLabelsColumn));
    if (label_col && label_col->type_id() == arrow::Type::LIST && label_col->IsValid(row)) {
      const auto& list = static_cast<const arrow::ListArray&>(*label_col);
      if (list.values()->type_id() == arrow::Type::UINT32) {
        const auto& items = static_cast<const arrow::UInt32Array&>(*list.values());
        for (int64_t i = list.value_offset(row); i < list.value_offset(row + 1); ++i) {
          if (items.IsNull(i)) continue;
          if (auto name = labels.name_of(items.Value(i))) out.labels.emplace_back(*name);
        }
      }
    }
    std::sort(out.labels.begin(), out.labels.end());
    out.labels.erase(std::unique(out.labels.begin(), out.labels.end()), out.labels.end());
    if (out.labels.empty() && !requested_label.empty()) out.labels.emplace_back(requested_label);
    return out;
  }
  return SstNodeRow{};
}

StorageResult<SstNodeRow> read_node_from_sst(const SharedBytes& object, const NodeId& id,
                                             std::span<const PropertyDef> properties,
                                             std::string_view requested_label,
                                             const LabelDict& labels) {
  TRY_ASSIGN(const NodeSstMetadataPtr meta, decode_node_sst_metadata(object));
  const NodeId wanted[] = {id};
  TRY_ASSIGN(const auto groups, row_groups_for_node_ids(*meta, wanted));
  if (groups.empty()) return SstNodeRow{};
  TRY_ASSIGN(auto reader, open_reader(*meta, object, m::kBuild));
  std::unique_ptr<arrow::RecordBatchReader> batches;
  auto st = arrow_call([&]() -> arrow::Status {
    ARROW_ASSIGN_OR_RAISE(batches, reader->GetRecordBatchReader(groups));
    return arrow::Status::OK();
  });
  if (!st.ok())
    return std::unexpected(page_read_error(m::kBuild, st, NodeSstBytes(object).location()));
  while (true) {
    std::shared_ptr<arrow::RecordBatch> b;
    st = arrow_call([&]() { return batches->ReadNext(&b); });
    if (!st.ok())
      return std::unexpected(page_read_error(m::kRead, st, NodeSstBytes(object).location()));
    if (!b) break;
    TRY_ASSIGN(SstNodeRow row, decode_node_row({b}, id, properties, requested_label, labels));
    if (row.state != SstNodeRow::State::NotFound) return row;
  }
  return SstNodeRow{};
}

StorageResult<std::shared_ptr<PinnedObjectRangeSource>> fetch_node_sst_object(
    const ObjectStoreHandle& store, const ObjectPath& path, uint64_t descriptor_size) {
  TRY_ASSIGN(ObjectMeta meta, store->head(path));
  if (meta.location != path)
    return std::unexpected(
        StorageError::corrupted(path.str(), fill(m::kHeadLocation, {meta.location.str()})));
  if (meta.size != descriptor_size)
    return std::unexpected(StorageError::corrupted(
        path.str(), fill(m::kHeadSize, {dec(meta.size), dec(descriptor_size)})));
  return PinnedObjectRangeSource::open(store, std::move(meta));
}

struct NodeSstStream::Impl {
  ObjectPath path;
  std::shared_ptr<PinnedObjectRangeSource> source;
  NodeSstMetadataPtr metadata;
  std::optional<std::vector<int>> leaves;
  int next = 0;
  // Readers not in use, each over the decoded footer: a Parquet reader is
  // not shared between threads, and opening one per row group costs more
  // than the read of a small group.
  std::mutex idle_mutex;
  std::vector<std::unique_ptr<parquet::arrow::FileReader>> idle;  // guarded by idle_mutex
};

NodeSstStream::NodeSstStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NodeSstStream::NodeSstStream(NodeSstStream&&) noexcept = default;
NodeSstStream& NodeSstStream::operator=(NodeSstStream&&) noexcept = default;
NodeSstStream::~NodeSstStream() = default;
const NodeSstMetadata& NodeSstStream::metadata() const { return *impl_->metadata; }

namespace {

// A failed range read keeps its own error, a page that failed its CRC is
// Corrupted at `path`; anything else gets the prefix.
StorageError stream_error(const arrow::Status& st, const ObjectPath& path, std::string_view tmpl,
                          std::initializer_list<std::string_view> args) {
  return error_from_status(st, [&](const arrow::Status& s) {
    if (page_checksum_failed(s)) return StorageError::corrupted(path.str(), fill(tmpl, args));
    return StorageError::invariant(fill(tmpl, args));
  });
}

parquet::ArrowReaderProperties stream_reader_properties() {
  parquet::ArrowReaderProperties props;
  props.set_batch_size(64 * 1024);
  return props;
}

}  // namespace

StorageResult<NodeSstStream> NodeSstStream::open(
    const ObjectStoreHandle& store, const ObjectPath& path, uint64_t descriptor_size,
    std::span<const PropertyDef> properties, std::span<const PropertyPredicate> predicates,
    const std::optional<std::vector<std::string>>& keep) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  TRY_ASSIGN(impl->source, fetch_node_sst_object(store, path, descriptor_size));
  auto meta = std::make_unique<NodeSstMetadata::Impl>();
  auto st = arrow_call([&]() -> arrow::Status {
    ARROW_ASSIGN_OR_RAISE(
        auto reader, open_pinned_parquet_reader(impl->source, nullptr, node_sst_reader_properties(),
                                                stream_reader_properties()));
    meta->parquet = reader->parquet_reader()->metadata();
    impl->idle.push_back(std::move(reader));
    return arrow::Status::OK();
  });
  if (st.ok()) st = fill_metadata(*meta);
  if (!st.ok())
    return std::unexpected(stream_error(st, path, m::kLimitedOpen, {path.str(), status_text(st)}));
  impl->metadata = std::make_shared<const NodeSstMetadata>(std::move(meta));
  if (schema_difference(*impl->metadata->arrow_schema(), properties))
    return std::unexpected(StorageError::corrupted(path.str(), std::string(m::kStreamSchema)));
  const auto projection = node_sst_projection_mask(*impl->metadata, properties, predicates, keep);
  impl->leaves = leaves_of(projection);
  return NodeSstStream(std::move(impl));
}

StorageResult<std::optional<RecordBatchList>> NodeSstStream::next_row_group(
    std::string_view read_failure) {
  Impl& s = *impl_;
  if (s.next >= s.metadata->num_row_groups()) return std::optional<RecordBatchList>();
  TRY_ASSIGN(RecordBatchList out, read_row_group(s.next++, read_failure));
  return std::optional<RecordBatchList>(std::move(out));
}

StorageResult<RecordBatchList> NodeSstStream::read_row_group(int row_group,
                                                             std::string_view read_failure) const {
  Impl& s = *impl_;
  if (row_group < 0 || row_group >= s.metadata->num_row_groups())
    return std::unexpected(StorageError::invariant(
        fill(m::kRowGroupIndex, {dec(static_cast<int64_t>(row_group)),
                                 dec(static_cast<int64_t>(s.metadata->num_row_groups()))})));
  std::unique_ptr<parquet::arrow::FileReader> reader;
  {
    std::lock_guard lock(s.idle_mutex);
    if (!s.idle.empty()) {
      reader = std::move(s.idle.back());
      s.idle.pop_back();
    }
  }
  if (!reader) {
    auto opened =
        open_pinned_parquet_reader(s.source, s.metadata->impl().parquet,
                                   node_sst_reader_properties(), stream_reader_properties());
    if (!opened.ok()) {
      const auto& st = opened.status();
      return std::unexpected(
          stream_error(st, s.path, m::kLimitedOpen, {s.path.str(), status_text(st)}));
    }
    reader = std::move(*opened);
  }
  const std::vector<int> group = {row_group};
  std::unique_ptr<arrow::RecordBatchReader> batches;
  auto st = open_batches(*reader, group, s.leaves, batches);
  if (!st.ok())
    return std::unexpected(
        stream_error(st, s.path, m::kLimitedBuild, {s.path.str(), status_text(st)}));
  RecordBatchList out;
  st = drain_batches(*batches, out);
  batches.reset();
  if (!st.ok()) return std::unexpected(stream_error(st, s.path, read_failure, {status_text(st)}));
  std::lock_guard lock(s.idle_mutex);
  s.idle.push_back(std::move(reader));
  return out;
}

}  // namespace tavrin
