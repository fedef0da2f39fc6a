#include "query/columnar/batch_path.h"

#include <algorithm>
#include <functional>
#include <set>
#include <unordered_set>

#include "core/env_switch.h"
#include "query/columnar/column_filter.h"
#include "query/columnar/partitioned_grouping.h"
#include "query/columnar/scan_chain.h"
#include "query/columnar/top_n_prune.h"
#include "query/exec/aggregate.h"
#include "query/exec/expr.h"
#include "query/exec/query_memory.h"
#include "query/exec/row_ops.h"
#include "query/exec/sort.h"
#include "query/exec/value_key.h"
#include "storage/query_limits.h"
#include "storage/read/column_scan.h"
#include "storage/read/node_decode.h"

namespace tavrin::columnar {

namespace {

ForcibleSwitch batch_path_switch{kEnvBatchPath};

// One run of a chain over the scanned nodes. An evaluation error is kept
// with its stage (a Filter's position, the top operator after them, a TopN's
// final sort after that): the row path runs each stage over every row
// before the next, so an error of an earlier stage met on a later row still
// wins, and the rows go on through the stages before the failed one.
class ChainRun {
 public:
  // `as_table`: a Project's rows are kept as columns (finish_table).
  ChainRun(const ScanChain& chain, const Params& params, std::optional<TopNBounds> bounds,
           bool as_table = false)
      : chain_(chain), params_(params), top_stage_(chain.filters.size()), bounds_(bounds) {
    if (chain.aggregate) {
      planned_ = planned_aggregation(*chain.aggregate);
      aggregation_.emplace(planned_.group, planned_.aggs, params_);
    } else if (chain.project) {
      for (const auto& it : chain.project->items)
        items_.push_back(ProjectionRef{it.alias, &it.expr});
    } else {
      for (const auto& k : *chain.top_n_keys)
        probe_keys_.push_back(SortKeySpec{&k.expr, k.descending});
      for (const auto& k : chain.top_n->keys)
        node_keys_.push_back(SortKeySpec{&k.expr, k.descending});
      if (__builtin_add_overflow(bounds_->skip, bounds_->limit, &kept_)) kept_ = UINT64_MAX;
      selection_.emplace(probe_keys_, params_, kept_);
    }
    bindings_.reserve(chain.keys.size());
    for (const auto& k : chain.keys) bindings_.push_back(column_binding(k));
    for (const auto& f : chain.filters)
      column_filters_.push_back(ColumnFilter::compile(f, bindings_, params_));
    if (selection_) prune_ = TopNPrune::compile(probe_keys_, bindings_);
    if (as_table && chain.project) {
      table_ = true;
      builders_.resize(items_.size());
      for (const auto& it : items_) item_columns_.push_back(column_of(*it.expr));
    }
    if (chain.aggregate) {
      plan_cells();
      // Only a grouping or an aggregate over an expression reads the row,
      // unless each reads one property, which the cells give.
      needs_row_ = !cells_ && !chain.aggregate->group.empty();
      for (const auto& a : chain.aggregate->aggregates)
        needs_row_ = needs_row_ || (!cells_ && (a.function.expr || a.function.percentile));
    }
  }

  // One scanned node that passed the scan's predicates; false when the run
  // must stop (fatal()). Values of the Aggregate or Project chains are moved
  // out of the view.
  bool add(NodeView& view) {
    Row row;
    row.reserve(bindings_.size());
    for (size_t i = 0; i < bindings_.size(); ++i) {
      auto it = view.properties.find(chain_.keys[i]);
      if (it == view.properties.end()) {
        row.insert_or_assign(bindings_[i], RuntimeValue::null());
      } else {
        row.insert_or_assign(bindings_[i],
                             selection_ ? RuntimeValue::from_property(it->second)
                                        : RuntimeValue::from_property(std::move(it->second)));
      }
    }
    if (!tick()) return false;
    for (size_t s = 0; s < chain_.filters.size() && s < failed_stage_; ++s)
      if (!row_filter(s, row)) return true;
    if (failed_stage_ <= top_stage_) return true;
    return top(row, &view);
  }

