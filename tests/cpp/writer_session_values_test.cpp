// Values that would not read back are refused where a session stages writes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/value_json.h"
#include "storage/ingest/writer_session.h"
#include "storage/object_store/memory_store.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// Both write paths, nodes and edges, must refuse the same bad values at staging time, before
// anything reaches a batch.
TEST(WriterSessionValues, upserts_refuse_values_that_would_not_read_back) {
  NamespaceHandle ns{NamespaceLocation{"root", "ns"}, std::make_shared<InMemoryObjectStore>()};
  auto s = WriterSession::open(ns, {});
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  WriterSession& session = **s;
  const NodeId a = NodeId::from_halves(1, 1), b = NodeId::from_halves(1, 2);
  struct Case {
    const char* what;
    Value value;
  };
  // JSON has no NaN, and the bytes FF and FE never occur in valid UTF-8, so neither value could
  // survive being written and parsed.
  const Case cases[] = {
      {"non-finite vector component", Value::vec({1.0f, std::numeric_limits<float>::quiet_NaN()})},
      {"text that is not UTF-8", Value::str("\xff\xfe")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ValueMap props;
    props.emplace("p", c.value);
    auto node = session.upsert_node("Person", a, props, 1);
    ASSERT_FALSE(node.has_value());
    // The message has to name the offending property, so a caller with many properties can find
    // it.
    EXPECT_NE(node.error().to_string().find("property `p`"), std::string::npos)
        << node.error().to_string();
    auto edge = session.upsert_edge("KNOWS", a, b, props, 1);
    ASSERT_FALSE(edge.has_value());
    EXPECT_NE(edge.error().to_string().find("property `p`"), std::string::npos);
  }
  // Four refused calls, two per case, must leave nothing behind in the batch.
  EXPECT_EQ(session.staged_count(), 0u);
  ValueMap fine;
  fine.emplace("p", Value::i64(1));
  // A refusal does not spoil the session: the same node with a valid value is staged normally.
  EXPECT_TRUE(session.upsert_node("Person", a, fine, 1).has_value());
  EXPECT_EQ(session.staged_count(), 1u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
