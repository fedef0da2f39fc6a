// On-by-default switches read from the environment, for routes that a test
// or a comparison turns off.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/env.h"

namespace tavrin {

// Whether the switch `name` is on: true unless the variable is "0", "off"
// or "false" in `env`.
bool env_switch_on(std::string_view name, const Env& env = process_env());

// Such a switch of the process, its variable read once on first use, which
// a test may force on or off (nullopt gives the choice back to the
// variable).
class ForcibleSwitch {
 public:
  explicit constexpr ForcibleSwitch(std::string_view name) : name_(name) {}

  bool on() const {
    const int forced = forced_.load(std::memory_order_relaxed);
    if (forced >= 0) return forced == 1;
    std::call_once(read_, [this] { setting_ = env_switch_on(name_); });
    return setting_;
  }
  void force(std::optional<bool> on) {
    forced_.store(on ? (*on ? 1 : 0) : -1, std::memory_order_relaxed);
  }

 private:
  std::string_view name_;
  std::atomic<int> forced_{-1};  // -1: the variable's choice
  mutable std::once_flag read_;
  mutable bool setting_ = false;
};

}  // namespace tavrin