  // The rows of one column batch of the scan (its columns in the order of
  // the chain's keys); false when the run must stop (fatal()). A row's
  // bindings are filled only when a stage reads them: the column filters
  // read the cells, and a count(*) reads nothing.
  bool add(ColumnBatch& batch) {
    if (!grouping_chosen_) {
      grouping_chosen_ = true;
      if (cells_ && !planned_.group.empty() && parallel_grouping_enabled())
        grouping_.emplace(planned_.group, planned_.aggs, params_, group_cells_, arg_columns_);
    }
    if (std::optional<bool> folded = fold_typed(batch)) return *folded;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!tick()) return false;
      bool built = false;
      auto build = [&] {
        if (built) return;
        for (size_t k = 0; k < bindings_.size(); ++k)
          row_.insert_or_assign(bindings_[k], column_cell(batch.columns[k], i));
        built = true;
      };
      bool pass = true;
      for (size_t s = leading_; pass && s < chain_.filters.size() && s < failed_stage_; ++s) {
        if (column_filters_[s]) {
          pass = column_filters_[s]->passes(batch, i);
        } else {
          build();
          pass = row_filter(s, row_);
        }
      }
      if (!pass || failed_stage_ <= top_stage_) continue;
      if (table_) {
        if (!table_row(batch, i, build)) return false;
        continue;
      }
      if (grouping_) {
        grouping_->keep(i);
        continue;
      }
      if (cells_) {
        fold_cells(batch, i);
        continue;
      }
      if (prune_) {
        top_cells(batch, i);
        continue;
      }
      if (!needs_row_) {
        if (!top(no_row_, nullptr)) return false;
        continue;
      }
      build();
      // Only a TopN keeps ids (the scan hands them over for it alone).
      if (!top(row_, nullptr, selection_ ? &batch.ids[i] : nullptr)) return false;
    }
    if (grouping_)
      if (auto taken = grouping_->take(batch); !taken) fail(top_stage_, std::move(taken).error());
    return true;
  }

  // The test of the leading Filters that the column filters cover, which
  // the scan runs on its threads before add() sees the batch; add() then
  // starts after them. None of them can fail, so a row they drop reaches
  // no later stage on the row path either. nullopt when the first Filter
  // is not covered.
  // A TopN's rows that cannot enter its selection are dropped there too,
  // after the Filters, when no Filter is left to run on them (one could
  // fail on a row the scan drops).
  // The scan runs it on the rows where they are held, so that only the
  // rows that pass are copied.
  std::optional<ColumnViewTest> leading_test() {
    size_t k = 0;
    while (k < column_filters_.size() && column_filters_[k]) ++k;
    const TopNPrune* prune = prune_ && k == column_filters_.size() ? prune_.get() : nullptr;
    if (k == 0 && !prune) return std::nullopt;
    leading_ = k;
    return ColumnViewTest([this, k, prune](const ColumnView& view, std::span<uint8_t> keep) {
      for (size_t s = 0; s < k; ++s) column_filters_[s]->select(view, keep);
      if (!prune) return;
      for (size_t i = 0; i < view.size; ++i)
        if (keep[i] && prune->cannot_enter(view, view.from + i)) keep[i] = 0;
    });
  }

  // What the scan hands over, once leading_test() has run: ids only to a
  // TopN (which keeps them), no cells to an aggregation of count(*) alone
  // with no Filter left to run.
  ColumnScanOptions scan_options(const ColumnViewTest* test) const {
    ColumnScanOptions options;
    options.test = test;
    options.ids = selection_.has_value();
    options.cells = !(cells_ && planned_.group.empty() && leading_ == chain_.filters.size() &&
                      std::all_of(arg_columns_.begin(), arg_columns_.end(),
                                  [](size_t c) { return c == kNoColumn; }));
    return options;
  }

