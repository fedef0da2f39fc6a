// Pattern parsing: path patterns, node-relationship chains, label lists,
// property maps and hop bounds.
#include "query/parser/parser_impl.h"

namespace tavrin {

// Reads a path pattern by recursive descent: an optional variable and shortest-path wrapper, then
// a node followed by relationship-node pairs, with nodes and relationships sharing the property
// reader. Besides their results, the parsers pass the height of the tree just built through
// height_. A caller must copy it before the next sub-parser overwrites it, then hand finish the
// largest child height plus one, which finish checks against kMaxSyntaxTreeDepth. For example, (a)
// gives height 1 for the node, 2 for the part and 3 for the path.
ParseResult<PathPattern> Parser::parse_path_pattern() {
  PathPattern path;
  uint64_t start = current_span().start;
  // A name counts as the path variable when an equals sign follows, so the lookahead must come
  // before anything is consumed. Otherwise the same name may still be the shortest-path word
  // tested next.
  if (is_name_token(current()) && peek_is(1, TokenKind::Eq)) {
    TRY_ASSIGN(Identifier var, expect_identifier());
    path.variable = std::move(var);
    next_token();
  }
  // Any other word is left unread with shortest at None, and parse_node_pattern then fails on it
  // because it expects an opening parenthesis.
  if (const Token* t = current(); t && t->kind == TokenKind::PlainIdentifier) {
    if (ascii_iequals(t->text, "allShortestPaths")) {
      path.shortest = ShortestKind::AllShortest;
    } else if (ascii_iequals(t->text, "shortestPath")) {
      path.shortest = ShortestKind::Shortest;
    }
    if (path.shortest != ShortestKind::None) {
      next_token();
      TRY(expect(TokenKind::LParen));
    }
  }
  TRY_ASSIGN(path.part, parse_pattern_part());
  uint32_t height = height_;
  if (path.shortest != ShortestKind::None) TRY(expect(TokenKind::RParen));
  path.span = Span{start, path.part.span.end};
  return finish(std::move(path), height + 1);
}

// Reads one node, then loops while a minus or left arrow starts another relationship. A lone node
// is a valid part with an empty chain.
ParseResult<PatternPart> Parser::parse_pattern_part() {
  PatternPart part;
  TRY_ASSIGN(part.start, parse_node_pattern());
  uint32_t height = height_;
  while (at(TokenKind::Minus) || at(TokenKind::LeftArrow)) {
    Token left = *next_token();
    const bool left_arrow = left.kind == TokenKind::LeftArrow;
    PatternStep step;
    RelPattern& rel = step.relationship;
    if (accept(TokenKind::LBracket)) {
      // Reserved words enter this branch too, so expect_identifier rules on them instead of the
      // later closing-bracket check.
      if (const Token* t = current(); t && (is_identifier(t->kind) || is_reserved_word(t->kind))) {
        TRY_ASSIGN(Identifier var, expect_identifier());
        rel.variable = std::move(var);
      }
      if (accept(TokenKind::Colon)) {
        TRY_ASSIGN(Identifier type, expect_identifier());
        rel.types.push_back(std::move(type));
        while (accept(TokenKind::Pipe)) {
          // The colon after a pipe is optional, so :A|B and :A|:B both yield the types A and B.
          accept(TokenKind::Colon);
          TRY_ASSIGN(Identifier next, expect_identifier());
          rel.types.push_back(std::move(next));
        }
      }
      if (at(TokenKind::Star)) {
        Token star = *next_token();
        TRY_ASSIGN(HopBound lower, parse_hop_bound());
        const bool range = accept(TokenKind::DotDot) != nullptr;
        HopBound upper;
        if (range) {
          TRY_ASSIGN(upper, parse_hop_bound());
        }
        // The bounds become min and max as follows: * gives 1 and kUnboundedHops, *3 gives 3 and
        // 3, *2..5 gives 2 and 5, and *..5 gives 1 and 5.
        VarLength len;
        if (lower.parameter) {
          len.min_parameter = lower.parameter;
          len.min = kUnboundedHops;
        } else {
          len.min = lower.literal.value_or(1);
        }
        // Without a range the single bound serves as both ends, so *$n stores the parameter in
        // min_parameter and max_parameter alike.
        const HopBound& top = range ? upper : lower;
        if (top.parameter) {
          len.max_parameter = top.parameter;
          len.max = kUnboundedHops;
        } else {
          len.max = top.literal.value_or(kUnboundedHops);
        }
        // Two literals can be compared while parsing, so *5..2 fails here; a parameter has no
        // value yet and skips the test.
        if (lower.literal && upper.literal && *upper.literal < *lower.literal) {
          return std::unexpected(
              error(DiagnosticKind::InvalidNumber,
                    fill(diag_text::kInvalidRange, {dec(*lower.literal), dec(*upper.literal)}),
                    star.span));
        }
        rel.length = std::move(len);
      }
      TRY_ASSIGN(rel.properties, parse_pattern_properties());
      // parse_pattern_properties leaves 0 in height_ when there are no properties, so a bracketed
      // relationship counts as at least 1.
      height = std::max(height, height_ + 1);
      TRY(expect_with_context(TokenKind::RBracket, diag_text::kCtxRelPattern));
    }
    Token right;
    bool right_arrow = false;
    if (const Token* a = accept(TokenKind::Arrow)) {
      right = *a;
      right_arrow = true;
    } else {
      TRY_ASSIGN(right, expect(TokenKind::Minus));
    }
    if (left_arrow && right_arrow) {
      return std::unexpected(error(DiagnosticKind::UnexpectedToken,
                                   std::string(diag_text::kBothArrows),
                                   Span{left.span.start, right.span.end}));
    }
    // Two arrows were rejected above, so at most one flag is set here; with neither, the
    // relationship matches in both directions.
    rel.direction = right_arrow  ? Direction::Outgoing
                    : left_arrow ? Direction::Incoming
                                 : Direction::Both;
    rel.span = Span{left.span.start, right.span.end};
    TRY_ASSIGN(step.node, parse_node_pattern());
    height = std::max(height, height_);
    part.chain.push_back(std::move(step));
  }
  part.span = Span{part.start.span.start,
                   part.chain.empty() ? part.start.span.end : part.chain.back().node.span.end};
  return finish(std::move(part), height + 1);
}

// When the next token is neither an integer nor a parameter, this consumes nothing and succeeds
// with an empty bound. The caller supplies the default.
ParseResult<Parser::HopBound> Parser::parse_hop_bound() {
  HopBound bound;
  const Token* t = current();
  if (t && t->kind == TokenKind::IntegerLiteral) {
    // The range test must precede the narrowing cast below, which would otherwise silently change
    // a large literal.
    if (t->integer < 0 || static_cast<uint64_t>(t->integer) > kUnboundedHops) {
      return std::unexpected(error(DiagnosticKind::InvalidNumber,
                                   fill(diag_text::kHopBoundTooLarge, {dec(t->integer)}), t->span));
    }
    bound.literal = static_cast<uint32_t>(t->integer);
    next_token();
  } else if (t && t->kind == TokenKind::Parameter) {
    bound.parameter = std::string(t->text);
    next_token();
  }
  return bound;
}

ParseResult<NodePattern> Parser::parse_node_pattern() {
  NodePattern node;
  TRY_ASSIGN(Token open, expect(TokenKind::LParen));
  if (const Token* t = current(); t && (is_identifier(t->kind) || is_reserved_word(t->kind))) {
    TRY_ASSIGN(Identifier var, expect_identifier());
    node.variable = std::move(var);
  }
  TRY_ASSIGN(LabelList labels, parse_label_list(true));
  node.labels = std::move(labels.labels);
  node.labels_any_of = labels.any_of;
  TRY_ASSIGN(node.properties, parse_pattern_properties());
  uint32_t height = height_;
  TRY_ASSIGN(Token close, expect_with_context(TokenKind::RParen, diag_text::kCtxNodePattern));
  node.span = Span{open.span.start, close.span.end};
  return finish(std::move(node), height + 1);
}

// Without a leading colon the list is empty and nothing is consumed. Labels joined by colons leave
// any_of false and those joined by pipes set it; :A:B|C fails at the pipe and :A|B:C at the second
// colon. With allow_pipe false, a pipe ends the list and stays unread for the caller.
ParseResult<Parser::LabelList> Parser::parse_label_list(bool allow_pipe) {
  LabelList list;
  if (!accept(TokenKind::Colon)) return list;
  TRY_ASSIGN(Identifier first, expect_identifier());
  list.labels.push_back(std::move(first));
  bool colon_separated = false;
  while (true) {
    if (allow_pipe && at(TokenKind::Pipe)) {
      if (colon_separated) {
        return std::unexpected(error(DiagnosticKind::UnexpectedToken,
                                     std::string(diag_text::kMixAllThenAny), current()->span));
      }
      next_token();
      list.any_of = true;
    } else if (at(TokenKind::Colon)) {
      if (list.any_of) {
        return std::unexpected(error(DiagnosticKind::UnexpectedToken,
                                     std::string(diag_text::kMixAnyThenAll), current()->span));
      }
      next_token();
      colon_separated = true;
    } else {
      break;
    }
    TRY_ASSIGN(Identifier label, expect_identifier());
    list.labels.push_back(std::move(label));
  }
  return list;
}

ParseResult<PatternProperties> Parser::parse_pattern_properties() {
  PatternProperties props;
  // Clears the height left by an earlier sub-parser, which would otherwise be charged to a pattern
  // without properties.
  height_ = 0;
  if (const Token* t = accept(TokenKind::Parameter)) {
    props.tag = PatternProperties::Tag::Parameter;
    props.parameter = std::string(t->text);
    props.parameter_span = t->span;
    height_ = 1;
  } else if (at(TokenKind::LBrace)) {
    props.tag = PatternProperties::Tag::Map;
    TRY_ASSIGN(props.entries, parse_map_literal());
  }
  return props;
}

}  // namespace tavrin
