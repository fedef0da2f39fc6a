// Env: where settings readers look up environment variables. Readers take an
// `const Env&` (the process environment by default) so that tests can supply
// variables, including values that are not valid UTF-8, without touching the
// real environment.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin {

class Env {
 public:
  virtual ~Env() = default;

  // The raw bytes of variable `name`, or nullopt when it is unset. A set but
  // empty variable gives an empty string. Never fails.
  virtual std::optional<std::string> get(std::string_view name) const = 0;

  // True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or
  // code points above U+10FFFF).
  static bool is_utf8(std::string_view bytes);
};

// The real process environment (getenv). The program never sets variables, so
// reads are safe from any thread.
const Env& process_env();

// A fixed set of variables, for tests.
class MapEnv final : public Env {
 public:
  MapEnv() = default;
  MapEnv(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}

  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  void unset(std::string_view name) {
    if (auto it = vars_.find(name); it != vars_.end()) vars_.erase(it);
  }

  std::optional<std::string> get(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace tavrin