  // A TopN fed column batches keeps node ids; its kept rows get their
  // nodes from `snap` (of `label`, any when empty, cut to `projection`)
  // when it finishes.
  void resolve_nodes_with(const Snapshot& snap, std::string_view label,
                          const std::optional<std::vector<std::string>>& projection) {
    resolve_snap_ = &snap;
    resolve_label_ = label;
    if (projection) resolve_projection_.emplace(projection->begin(), projection->end());
  }

 private:
  static constexpr size_t kNoColumn = SIZE_MAX;

  // The column a plain binding reads, kNoColumn for another form.
  size_t column_of(const Expr& e) const {
    if (!e.is<Variable>()) return kNoColumn;
    const auto it = std::find(bindings_.begin(), bindings_.end(), e.as<Variable>().name.name);
    return it == bindings_.end() ? kNoColumn : static_cast<size_t>(it - bindings_.begin());
  }

  // The one column that `e`, arithmetic (+ - * / %) over plain bindings,
  // literals and parameters, reads; kNoColumn for another form or for
  // none or several columns.
  size_t arithmetic_column(const Expr& e) const {
    constexpr size_t kNone = kNoColumn - 1;  // no column read yet
    const std::function<size_t(const Expr&)> walk = [&](const Expr& x) -> size_t {
      if (x.is<Literal>() || x.is<Parameter>()) return kNone;
      if (x.is<Variable>()) return column_of(x);
      if (!x.is<BinaryExpr>()) return kNoColumn;
      const auto& b = x.as<BinaryExpr>();
      switch (b.op) {
        case BinaryOp::Add:
        case BinaryOp::Subtract:
        case BinaryOp::Multiply:
        case BinaryOp::Divide:
        case BinaryOp::Modulo:
          break;
        default:
          return kNoColumn;
      }
      const size_t l = walk(*b.left);
      const size_t r = walk(*b.right);
      if (l == kNoColumn || r == kNoColumn) return kNoColumn;
      if (l == kNone) return r;
      if (r == kNone || r == l) return l;
      return kNoColumn;
    };
    const size_t c = walk(e);
    return c == kNone ? kNoColumn : c;
  }

  // Whether the aggregation reads only cells: every grouping item a
  // property or arithmetic over one, every aggregate count(*) or over a
  // property.
  void plan_cells() {
    for (const auto& g : planned_.group) {
      if (const size_t c = column_of(*g.expr); c != kNoColumn) {
        group_cells_.push_back(GroupCell{c, nullptr, {}});
        continue;
      }
      const size_t c = arithmetic_column(*g.expr);
      if (c == kNoColumn) return;
      group_cells_.push_back(GroupCell{c, g.expr, bindings_[c]});
    }
    for (const auto& a : planned_.aggs) {
      if (a.fn.percentile) return;
      const size_t c = a.fn.argument ? column_of(*a.fn.argument) : kNoColumn;
      if (a.fn.argument && c == kNoColumn) return;
      arg_columns_.push_back(c);
    }
    agg_cells_.emplace(group_cells_, arg_columns_, params_);
    cells_ = true;
  }

  // The whole batch into an aggregation without grouping items whose
  // arguments are integer or float columns (or count(*)), when no stage
  // is left to run on its rows: the cells are folded a column at a time,
  // as fold_cells() folds them row by row. nullopt when it does not apply;
  // else add()'s answer.
  std::optional<bool> fold_typed(const ColumnBatch& batch) {
    if (!cells_ || grouping_ || table_ || !aggregation_->folds_typed() ||
        leading_ < chain_.filters.size())
      return std::nullopt;
    typed_args_.resize(arg_columns_.size());
    for (size_t a = 0; a < arg_columns_.size(); ++a) {
      TypedArgColumn& t = typed_args_[a];
      t = TypedArgColumn{};
      if (arg_columns_[a] == kNoColumn) continue;
      const PropertyColumn& c = batch.columns[arg_columns_[a]];
      t.present = c.presence().data();
      if (c.kind() == ColumnKind::Int) {
        t.ints = c.ints().data();
      } else if (c.kind() == ColumnKind::Float) {
        t.floats = c.floats().data();
      } else if (c.kind() != ColumnKind::Null) {
        return std::nullopt;
      }
    }
    const size_t n = batch.size();
    // tick() once per row: the checkpoint comes when the count passes a
    // multiple of kBatchRows.
    const uint64_t before = seen_;
    seen_ += n;
    if (before / kBatchRows != seen_ / kBatchRows && !checkpoint()) return false;
    if (failed_stage_ <= top_stage_) return true;
    if (auto added = aggregation_->add_typed(typed_args_, n); !added)
      fail(top_stage_, std::move(added).error());
    return true;
  }

