/*
 * Looks variables up in the process environment or in a fixed map, and reads on/off switches
 * through either.
 */
#include "core/env.h"

#include <cstdint>
#include <cstdlib>

#include "core/env_switch.h"
#include "core/utf8.h"

namespace tavrin {

namespace {

class ProcessEnv final : public Env {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    const std::string key(name);  // getenv needs a terminated name
    const char* v = std::getenv(key.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }
};

}  // namespace

// Without the qualifier the name would find this member and recurse forever.
bool Env::is_utf8(std::string_view bytes) { return tavrin::is_utf8(bytes); }

const Env& process_env() {
  // Never destroyed: readers may run during static destruction.
  static const ProcessEnv* env = new ProcessEnv();
  return *env;
}

bool env_switch_on(std::string_view name, const Env& env) {
  const auto v = env.get(name);
  // The match is exact, so an unset variable, an empty one or "OFF" leaves the switch on.
  return !(v && (*v == "0" || *v == "off" || *v == "false"));
}

std::optional<std::string> MapEnv::get(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tavrin
