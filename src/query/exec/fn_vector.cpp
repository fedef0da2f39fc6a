// vector(), dot_product(), cosine_similarity(), euclidean_distance(), bm25()
// and the shared scoring. Sums run in double precision, one component after
// another from index 0, starting at -0.0.
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "core/text_format.h"
#include "core/utf8.h"
#include "query/exec/builtins.h"
#include "query/exec/expr.h"
#include "query/exec/vector_score.h"

namespace tavrin {

namespace {

constexpr std::string_view kElemsNumeric =
    "{}: vector elements must be numeric; got {} at index {}";
constexpr std::string_view kRequiresVectors = "{} requires vectors; got {}";
constexpr std::string_view kVectorListOfNumbers = "vector() requires a list of numbers; got {}";
constexpr std::string_view kVectorNumericElems =
    "vector() requires numeric elements; got {} at index {}";
constexpr std::string_view kExpectsTwoVectors = "`{}` expects exactly 2 vectors";
constexpr std::string_view kSameDimension = "{}: vectors must have the same dimension ({} vs {})";
constexpr std::string_view kDimensionMismatch = "vector dimension mismatch ({} vs {})";
constexpr std::string_view kBm25Args = "bm25(document, query) expects two strings";

// Every total the three measures need, gathered in one pass: the dot product, both squared lengths
// and the squared distance. Starting at -0.0 matters because adding -0.0 to it keeps the sign,
// while a start at 0.0 would turn a sum of negative zeros positive. Two empty vectors therefore
// give a dot product of -0.0.
struct Sums {
  double dot = -0.0, na = -0.0, nb = -0.0, sq = -0.0;
};

// The loop runs over the length of `a` and indexes `b` with it, so both must have the same size;
// the two callers compare sizes first.
Sums sums(const std::vector<float>& a, const std::vector<float>& b) {
  Sums s;
  for (size_t i = 0; i < a.size(); ++i) {
    // Widened before the arithmetic, so that products and differences are computed in double, not
    // rounded to float first.
    const double x = a[i], y = b[i];
    s.dot += x * y;
    s.na += x * x;
    s.nb += y * y;
    const double d = x - y;
    s.sq += d * d;
  }
  return s;
}

std::optional<double> cosine(const Sums& s) {
  // A zero or empty vector has no direction, and dividing would give NaN. The test also catches
  // the -0.0 that an empty vector leaves, since -0.0 == 0. Callers turn nullopt into a missing
  // score or a null.
  if (s.na == 0 || s.nb == 0) return std::nullopt;
  return s.dot / (std::sqrt(s.na) * std::sqrt(s.nb));
}

// The elements of a list of numbers as floats; the first element that is
// not a number fails with what `refuse(element type, index)` says.
template <class Refuse>
EvalResult<std::vector<float>> floats_of_list(const RuntimeValue::List& list, Refuse refuse) {
  std::vector<float> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& e = list[i];
    if (e.is(RuntimeKind::Integer)) {
      // A float holds 24 significant bits, so large integers are rounded: 16,777,217 becomes
      // 16,777,216.
      out.push_back(static_cast<float>(e.as_integer()));
    } else if (e.is(RuntimeKind::Float)) {
      out.push_back(static_cast<float>(e.as_float()));
    } else {
      // The index reported is zero-based. The caller supplies the wording through `refuse`, which
      // lets vector() and the similarity functions share this loop with different messages.
      return std::unexpected(refuse(e.type_name(), dec(uint64_t{i})));
    }
  }
  return out;
}

}  // namespace

// The result has three outcomes: an error for a kind that is no vector, an empty optional for
// null, and otherwise the floats. Callers must test the optional before using it, as null is not
// an error here.
EvalResult<std::optional<std::vector<float>>> coerce_vector_argument(const RuntimeValue& v,
                                                                     std::string_view name,
                                                                     Span span) {
  switch (v.kind()) {
    case RuntimeKind::Null:
      return std::optional<std::vector<float>>();
    case RuntimeKind::Vector:
      return std::optional<std::vector<float>>(v.as_vector());
    // Quantized components are expanded to plain floats, each code times the shared scale: code -4
    // at scale 0.5 becomes -2.0. The scoring then needs only one element type.
    case RuntimeKind::Vector8: {
      std::vector<float> out;
      out.reserve(v.as_vector8().codes.size());
      for (int8_t c : v.as_vector8().codes)
        out.push_back(static_cast<float>(c) * v.as_vector8().scale);
      return std::optional<std::vector<float>>(std::move(out));
    }
    case RuntimeKind::List: {
      auto refuse = [&](std::string_view type, const std::string& at) {
        return eval_error(fill(kElemsNumeric, {name, type, at}), span);
      };
      TRY_ASSIGN(std::vector<float> out, floats_of_list(v.as_list(), refuse));
      return std::optional<std::vector<float>>(std::move(out));
    }
    default:
      return std::unexpected(eval_error(fill(kRequiresVectors, {name, v.type_name()}), span));
  }
}