  // Row `i` of `batch` into the aggregation, read from its cells.
  void fold_cells(const ColumnBatch& batch, size_t i) {
    if (auto read = agg_cells_->read(batch.columns, i); !read) {
      fail(top_stage_, std::move(read).error());
      return;
    }
    auto added = aggregation_->add_values(agg_cells_->group(), agg_cells_->args());
    if (!added) fail(top_stage_, std::move(added).error());
  }

  // Counts a row; false when the interruption check stops the run.
  bool tick() { return ++seen_ % kBatchRows != 0 || checkpoint(); }

  // Row `i` of `batch` projected into the table's columns: a plain
  // property straight from its cell, any other item evaluated on the row
  // (built by `build`). false when the run must stop.
  template <class Build>
  bool table_row(const ColumnBatch& batch, size_t i, Build& build) {
    for (size_t j = 0; j < items_.size(); ++j) {
      bool ok;
      if (item_columns_[j] != kNoColumn) {
        ok = builders_[j].append(batch.columns[item_columns_[j]], i);
      } else {
        build();
        auto v = evaluate(*items_[j].expr, row_, params_);
        if (!v) {
          fail(top_stage_, QueryError::from_eval(std::move(v).error()));
          return true;
        }
        ok = builders_[j].append(std::move(*v));
      }
      if (!ok) {
        fatal_ = QueryError::runtime(std::string(kWalkerOutOfMemory));
        return false;
      }
    }
    ++table_rows_;
    return true;
  }

  // The table's columns charged to the budget as they grow.
  bool charge_table() {
    uint64_t bytes = 0;
    for (const auto& b : builders_) bytes += b.bytes();
    if (bytes <= table_charged_) return true;
    auto r = charge_.charge(bytes - table_charged_);
    table_charged_ = bytes;
    if (!r) {
      fatal_ = std::move(r).error();
      return false;
    }
    return true;
  }

  // A kept TopN row that waits for the node `id` names: its place in
  // kept_ids_.
  Row kept_row(const NodeId& id) {
    Row kept;
    kept.emplace(chain_.scan->alias, RuntimeValue::integer(static_cast<int64_t>(kept_ids_.size())));
    kept_ids_.push_back(id);
    return kept;
  }

  // Row `i` of `batch` into the TopN whose keys are its cells: a row that
  // cannot enter the full selection is only counted.
  void top_cells(const ColumnBatch& batch, size_t i) {
    if (selection_->full() && !prune_->enters(*selection_, batch, i)) {
      selection_->pass_over();
      return;
    }
    bool kept = false;
    auto pushed = selection_->push_keys(prune_->keys_of(batch, i), [&] {
      kept = true;
      return kept_row(batch.ids[i]);
    });
    if (!pushed) {
      fail(top_stage_, std::move(pushed).error());
    } else if (kept) {
      prune_->kept_one(*selection_, kept_);
    }
  }

  // Whether Filter `s` keeps the row (an error is kept with its stage).
  bool row_filter(size_t s, const Row& row) {
    auto v = evaluate(chain_.filters[s], row, params_);
    if (!v) {
      fail(s, QueryError::from_eval(std::move(v).error()));
      return false;
    }
    return v->is(RuntimeKind::Bool) && v->as_bool();
  }

