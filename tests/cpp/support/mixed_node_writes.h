// Random node writes for the whole-label read tests: nodes of label A, B or
// none whose properties mix kinds under one key (integers, floats and NaN,
// strings with an embedded NUL, booleans, lists, maps, an explicit null),
// overwritten, relabelled and tombstoned at random, by write_node or by a
// test's own writer.
#pragma once

#include <limits>
#include <optional>
#include <string>

#include "support/graph_query_fixture.h"

namespace tavrin::testing {

// A property value of a random kind, or none: integers, floats and NaN,
// strings with an embedded NUL, booleans, lists, maps and an explicit null
// share one key.
inline std::optional<Value> mixed_value(std::mt19937_64& rng) {
  switch (rng() % 11) {
    case 0:
      return std::nullopt;
    case 1:
    case 2:
      return Value::i64(static_cast<int64_t>(rng() % 7) - 3);
    case 3:
      return Value::f64(0.5 * static_cast<double>(static_cast<int64_t>(rng() % 9) - 4));
    case 4:
      return Value::f64(std::numeric_limits<double>::quiet_NaN());
    case 5:
      return Value::str(std::string("k\0", 2) + std::to_string(rng() % 4));
    case 6:
      return Value::boolean(rng() % 2 == 0);
    case 7:
      return Value::list({Value::i64(1), Value::str("x")});
    case 8:
      return Value::null();
    case 9: {
      ValueMap m;
      m.emplace("k", Value::str(std::string("v\0", 2)));
      return Value::map(std::move(m));
    }
    default:
      return Value::str("x" + std::to_string(rng() % 3));
  }
}

// Node `i` written with random properties and a label of A, B or none.
inline void write_node(QueryGraph& g, uint64_t i) {
  auto& rng = g.rng;
  ValueMap p;
  if (auto a = mixed_value(rng)) p.emplace("a", std::move(*a));
  if (rng() % 5 != 0) p.emplace("b", Value::i64(static_cast<int64_t>(rng() % 5)));
  if (rng() % 4 != 0) p.emplace("s", Value::str(std::string("s\0", 2) + std::to_string(rng() % 6)));
  if (rng() % 3 != 0) p.emplace("f", Value::boolean(rng() % 2 == 0));
  const uint64_t pick = rng() % 5;
  const std::optional<std::string_view> label = pick < 3    ? std::optional<std::string_view>("A")
                                                : pick == 3 ? std::optional<std::string_view>("B")
                                                            : std::nullopt;
  auto r = g.session->upsert_node(label, node(i), p, 1);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
}

// `count` writes over nodes below `pool` picked by `g.rng`: one in seven a
// tombstone, the others `write(g, i)` (an overwrite when node i exists).
template <typename Write>
void write_batch(QueryGraph& g, uint64_t pool, int count, Write write) {
  for (int k = 0; k < count; ++k) {
    const uint64_t i = g.rng() % pool;
    if (g.rng() % 7 == 0) {
      ASSERT_TRUE(g.session->tombstone_node(node(i)).has_value());
    } else {
      write(g, i);
    }
  }
}

// `count` writes of write_node and tombstones over nodes below `pool`.
inline void write_batch(QueryGraph& g, uint64_t pool, int count) {
  write_batch(g, pool, count, write_node);
}

}  // namespace tavrin::testing
