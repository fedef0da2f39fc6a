/*
 * Holds the fast readers of written record JSON against the general reader, which serves as the
 * reference. Records from a seeded generator, damaged copies of them and hand-written texts go
 * through expect_same_outcomes, which compares results or errors as text, and through
 * expect_projection_agrees, which compares the projected read with the whole fast read. Tests also
 * call the read_canonical functions directly, because deserialize falls back to the general reader
 * and so hides whether the fast path took a text. A fast-path refusal is therefore no verdict on
 * the text; the general reader gives that.
 */
#include "core/canonical_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/value_json.h"
#include "core/write_record.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// A record as text for comparison: properties, version, labels.
std::string describe(const NodeWriteRecord& r) {
  std::string out = Value::map(r.properties).debug_string();
  out += " v" + std::to_string(r.schema_version) + " labels";
  for (uint32_t l : r.labels) out += " " + std::to_string(l);
  return out;
}
// Edge records carry no labels, so the text ends at the version.
std::string describe(const EdgeWriteRecord& r) {
  return Value::map(r.properties).debug_string() + " v" + std::to_string(r.schema_version);
}
// Serves the label-only readers, whose result is a bare vector; outcome picks the overload by the
// result's type.
std::string describe(const std::vector<uint32_t>& labels) {
  std::string out = "labels";
  for (uint32_t l : labels) out += " " + std::to_string(l);
  return out;
}

// Turns a result into one string. The "ok" and "error" prefixes keep a success from matching a
// failure, and the error text brings its position into the comparison.
template <class T>
std::string outcome(const Result<T, JsonError>& r) {
  return r ? "ok " + describe(*r) : "error " + r.error().to_string();
}

// Every reader through deserialize (fast path, then the general reader)
// against the general reader alone: same record or same error, position
// included.
void expect_same_outcomes(std::string_view text) {
  // The three readers get the same text whatever kind of record it holds. A node text given to the
  // edge reader is still a useful check, since both routes must then give the same answer, down to
  // the error.
  EXPECT_EQ(outcome(NodeWriteRecord::deserialize(text)),
            outcome(write_record_general::read_node(text)))
      << text;
  EXPECT_EQ(outcome(NodeWriteRecord::deserialize_labels(text)),
            outcome(write_record_general::read_node_labels(text)))
      << text;
  EXPECT_EQ(outcome(EdgeWriteRecord::deserialize(text)),
            outcome(write_record_general::read_edge(text)))
      << text;
}

// The projected read against the whole fast read of the same text, for a
// few name lists (every name the generators use, escaped ones included, a
// few, none, one no record holds): accepted alike, and then the same labels
// and, per name, the whole read's value or none. `values` and `labels` are
// reused across calls, as a scan reuses them.
void expect_projection_agrees(std::string_view text) {
  static const std::vector<std::vector<std::string>> kLists = [] {
    std::vector<std::vector<std::string>> lists = {
        {"", "$date", "a", "age", "b", "name", "x\"y", "z9", "\xc3\xa9"},
        {"a", "x\"y"},
        {"b", "c", "m", "s"},
        {},
        {"missing"}};
    // Names are sorted once, before the first read, so the projection is tested with ascending
    // lists only. Keep the sort when adding a name.
    for (auto& l : lists) std::sort(l.begin(), l.end());
    return lists;
  }();
  static std::vector<uint32_t> labels;
  // Results of the previous list and text are still in here at the next call. Going from the
  // nine-name list to the two-name one, the reader must shrink this to two entries and overwrite
  // both, or the size and value checks below fail.
  static std::vector<std::optional<Value>> values;
  NodeWriteRecord whole;
  const bool accepted = read_canonical_node_record(text, whole);
  for (const auto& names : kLists) {
    // A failed ASSERT leaves this helper but not the test that called it. After an agreed refusal
    // the outputs are not looked at, so nothing here fixes what they hold then.
    ASSERT_EQ(read_canonical_node_projection(text, names, labels, values), accepted) << text;
    if (!accepted) continue;
    EXPECT_EQ(labels, whole.labels) << text;
    ASSERT_EQ(values.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      const auto it = whole.properties.find(names[i]);
      // A dash stands for an absent property on both sides, which keeps it apart from a property
      // that is present and null.
      const std::string want = it == whole.properties.end() ? "-" : it->second.debug_string();
      EXPECT_EQ(values[i] ? values[i]->debug_string() : "-", want) << names[i] << " in " << text;
    }
  }
}