  // The row into the top operator; `view` is the scanned node, which a TopN
  // keeps, or `id` names it (its node read when the TopN finishes). false
  // when the run must stop.
  bool top(Row& row, NodeView* view, const NodeId* id = nullptr) {
    if (aggregation_) {
      auto added = aggregation_->add(row);
      if (!added) fail(top_stage_, std::move(added).error());
      return true;
    }
    if (selection_) {
      // The node (as the scan handed it over) is built only for a row the
      // selection keeps.
      auto pushed = selection_->push_with(row, [&] {
        if (!view) return kept_row(*id);
        Row kept;
        kept.emplace(chain_.scan->alias, RuntimeValue::node(NodeValue::from_view(*view)));
        return kept;
      });
      if (!pushed) fail(top_stage_, std::move(pushed).error());
      return true;
    }
    chunk_.push_back(std::move(row));
    if (chunk_.size() >= kBatchRows) return project_chunk();
    return true;
  }

 public:
  const std::optional<QueryError>& fatal() const { return fatal_; }

  QueryResult<Rows> finish() {
    if (fatal_) return std::unexpected(std::move(*fatal_));
    if (chain_.project && failed_stage_ > top_stage_ && !project_chunk())
      return std::unexpected(std::move(*fatal_));
    if (error_) return std::unexpected(std::move(*error_));
    if (grouping_) return grouping_->finish();
    if (aggregation_) return aggregation_->finish();
    if (selection_) return finish_top_n();
    return std::move(out_);
  }

  // The Project's rows as columns named by its items (as_table).
  QueryResult<ResultTable> finish_table() {
    if (fatal_) return std::unexpected(std::move(*fatal_));
    if (!charge_table()) return std::unexpected(std::move(*fatal_));
    if (error_) return std::unexpected(std::move(*error_));
    ResultTable out;
    out.rows = table_rows_;
    for (size_t j = 0; j < items_.size(); ++j) {
      auto column = builders_[j].finish();
      if (!column) return std::unexpected(QueryError::runtime(std::string(kWalkerOutOfMemory)));
      out.names.emplace_back(items_[j].alias);
      out.columns.push_back(std::move(*column));
    }
    return out;
  }

 private:
  bool checkpoint() {
    if (auto r = check_query_interrupt(); !r) {
      fatal_ = std::move(r).error();
      return false;
    }
    // The aggregation charges its own groups to the budget as they grow.
    return !table_ || charge_table();
  }

  void fail(size_t stage, QueryError e) {
    if (stage >= failed_stage_) return;
    failed_stage_ = stage;
    error_ = std::move(e);
  }

  // The TopN's rows as the row path picks them: a full stable sort when
  // every row fits, else the heap's selection; then SKIP and LIMIT.
  QueryResult<Rows> finish_top_n() {
    Rows rows;
    if (selection_->pushed() <= kept_) {
      rows = selection_->finish_in_input_order();
      TRY(resolve_nodes(rows));
      TRY(sort_rows(rows, node_keys_, params_));
    } else {
      rows = selection_->finish();
      TRY(resolve_nodes(rows));
    }
    Rows out;
    for (uint64_t i = bounds_->skip; i < rows.size() && i - bounds_->skip < bounds_->limit; ++i)
      out.push_back(std::move(rows[i]));
    return out;
  }

