// JsonError: an error of the JSON reader or writer. The reader fills the
// 1-based position of the fault; line 0 means "no position".
#pragma once

#include <cstdint>
#include <string>

namespace tavrin {

struct JsonError {
  std::string message;
  uint64_t line = 0;
  uint64_t column = 0;

  // The message, followed by " at line {} column {}" when a position is known.
  std::string to_string() const;

  bool operator==(const JsonError&) const = default;
};

}  // namespace tavrin
