// Reading the cloud services' standard environment variables.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/ascii.h"
#include "core/env.h"

namespace tavrin {

// The value of the first of `names` that is set and not empty.
inline std::optional<std::string> env_first(const Env& env,
                                            std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    auto v = env.get(n);
    if (v && !v->empty()) return v;
  }
  return std::nullopt;
}

// A switch: "1", "true" or "yes" (any case) is on.
inline bool env_switch(const Env& env, std::string_view name) {
  auto v = env.get(name);
  if (!v) return false;
  const std::string s = ascii_lower(*v);
  return s == "1" || s == "true" || s == "yes";
}

}  // namespace tavrin