// Random values of every kind, odd numbers and texts included.
class ValueGen {
 public:
  // The same seed replays the same draws, so a failure comes back when the same build is run
  // again. Adding or removing a draw changes the records that follow it.
  explicit ValueGen(uint64_t seed) : rng_(seed) {}

  Value value(int depth) {
    // Lists and maps are cases 10 and 11, which pick(12) can reach and pick(10) cannot. Since
    // depth drops by one per nested level, values at depth 0 are scalars or flat arrays and the
    // recursion ends.
    switch (pick(depth > 0 ? 12 : 10)) {
      case 0:
        return Value();
      case 1:
        return Value::boolean(pick(2));
      case 2:
        return Value::i64(integer());
      case 3:
        return Value::f64(real());
      case 4:
        return Value::str(text());
      case 5: {
        std::vector<uint8_t> b(pick(5));
        for (auto& x : b) x = static_cast<uint8_t>(rng_());
        return Value::bytes(std::move(b));
      }
      case 6: {
        std::vector<float> v(pick(5));
        for (auto& x : v) x = static_cast<float>(real());
        // Narrowing to float can leave the finite range: 3.5e38 is above the largest float, about
        // 3.4028e38, and becomes infinity, while 3.4e38 fits. Infinities and NaN are replaced by
        // 1.5, so vectors hold finite components.
        for (auto& x : v)
          if (!std::isfinite(x)) x = 1.5f;
        return Value::vec(std::move(v));
      }
      case 7: {
        VecI8 v;
        // A zero scale turns up in at least a quarter of the draws; the others run from 0 to
        // 999/7, mostly fractions with no exact float form.
        v.scale = pick(4) == 0 ? 0.0f : static_cast<float>(rng_() % 1000) / 7.0f;
        v.codes.resize(pick(4));
        for (auto& c : v.codes) c = static_cast<int8_t>(rng_());
        return Value::vec_i8(std::move(v));
      }
      case 8:
        // The cast keeps the low 32 bits, so the largest int64_t becomes -1 and the smallest
        // becomes 0.
        return Value::date(static_cast<int32_t>(integer()));
      case 9:
        return Value::date_time(integer());
      case 10: {
        std::vector<Value> items(pick(4));
        for (auto& x : items) x = value(depth - 1);
        return Value::list(std::move(items));
      }
      default:
        return Value::map(map(depth - 1));
    }
  }

  ValueMap map(int depth) {
    ValueMap m;
    const size_t n = pick(7);
    // A name drawn twice overwrites its earlier value, so the map may end up with fewer than n
    // entries. The written text therefore holds no repeated names; those are covered by
    // hand-written texts.
    for (size_t i = 0; i < n; ++i) m.insert_or_assign(name(), value(depth));
    return m;
  }

  std::vector<uint32_t> labels() {
    std::vector<uint32_t> out(pick(4));
    // About a third of the labels are 4294967295, the largest value the type holds, to press on
    // the range check.
    for (auto& l : out) l = pick(3) == 0 ? std::numeric_limits<uint32_t>::max() : pick(100);
    return out;
  }
  uint64_t version() { return pick(4) == 0 ? std::numeric_limits<uint64_t>::max() : pick(50); }

  // Gives 0 to n - 1. n must not be zero, as the remainder would be undefined; mutate returns
  // early on empty text for this reason.
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }

 private:
  int64_t integer() {
    constexpr int64_t kEdges[] = {0,
                                  -1,
                                  1,
                                  std::numeric_limits<int64_t>::min(),
                                  std::numeric_limits<int64_t>::max(),
                                  -999999999999999999,
                                  1000000000000000000,
                                  std::numeric_limits<int32_t>::min(),
                                  1700000000123456};
    if (pick(3) == 0) return kEdges[pick(std::size(kEdges))];
    // The shift spreads the magnitudes: by 0 it keeps a full 64-bit number, by 63 it leaves just 0
    // or -1. Without it nearly all numbers would have 18 or 19 digits.
    return static_cast<int64_t>(rng_()) >> pick(64);
  }
  double real() {
    constexpr double kEdges[] = {0.0,     -0.0,    0.5,    1e20,   -1e-300,
                                 5e-324,  1e308,   3.4e38, 3.5e38, 1.0 / 3,
                                 123.456, -2.5e-7, 1e-320, NAN,    INFINITY};
    if (pick(3) == 0) return kEdges[pick(std::size(kEdges))];
    // Steps of 1/1024 between -976.5625 and 976.5625. The numerator stays below 2^24, so these
    // values are exact as double and as float, and narrowing them for a vector loses nothing.
    return static_cast<double>(static_cast<int64_t>(rng_() % 2000001) - 1000000) / 1024.0;
  }
  std::string text() {
    // Covers the short escapes, multi-byte UTF-8 and control bytes. The bytes 0x01 and 0x1f have
    // no short escape in JSON, so a record holding them can't be written with the two-character
    // forms alone.
    constexpr const char* kTexts[] = {"",
                                      "plain",
                                      "a \"quoted\" word",
                                      "back\\slash",
                                      "tab\tnl\n",
                                      "ctl\x01\x1f",
                                      "caf\xc3\xa9 \xe2\x82\xac",
                                      "\xf0\x9f\x98\x80",
                                      "/slash/",
                                      "a long text of more than fifteen bytes"};
    return kTexts[pick(std::size(kTexts))];
  }
  std::string name() {
    // "$date" is also the key that marks a date value in the JSON, so as a plain name it checks
    // that a map holding it is not taken for a date. The quoted name is written with an escape,
    // which the name matching must decode.
    constexpr const char* kNames[] = {"a",    "b",        "age", "name", "$date",
                                      "x\"y", "\xc3\xa9", "",    "z9"};
    return kNames[pick(std::size(kNames))];
  }

  std::mt19937_64 rng_;
};

