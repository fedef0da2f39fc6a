/*
 * Cuts a leading block fenced by --- lines from a note and turns its YAML into typed entries.
 * libyaml events are built into a tree owned by its root, and the top mapping's string keys are
 * then converted in order. When reading fails on a repeated key, the block is rewritten as text so
 * that the last occurrence of each top-level key remains, and is read once more. Splitting and
 * parsing are separate entry points.
 */
#include "markdown/front_matter.h"

#include <yaml.h>

#include <charconv>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "markdown/note_text.h"

namespace tavrin::markdown {

namespace {

// One YAML node as read from the events.
struct YamlNode {
  enum class Kind { Scalar, Sequence, Mapping, Alias } kind = Kind::Scalar;
  std::string text;
  std::string tag;
  // False for quoted and block scalars, which without a tag are strings whatever they contain.
  bool plain = true;
  // Held by pointer so that a node's address stays valid while this vector grows; read_document
  // keeps raw pointers to open nodes.
  std::vector<std::unique_ptr<YamlNode>> items;  // a mapping's keys and values alternate
};

// Serves both as the error text of read_document and as the marker parse_front_matter looks for
// before it retries, so the two stay in step through this constant.
constexpr std::string_view kDuplicatedKey = "duplicated key";
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// An empty string fails, which makes a bare 0x or 0o no number. The | 0x20 folds upper-case
// letters to lower case.
bool is_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 8    ? (c >= '0' && c <= '7')
              : base == 10 ? (c >= '0' && c <= '9')
                           : ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'));
    if (!ok) return false;
  }
  return true;
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_core_float(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    // The check covers the whole rest, so 1e, 1e+ and 1e5x are all refused.
    if (!is_digits(s.substr(i), 10)) return false;
    return true;
  }
  return i == s.size();
}

std::optional<Value> parse_real(std::string_view s) {
  // std::from_chars accepts a leading minus but not a plus.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return Value::f64(v);
}

std::optional<Value> parse_int(std::string_view s) {
  bool neg = false;
  std::string_view digits = s;
  int base = 10;
  if (s.starts_with("0o")) {
    base = 8;
    digits = s.substr(2);
  } else if (s.starts_with("0x")) {
    base = 16;
    digits = s.substr(2);
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    digits = s.substr(1);
  }
  if (!is_digits(digits, base)) return std::nullopt;
  // The magnitude is read unsigned and without its sign, so that the lowest int64_t, whose
  // magnitude is INT64_MAX + 1, still fits.
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  if (ec == std::errc() && p == digits.data() + digits.size()) {
    if (!neg && mag <= static_cast<uint64_t>(INT64_MAX))
      return Value::i64(static_cast<int64_t>(mag));
    // For -9223372036854775808 mag is 2^63; 0 - mag wraps to the same bits, and the cast yields
    // INT64_MIN.
    if (neg && mag <= static_cast<uint64_t>(INT64_MAX) + 1)
      return Value::i64(static_cast<int64_t>(0 - mag));
  }
  // Beyond 64 bits a decimal integer is kept as the nearest real.
  if (base == 10) return parse_real(s);
  // An octal or hexadecimal number that does not fit gives nothing, and resolve_plain then falls
  // through to a string.
  return std::nullopt;
}

enum class ScalarKind { Null, Bool, Int, Real, Str };

ScalarKind resolve_plain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return ScalarKind::Null;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE")
    return ScalarKind::Bool;
  // Just the 0o and 0x forms pass here, because decimal digits also match is_core_float and are
  // sorted out below.
  if (parse_int(s) && !is_core_float(s)) return ScalarKind::Int;
  std::string_view unsigned_s = s;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) unsigned_s.remove_prefix(1);
  if (unsigned_s == ".inf" || unsigned_s == ".Inf" || unsigned_s == ".INF" || s == ".nan" ||
      s == ".NaN" || s == ".NAN")
    return ScalarKind::Real;
  if (is_core_float(s)) {
    // Digits alone are an integer.
    bool digits_only = true;
    for (char c : unsigned_s) digits_only = digits_only && c >= '0' && c <= '9';
    // 12 and -12 are integers, while 1.0 and 1e3 hold another character and are reals.
    return digits_only ? ScalarKind::Int : ScalarKind::Real;
  }
  return ScalarKind::Str;
}

