// Schema commands: CREATE / DROP VECTOR INDEX, CREATE FULLTEXT INDEX,
// DROP INDEX, CREATE INDEX, CREATE CONSTRAINT and SHOW. Their words, other
// than CREATE, ON, IS and WITH, are plain identifiers matched by text.
#include "query/parser/parser_impl.h"

namespace tavrin {

// Parses the schema commands into Clause values, matching names such as vector metrics without
// regard to case. Each command parser expects its own first word, so a dispatcher must choose one
// without consuming CREATE, DROP or SHOW. The CREATE parsers read the name and the if-not-exists
// part, then branch between an ON and a FOR syntax that fill the same clause. Spans that end at
// previous_end_span must be built after the last token has been read.
std::optional<VectorMetric> metric_from_name(std::string_view text) {
  std::string lower = ascii_lower(text);
  if (lower == "cosine") return VectorMetric::Cosine;
  if (lower == "dot") return VectorMetric::Dot;
  if (lower == "euclidean") return VectorMetric::Euclidean;
  return std::nullopt;
}

namespace {

// Replaces the message of a failed name read; kind, span and hint stay.
template <class T>
ParseResult<T> with_message(ParseResult<T> r, std::string_view message) {
  if (!r) r.error().message = std::string(message);
  return r;
}

}  // namespace

// Consumes one token even when it fails. Just a plain identifier can name a metric here, so a
// quoted string is refused, unlike in the OPTIONS map.
ParseResult<VectorMetric> Parser::parse_metric_token() {
  const Token* t = next_token();
  if (t == nullptr) {
    return std::unexpected(error(DiagnosticKind::UnexpectedEof,
                                 std::string(diag_text::kExpectedMetricEof), end_span()));
  }
  if (t->kind == TokenKind::PlainIdentifier) {
    // An unknown word falls through to the same error as a wrong token kind, and the message names
    // the kind, not the word.
    if (auto m = metric_from_name(t->text)) return *m;
  }
  return std::unexpected(error(DiagnosticKind::UnexpectedToken,
                               fill(diag_text::kExpectedMetric, {token_kind_name(t->kind)}),
                               t->span));
}

ParseResult<uint32_t> Parser::parse_dimension_token() {
  const Token* t = next_token();
  if (t == nullptr) {
    return std::unexpected(error(DiagnosticKind::UnexpectedEof,
                                 std::string(diag_text::kExpectedDimensionEof), end_span()));
  }
  if (t->kind != TokenKind::IntegerLiteral) {
    return std::unexpected(error(DiagnosticKind::UnexpectedToken,
                                 fill(diag_text::kExpectedDimension, {token_kind_name(t->kind)}),
                                 t->span));
  }
  // Accepts 0 through 4294967295, the range of uint32_t. Without this test the cast below would
  // turn 4294967296 into 0.
  if (t->integer < 0 || static_cast<uint64_t>(t->integer) > 4294967295u) {
    return std::unexpected(error(DiagnosticKind::InvalidNumber,
                                 fill(diag_text::kDimensionRange, {dec(t->integer)}), t->span));
  }
  return static_cast<uint32_t>(t->integer);
}

// Reads either FOR target ON property OPTIONS map, or ON :Label(property) METRIC m DIMENSION n
// with an optional WITH map. The FOR branch returns early, so the WITH options and the
// quantization check belong to the ON syntax alone.
ParseResult<Clause> Parser::parse_create_vector_index() {
  TRY_ASSIGN(Token kw, expect(TokenKind::KwCreate));
  TRY(expect_word("VECTOR"));
  TRY(expect_word("INDEX"));
  CreateVectorIndexClause ix;
  TRY_ASSIGN(ix.name, expect_identifier());
  TRY_ASSIGN(ix.if_not_exists, parse_if_not_exists());

  if (at_word("FOR")) {
    next_token();
    TRY_ASSIGN(ix.label, parse_label_target());
    TRY(expect_with_context(TokenKind::KwOn, diag_text::kCtxVectorTarget));
    // The parentheses around the property are optional, but an opening one commits the parser to
    // finding the closing one.
    if (accept(TokenKind::LParen)) {
      TRY_ASSIGN(ix.property, parse_property_target());
      TRY(expect_with_context(TokenKind::RParen, diag_text::kCtxVectorTarget));
    } else {
      TRY_ASSIGN(ix.property, parse_property_target());
    }
    // Saved before OPTIONS is read, so a missing map and an incomplete one are reported at the
    // same place.
    const Span options_at = current_span();
    auto needs_options = [&] {
      Diagnostic d = error(DiagnosticKind::UnexpectedToken,
                           std::string(diag_text::kVectorNeedsOptions), options_at);
      d.hint = std::string(diag_text::kVectorNeedsOptionsHint);
      return std::unexpected(std::move(d));
    };
    if (!at_word("OPTIONS")) return needs_options();
    next_token();
    ForOptions options;
    TRY(parse_for_options_map(options));
    // The map parser accepts an empty or partial map, so this is where both settings are enforced;
    // OPTIONS {} ends up here.
    if (!options.metric || !options.dimension) return needs_options();
    ix.metric = *options.metric;
    ix.dimension = *options.dimension;
    ix.span = Span{kw.span.start, previous_end_span().end};
    // The height is a fixed 2 because the clause stores names and settings, not nested expressions
    // whose height would have to be carried up from height_.
    return finish(Clause{std::move(ix)}, 2);
  }

  TRY(expect_with_context(TokenKind::KwOn, diag_text::kCtxVectorTarget));
  TRY(expect(TokenKind::Colon));
  TRY_ASSIGN(ix.label, expect_identifier());
  TRY(expect(TokenKind::LParen));
  // A failed read here gets a message about the parenthesised property in place of the general
  // identifier error.
  TRY_ASSIGN(ix.property, with_message(expect_identifier(), diag_text::kVectorPropertyParens));
  TRY(expect(TokenKind::RParen));
  TRY(expect_word("METRIC"));
  TRY_ASSIGN(ix.metric, parse_metric_token());
  TRY(expect_word("DIMENSION"));
  TRY_ASSIGN(ix.dimension, parse_dimension_token());
  if (accept(TokenKind::KwWith)) {
    TRY(expect(TokenKind::LBrace));
    // The loop body runs before any closing brace is tested, so WITH {} fails, as does a trailing
    // comma. Options may come in any order, and a repeated one overwrites the earlier value.
    do {
      TRY_ASSIGN(Identifier option, expect_identifier());
      const std::string name = ascii_lower(option.name);
      const bool known =
          name == "r" || name == "l_build" || name == "alpha" || name == "quantization";
      // Names are checked before the colon and value are read, so the error points at the option
      // itself. The final assignment also relies on this: after quantization and alpha are
      // handled, a name other than r must be l_build.
      if (!known) {
        return std::unexpected(error(DiagnosticKind::UnexpectedToken,
                                     fill(diag_text::kUnknownNativeOption, {name}), option.span));
      }
      TRY(expect(TokenKind::Colon));
      if (name == "quantization") {
        TRY_ASSIGN(Identifier value, expect_identifier());
        const std::string v = ascii_lower(value.name);
        if (v == "none") {
          ix.quantization = VectorQuantization::None;
        } else if (v == "int8") {
          ix.quantization = VectorQuantization::Int8;
        } else {
          return std::unexpected(error(DiagnosticKind::UnexpectedToken,
                                       fill(diag_text::kUnknownQuantization, {value.name}),
                                       value.span));
        }
        // In a do-while loop, continue jumps to the condition, so the comma after this option is
        // still consumed.
        continue;
      }
      const Token* t = next_token();
      const bool is_alpha = name == "alpha";
      if (t == nullptr) {
        return std::unexpected(error(DiagnosticKind::UnexpectedEof,
                                     fill(is_alpha ? diag_text::kExpectedOptionNumberEof
                                                   : diag_text::kExpectedOptionIntegerEof,
                                          {name}),
                                     end_span()));
      }
      // Alpha takes an integer as well as a float, so alpha: 1 is stored as 1.0; the remaining
      // options insist on an integer.
      if (is_alpha) {
        if (t->kind == TokenKind::IntegerLiteral) {
          ix.alpha = static_cast<float>(t->integer);
        } else if (t->kind == TokenKind::FloatLiteral) {
          ix.alpha = static_cast<float>(t->number);
        } else {
          return std::unexpected(error(
              DiagnosticKind::UnexpectedToken,
              fill(diag_text::kExpectedOptionNumber, {name, token_kind_name(t->kind)}), t->span));
        }
        continue;
      }
      if (t->kind != TokenKind::IntegerLiteral) {
        return std::unexpected(error(
            DiagnosticKind::UnexpectedToken,
            fill(diag_text::kExpectedOptionInteger, {name, token_kind_name(t->kind)}), t->span));
      }
      (name == "r" ? ix.r : ix.l_build) = static_cast<uint64_t>(t->integer);
    } while (accept(TokenKind::Comma));
    TRY(expect(TokenKind::RBrace));
  }
  ix.span = Span{kw.span.start, previous_end_span().end};
  // Int8 quantization is accepted with the cosine metric alone. The test follows the span
  // assignment because its error marks the whole statement.
  if (ix.quantization == VectorQuantization::Int8 && ix.metric != VectorMetric::Cosine) {
    return std::unexpected(
        error(DiagnosticKind::UnexpectedToken, std::string(diag_text::kInt8NeedsCosine), ix.span));
  }
  return finish(Clause{std::move(ix)}, 2);
}

// The OPTIONS map of the FOR form; indexConfig nests further maps, each one
// level of expression nesting.
ParseResult<bool> Parser::parse_for_options_map(ForOptions& options) {
  TRY(expect(TokenKind::LBrace));
  // An empty map is valid at any nesting level; the caller decides whether the required settings
  // were found.
  if (accept(TokenKind::RBrace)) return true;
  do {
    TRY_ASSIGN(Identifier first, expect_identifier());
    std::string key = first.name;
    Span key_span = first.span;
    // A dotted key arrives as separate tokens and is joined again, so vector, dot, dimensions
    // becomes vector.dimensions. The span grows with it, letting an unknown-key error cover the
    // full key.
    while (accept(TokenKind::Dot)) {
      TRY_ASSIGN(Identifier part, expect_identifier());
      key += '.';
      key += part.name;
      key_span.end = part.span.end;
    }
    // The known keys below must stay in lower case, since indexConfig is compared as indexconfig.
    key = ascii_lower(key);
    const bool known =
        key == "vector.similarity_function" || key == "vector.dimensions" || key == "indexconfig";
    if (!known) {
      return std::unexpected(error(DiagnosticKind::UnexpectedToken,
                                   fill(diag_text::kUnknownForOption, {key}), key_span));
    }
    TRY(expect(TokenKind::Colon));
    if (key == "vector.similarity_function") {
      const Token* t = next_token();
      if (t == nullptr) {
        return std::unexpected(error(DiagnosticKind::UnexpectedEof,
                                     std::string(diag_text::kExpectedSimilarityEof), end_span()));
      }
      std::optional<VectorMetric> m;
      // The similarity function may be a bare word or a string literal. Any other token leaves m
      // empty and shares the error for unknown names.
      if (t->kind == TokenKind::PlainIdentifier || t->kind == TokenKind::StringLiteral) {
        m = metric_from_name(t->text);
      }
      if (!m) {
        return std::unexpected(
            error(DiagnosticKind::UnexpectedToken,
                  fill(diag_text::kExpectedSimilarity, {token_kind_name(t->kind)}), t->span));
      }
      options.metric = m;
    } else if (key == "vector.dimensions") {
      TRY_ASSIGN(uint32_t dim, parse_dimension_token());
      options.dimension = dim;
    } else {
      // The nested map writes into the same options object, so settings count equally at any level
      // and a later one replaces an earlier one. The guard bounds the recursion, whose depth is
      // set by the input and could otherwise exhaust the stack.
      TRY(guarded([&] { return parse_for_options_map(options); }));
    }
  } while (accept(TokenKind::Comma));
  TRY(expect(TokenKind::RBrace));
  return true;
}

// Both syntaxes need at least one property. FOR takes a bracketed list of property targets after
// ON EACH, while ON takes plain names in parentheses after the label.
ParseResult<Clause> Parser::parse_create_fulltext_index() {
  TRY_ASSIGN(Token kw, expect(TokenKind::KwCreate));
  TRY(expect_word("FULLTEXT"));
  TRY(expect_word("INDEX"));
  CreateFulltextIndexClause ix;
  TRY_ASSIGN(ix.name, expect_identifier());
  TRY_ASSIGN(ix.if_not_exists, parse_if_not_exists());
  if (at_word("FOR")) {
    next_token();
    TRY_ASSIGN(ix.label, parse_label_target());
    TRY(expect_with_context(TokenKind::KwOn, diag_text::kCtxFulltextTarget));
    TRY(expect_word("EACH"));
    TRY(expect(TokenKind::LBracket));
    do {
      TRY_ASSIGN(Identifier key, parse_property_target());
      ix.properties.push_back(std::move(key));
    } while (accept(TokenKind::Comma));
    TRY(expect_with_context(TokenKind::RBracket, diag_text::kCtxFulltextList));
  } else {
    TRY(expect_with_context(TokenKind::KwOn, diag_text::kCtxFulltextTarget));
    TRY(expect(TokenKind::Colon));
    TRY_ASSIGN(ix.label, expect_identifier());
    TRY(expect(TokenKind::LParen));
    // The special message covers the first name, where the list itself may be missing; later names
    // keep the usual identifier error.
    TRY_ASSIGN(Identifier first,
               with_message(expect_identifier(), diag_text::kFulltextPropertiesParens));
    ix.properties.push_back(std::move(first));
    while (accept(TokenKind::Comma)) {
      TRY_ASSIGN(Identifier next, expect_identifier());
      ix.properties.push_back(std::move(next));
    }
    TRY(expect(TokenKind::RParen));
  }
  ix.span = Span{kw.span.start, previous_end_span().end};
  return finish(Clause{std::move(ix)}, 2);
}

// Reads DROP, an optional VECTOR or FULLTEXT, INDEX, the name and an optional IF EXISTS, which
// comes after the name.
ParseResult<Clause> Parser::parse_drop_index() {
  TRY_ASSIGN(Span kw, expect_word("DROP"));
  // Remembered before the word is consumed, because it selects the clause type at the end.
  // FULLTEXT is consumed without being recorded and produces the same DropIndexClause as a plain
  // DROP INDEX.
  const bool vector = at_word("VECTOR");
  if (vector || at_word("FULLTEXT")) next_token();
  TRY(expect_word("INDEX"));
  TRY_ASSIGN(Identifier name, expect_identifier());
  bool if_exists = false;
  if (at_word("if")) {
    next_token();
    TRY(expect_word("EXISTS"));
    if_exists = true;
  }
  const Span span{kw.start, previous_end_span().end};
  if (vector) return finish(Clause{DropVectorIndexClause{std::move(name), if_exists, span}}, 2);
  return finish(Clause{DropIndexClause{std::move(name), if_exists, span}}, 2);
}

// The introducing word fixes the later one: ON must be followed by ASSERT after the label, and FOR
// by REQUIRE. Mixing the pairs is an error.
ParseResult<Clause> Parser::parse_create_constraint() {
  TRY_ASSIGN(Token kw, expect(TokenKind::KwCreate));
  TRY(expect_word("CONSTRAINT"));
  CreateConstraintClause c;
  TRY_ASSIGN(c.name, parse_ddl_name());
  TRY_ASSIGN(c.if_not_exists, parse_if_not_exists());
  if (accept(TokenKind::KwOn)) {
    TRY_ASSIGN(c.label, parse_label_target());
    TRY(expect_word("ASSERT"));
  } else {
    TRY(expect_word("FOR"));
    TRY_ASSIGN(c.label, parse_label_target());
    TRY(expect_word("REQUIRE"));
  }
  // A single property may stand bare, while several need parentheses. Either path adds at least
  // one entry, so a parsed constraint has a nonempty property list.
  if (accept(TokenKind::LParen)) {
    do {
      TRY_ASSIGN(Identifier key, parse_property_target());
      c.properties.push_back(std::move(key));
    } while (accept(TokenKind::Comma));
    TRY(expect_with_context(TokenKind::RParen, diag_text::kCtxConstraintList));
  } else {
    TRY_ASSIGN(Identifier key, parse_property_target());
    c.properties.push_back(std::move(key));
  }
  TRY(expect_with_context(TokenKind::KwIs, diag_text::kCtxConstraintIs));
  TRY(expect_word("UNIQUE"));
  c.span = Span{kw.span.start, previous_end_span().end};
  return finish(Clause{std::move(c)}, 2);
}

// The ON syntax takes plain names, as in ON :L(a, b), whereas FOR names its target first and reads
// the list through parse_property_target.
ParseResult<Clause> Parser::parse_create_index() {
  TRY_ASSIGN(Token kw, expect(TokenKind::KwCreate));
  TRY(expect_word("INDEX"));
  CreateIndexClause ix;
  TRY_ASSIGN(ix.name, parse_ddl_name());
  TRY_ASSIGN(ix.if_not_exists, parse_if_not_exists());
  if (accept(TokenKind::KwOn)) {
    TRY(expect(TokenKind::Colon));
    TRY_ASSIGN(ix.label, expect_identifier());
    TRY(expect(TokenKind::LParen));
    do {
      TRY_ASSIGN(Identifier key, expect_identifier());
      ix.properties.push_back(std::move(key));
    } while (accept(TokenKind::Comma));
  } else {
    TRY(expect_word("FOR"));
    TRY_ASSIGN(ix.label, parse_label_target());
    TRY(expect_with_context(TokenKind::KwOn, diag_text::kCtxIndexOn));
    TRY(expect(TokenKind::LParen));
    do {
      TRY_ASSIGN(Identifier key, parse_property_target());
      ix.properties.push_back(std::move(key));
    } while (accept(TokenKind::Comma));
  }
  // Both branches stop before the closing parenthesis, so this one check ends either list with the
  // same error context.
  TRY(expect_with_context(TokenKind::RParen, diag_text::kCtxIndexTarget));
  ix.span = Span{kw.span.start, previous_end_span().end};
  return finish(Clause{std::move(ix)}, 2);
}

ParseResult<Clause> Parser::parse_show() {
  TRY_ASSIGN(Span kw, expect_word("SHOW"));
  // Looks at the word without consuming it, so that on failure current_span still refers to the
  // offending token or the end of input.
  const Token* t = current();
  ShowClause show;
  if (t && t->kind == TokenKind::PlainIdentifier &&
      (ascii_iequals(t->text, "index") || ascii_iequals(t->text, "indexes"))) {
    show.indexes = true;
  } else if (t && t->kind == TokenKind::PlainIdentifier &&
             (ascii_iequals(t->text, "constraint") || ascii_iequals(t->text, "constraints"))) {
    // A false value selects constraints; the clause has no separate flag for them.
    show.indexes = false;
  } else {
    std::string_view found = t ? token_kind_name(t->kind) : diag_text::kEndOfInput;
    return std::unexpected(error(DiagnosticKind::UnexpectedToken,
                                 fill(diag_text::kShowWhat, {found}), current_span()));
  }
  next_token();
  // Reads t after the parser has moved on, so next_token must leave earlier tokens in place.
  show.span = Span{kw.start, t->span.end};
  return finish(Clause{std::move(show)}, 2);
}

}  // namespace tavrin