// Edits that move a text off the canonical form: whitespace, a byte changed,
// dropped or doubled, a cut.
std::string mutate(std::string text, ValueGen& g) {
  // An empty text has no position to edit, and pick(0) would divide by zero.
  if (text.empty()) return text;
  const size_t at = g.pick(text.size());
  constexpr char kBytes[] = " \n{}[],:\"\\-.e0159tnfu$";
  switch (g.pick(5)) {
    case 0:
      text.insert(at, 1, " \n\t"[g.pick(3)]);
      break;
    case 1:
      // The subtraction leaves out the terminating NUL of the array. The byte drawn may equal the
      // one it replaces, in which case the text stays as it was.
      text[at] = kBytes[g.pick(sizeof kBytes - 1)];
      break;
    case 2:
      text.erase(at, 1);
      break;
    case 3:
      // Doubling a digit can give another well-formed record, for example version 12 turning into
      // 112 or 122. Callers must therefore compare outcomes and not expect a mutated text to be
      // refused.
      text.insert(at, 1, text[at]);
      break;
    default:
      // Keeps the bytes before the chosen position; position 0 leaves an empty text, which the
      // readers must handle too.
      text.resize(at);
  }
  return text;
}

TEST(CanonicalRecord, random_records_decode_as_the_general_reader_does) {
  ValueGen g(42);
  size_t fast = 0;
  constexpr int kRecords = 3000;
  for (int i = 0; i < kRecords; ++i) {
    NodeWriteRecord node;
    node.properties = g.map(3);
    node.schema_version = g.version();
    node.labels = g.labels();
    const std::string text = *node.to_json();
    NodeWriteRecord fast_node;
    // Called directly to count the texts the fast path takes. When it declines, the record is
    // still compared below through deserialize.
    if (read_canonical_node_record(text, fast_node)) {
      ++fast;
      auto general = write_record_general::read_node(text);
      ASSERT_TRUE(general.has_value()) << text;
      EXPECT_EQ(describe(fast_node), describe(*general)) << text;
      // Writing the decoded record again must give the same bytes, which catches a loss that both
      // readers might share.
      EXPECT_EQ(*fast_node.to_json(), text);
    }
    expect_same_outcomes(text);
    expect_projection_agrees(text);

    EdgeWriteRecord edge;
    edge.properties = node.properties;
    edge.schema_version = node.schema_version;
    expect_same_outcomes(*edge.to_json());

    for (int m = 0; m < 4; ++m) {
      // Each round starts from the written text, not from the last mutation, so a mutated text is
      // one edit away from a record the writer made.
      const std::string mutated = mutate(text, g);
      expect_same_outcomes(mutated);
      expect_projection_agrees(mutated);
    }
  }
  // Most written records take the fast path: only \u escapes and numbers
  // the reader must decide (out of a float's range) send them back.
  EXPECT_GT(fast, kRecords / 3);
}

