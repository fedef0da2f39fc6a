// Diagnostic: the one error of the Cypher front end. The lexer and the parser
// stop at the first failure and report exactly one Diagnostic; there is no
// recovery. Message templates live in `diag_text` below; tests compare against
// these constants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "query/parser/span.h"

namespace tavrin {

// The tag order is fixed; the names are shown in error texts.
enum class DiagnosticKind : uint8_t {
  // These values index kDiagnosticKindNames, so a new kind goes at the end with its name in the
  // same position. This one is also the default of Diagnostic::kind.
  UnexpectedToken = 0,
  UnboundedVariableLength = 1,  // raised by no rule
  ReservedKeyword = 2,
  UnterminatedString = 3,
  InvalidNumber = 4,
  UnsupportedFeature = 5,
  MergeMultiLabel = 6,         // raised by no rule
  OptionalVariableLength = 7,  // raised by no rule
  InvalidEscape = 8,
  UnexpectedEof = 9,
  DuplicateAlias = 10,  // raised by no rule
  RecursionLimit = 11,
};

// The position of a name is the value of its kind: InvalidNumber is 4 and has the fifth entry. The
// array takes its length from this list, so the compiler does not notice a forgotten name.
inline constexpr std::string_view kDiagnosticKindNames[] = {
    "UnexpectedToken", "UnboundedVariableLength", "ReservedKeyword", "UnterminatedString",
    "InvalidNumber",   "UnsupportedFeature",      "MergeMultiLabel", "OptionalVariableLength",
    "InvalidEscape",   "UnexpectedEof",           "DuplicateAlias",  "RecursionLimit",
};

// The index is not range-checked, so kind must be one of the declared enumerators. The returned
// view refers to a string literal and stays valid for the whole run.
inline std::string_view diagnostic_kind_name(DiagnosticKind kind) {
  return kDiagnosticKindNames[static_cast<size_t>(kind)];
}

// Owns its strings, so it can outlive the query text; the span is only meaningful together with
// that text.
struct Diagnostic {
  std::string message;
  // Advice on how to repair the query, kept apart from the message; empty when there is none.
  std::optional<std::string> hint;
  // The bytes at fault; at the end of input the empty span at the text length.
  Span span;
  DiagnosticKind kind = DiagnosticKind::UnexpectedToken;