  // The nodes of kept rows that hold an id's place, read in one batch; the
  // scan found them in this snapshot, so each is there.
  QueryResult<void> resolve_nodes(Rows& rows) {
    if (!resolve_snap_ || rows.empty()) return {};
    std::vector<NodeId> ids;
    ids.reserve(rows.size());
    for (const Row& r : rows) {
      const auto it = r.find(chain_.scan->alias);
      if (it == r.end() || !it->second.is(RuntimeKind::Integer))
        return std::unexpected(QueryError::from_storage(
            StorageError::invariant("batch TopN row without its node id")));
      ids.push_back(kept_ids_[static_cast<size_t>(it->second.as_integer())]);
    }
    auto views = resolve_snap_->batch_lookup_nodes(resolve_label_, ids);
    if (!views) return std::unexpected(QueryError::from_storage(std::move(views).error()));
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!(*views)[i])
        return std::unexpected(QueryError::from_storage(
            StorageError::invariant("batch TopN node vanished from its snapshot")));
      NodeView view = *(*views)[i];
      if (resolve_projection_) project_properties(view, *resolve_projection_);
      rows[i].insert_or_assign(chain_.scan->alias, RuntimeValue::node(NodeValue::from_view(view)));
    }
    return {};
  }

  // false on a fatal error.
  bool project_chunk() {
    if (chunk_.empty()) return true;
    auto rows = project_row(chunk_, items_, true, params_);
    chunk_.clear();
    if (!rows) {
      fail(top_stage_, std::move(rows).error());
      return true;
    }
    uint64_t bytes = 0;
    for (auto& r : *rows) {
      if (chain_.project->distinct) {
        // DISTINCT keeps the first row of each key as it comes (as
        // group_rows_by_key does), so only distinct rows are ever held.
        std::string key = encode_row_key(r);
        const uint64_t key_bytes = key.size() + 48;
        if (!distinct_keys_.insert(std::move(key)).second) continue;
        bytes += key_bytes;
      }
      bytes += approximate_row_bytes(r);
      out_.push_back(std::move(r));
    }
    if (auto r = charge_.charge(bytes); !r) {
      fatal_ = std::move(r).error();
      return false;
    }
    return true;
  }

  const ScanChain& chain_;
  const Params& params_;
  const size_t top_stage_;
  const std::optional<TopNBounds> bounds_;
  std::vector<std::string> bindings_;
  Row row_;     // the column path's row, refilled per scanned node
  Row no_row_;  // what a count(*) alone reads
  bool needs_row_ = true;
  // An aggregation read from the cells: how each grouping item reads them,
  // the column of each aggregate's argument (kNoColumn for count(*)).
  bool cells_ = false;
  std::vector<GroupCell> group_cells_;
  std::vector<size_t> arg_columns_;
  std::optional<AggregationCells> agg_cells_;  // with cells_
  // The cells' grouping of column batches folded on every core
  // (partitioned_grouping.h), chosen at the first batch.
  bool grouping_chosen_ = false;
  std::optional<PartitionedGrouping> grouping_;
  std::vector<std::optional<ColumnFilter>> column_filters_;
  size_t leading_ = 0;  // Filters the scan has run (leading_test)
  // Aggregate
  PlannedAggregation planned_;
  std::optional<StreamingAggregation> aggregation_;
  std::vector<TypedArgColumn> typed_args_;  // fold_typed's, kept for their room
  // Project
  std::vector<ProjectionRef> items_;
  Rows chunk_;
  Rows out_;
  std::unordered_set<std::string> distinct_keys_;  // DISTINCT's row keys
  // Project kept as columns: one builder per item, the batch column of an
  // item that is a plain property (kNoColumn for another form).
  bool table_ = false;
  std::vector<ResultColumnBuilder> builders_;
  std::vector<size_t> item_columns_;
  size_t table_rows_ = 0;
  uint64_t table_charged_ = 0;
  // TopN
  std::vector<SortKeySpec> probe_keys_;
  std::vector<SortKeySpec> node_keys_;
  uint64_t kept_ = 0;
  std::optional<TopNSelection> selection_;
  // Set when the TopN's keys are plain properties: read from the cells.
  std::unique_ptr<TopNPrune> prune_;
  std::vector<NodeId> kept_ids_;
  const Snapshot* resolve_snap_ = nullptr;
  std::string_view resolve_label_;
  std::optional<std::set<std::string, std::less<>>> resolve_projection_;

  uint64_t seen_ = 0;
  size_t failed_stage_ = SIZE_MAX;
  std::optional<QueryError> error_;
  std::optional<QueryError> fatal_;
  QueryMemoryCharge charge_;
};

// Whether every property the chain reads is in the scan's projection: a
// property it leaves out reads as null on the row path, so such a plan
// stays there.
bool projection_covers(const ScanChain& chain) {
  const auto& projection = chain.scan->projection;
  if (!projection) return true;
  for (const auto& k : chain.keys)
    if (std::find(projection->begin(), projection->end(), k) == projection->end()) return false;
  return true;
}

}  // namespace

bool batch_path_enabled() { return batch_path_switch.on(); }