TEST(CanonicalRecord, a_record_read_into_again_and_again_holds_only_the_latest) {
  // Reading into a record reuses its property nodes while the names match:
  // after each text it must equal a fresh read, whatever it held before
  // (fewer, more, other or repeated names, other kinds of value, a text the
  // fast path leaves to the general reader, a failure).
  const char* const kTexts[] = {
      R"({"properties":{"a":"long enough to be on the heap","b":1,"c":true},"schema_version":1,"labels":[1]})",
      R"({"properties":{"a":"x","b":2,"c":false},"schema_version":1,"labels":[]})",
      R"({"properties":{"a":"x","b":2},"schema_version":1,"labels":[2]})",
      R"({"properties":{"a":"y","b":3,"c":null,"d":1.5},"schema_version":2,"labels":[]})",
      R"({"properties":{"b":{"$map":{"k":"v"}},"c":"z"},"schema_version":2,"labels":[]})",
      R"({"properties":{"a":1,"b":"now a string","c":{"$list":[1]}},"schema_version":2,"labels":[]})",
      R"({"properties":{"b":1,"a":2,"b":3},"schema_version":0,"labels":[]})",
      R"({"properties":{"a":1,"a":2},"schema_version":0,"labels":[]})",
      R"({"properties":{},"schema_version":0,"labels":[]})",
      R"({"properties":{"a":"é","b":2},"schema_version":0,"labels":[]})",
      R"({"properties":{"a":"q","b":2,"c":3},"schema_version":0,"labels":[]})",
      R"({"properties":{"a":"cut)",
      R"({"properties":{"z":0},"schema_version":0,"labels":[]})",
  };
  NodeWriteRecord reused;
  for (const char* text : kTexts) {
    // The order of the texts matters, since reused goes into each read with what the one before
    // left. After the cut text fails, the next one must leave z alone, with no trace of a
    // half-read a.
    auto into = NodeWriteRecord::deserialize_into(text, reused);
    auto fresh = NodeWriteRecord::deserialize(text);
    ASSERT_EQ(into.has_value(), fresh.has_value()) << text;
    // Contents are compared after a success only; what a failed read leaves in the record is not
    // pinned down.
    if (fresh) EXPECT_EQ(describe(reused), describe(*fresh)) << text;
  }
  // The edge records of the same texts (without their labels member).
  EdgeWriteRecord reused_edge;
  for (const std::string_view node_text : kTexts) {
    // Cuts at the last labels member and closes the object:
    // {"properties":{},"schema_version":0,"labels":[]} becomes
    // {"properties":{},"schema_version":0}. The truncated text has no such member and is passed on
    // unchanged, so the edge reader meets a failure as well.
    const size_t labels = node_text.rfind(R"(,"labels":)");
    const std::string text = labels == std::string_view::npos
                                 ? std::string(node_text)
                                 : std::string(node_text.substr(0, labels)) + "}";
    auto into = EdgeWriteRecord::deserialize_into(text, reused_edge);
    auto fresh = EdgeWriteRecord::deserialize(text);
    ASSERT_EQ(into.has_value(), fresh.has_value()) << text;
    if (fresh) EXPECT_EQ(describe(reused_edge), describe(*fresh)) << text;
  }
  // And over random records, which share some names and not others.
  ValueGen g(7);
  for (int i = 0; i < 2000; ++i) {
    NodeWriteRecord node;
    node.properties = g.map(3);
    node.schema_version = g.version();
    node.labels = g.labels();
    const std::string text = *node.to_json();
    // reused still holds the last record of the fixed texts at the first round, then each random
    // record in turn. A written record must be readable, so a failure here stops the test.
    ASSERT_TRUE(NodeWriteRecord::deserialize_into(text, reused).has_value()) << text;
    EXPECT_EQ(describe(reused), describe(*NodeWriteRecord::deserialize(text))) << text;
  }
}

