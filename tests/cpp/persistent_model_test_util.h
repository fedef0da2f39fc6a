// The model run shared by the persistent map tests: random inserts, erases,
// replaces and lookups applied to a persistent map and to a standard map, with
// copies taken along the way that must keep exactly what they held.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavrin::testing {

// Runs `steps` random operations on keys below `key_space`. `probe(map,
// model, key)` adds the lookups particular to the map; `same(map, model)`
// compares whole contents. Both report through gtest assertions.
template <class M, class Model, class Probe, class Same>
void run_persistent_against_model(M map, uint32_t seed, int steps, int key_space, Probe probe,
                                  Same same) {
  std::mt19937 rng(seed);
  Model model;
  std::vector<std::pair<M, Model>> views;
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    int key = static_cast<int>(rng() % key_space);
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4: {
        int value = static_cast<int>(rng());
        auto replaced = map.insert(key, value);
        auto it = model.find(key);
        if (it == model.end()) {
          ASSERT_FALSE(replaced.has_value());
          model.emplace(key, value);
        } else {
          ASSERT_EQ(replaced, it->second);
          it->second = value;
        }
        break;
      }
      case 5:
      case 6:
      case 7: {
        auto removed = map.erase(key);
        auto it = model.find(key);
        if (it == model.end()) {
          ASSERT_FALSE(removed.has_value());
        } else {
          ASSERT_EQ(removed, it->second);
          model.erase(it);
        }
        break;
      }
      case 8: {
        const int* v = map.find(key);
        auto it = model.find(key);
        ASSERT_EQ(v != nullptr, it != model.end());
        if (v) {
          ASSERT_EQ(*v, it->second);
        }
        ASSERT_NO_FATAL_FAILURE(probe(map, model, key));
        break;
      }
      case 9:
        if (views.size() < 40) views.emplace_back(map, model);
        break;
    }
    ASSERT_EQ(map.size(), model.size());
    if (step % 97 == 0) {
      ASSERT_TRUE(map.check_invariants());
      ASSERT_NO_FATAL_FAILURE(same(map, model));
    }
  }
  ASSERT_TRUE(map.check_invariants());
  ASSERT_NO_FATAL_FAILURE(same(map, model));
  for (const auto& [view, held] : views) {
    ASSERT_TRUE(view.check_invariants());
    ASSERT_EQ(view.size(), held.size());
    ASSERT_NO_FATAL_FAILURE(same(view, held));
  }
}

// Fills a map with i -> i for i below 20000; four readers then iterate their
// own copies, five rounds each, while this thread overwrites the even keys
// with -1 and erases every fourth odd key. Checks that every reader saw the
// untouched contents in every round (`intact(view)`), and that the writer's
// map ends as it should.
template <class M, class Intact>
void readers_keep_copies_while_writer_changes(Intact intact) {
  constexpr int kKeys = 20000;
  M map;
  for (int i = 0; i < kKeys; ++i) map.insert(i, i);
  std::vector<std::thread> readers;
  std::atomic<bool> failed = false;
  for (int t = 0; t < 4; ++t) {
    M view = map;
    readers.emplace_back([view = std::move(view), &failed, &intact]() mutable {
      for (int round = 0; round < 5; ++round) {
        if (view.size() != kKeys || !intact(view)) failed = true;
      }
      view.clear();  // let go while the writer may still be running
    });
  }
  for (int i = 0; i < kKeys; i += 2) map.insert(i, -1);
  for (int i = 1; i < kKeys; i += 4) map.erase(i);
  for (auto& r : readers) r.join();
  EXPECT_FALSE(failed);
  EXPECT_TRUE(map.check_invariants());
  EXPECT_EQ(map.size(), size_t{kKeys} * 3 / 4);
  for (int i = 0; i < kKeys; ++i) {
    const int* v = map.find(i);
    if (i % 4 == 1) {
      ASSERT_EQ(v, nullptr) << i;
    } else {
      ASSERT_NE(v, nullptr) << i;
      ASSERT_EQ(*v, i % 2 == 0 ? -1 : i) << i;
    }
  }
}

}  // namespace tavrin::testing
