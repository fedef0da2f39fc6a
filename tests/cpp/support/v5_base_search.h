// The exhaustive answer of a v5 vector base: every page probed, so the
// hits are the exact k nearest of the base (no graph walk can miss one).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "storage/read/snapshot.h"
#include "storage/search/read/legacy_vector.h"
#include "storage/search/read/read_common.h"

namespace tavrin::testing {

// The hits of base `sst` (a descriptor of `snap`'s manifest) for `query`;
// a test failure and no hits when the object is no v5 base or the search
// fails.
inline std::vector<ScoredVectorHit> probe_every_v5_page(
    const Snapshot& snap, const SstDescriptor& sst, std::span<const float> query, uint64_t k,
    std::span<const SearchQueryFilter> filters = {},
    SearchWorkspacePool& pool = SearchWorkspacePool::global()) {
  auto object = open_vector_index_object(snap, sst, pool);
  EXPECT_TRUE(object.has_value()) << object.error().to_string();
  if (!object || !*object || !(*object)->v5) {
    ADD_FAILURE() << "no v5 base";
    return {};
  }
  const VectorV5Reader& v5 = *(*object)->v5;
  VectorV5SearchRequest req;
  req.query = query;
  req.k = k;
  for (const SearchQueryFilter& f : filters) req.filters.push_back({f.property, f.values});
  req.probe_pages = req.max_probe_pages = std::max<uint64_t>(1, v5.footer().pages.size());
  auto got = v5.search(req, pool);
  EXPECT_TRUE(got.has_value()) << got.error().to_string();
  if (!got) return {};
  return std::move(got->hits);
}

}  // namespace tavrin::testing