void set_batch_path_enabled(std::optional<bool> on) { batch_path_switch.force(on); }

QueryResult<std::optional<Rows>> run_batch_path(const LogicalPlan& plan, SnapshotReads& reads,
                                                const Params& params,
                                                std::optional<TopNBounds> bounds) {
  using Out = std::optional<Rows>;
  if (!batch_path_enabled() || current_row_cap()) return Out();
  if (plan.is<ops::TopN>() != bounds.has_value()) return Out();
  const std::optional<ScanChain> chain = match_scan_chain(plan);
  if (!chain) return Out();
  const ops::NodeScan& scan = *chain->scan;
  if (!projection_covers(*chain)) return Out();
  // The chain's properties through the scan's projection (the node
  // property pages where the SSTs have them); a TopN's rows carry the node
  // as the scan projects it (every property without a projection).
  const std::optional<std::string_view> label =
      scan.label ? std::optional<std::string_view>(*scan.label) : std::nullopt;
  // Every chain reads column batches straight from storage; a TopN reads
  // the nodes it keeps by id once it has chosen them.
  if (const Snapshot* snap = reads.storage_snapshot()) {
    ChainRun run(*chain, params, bounds);
    if (chain->top_n) run.resolve_nodes_with(*snap, label ? *label : "", scan.projection);
    const std::optional<ColumnViewTest> leading = run.leading_test();
    auto scanned = scan_label_columns(
        *snap, label, scan.predicates, chain->keys,
        [&](ColumnBatch& batch) -> StorageResult<bool> { return run.add(batch); },
        run.scan_options(leading ? &*leading : nullptr));
    if (!scanned) return std::unexpected(QueryError::from_storage(std::move(scanned).error()));
    TRY_ASSIGN(Rows rows, run.finish());
    return Out(std::move(rows));
  }
  const std::optional<std::vector<std::string>> projection =
      chain->top_n ? scan.projection : chain->keys;
  auto views =
      reads.scan_label(scan.label ? std::optional<std::string_view>(*scan.label) : std::nullopt,
                       scan.predicates, projection);
  if (!views) return std::unexpected(QueryError::from_storage(std::move(views).error()));
  ChainRun run(*chain, params, bounds);
  for (auto& v : *views)
    if (!run.add(v)) break;
  views->clear();
  TRY_ASSIGN(Rows rows, run.finish());
  return Out(std::move(rows));
}

QueryResult<std::optional<ResultTable>> run_batch_table(const LogicalPlan& plan,
                                                        SnapshotReads& reads,
                                                        const Params& params) {
  using Out = std::optional<ResultTable>;
  if (!batch_path_enabled() || current_row_cap() || !plan.is<ops::Project>()) return Out();
  const Snapshot* snap = reads.storage_snapshot();
  if (!snap) return Out();
  const std::optional<ScanChain> chain = match_scan_chain(plan);
  if (!chain || !chain->project || chain->project->distinct || !projection_covers(*chain))
    return Out();
  TRY(check_query_interrupt());
  try {
    ChainRun run(*chain, params, std::nullopt, true);
    const std::optional<ColumnViewTest> leading = run.leading_test();
    const ops::NodeScan& scan = *chain->scan;
    auto scanned = scan_label_columns(
        *snap, scan.label ? std::optional<std::string_view>(*scan.label) : std::nullopt,
        scan.predicates, chain->keys,
        [&](ColumnBatch& batch) -> StorageResult<bool> { return run.add(batch); },
        run.scan_options(leading ? &*leading : nullptr));
    if (!scanned) return std::unexpected(QueryError::from_storage(std::move(scanned).error()));
    TRY_ASSIGN(ResultTable table, run.finish_table());
    return Out(std::move(table));
  } catch (const std::bad_alloc&) {
    return std::unexpected(QueryError::runtime(std::string(kWalkerOutOfMemory)));
  } catch (const std::length_error&) {
    return std::unexpected(QueryError::runtime(std::string(kWalkerOutOfMemory)));
  }
}

}  // namespace tavrin::columnar
