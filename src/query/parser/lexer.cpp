/*
 * Turns query text into a flat list of tokens in one left-to-right pass, stopping at the first
 * error with a diagnostic that carries a byte span. Each round of the main loop skips whitespace
 * and comments, then picks a branch from the first byte: quoted string, backtick name, parameter,
 * word, number or punctuation. Words go through a case-insensitive keyword lookup, and numbers go
 * to a separate scanner whose returned span tells the loop where to resume. Spans are byte offsets
 * with an exclusive end. Literals that contain escapes are rebuilt in strings held by the result
 * itself, next to the tokens.
 */
#include "query/parser/lexer.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/text_format.h"
#include "core/utf8.h"

namespace tavrin {
namespace {

// The form must be upper case, because the lookup folds the query's word to upper case and
// compares it with the form as it stands.
struct KeywordForm {
  std::string_view form;
  TokenKind kind;
};

// Keyword forms grouped by length (index = length); words longer than ten
// bytes are identifiers at once.
constexpr KeywordForm kLen2[] = {{"BY", TokenKind::KwBy}, {"AS", TokenKind::KwAs},
                                 {"ON", TokenKind::KwOn}, {"OR", TokenKind::KwOr},
                                 {"IN", TokenKind::KwIn}, {"IS", TokenKind::KwIs}};
constexpr KeywordForm kLen3[] = {{"ASC", TokenKind::KwAsc}, {"SET", TokenKind::KwSet},
                                 {"ALL", TokenKind::KwAll}, {"AND", TokenKind::KwAnd},
                                 {"XOR", TokenKind::KwXor}, {"NOT", TokenKind::KwNot},
                                 {"END", TokenKind::KwEnd}};
constexpr KeywordForm kLen4[] = {{"WITH", TokenKind::KwWith}, {"DESC", TokenKind::KwDesc},
                                 {"SKIP", TokenKind::KwSkip}, {"CASE", TokenKind::KwCase},
                                 {"WHEN", TokenKind::KwWhen}, {"THEN", TokenKind::KwThen},
                                 {"ELSE", TokenKind::KwElse}, {"ENDS", TokenKind::KwEnds},
                                 {"TRUE", TokenKind::True},   {"NULL", TokenKind::Null}};
constexpr KeywordForm kLen5[] = {{"MATCH", TokenKind::KwMatch}, {"WHERE", TokenKind::KwWhere},
                                 {"ORDER", TokenKind::KwOrder}, {"LIMIT", TokenKind::KwLimit},
                                 {"MERGE", TokenKind::KwMerge}, {"UNION", TokenKind::KwUnion},
                                 {"FALSE", TokenKind::False}};
constexpr KeywordForm kLen6[] = {{"RETURN", TokenKind::KwReturn}, {"UNWIND", TokenKind::KwUnwind},
                                 {"CREATE", TokenKind::KwCreate}, {"DELETE", TokenKind::KwDelete},
                                 {"DETACH", TokenKind::KwDetach}, {"REMOVE", TokenKind::KwRemove},
                                 {"STARTS", TokenKind::KwStarts}};
constexpr KeywordForm kLen8[] = {{"OPTIONAL", TokenKind::KwOptional},
                                 {"DISTINCT", TokenKind::KwDistinct},
                                 {"CONTAINS", TokenKind::KwContains}};
// The long spellings map to the same kinds as ASC and DESC, so code that reads tokens can't tell
// them apart except by span length.
constexpr KeywordForm kLen9[] = {{"ASCENDING", TokenKind::KwAsc}};
constexpr KeywordForm kLen10[] = {{"DESCENDING", TokenKind::KwDesc}};

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Unquoted words are ASCII only. A letter outside ASCII matches no branch of the tokenizer and is
// reported as an unexpected character unless it stands inside quotes, backticks or a comment.
inline bool is_word_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
inline bool is_word_char(unsigned char c) { return is_word_start(c) || is_digit(c); }
// Folds a to z by hand, so the result does not depend on the C locale and other bytes pass through
// unchanged.
inline unsigned char ascii_upper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
}

template <size_t N>
bool find_keyword(const KeywordForm (&forms)[N], std::string_view word, TokenKind* out) {
  // The inner loop indexes each form up to word.size() with no length check, so every form in the
  // table must have exactly the length of the word. The switch in keyword_kind ensures that; a
  // keyword put in the wrong table would break it. `out` is written only on a match.
  for (const auto& f : forms) {
    bool same = true;
    for (size_t i = 0; i < word.size(); ++i) {
      if (ascii_upper(static_cast<unsigned char>(word[i])) !=
          static_cast<unsigned char>(f.form[i])) {
        same = false;
        break;
      }
    }
    if (same) {
      *out = f.kind;
      return true;
    }
  }
  return false;
}

// Picks the table by word length, which also meets find_keyword's equal-length requirement.
// Lengths with no table, such as 1 and 7, fall to the default and are not keywords; adding a
// keyword of such a length needs a new table and a new case here.
bool keyword_kind(std::string_view word, TokenKind* out) {
  switch (word.size()) {
    case 2:
      return find_keyword(kLen2, word, out);
    case 3:
      return find_keyword(kLen3, word, out);
    case 4:
      return find_keyword(kLen4, word, out);
    case 5:
      return find_keyword(kLen5, word, out);
    case 6:
      return find_keyword(kLen6, word, out);
    case 8:
      return find_keyword(kLen8, word, out);
    case 9:
      return find_keyword(kLen9, word, out);
    case 10:
      return find_keyword(kLen10, word, out);
    default:
      return false;
  }
}

Diagnostic make_diag(DiagnosticKind kind, std::string message, uint64_t start, uint64_t end) {
  return Diagnostic{std::move(message), std::nullopt, Span{start, end}, kind};
}

// Whether an out-of-range decimal literal is too large (true) or too small.
bool decimal_overflows(std::string_view lit) {
  // Works out the decimal exponent of the first non-zero digit, then adds the written exponent.
  // For 123.4 the first part is 2, for 0.001 it is -3. This avoids computing the value, which a
  // double could not hold.
  size_t i = 0;
  int64_t int_digits = 0;
  int64_t first_nonzero = -1;  // magnitude exponent of the first non-zero digit
  while (i < lit.size() && is_digit(lit[i])) {
    if (first_nonzero < 0 && lit[i] != '0') first_nonzero = int_digits;
    ++int_digits;
    ++i;
  }
  int64_t magnitude = 0;
  bool found = first_nonzero >= 0;
  // Leading zeros don't count: 0012 has four integer digits with the first non-zero at index 2,
  // giving 4 - 2 - 1 = 1, the exponent of 12.
  if (found) magnitude = int_digits - first_nonzero - 1;
  if (i < lit.size() && lit[i] == '.') {
    ++i;
    int64_t pos = 0;
    while (i < lit.size() && is_digit(lit[i])) {
      ++pos;
      if (!found && lit[i] != '0') {
        found = true;
        // The first place after the point is 10^-1, so the one-based position is negated.
        magnitude = -pos;
      }
      ++i;
    }
  }
  int64_t exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    while (i < lit.size() && is_digit(lit[i])) {
      // Stops accumulating once the exponent reaches a billion, so a very long run of digits can't
      // overflow the int64_t; the value stays below ten billion. The remaining digits are still
      // consumed.
      if (exp < 1'000'000'000) exp = exp * 10 + (lit[i] - '0');
      ++i;
    }
    if (neg) exp = -exp;
  }
  // The caller asks only about values outside the range of a double, so the sign is enough: 1e400
  // gives 0 + 400 and is too large, 0.001e-400 gives -3 - 400 and is too small.
  return magnitude + exp >= 0;
}

}  // namespace