ScalarKind scalar_kind(const YamlNode& n) {
  if (n.tag.empty() || n.tag == "!") return n.plain ? resolve_plain(n.text) : ScalarKind::Str;
  if (n.tag == std::string(kTagPrefix) + "str") return ScalarKind::Str;
  // Under any other tag the text decides, even when quoted: !!int "5" is an integer, and !!int abc
  // resolves to a string.
  return resolve_plain(n.text);
}

std::optional<Value> scalar_value(const YamlNode& n) {
  // Tags outside the core schema give nothing.
  if (!n.tag.empty() && n.tag != "!" && !n.tag.starts_with(kTagPrefix)) return std::nullopt;
  switch (scalar_kind(n)) {
    case ScalarKind::Null:
      // Null is expressed as no value: to_value then leaves the item or key out, while
      // parse_front_matter keeps a top-level key with an empty value.
      return std::nullopt;
    case ScalarKind::Bool:
      return Value::boolean(n.text[0] == 't' || n.text[0] == 'T');
    case ScalarKind::Int:
      return parse_int(n.text);
    case ScalarKind::Real:
      return parse_real(n.text);
    case ScalarKind::Str:
      return Value::str(n.text);
  }
  return std::nullopt;
}

// Keys that resolve to another kind, such as 1, true or null, give nothing and their entries are
// skipped; a quoted "1" is a string and is kept.
std::optional<std::string> string_key(const YamlNode& n) {
  if (n.kind != YamlNode::Kind::Scalar || scalar_kind(n) != ScalarKind::Str) return std::nullopt;
  return n.text;
}

// The nesting is capped at kMaxYamlDepth, so this recursion is bounded.
std::optional<Value> to_value(const YamlNode& n) {
  switch (n.kind) {
    case YamlNode::Kind::Scalar:
      return scalar_value(n);
    case YamlNode::Kind::Alias:
      // Aliases are not followed to their anchors, so they yield no value.
      return std::nullopt;
    case YamlNode::Kind::Sequence: {
      std::vector<Value> out;
      for (const auto& item : n.items)
        if (auto v = to_value(*item)) out.push_back(std::move(*v));
      return Value::list(std::move(out));
    }
    case YamlNode::Kind::Mapping: {
      ValueMap out;
      for (size_t i = 0; i + 1 < n.items.size(); i += 2) {
        auto key = string_key(*n.items[i]);
        if (!key) continue;
        if (auto v = to_value(*n.items[i + 1]))
          out.insert_or_assign(std::move(*key), std::move(*v));
      }
      return Value::map(std::move(out));
    }
  }
  return std::nullopt;
}

