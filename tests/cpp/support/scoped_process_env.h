// Sets a process environment variable for one test, for code that reads the
// process environment itself; the old value comes back at scope exit.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tavrin::testing {

class ScopedProcessEnv {
 public:
  ScopedProcessEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedProcessEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedProcessEnv(const ScopedProcessEnv&) = delete;
  ScopedProcessEnv& operator=(const ScopedProcessEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace tavrin::testing
