// On-by-default switches read from the environment, for routes that a test
// or a comparison turns off.
#pragma once

#include <string_view>

#include "core/env.h"

namespace tavrin {

// Whether the switch `name` is on: true unless the variable is "0", "off"
// or "false" in `env`.
bool env_switch_on(std::string_view name, const Env& env = process_env());

}  // namespace tavrin