// Expects `start` at a digit, or at a point followed by a digit; the caller checks this. No sign
// is accepted, since a leading minus becomes its own token.
ParseResult<Token> Lexer::scan_number(std::string_view text, size_t start) {
  size_t n = text.size();
  size_t i = start;
  bool is_float = false;
  if (i < n && text[i] == '.') {
    is_float = true;
    ++i;
  }
  while (i < n && is_digit(text[i])) ++i;
  // A point belongs to the number only when a digit follows. This keeps 1..3 as integer, DotDot,
  // integer, and leaves the point in `1.x` as a separate Dot token.
  if (!is_float && i + 1 < n && text[i] == '.' && is_digit(text[i + 1])) {
    i += 1;
    while (i < n && is_digit(text[i])) ++i;
    is_float = true;
  }
  // An e directly after the digits commits to an exponent, so `1e` or `2e+` is an error rather
  // than a number followed by a word. An exponent also makes the literal a float: 1e3 is not an
  // integer token.
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    size_t digits = i;
    while (i < n && is_digit(text[i])) ++i;
    if (i == digits) {
      return std::unexpected(make_diag(DiagnosticKind::InvalidNumber,
                                       std::string(diag_text::kExponentNoDigits), start, digits));
    }
    is_float = true;
  }
  std::string_view lit = text.substr(start, i - start);
  Token tok;
  tok.span = Span{start, i};
  if (is_float) {
    tok.kind = TokenKind::FloatLiteral;
    double v = 0;
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v, std::chars_format::general);
    // from_chars leaves `v` unmodified when the result is out of range, so the value has to be
    // chosen here: infinity for too large, zero for too small. Neither is treated as an error.
    if (r.ec == std::errc::result_out_of_range) {
      v = decimal_overflows(lit) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (r.ec != std::errc() || r.ptr != lit.data() + lit.size()) {
      return std::unexpected(make_diag(DiagnosticKind::InvalidNumber,
                                       fill(diag_text::kInvalidFloat, {lit}), start, i));
    }
    tok.number = v;
  } else {
    tok.kind = TokenKind::IntegerLiteral;
    int64_t v = 0;
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
    // Integers, unlike floats, fail when out of range. The largest accepted is
    // 9223372036854775807; one more is an error even after a minus, because the sign is not part
    // of the literal.
    if (r.ec != std::errc() || r.ptr != lit.data() + lit.size()) {
      return std::unexpected(make_diag(DiagnosticKind::InvalidNumber,
                                       fill(diag_text::kIntegerOverflow, {lit}), start, i));
    }
    tok.integer = v;
  }
  return tok;
}