TEST(CanonicalRecord, takes_the_written_forms_and_leaves_the_rest) {
  struct Case {
    const char* text;
    bool fast;  // read by the fast path (else the general reader decides)
  };
  // Several number cases sit one step either side of a limit: $date takes -2147483648 and leaves
  // 2147483648, and a label of 4294967295 is taken while 4294967296 is left. Inside a vector the
  // float range counts, so 1e39 is left there although a double could hold it, and 1e-50 is left
  // because it is too small for a float. 18446744073709551615 fits 64 bits and is still left to
  // the general reader.
  const Case cases[] = {
      {R"({"properties":{},"schema_version":0,"labels":[]})", true},
      {R"({"properties":{"a":1,"b":"x","c":1.5,"d":true,"e":null},"schema_version":2,"labels":[1,2]})",
       true},
      {R"({"properties":{"t":{"$datetime":1700000000123456},"d":{"$date":-1}},"schema_version":1,"labels":[0]})",
       true},
      {R"({"properties":{"v":[1,-2,0.5,1e-3],"q":{"$i8vec":[0.5,[-128,127,0]]},"b":{"$bytes":[0,255]}},"schema_version":1,"labels":[]})",
       true},
      {R"({"properties":{"l":{"$list":[1,{"$map":{"k":"v","j":[]}},{}]}},"schema_version":1,"labels":[]})",
       true},
      // Escapes other than \u decode on the fast path.
      {R"({"properties":{"s":"a\"b\\c\/d\n\t\r\b\f"},"schema_version":0,"labels":[]})", true},
      // Repeated and unordered names: the later value wins either way.
      {R"({"properties":{"b":1,"a":2,"b":3},"schema_version":0,"labels":[]})", true},
      {R"({"properties":{"m":{"$map":{"k":1,"k":{"$date":2}}}},"schema_version":0,"labels":[]})",
       true},
      // A wanted name repeated around others, and one inside a nested map
      // only (not a property); an escaped name then an escaped value.
      {R"({"properties":{"a":"first","b":{"$map":{"a":1,"x\"y":2}},"a":{"$list":[1]},"c":1},"schema_version":0,"labels":[3]})",
       true},
      {R"({"properties":{"x\"y":"p\nq","z9":[0.5]},"schema_version":0,"labels":[]})", true},
      // 64-bit edges: patterns above 2^63-1 are I64 bit patterns, below -2^63 floats.
      {R"({"properties":{"a":9999999999999999999,"b":-9223372036854775808},"schema_version":9999999999999999999,"labels":[4294967295]})",
       true},
      {R"({"properties":{"a":-9223372036854775809},"schema_version":0,"labels":[]})", false},
      {R"({"properties":{"a":18446744073709551615},"schema_version":0,"labels":[]})", false},
      {R"({"properties":{"a":18446744073709551616},"schema_version":0,"labels":[]})", false},
      {R"({"properties":{},"schema_version":18446744073709551615,"labels":[]})", false},
      {R"({"properties":{"a":1e400},"schema_version":0,"labels":[]})", false},
      {R"({"properties":{"a":1e-400},"schema_version":0,"labels":[]})", false},
      {R"({"properties":{"a":-0,"b":-0.0,"c":0e5},"schema_version":0,"labels":[]})", true},
      {R"({"properties":{"v":[1e39]},"schema_version":0,"labels":[]})", false},
      {R"({"properties":{"v":[1e-50]},"schema_version":0,"labels":[]})", false},
      {R"({"properties":{"v":[-9223372036854775809]},"schema_version":0,"labels":[]})", false},
      {R"({"properties":{"q":{"$i8vec":[1e39,[]]}},"schema_version":0,"labels":[]})", false},
      {R"({"properties":{"d":{"$date":2147483648}},"schema_version":0,"labels":[]})", false},
      {R"({"properties":{"d":{"$date":-2147483648}},"schema_version":0,"labels":[]})", true},
      {R"({"properties":{"q":{"$i8vec":[1,[128]]}},"schema_version":0,"labels":[]})", false},
      {R"({"properties":{"b":{"$bytes":[256]}},"schema_version":0,"labels":[]})", false},
      {R"({"properties":{},"schema_version":0,"labels":[4294967296]})", false},
      {R"({"properties":{},"schema_version":0,"labels":[-0]})", false},
      {R"({"properties":{"s":"\u00e9"},"schema_version":0,"labels":[]})", false},
      {R"({"properties":{"s":"\ud800"},"schema_version":0,"labels":[]})", false},
      {"{\"properties\":{\"s\":\"\x01\"},\"schema_version\":0,\"labels\":[]}", false},
      {"{\"properties\":{\"s\":\"\xc3\"},\"schema_version\":0,\"labels\":[]}", false},
      {"{\"properties\":{\"s\":\"\xed\xa0\x80\"},\"schema_version\":0,\"labels\":[]}", false},
      {R"({"properties":{"a":01},"schema_version":0,"labels":[]})", false},
      {R"({"properties":{"a":1.},"schema_version":0,"labels":[]})", false},
      {R"({"properties":{"a":.5},"schema_version":0,"labels":[]})", false},
      {R"({"properties":{"a":1e},"schema_version":0,"labels":[]})", false},
      {R"({"properties":{"a":-},"schema_version":0,"labels":[]})", false},
      {R"({"properties":{"a":tru},"schema_version":0,"labels":[]})", false},
      {R"({"properties":{"d":{"$date":1,"$date":2}},"schema_version":0,"labels":[]})", false},
      {R"({"properties":{"d":{"$dates":1}},"schema_version":0,"labels":[]})", false},
      {R"({"properties":{"q":{"$i8vec":[1,[1],2]}},"schema_version":0,"labels":[]})", false},
      {R"({"properties":{"a":[1,]},"schema_version":0,"labels":[]})", false},
      {R"({"properties":{"a":1,},"schema_version":0,"labels":[]})", false},
      // Other shapes of the record itself.
      {R"( {"properties":{},"schema_version":0,"labels":[]})", false},
      {R"({"properties":{},"schema_version":0,"labels":[]} )", false},
      {R"({"properties":{},"schema_version":0,"labels":[]}x)", false},
      {R"({"properties":{} ,"schema_version":0,"labels":[]})", false},
      {R"({"schema_version":0,"properties":{},"labels":[]})", false},
      {R"({"properties":{},"schema_version":0,"labels":[],"labels":[]})", false},
      {R"({"properties":{},"schema_version":0,"labels":[],"x":1})", false},
      {R"({"properties":{},"schema_version":0})", false},
      {R"([{},0,[]])", false},
      {R"({"properties":{},"schema_version":0,"labels":[1})", false},
      {R"({"properties":{"a":"x)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    NodeWriteRecord node;
    EXPECT_EQ(read_canonical_node_record(c.text, node), c.fast) << c.text;
    expect_same_outcomes(c.text);
    expect_projection_agrees(c.text);
  }
}

