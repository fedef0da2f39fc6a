/*
 * Implements how a plan tree owns, exposes and measures its nodes. child_boxes is the one place
 * that knows which fields of an operator record hold child plans; the child accessors and the
 * destructor go through it, and the walks for write detection and depth go through children() in
 * turn. An operator whose child fields it misses would look like a leaf to all of them. Walks and
 * destruction use explicit stacks, so a deep plan does not exhaust the native stack.
 */
#include "query/plan/logical_plan.h"

#include <algorithm>
#include <utility>

namespace tavrin {

namespace {

// Indexed by the numeric value of PlanKind, so the order must match the enum exactly. A swapped
// pair would compile and show wrong operator names.
constexpr std::string_view kPlainNames[kPlanKindCount] = {
    "NodeScan",
    "NodeById",
    "NodeByPropertyValue",
    "NodeByPropertyTuple",
    "Expand",
    "Filter",
    "Project",
    "DiscardResult",
    "Aggregate",
    "TopN",
    "Distinct",
    "Union",
    "Unwind",
    "Empty",
    "CrossProduct",
    "HashJoin",
    "HashSemiJoin",
    "Argument",
    "SemiApply",
    "Apply",
    "PatternList",
    "Create",
    "Merge",
    "Set",
    "Remove",
    "Delete",
    "Foreach",
    "MultiwayJoin",
    "EdgeTypeCount",
    "VectorSearch",
    "CallProcedure",
};

// The owned child boxes of a node, in field order (null entries unused).
template <class P>
auto child_boxes(P& plan) {
  using B = std::conditional_t<std::is_const_v<P>, const PlanBox, PlanBox>;
  std::array<B*, 2> out{nullptr, nullptr};
  std::visit(
      [&](auto& op) {
        using T = std::decay_t<decltype(op)>;
        // The branches test for fields by name, and their order matters: SemiApply, Apply,
        // PatternList and Foreach also have `input`, so the plain `input` test must come last or
        // their second child would be lost. Leaf records match no branch and leave both entries
        // null.
        if constexpr (requires {
                        op.left;
                        op.right;
                      }) {
          out = {&op.left, &op.right};
        } else if constexpr (requires { op.subquery; }) {
          out = {&op.input, &op.subquery};
        } else if constexpr (requires { op.pattern; }) {
          if constexpr (std::is_same_v<T, ops::PatternList>) out = {&op.input, &op.pattern};
        } else if constexpr (requires { op.body; }) {
          out = {&op.input, &op.body};
        } else if constexpr (requires { op.input; }) {
          out = {&op.input, nullptr};
        }
      },
      plan.kind);
  return out;
}

}  // namespace

const std::string& SetOperation::alias() const {
  return std::visit([](const auto& o) -> const std::string& { return o.alias; }, op);
}

const Expr* SetOperation::value() const {
  return std::visit(
      [](const auto& o) -> const Expr* {
        // Chosen by whether the record has a `value` field. The pointer refers into this operation
        // and lasts only as long as the record it holds.
        if constexpr (requires { o.value; }) {
          return &o.value;
        } else {
          return nullptr;
        }
      },
      op);
}

const std::string& RemoveOperation::alias() const {
  return std::visit([](const auto& o) -> const std::string& { return o.alias; }, op);
}

// Names Empty explicitly, since a default-constructed variant would hold its first alternative,
// NodeScan.
LogicalPlan::LogicalPlan() : kind(std::in_place_type<ops::Empty>) {}

LogicalPlan& LogicalPlan::operator=(const LogicalPlan& other) {
  if (this != &other) {
    // Copies before changing anything, so a copy that throws leaves this plan as it was, and
    // `other` may be a node inside this plan.
    LogicalPlan copy(other);
    *this = std::move(copy);
  }
  return *this;
}

LogicalPlan& LogicalPlan::operator=(LogicalPlan&& other) noexcept {
  if (this != &other) {
    LogicalPlan old(std::move(*this));  // released through the iterative destructor
    kind = std::move(other.kind);
    // The depth lives outside `kind`, so it has to be carried over separately.
    construction_depth_ = other.construction_depth_;
  }
  return *this;
}

LogicalPlan::~LogicalPlan() {
  // Detach the children into an explicit stack so that freeing a subtree
  // never recurses more than one level.
  std::vector<PlanBox> pending;
  auto detach = [&pending](LogicalPlan& node) {
    for (PlanBox* b : child_boxes(node)) {
      if (b != nullptr && *b) pending.push_back(std::move(*b));
    }
  };
  detach(*this);
  while (!pending.empty()) {
    PlanBox b = std::move(pending.back());
    pending.pop_back();
    // Empties the node before `b` goes out of scope, so the destructor that runs for it finds no
    // children. For a chain of three, the root's child is freed first, then the grandchild, each
    // from this loop.
    detach(*b);
  }
}

// Reads only the direct children's stored depths, so it costs the same for any plan size. A
// NodeScan gets 0 + 1 = 1, and a Filter over it gets 2.
void LogicalPlan::set_construction_depth() {
  uint32_t deepest = 0;
  for (const LogicalPlan* c : children()) deepest = std::max(deepest, c->construction_depth_);
  construction_depth_ = deepest + 1;
}

std::string_view plan_kind_name(PlanKind kind) { return kPlainNames[static_cast<size_t>(kind)]; }

std::string_view LogicalPlan::name() const {
  switch (tag()) {
    case PlanKind::Expand:
      return as<ops::Expand>().optional ? "OptionalExpand" : "Expand";
    case PlanKind::Project:
      return as<ops::Project>().distinct ? "ProjectDistinct" : "Project";
    case PlanKind::Union:
      return as<ops::Union>().all ? "UnionAll" : "Union";
    case PlanKind::HashSemiJoin:
      return as<ops::HashSemiJoin>().anti ? "AntiHashSemiJoin" : "HashSemiJoin";
    case PlanKind::SemiApply:
      return as<ops::SemiApply>().anti ? "AntiSemiApply" : "SemiApply";
    case PlanKind::Delete:
      return as<ops::Delete>().detach ? "DetachDelete" : "Delete";
    case PlanKind::Apply:
      return as<ops::Apply>().optional ? "OptionalApply" : "Apply";
    default:
      return plan_kind_name(tag());
  }
}

PlanChildren LogicalPlan::children() const {
  auto boxes = child_boxes(*this);
  const LogicalPlan* a = boxes[0] != nullptr ? boxes[0]->get() : nullptr;
  const LogicalPlan* b = boxes[1] != nullptr ? boxes[1]->get() : nullptr;
  // PlanChildren counts two entries whenever the second pointer is set, so a lone child in second
  // place would expose a null first entry. Swapping turns {null, x} into {x, null}, which counts
  // as one.
  if (a == nullptr) std::swap(a, b);
  return PlanChildren(a, b);
}

MutablePlanChildren LogicalPlan::mutable_children() {
  auto boxes = child_boxes(*this);
  LogicalPlan* a = boxes[0] != nullptr ? boxes[0]->get() : nullptr;
  LogicalPlan* b = boxes[1] != nullptr ? boxes[1]->get() : nullptr;
  if (a == nullptr) std::swap(a, b);
  return MutablePlanChildren(a, b);
}

bool LogicalPlan::is_write_plan() const {
  std::vector<const LogicalPlan*> stack{this};
  while (!stack.empty()) {
    const LogicalPlan* p = stack.back();
    stack.pop_back();
    // Stops at the first write operator found, so only read-only plans are walked in full.
    if (is_write_kind(p->tag())) return true;
    for (const LogicalPlan* c : p->children()) stack.push_back(c);
  }
  return false;
}

// Each stack entry carries its own level, so the order of visits doesn't affect the result.
uint32_t plan_depth(const LogicalPlan& plan, uint32_t cap) {
  std::vector<std::pair<const LogicalPlan*, uint32_t>> stack{{&plan, 1}};
  uint32_t deepest = 0;
  while (!stack.empty()) {
    auto [p, d] = stack.back();
    stack.pop_back();
    if (d > deepest) deepest = d;
    // Levels grow by one per step, so a chain of 5000 with a cap of 1000 stops at level 1001 and
    // returns 1001. A caller can tell only that the cap was passed, not by how much.
    if (deepest > cap) return cap + 1;
    for (const LogicalPlan* c : p->children()) stack.push_back({c, d + 1});
  }
  return deepest;
}

}  // namespace tavrin