  // Compares message, hint, span and kind alike, so two errors of the same kind at different
  // places are unequal.
  bool operator==(const Diagnostic&) const = default;
};

// Fixes the error type, so functions of the front end name only the value they produce.
template <class T>
using ParseResult = Result<T, Diagnostic>;

// Limits of the parser. Expression nesting counts nested sub-expressions as
// the grammar recurses; the syntax-tree depth counts every level of the tree
// that is returned (left-deep operator chains, property and label chains and
// clause nesting included), so that any recursive walk over a parsed tree is
// bounded by kMaxSyntaxTreeDepth levels.
inline constexpr uint32_t kMaxExpressionNesting = 128;
// Counts clauses inside clauses, such as the body of a FOREACH or of a CALL subquery, apart from
// the expressions they hold.
inline constexpr uint32_t kMaxClauseNesting = 128;
// The nesting limits alone do not bound the tree. A chain such as 1 + 1 + 1 opens no nested
// sub-expression, yet each operator adds a level: two operators make a tree of depth 3. Recursive
// code such as ExprWriter::expr depends on this limit for its stack use, so raising it needs a
// look at those walks.
inline constexpr uint32_t kMaxSyntaxTreeDepth = 1000;
// Nodes that the copies of label tests (e:A:B copies e once per further
// label) may add to one query: kLabelTestCopyNodesPerToken per token plus
// kLabelTestCopyNodesBase, at most kMaxLabelTestCopyNodes. Keeps the tree
// linear in the size of the query text.
inline constexpr uint64_t kMaxLabelTestCopyNodes = uint64_t{1} << 18;
// A query of 100 tokens may add 8 * 100 + 1024 = 1824 nodes. The cap of 262144 takes over from
// 32640 tokens on.
inline constexpr uint64_t kLabelTestCopyNodesPerToken = 8;
// Gives short queries room: at 10 tokens the per-token share alone would allow only 80 copied
// nodes.
inline constexpr uint64_t kLabelTestCopyNodesBase = 1024;

namespace diag_text {
// Lexer.
inline constexpr std::string_view kUnterminatedBlockComment = "unterminated block comment";
inline constexpr std::string_view kStringNotClosed = "string literal is not closed";
// The doubled backslash is one character in the message, so an escape of q is reported with a
// single backslash before the q.
inline constexpr std::string_view kUnknownEscape = "unknown escape `\\{}`";
inline constexpr std::string_view kInvalidUtf8InString = "invalid UTF-8 inside string literal";
inline constexpr std::string_view kBacktickNotClosed = "backtick-quoted identifier is not closed";
inline constexpr std::string_view kEmptyBacktick = "empty backtick identifier";
inline constexpr std::string_view kInvalidUtf8InIdentifier = "invalid UTF-8 inside identifier";
inline constexpr std::string_view kEmptyParameter = "empty parameter name after `$`";
inline constexpr std::string_view kUnexpectedCharacter = "unexpected character `{}`";
inline constexpr std::string_view kExponentNoDigits = "exponent has no digits";
inline constexpr std::string_view kInvalidFloat = "`{}` is not a valid float";
// One text for two failures, a number out of range and text that is no integer. The largest
// accepted value is 9223372036854775807.
inline constexpr std::string_view kIntegerOverflow = "`{}` overflows i64 or is not an integer";
inline constexpr std::string_view kQueryEmpty = "query is empty";

// Parser core.
inline constexpr std::string_view kExpectedFound = "expected `{}`, found `{}`";
// Spelled differently from kEndOfInput further down; the two are not interchangeable, as tests
// compare the exact texts.
inline constexpr std::string_view kEofFound = "<eof>";
// The gap takes a noun phrase, so that it reads like "while parsing list literal".
inline constexpr std::string_view kWhileParsing = "while parsing {}";
inline constexpr std::string_view kReservedKeyword =
    "`{}` is a reserved Cypher keyword and cannot be used as an identifier here";
// The outer double backticks only delimit the example, so that the single ones around the name
// remain visible as what the user has to type.
inline constexpr std::string_view kReservedKeywordHint =
    "quote it as `` `{}` `` to use it as a label or variable name";
inline constexpr std::string_view kExpectedIdentifier = "expected identifier, found `{}`";
// At the end of input there is no token to quote, so this variant has no gap. Other pairs with an
// Eof suffix differ in the same way, and each must be given the number of values that its own text
// has gaps for.
inline constexpr std::string_view kExpectedIdentifierEof =
    "expected identifier, found end of input";
// The gap takes the limit itself, so the text follows the constant: 128 for kMaxExpressionNesting.
inline constexpr std::string_view kExpressionNesting = "expression nesting exceeds the limit of {}";
inline constexpr std::string_view kClauseNesting = "clause nesting exceeds the limit of {}";
inline constexpr std::string_view kSyntaxTreeDepth =
    "query is nested too deeply: its syntax tree exceeds the depth limit of {}";
// The number is the allowance of the query at hand, which depends on its token count, and not
// always the overall cap.
inline constexpr std::string_view kLabelTestTooLarge =
    "label tests copy their expression beyond the limit of {} nodes for this query";

// Queries and clauses.
inline constexpr std::string_view kExpectedEndOfInput = "expected end of input, found `{}`";
inline constexpr std::string_view kNoClauses = "query has no clauses";
inline constexpr std::string_view kExpectedClauseEof = "expected a clause keyword";
inline constexpr std::string_view kExpectedClause = "expected a clause keyword, found `{}`";
inline constexpr std::string_view kMatchAfterOptional = "expected `MATCH` after `OPTIONAL`";
inline constexpr std::string_view kMergeAction = "expected `MATCH` or `CREATE` after `ON`";
inline constexpr std::string_view kSetItem = "expected `.`, `=`, `+=`, or `:` in SET item";
inline constexpr std::string_view kRemoveItem = "expected `.` or `:` in REMOVE item";
// A FOREACH body closes with a parenthesis, a CALL subquery with a brace, hence two separate
// texts.
inline constexpr std::string_view kForeachUnterminated = "unterminated FOREACH: expected `)`";
inline constexpr std::string_view kForeachEmpty =
    "FOREACH body must contain at least one update clause";
inline constexpr std::string_view kSubqueryUnterminated =
    "unterminated CALL subquery: expected `}`";
inline constexpr std::string_view kSubqueryEmpty =
    "CALL subquery body must contain at least one clause";

// Expressions.
inline constexpr std::string_view kExpectedExpressionEof = "expected expression";
inline constexpr std::string_view kExpectedExpression = "expected expression, found `{}`";
inline constexpr std::string_view kAllNotQuantifier =
    "ALL is only valid here as a list quantifier, e.g. `all(x IN list WHERE ...)`";
// The rule means that a parsed CASE has a branch, so its printed form has a WHEN between CASE and
// END.
inline constexpr std::string_view kCaseWithoutWhen = "CASE must have at least one WHEN branch";
inline constexpr std::string_view kCtxFunctionArgs = "function call arguments";
inline constexpr std::string_view kCtxListLiteral = "list literal";
inline constexpr std::string_view kCtxMapLiteral = "map literal";
inline constexpr std::string_view kCtxCase = "CASE expression";
inline constexpr std::string_view kCtxQuantifierWhere =
    "list quantifier requires a WHERE predicate";
inline constexpr std::string_view kCtxQuantifier = "list quantifier";
inline constexpr std::string_view kCtxReduce = "reduce(acc = init, x IN list | expr)";

// Patterns.
inline constexpr std::string_view kCtxNodePattern = "node pattern";
inline constexpr std::string_view kCtxRelPattern = "relationship pattern";
inline constexpr std::string_view kBothArrows = "relationship cannot be both `<-` and `->`";
// Takes the lower bound first, then the upper: *3..2 is reported as written.
inline constexpr std::string_view kInvalidRange = "invalid variable-length range *{}..{}";
inline constexpr std::string_view kHopBoundTooLarge =
    "variable-length bound must be an integer that fits in u32, got {}";
// The two mixing errors differ in which separator came first: (n:A:B|C) belongs here, (n:A|B:C) to
// the next. A node pattern has one any-of flag for its whole label list, so a mixture could not be
// stored.
inline constexpr std::string_view kMixAllThenAny =
    "cannot mix ':' (all-of) and '|' (any-of) label separators";
inline constexpr std::string_view kMixAnyThenAll =
    "cannot mix '|' (any-of) and ':' (all-of) label separators";

// Schema commands.
inline constexpr std::string_view kCtxIfNotExists = "`IF NOT EXISTS`";
inline constexpr std::string_view kCtxVectorTarget = "vector-index target";
inline constexpr std::string_view kVectorPropertyParens =
    "vector-index property goes in parentheses";
inline constexpr std::string_view kExpectedMetric =
    "expected a metric (cosine, dot, or euclidean), found `{}`";
inline constexpr std::string_view kExpectedMetricEof =
    "expected a metric (cosine, dot, or euclidean), found end of input";
// By its wording zero is in range here, and the largest value is 4294967295.
inline constexpr std::string_view kDimensionRange =
    "DIMENSION must be a non-negative integer that fits in u32, got {}";
inline constexpr std::string_view kExpectedDimension = "expected DIMENSION integer, found `{}`";
inline constexpr std::string_view kExpectedDimensionEof =
    "expected DIMENSION integer, found end of input";
// The first gap is the option's name, the second the token found; the variant for the end of input
// has only the first.
inline constexpr std::string_view kExpectedOptionInteger = "expected {} integer, found `{}`";
inline constexpr std::string_view kExpectedOptionIntegerEof =
    "expected {} integer, found end of input";
inline constexpr std::string_view kExpectedOptionNumber = "expected {} number, found `{}`";
inline constexpr std::string_view kExpectedOptionNumberEof =
    "expected {} number, found end of input";
inline constexpr std::string_view kUnknownQuantization =
    "unknown quantization `{}` (expected none or int8)";
inline constexpr std::string_view kUnknownNativeOption =
    "unknown vector-index option `{}` (expected r, l_build, alpha, or quantization)";
inline constexpr std::string_view kInt8NeedsCosine = "int8 quantization requires METRIC cosine";
inline constexpr std::string_view kVectorNeedsOptions =
    "vector index needs a dimension and a similarity function";
// The braces in this text are literal map syntax and not gaps, so it must be used as it stands and
// not be passed through a formatter.
inline constexpr std::string_view kVectorNeedsOptionsHint =
    "add OPTIONS {indexConfig: {`vector.dimensions`: <n>, `vector.similarity_function`: "
    "'cosine'}}, or use the native `… ON :Label(prop) METRIC <m> DIMENSION <n>` form";
// Names the same three choices as kExpectedMetric but calls them a similarity function, the
// wording of the OPTIONS form.
inline constexpr std::string_view kExpectedSimilarity =
    "expected a similarity function (cosine, dot, or euclidean), found `{}`";
inline constexpr std::string_view kExpectedSimilarityEof =
    "expected a similarity function (cosine, dot, or euclidean), found end of input";
// Lists the keys of the OPTIONS form; kUnknownNativeOption lists those of the native form. A new
// option has to be added to the text of its own form.
inline constexpr std::string_view kUnknownForOption =
    "unknown vector-index option `{}` (expected indexConfig, vector.dimensions, or "
    "vector.similarity_function)";
inline constexpr std::string_view kCtxFulltextTarget = "fulltext-index target";
inline constexpr std::string_view kCtxFulltextList = "fulltext-index property list";
inline constexpr std::string_view kFulltextPropertiesParens =
    "fulltext-index properties go in parentheses";
inline constexpr std::string_view kCtxConstraintList = "constraint property list";
inline constexpr std::string_view kCtxConstraintIs = "constraint requires `IS UNIQUE`";
inline constexpr std::string_view kCtxIndexOn = "index requires `ON (n.prop)`";
inline constexpr std::string_view kCtxIndexTarget = "index target";
inline constexpr std::string_view kShowWhat =
    "expected `CONSTRAINTS` or `INDEXES` after `SHOW`, found `{}`";
inline constexpr std::string_view kEndOfInput = "end of input";
}  // namespace diag_text

}  // namespace tavrin
