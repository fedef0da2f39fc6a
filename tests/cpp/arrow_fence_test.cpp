// The fence between Arrow / Parquet and our errors: what each thrown
// exception and each failed status becomes, and the one allocation policy.
#include "storage/arrow_fence.h"

#include <gtest/gtest.h>
#include <parquet/exception.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

TEST(ArrowFence, thrown_exceptions_become_statuses) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    arrow::StatusCode code;
    std::string message;
  };
  // The first two exception types derive from ParquetException, so they must be recognised before
  // it; caught as the base type they would turn into IOError and lose their Invalid code.
  const Case cases[] = {
      {"status exception keeps its status",
       [] { throw parquet::ParquetStatusException(arrow::Status::Invalid("bad footer")); },
       arrow::StatusCode::Invalid, "bad footer"},
      {"corrupted file keeps its status",
       [] { throw parquet::ParquetInvalidOrCorruptedFileException("page header"); },
       arrow::StatusCode::Invalid, "page header"},
      {"plain parquet exception is an io error",
       [] { throw parquet::ParquetException("column chunk out of bounds"); },
       arrow::StatusCode::IOError, "column chunk out of bounds"},
      {"any other exception is unknown", [] { throw std::out_of_range("index 9"); },
       arrow::StatusCode::UnknownError, "index 9"},
      {"a non-exception throw is unknown", [] { throw 7; }, arrow::StatusCode::UnknownError,
       "unknown exception"},
  };
  for (const auto& c : cases) {
    // The same throw goes through arrow_call twice, once in a callable that returns a Status and
    // once in one that returns a Result, since the failure has to come back in the callable's own
    // return type.
    arrow::Status st = arrow_call([&]() -> arrow::Status {
      c.thrower();
      return arrow::Status::OK();
    });
    EXPECT_EQ(st.code(), c.code) << c.name << ": " << st.ToString();
    EXPECT_EQ(st.message(), c.message) << c.name;

    arrow::Result<int> r = arrow_call([&]() -> arrow::Result<int> {
      c.thrower();
      return 1;
    });
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.status().code(), c.code) << c.name;
  }
}

TEST(ArrowFence, values_and_failed_statuses_pass_through_unchanged) {
  EXPECT_EQ(arrow_call([]() -> arrow::Result<int> { return 42; }).ValueOrDie(), 42);
  // An error that is returned and not thrown keeps its code and its bare message; nothing is put
  // in front of the text.
  arrow::Status st = arrow_call([] { return arrow::Status::Invalid("no rows"); });
  EXPECT_TRUE(st.IsInvalid());
  EXPECT_EQ(st.message(), "no rows");
}

// std::bad_alloc is a std::exception too, but unlike the out_of_range case above it must leave
// arrow_call as itself. An OutOfMemory status likewise turns into a throw, even though the
// caller's mapping offers an ordinary error.
TEST(ArrowFence, allocation_failure_is_never_an_error_text) {
  EXPECT_THROW((void)arrow_call([]() -> arrow::Status { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_THROW(
      (void)error_from_status(arrow::Status::OutOfMemory("pool"),
                              [](const arrow::Status&) { return StorageError::timeout(); }),
      std::bad_alloc);
}

TEST(ArrowFence, failed_status_maps_to_the_carried_error_or_the_callers) {
  // The fallback for statuses that carry no error of ours. Its "read: " prefix and Invariant kind
  // show in the result whenever it was used.
  auto callers = [](const arrow::Status& s) {
    return StorageError::invariant("read: " + s.ToString());
  };

  // An error of ours raised beneath Arrow comes back with its own kind.
  const StorageError carried[] = {
      StorageError::cancelled(),
      StorageError(ObjectStoreError{ObjectStoreErrorKind::NotFound, "ns/a.sst"}),
      StorageError::corrupted("ns/a.sst", "short read"),
  };
  for (const auto& e : carried) {
    arrow::Status st = status_from_storage_error(e);
    // The code alone cannot mark a carried error: these statuses are IOError, and so is the plain
    // "disk" status below, which must go to the fallback.
    EXPECT_TRUE(st.IsIOError());
    StorageError back = error_from_status(st, callers);
    EXPECT_EQ(back.kind(), e.kind());
    // The debug text is compared as well as the kind, so a lost detail such as the "ns/a.sst" key
    // fails the test.
    EXPECT_EQ(back.debug_string(), e.debug_string());
  }

  const arrow::Status plain[] = {arrow::Status::IOError("disk"), arrow::Status::Invalid("schema"),
                                 arrow::Status::NotImplemented("type"),
                                 arrow::Status::CapacityError("2 GiB")};
  for (const auto& st : plain) {
    StorageError e = error_from_status(st, callers);
    EXPECT_EQ(e.kind(), StorageErrorKind::Invariant);
    // The fallback sees the whole status, so IOError("disk") reads "read: IOError: disk".
    EXPECT_EQ(e.message(), "read: " + st.ToString());
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