// Scores a stored value against a query value by metric number. A null on either side gives no
// score. The stored side is coerced first, so when it is null the query value is not even checked
// for its kind.
EvalResult<std::optional<VectorScore>> vector_similarity_score(uint8_t metric,
                                                               const RuntimeValue& stored,
                                                               const RuntimeValue& query,
                                                               Span span) {
  TRY_ASSIGN(auto a, coerce_vector_argument(stored, "vector", span));
  if (!a) return std::optional<VectorScore>();
  TRY_ASSIGN(auto b, coerce_vector_argument(query, "vector", span));
  if (!b) return std::optional<VectorScore>();
  if (a->size() != b->size()) {
    return std::unexpected(eval_error(
        fill(kDimensionMismatch, {dec(uint64_t{a->size()}), dec(uint64_t{b->size()})}), span));
  }
  Sums s = sums(*a, *b);
  switch (metric) {
    case 0: {
      auto c = cosine(s);
      if (!c) return std::optional<VectorScore>();
      // The flag is true for cosine and dot product, where a larger number means closer, and false
      // for distance, where a smaller one does.
      return std::optional<VectorScore>(VectorScore{*c, true});
    }
    case 1:
      return std::optional<VectorScore>(VectorScore{s.dot, true});
    // Every metric number other than 0 and 1 is scored as Euclidean distance.
    default:
      return std::optional<VectorScore>(VectorScore{std::sqrt(s.sq), false});
  }
}

EvalResult<RuntimeValue> fn_vector(const RuntimeValue& v, Span span) {
  if (v.is_null()) return RuntimeValue::null();
  // A value that is already a vector passes through unchanged, so applying vector() twice is
  // harmless.
  if (v.is(RuntimeKind::Vector)) return v;
  if (!v.is(RuntimeKind::List))
    return std::unexpected(eval_error(fill(kVectorListOfNumbers, {v.type_name()}), span));
  auto refuse = [&](std::string_view type, const std::string& at) {
    return eval_error(fill(kVectorNumericElems, {type, at}), span);
  };
  TRY_ASSIGN(std::vector<float> out, floats_of_list(v.as_list(), refuse));
  return RuntimeValue::vector(std::move(out));
}

// One body serves three functions, and `name` both picks the formula and appears in the errors.
// The arguments are coerced in order, so a null first argument gives null even if the second has a
// wrong kind.
EvalResult<RuntimeValue> fn_similarity(std::string_view name, Args& args, Span span) {
  if (args.size() != 2) return std::unexpected(eval_error(fill(kExpectsTwoVectors, {name}), span));
  TRY_ASSIGN(auto a, coerce_vector_argument(args[0], name, span));
  if (!a) return RuntimeValue::null();
  TRY_ASSIGN(auto b, coerce_vector_argument(args[1], name, span));
  if (!b) return RuntimeValue::null();
  if (a->size() != b->size()) {
    return std::unexpected(eval_error(
        fill(kSameDimension, {name, dec(uint64_t{a->size()}), dec(uint64_t{b->size()})}), span));
  }
  Sums s = sums(*a, *b);
  if (name == "dot_product") return RuntimeValue::floating(s.dot);
  if (name == "euclidean_distance") return RuntimeValue::floating(std::sqrt(s.sq));
  // Any name but the two tested above ends up as cosine similarity, so a further function routed
  // here needs its own test before this line.
  auto c = cosine(s);
  return c ? RuntimeValue::floating(*c) : RuntimeValue::null();
}

EvalResult<RuntimeValue> fn_bm25(Args& args, Span span) {
  if (args.size() != 2) return std::unexpected(eval_error(std::string(kBm25Args), span));
  // Null is tested before the kinds, so bm25(null, 5) is null and not an error.
  if (args[0].is_null() || args[1].is_null()) return RuntimeValue::null();
  if (!args[0].is(RuntimeKind::String) || !args[1].is(RuntimeKind::String)) {
    return std::unexpected(eval_error(std::string(kBm25Args), span));
  }
  // The tokenizer of the full-text indexes, so bm25() sees the same terms.
  auto doc = tokenize_text(args[0].as_string());
  if (doc.empty()) return RuntimeValue::floating(0.0);
  auto query = tokenize_text(args[1].as_string());
  if (query.empty()) return RuntimeValue::floating(0.0);
  std::unordered_map<std::string, uint64_t> tf;
  for (auto& t : doc) ++tf[t];
  const double dl = static_cast<double>(doc.size());
  double score = 0;
  std::unordered_set<std::string> seen;
  for (auto& q : query) {
    // A repeated query term counts once; repeats in the document do raise its count.
    if (!seen.insert(q).second) continue;
    auto it = tf.find(q);
    if (it == tf.end()) continue;
    const double f = static_cast<double>(it->second);
    // Each term adds a share that grows with its count f but stays below 2.5, and longer documents
    // score lower. With f = 2 and dl = 120 the length part is 1, so the term adds 5 / 3.5, about
    // 1.43. Only this one document is looked at, so no term weighs more for being rare elsewhere.
    score += f * 2.5 / (f + 1.5 * (0.25 + 0.75 * dl / 120));
  }
  return RuntimeValue::floating(score);
}

}  // namespace tavrin