// Nesting near the reader's limit: the fast path hands deep records to the
// general reader, which accepts or refuses them by its own count.
TEST(CanonicalRecord, deep_values_get_the_general_readers_depth_verdict) {
  // One wrapper adds two JSON levels, an object and an array. With the record, its properties
  // object and the innermost array, 62 wrappers make 2 + 124 + 1 = 127 levels and are accepted,
  // while 63 make 129 and are refused. The fast path gives up earlier: it takes 30 wrappers, 63
  // levels, and already declines 62.
  for (int lists : {30, 62, 63, 64, 200}) {
    std::string text = R"({"properties":{"p":)";
    for (int i = 0; i < lists; ++i) text += R"({"$list":[)";
    text += "[1]";
    // Closes the array and then its object, once for each wrapper opened above, so the text is
    // well formed at every depth and depth alone decides.
    for (int i = 0; i < lists; ++i) text += "]}";
    text += R"(},"schema_version":0,"labels":[]})";
    expect_same_outcomes(text);
    NodeWriteRecord node;
    EXPECT_EQ(read_canonical_node_record(text, node), lists <= 30) << lists;
    EXPECT_EQ(NodeWriteRecord::deserialize(text).has_value(), lists <= 62) << lists;
  }
}

TEST(CanonicalRecord, edge_and_labels_readers_take_their_own_forms) {
  EdgeWriteRecord edge;
  EXPECT_TRUE(read_canonical_edge_record(
      R"({"properties":{"since":{"$datetime":5},"w":0.25},"schema_version":3})", edge));
  EXPECT_EQ(describe(edge), R"(Map({"since": DateTime(5), "w": F64(0.25)}) v3)");
  // A node record is not an edge record's written form (and the reverse).
  EXPECT_FALSE(
      read_canonical_edge_record(R"({"properties":{},"schema_version":0,"labels":[]})", edge));
  NodeWriteRecord node;
  EXPECT_FALSE(read_canonical_node_record(R"({"properties":{},"schema_version":0})", node));

  // Starts non-empty to show that the reader replaces the contents: appending would give 9, 3, 1.
  // The expected 3, 1 also shows that labels keep their written order and are not sorted.
  std::vector<uint32_t> labels{9};
  EXPECT_TRUE(read_canonical_node_labels(
      R"({"properties":{"a":{"$list":[{"$map":{"b":[1.5]}}]}},"schema_version":1,"labels":[3,1]})",
      labels));
  EXPECT_EQ(labels, (std::vector<uint32_t>{3, 1}));
  // The skipped properties are still checked.
  EXPECT_FALSE(read_canonical_node_labels(
      R"({"properties":{"a":1e400},"schema_version":1,"labels":[3]})", labels));
  // The full route refuses too: 1e400 is beyond the range of a double, so falling back to the
  // general reader must not let the labels through.
  EXPECT_FALSE(NodeWriteRecord::deserialize_labels(
                   R"({"properties":{"a":1e400},"schema_version":1,"labels":[3]})")
                   .has_value());
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