// On success the list holds at least one token and ends with the last real one; no end marker is
// appended. On failure the tokens gathered so far are dropped and only the diagnostic is returned.
ParseResult<TokenList> Lexer::tokenize(std::string_view text) {
  TokenList out;
  // Dense queries hold about one token per two or three bytes; reserving
  // that much avoids copying the list as it grows (untouched capacity costs
  // only address space).
  out.tokens.reserve(text.size() / 2 + 8);
  const size_t n = text.size();
  size_t i = 0;
  auto fail = [](DiagnosticKind kind, std::string message, uint64_t s, uint64_t e) {
    return std::unexpected(make_diag(kind, std::move(message), s, e));
  };
  // For tokens fully described by kind and span. Branches that also carry text or a number build
  // their token themselves.
  auto push = [&](TokenKind kind, size_t start, size_t end) {
    Token t;
    t.kind = kind;
    t.span = Span{start, end};
    out.tokens.push_back(t);
  };

  while (true) {
    // Trivia: whitespace (not vertical tab), line and block comments.
    while (i < n) {
      char c = text[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
        ++i;
      } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
        // Only a newline ends a line comment, not a lone carriage return. On the last line the
        // comment may simply run to the end of the text.
        size_t nl = text.find('\n', i + 2);
        i = nl == std::string_view::npos ? n : nl + 1;
      } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
        size_t close = text.find("*/", i + 2);
        if (close == std::string_view::npos) {
          return fail(DiagnosticKind::UnexpectedEof,
                      std::string(diag_text::kUnterminatedBlockComment), i, n);
        }
        i = close + 2;
      } else {
        break;
      }
    }
    if (i >= n) break;

    const size_t start = i;
    // Unsigned, so that bytes of 0x80 and above don't turn negative where char is signed and
    // comparisons with ASCII ranges hold.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    auto next_is = [&](char x) { return i + 1 < n && text[i + 1] == x; };

    if (c == '\'' || c == '"') {
      // String literal; decoded into storage only when an escape occurs.
      std::string* decoded = nullptr;
      // `seg` marks the start of the raw run not yet copied to `decoded`. For 'a\nb' the backslash
      // is at offset 2: the run "a" is appended, then a newline, and `seg` moves to 4; the closing
      // quote at 5 flushes "b".
      size_t seg = i + 1;
      ++i;
      while (true) {
        if (i >= n) {
          return fail(DiagnosticKind::UnterminatedString, std::string(diag_text::kStringNotClosed),
                      start, n);
        }
        unsigned char b = static_cast<unsigned char>(text[i]);
        // The literal ends at the same quote character that opened it; the other kind is ordinary
        // content.
        if (b == c) break;
        if (b == '\\') {
          if (i + 1 >= n) {
            return fail(DiagnosticKind::UnterminatedString,
                        std::string(diag_text::kStringNotClosed), start, n);
          }
          char e = text[i + 1];
          char rep;
          switch (e) {
            case '\'':
            case '"':
            case '\\':
            case '`':
              rep = e;
              break;
            case 'n':
              rep = '\n';
              break;
            case 'r':
              rep = '\r';
              break;
            case 't':
              rep = '\t';
              break;
            case '0':
              rep = '\0';
              break;
            default:
              return fail(DiagnosticKind::InvalidEscape,
                          fill(diag_text::kUnknownEscape, {utf8_char_or_replacement(text, i + 1)}),
                          i, i + 2);
          }
          if (decoded == nullptr) {
            // The pointer is kept across the rest of the literal, during which no other entry is
            // added to the list of decoded strings.
            decoded = &out.decoded.emplace_back();
          }
          decoded->append(text.substr(seg, i - seg));
          decoded->push_back(rep);
          i += 2;
          seg = i;
          continue;
        }
        if (b < 0x80) {
          ++i;
          continue;
        }
        // A length of zero marks invalid UTF-8. It must end the scan, as adding it to `i` would
        // loop forever on the same byte.
        size_t len = utf8_char_length(text, i);
        if (len == 0) {
          return fail(DiagnosticKind::UnexpectedToken, std::string(diag_text::kInvalidUtf8InString),
                      i, i + 1);
        }
        i += len;
      }
      Token t;
      t.kind = TokenKind::StringLiteral;
      if (decoded != nullptr) {
        // Flushes the run after the last escape, which is empty when the escape comes right before
        // the closing quote.
        decoded->append(text.substr(seg, i - seg));
        t.text = *decoded;
      } else {
        t.text = text.substr(start + 1, i - start - 1);
      }
      ++i;  // closing quote
      t.span = Span{start, i};
      out.tokens.push_back(t);
      continue;
    }

    if (c == '`') {
      std::string* decoded = nullptr;
      size_t seg = i + 1;
      ++i;
      while (true) {
        if (i >= n) {
          return fail(DiagnosticKind::UnterminatedString,
                      std::string(diag_text::kBacktickNotClosed), start, n);
        }
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (b == '`') {
          // A doubled backtick stands for one and does not close the name. For `a``b` the run from
          // offset 1 up to and including the first of the pair gives a`, scanning resumes at 4,
          // and the final flush adds b. A backslash has no special meaning here.
          if (i + 1 < n && text[i + 1] == '`') {
            if (decoded == nullptr) decoded = &out.decoded.emplace_back();
            decoded->append(text.substr(seg, i + 1 - seg));  // keeps one backtick
            i += 2;
            seg = i;
            continue;
          }
          break;
        }
        size_t len = b < 0x80 ? 1 : utf8_char_length(text, i);
        if (len == 0) {
          return fail(DiagnosticKind::UnexpectedToken,
                      std::string(diag_text::kInvalidUtf8InIdentifier), i, i + 1);
        }
        i += len;
      }
      // True only when the closing backtick directly follows the opening one. A name made of one
      // doubled backtick has moved `i` further and is accepted.
      if (i == start + 1) {
        return fail(DiagnosticKind::UnexpectedToken, std::string(diag_text::kEmptyBacktick), start,
                    i + 1);
      }
      Token t;
      t.kind = TokenKind::QuotedIdentifier;
      if (decoded != nullptr) {
        decoded->append(text.substr(seg, i - seg));
        t.text = *decoded;
      } else {
        t.text = text.substr(start + 1, i - start - 1);
      }
      ++i;
      t.span = Span{start, i};
      out.tokens.push_back(t);
      continue;
    }

    if (c == '$') {
      ++i;
      while (i < n && is_word_char(static_cast<unsigned char>(text[i]))) ++i;
      // Digits may come first, so `$1` is valid, and keywords are not looked up, so `$limit` is a
      // parameter too. A bare `$` is the error.
      if (i == start + 1) {
        return fail(DiagnosticKind::UnexpectedToken, std::string(diag_text::kEmptyParameter), start,
                    start + 1);
      }
      Token t;
      t.kind = TokenKind::Parameter;
      t.span = Span{start, i};
      t.text = text.substr(start + 1, i - start - 1);
      out.tokens.push_back(t);
      continue;
    }

    if (is_word_start(c)) {
      ++i;
      while (i < n && is_word_char(static_cast<unsigned char>(text[i]))) ++i;
      std::string_view word = text.substr(start, i - start);
      Token t;
      t.span = Span{start, i};
      // A keyword token gets no text, so its spelling as written can be recovered only from its
      // span. Plain identifiers keep their case.
      if (!keyword_kind(word, &t.kind)) {
        t.kind = TokenKind::PlainIdentifier;
        t.text = word;
      }
      out.tokens.push_back(t);
      continue;
    }

    // Must come before the punctuation switch, or `.5` would become a Dot and an integer. With
    // `..5` the second byte is a point, not a digit, so it falls through to DotDot.
    if (is_digit(c) ||
        (c == '.' && i + 1 < n && is_digit(static_cast<unsigned char>(text[i + 1])))) {
      auto num = scan_number(text, i);
      if (!num) return std::unexpected(std::move(num).error());
      i = num->span.end;
      out.tokens.push_back(*num);
      continue;
    }

    TokenKind kind;
    // Two-character operators raise this to 2, some through a comma expression that sets the
    // length and yields the kind. The longer operator wins regardless of meaning: `a<-1` gives
    // LeftArrow, not Lt and Minus, while `-->` gives Minus and then Arrow.
    size_t len = 1;
    switch (c) {
      case '.':
        kind = next_is('.') ? (len = 2, TokenKind::DotDot) : TokenKind::Dot;
        break;
      case '-':
        kind = next_is('>') ? (len = 2, TokenKind::Arrow) : TokenKind::Minus;
        break;
      case '<':
        if (next_is('-')) {
          kind = TokenKind::LeftArrow;
          len = 2;
        } else if (next_is('=')) {
          kind = TokenKind::Le;
          len = 2;
        } else if (next_is('>')) {
          kind = TokenKind::NotEq;
          len = 2;
        } else
          kind = TokenKind::Lt;
        break;
      case '=':
        kind = next_is('~') ? (len = 2, TokenKind::RegexMatch) : TokenKind::Eq;
        break;
      case '>':
        kind = next_is('=') ? (len = 2, TokenKind::Ge) : TokenKind::Gt;
        break;
      case ':':
        kind = next_is(':') ? (len = 2, TokenKind::DoubleColon) : TokenKind::Colon;
        break;
      case '+':
        kind = TokenKind::Plus;
        break;
      case '*':
        kind = TokenKind::Star;
        break;
      case '/':
        kind = TokenKind::Slash;
        break;
      case '%':
        kind = TokenKind::Percent;
        break;
      case '^':
        kind = TokenKind::Caret;
        break;
      case ',':
        kind = TokenKind::Comma;
        break;
      case ';':
        kind = TokenKind::Semicolon;
        break;
      case '|':
        kind = TokenKind::Pipe;
        break;
      case '(':
        kind = TokenKind::LParen;
        break;
      case ')':
        kind = TokenKind::RParen;
        break;
      case '[':
        kind = TokenKind::LBracket;
        break;
      case ']':
        kind = TokenKind::RBracket;
        break;
      case '{':
        kind = TokenKind::LBrace;
        break;
      case '}':
        kind = TokenKind::RBrace;
        break;
      // Also reached by a vertical tab, by non-ASCII characters outside quotes and by characters
      // such as `!` that start no token.
      default:
        return fail(DiagnosticKind::UnexpectedToken,
                    fill(diag_text::kUnexpectedCharacter, {utf8_char_or_replacement(text, i)}), i,
                    i + 1);
    }
    i += len;
    push(kind, start, i);
  }

  // Reached for empty text and also for text made up of nothing but whitespace and comments; the
  // span is 0 to 0 in both cases.
  if (out.tokens.empty()) {
    return fail(DiagnosticKind::UnexpectedEof, std::string(diag_text::kQueryEmpty), 0, 0);
  }
  return out;
}

}  // namespace tavrin