// Ties the libyaml parser to a scope, so every return from read_document releases it. Copying is
// disabled because two copies would free the same buffers.
struct Parser {
  yaml_parser_t p;
  Parser() { yaml_parser_initialize(&p); }
  ~Parser() { yaml_parser_delete(&p); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

struct Event {
  yaml_event_t e;
  // Set once yaml_parser_parse has succeeded, so the destructor releases just events that were
  // filled.
  bool live = false;
  ~Event() {
    if (live) yaml_event_delete(&e);
  }
};

// The first document's root, or an error text.
struct ReadOutcome {
  std::unique_ptr<YamlNode> root;
  std::string error;
};

// A scalar key's identity for the repeated-key test: its resolved kind and
// its text.
std::string key_identity(const YamlNode& key) {
  // The kind digit keeps an integer 1 ("21") apart from a quoted "1" ("41"), so both may be keys
  // of one mapping.
  std::string id(1, static_cast<char>('0' + static_cast<int>(scalar_kind(key))));
  id += key.text;
  return id;
}

// An open sequence or mapping, with the scalar keys a mapping has seen.
struct OpenNode {
  // Not owned: the tree under root owns it, and it must outlive its place on the stack.
  YamlNode* node;
  std::unordered_set<std::string> keys;
};

// Rebuilds the tree from the event stream, with the stack holding the containers still open. root
// reaches the outcome just at the end of a document or stream, so an outcome with an error has no
// tree.
ReadOutcome read_document(std::string_view yaml) {
  ReadOutcome out;
  Parser parser;
  // libyaml reads from this buffer without copying it, so yaml has to stay valid while the parser
  // is in use.
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(yaml.data()),
                               yaml.size());
  std::vector<OpenNode> stack;
  std::unique_ptr<YamlNode> root;
  auto attach = [&](std::unique_ptr<YamlNode> node) -> bool {
    YamlNode* raw = node.get();
    if (stack.empty()) {
      root = std::move(node);
    } else {
      YamlNode& parent = *stack.back().node;
      // Keys and values alternate, so an even count means a key comes next; this must be read
      // before the push below changes the count.
      bool is_key = parent.kind == YamlNode::Kind::Mapping && parent.items.size() % 2 == 0;
      parent.items.push_back(std::move(node));
      if (is_key && raw->kind == YamlNode::Kind::Scalar &&
          !stack.back().keys.insert(key_identity(*raw)).second) {
        out.error = std::string(kDuplicatedKey);
        return false;
      }
    }
    return true;
  };
  for (;;) {
    Event ev;
    if (!yaml_parser_parse(&parser.p, &ev.e)) {
      out.error = parser.p.problem ? parser.p.problem : "invalid YAML";
      return out;
    }
    ev.live = true;
    switch (ev.e.type) {
      case YAML_STREAM_END_EVENT:
      // Reading stops after the first document. An empty stream ends here with a null root and no
      // error.
      case YAML_DOCUMENT_END_EVENT:
        out.root = std::move(root);
        return out;
      case YAML_ALIAS_EVENT: {
        auto n = std::make_unique<YamlNode>();
        n->kind = YamlNode::Kind::Alias;
        if (!attach(std::move(n))) return out;
        break;
      }
      case YAML_SCALAR_EVENT: {
        auto n = std::make_unique<YamlNode>();
        const auto& s = ev.e.data.scalar;
        n->text.assign(reinterpret_cast<const char*>(s.value), s.length);
        if (s.tag) n->tag = reinterpret_cast<const char*>(s.tag);
        n->plain = s.style == YAML_PLAIN_SCALAR_STYLE;
        if (!attach(std::move(n))) return out;
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // Besides to_value, this bound limits the recursive destruction of the nested unique_ptr
        // tree.
        if (stack.size() >= kMaxYamlDepth) {
          out.error = "nesting too deep";
          return out;
        }
        auto n = std::make_unique<YamlNode>();
        bool seq = ev.e.type == YAML_SEQUENCE_START_EVENT;
        n->kind = seq ? YamlNode::Kind::Sequence : YamlNode::Kind::Mapping;
        const yaml_char_t* tag = seq ? ev.e.data.sequence_start.tag : ev.e.data.mapping_start.tag;
        if (tag) n->tag = reinterpret_cast<const char*>(tag);
        YamlNode* raw = n.get();
        // Attached before it is pushed, so that the new container becomes a child of the enclosing
        // one and not of itself.
        if (!attach(std::move(n))) return out;
        stack.push_back({raw, {}});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!stack.empty()) stack.pop_back();
        break;
      default:
        break;
    }
  }
}

}  // namespace

