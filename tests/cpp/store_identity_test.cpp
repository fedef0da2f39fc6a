#include "storage/object_store/store_identity.h"

#include <gtest/gtest.h>

#include <set>

#include "storage/object_store/memory_store.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

TEST(StoreIdentity, stable_for_a_store_and_distinct_between_stores) {
  ObjectStoreHandle a = std::make_shared<InMemoryObjectStore>();
  ObjectStoreHandle b = std::make_shared<InMemoryObjectStore>();
  uint64_t ia = store_identity(a);
  uint64_t ib = store_identity(b);
  EXPECT_GE(ia, 1u);
  EXPECT_EQ(ib, ia + 1);
  EXPECT_EQ(store_identity(a), ia);
  ObjectStoreHandle a2 = a;
  EXPECT_EQ(store_identity(a2), ia);
}

TEST(StoreIdentity, reused_address_gets_a_new_identity) {
  std::set<uint64_t> ids;
  const void* first_addr = nullptr;
  bool reused = false;
  for (int i = 0; i < 64 && !reused; ++i) {
    // A separate allocation, so the object's memory is freed with the last
    // strong handle while the identity map still holds a weak one.
    ObjectStoreHandle s(new InMemoryObjectStore());
    if (!first_addr)
      first_addr = s.get();
    else if (s.get() == first_addr)
      reused = true;
    EXPECT_TRUE(ids.insert(store_identity(s)).second);
  }
  // Sanitizer allocators quarantine freed memory, so reuse may not happen;
  // the uniqueness check above holds either way.
  if (!reused) GTEST_SKIP() << "allocator never reused the address";
}

TEST(StoreIdentity, registry_answers_only_for_registered_stores) {
  ObjectStoreHandle a = std::make_shared<InMemoryObjectStore>();
  ObjectStoreHandle b = std::make_shared<InMemoryObjectStore>();
  EXPECT_FALSE(LocalStoreRegistry::contains(a));
  LocalStoreRegistry::register_store(a);
  EXPECT_TRUE(LocalStoreRegistry::contains(a));
  EXPECT_FALSE(LocalStoreRegistry::contains(b));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