FrontMatterSplit split_front_matter(std::string_view text) {
  // Holds the length of the opening fence with its line break, and 0 when there is none.
  size_t open = text.starts_with("---\n") ? 4 : text.starts_with("---\r\n") ? 5 : 0;
  if (open == 0) return {std::nullopt, text};
  for (size_t line = open; line < text.size();) {
    size_t nl = text.find('\n', line);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view content =
        text.substr(line, (nl == std::string_view::npos ? text.size() : nl) - line);
    // Trailing white space only: leading white space keeps the line open.
    bool closes = content.starts_with("---") && trim_white_space(content) == "---";
    // The block keeps its last line break: "---\na: 1\n---\nx" splits into "a: 1\n" and "x".
    if (closes) return {text.substr(open, line - open), text.substr(end)};
    line = end;
  }
  return {std::nullopt, text};
}

// Works on raw lines, as the YAML could not be read. An unindented key line opens an entry, and
// the lines after it that open none (indented, blank, comments, list items) belong to it. "a:
// 1\nb: 2\na: 3\n" becomes "b: 2\na: 3\n". Repeated keys inside nested mappings are left alone.
std::string drop_duplicate_keys(std::string_view yaml) {
  struct Entry {
    std::optional<std::string> key;
    std::string text;
  };
  std::vector<Entry> entries;
  for (size_t line = 0; line < yaml.size();) {
    size_t nl = yaml.find('\n', line);
    size_t end = nl == std::string_view::npos ? yaml.size() : nl + 1;
    std::string_view l = yaml.substr(line, end - line);
    std::optional<std::string> key;
    char first = l[0];
    if (first != ' ' && first != '\t' && first != '\r' && first != '\n' && first != '#' &&
        first != '-' && !is_white_space(static_cast<unsigned char>(first))) {
      std::string_view bare = l;
      while (!bare.empty() && (bare.back() == '\r' || bare.back() == '\n')) bare.remove_suffix(1);
      size_t colon = bare.find(':');
      // A colon ends a key just before white space or the line's end. The first colon alone is
      // tested, so a:b opens no entry.
      if (colon != std::string_view::npos &&
          (colon + 1 == bare.size() || bare[colon + 1] == ' ' || bare[colon + 1] == '\t' ||
           is_white_space(static_cast<unsigned char>(bare[colon + 1])))) {
        std::string_view k = trim_white_space(bare.substr(0, colon));
        if (!k.empty()) key = std::string(k);
      }
    }
    // Lines ahead of the first key form an entry without a key, which the output loop always
    // keeps.
    if (key || entries.empty())
      entries.push_back({std::move(key), std::string(l)});
    else
      entries.back().text += l;
    line = end;
  }
  // Later entries overwrite earlier ones, leaving the index of each key's last occurrence.
  std::unordered_map<std::string, size_t> last;
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].key) last[*entries[i].key] = i;
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i)
    if (!entries[i].key || last[*entries[i].key] == i) out += entries[i].text;
  return out;
}

std::optional<std::vector<YamlEntry>> parse_front_matter(std::string_view yaml) {
  ReadOutcome doc = read_document(yaml);
  std::string recovered;
  // Other errors are final. The second read is not repeated, so a duplicate that survives the
  // rewrite gives no result.
  if (!doc.error.empty() && doc.error.find(kDuplicatedKey) != std::string::npos) {
    recovered = drop_duplicate_keys(yaml);
    doc = read_document(recovered);
  }
  if (!doc.error.empty() || !doc.root || doc.root->kind != YamlNode::Kind::Mapping)
    return std::nullopt;
  std::vector<YamlEntry> out;
  const YamlNode& map = *doc.root;
  for (size_t i = 0; i + 1 < map.items.size(); i += 2) {
    auto key = string_key(*map.items[i]);
    if (!key) continue;
    // The key is kept even when to_value gives nothing, so callers can tell a key without a usable
    // value from an absent one.
    out.push_back({std::move(*key), to_value(*map.items[i + 1])});
  }
  return out;
}

}  // namespace tavrin::markdown
