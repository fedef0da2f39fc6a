// Helpers shared by the JSON tests: expected errors built from the tables.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>

#include "core/json.h"

namespace tavrin::testing {

inline JsonError json_error_at(JsonErrorCode code, std::initializer_list<std::string_view> args,
                               uint64_t line, uint64_t column) {
  return JsonError{json_error_text(code, args), line, column};
}

// Prints both sides fully when a JsonResult is not the expected error.
template <class T>
::testing::AssertionResult fails_with(const JsonResult<T>& r, const JsonError& want) {
  if (r.has_value())
    return ::testing::AssertionFailure() << "succeeded, wanted " << want.to_string();
  if (r.error() == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "got    " << r.error().to_string() << "\nwanted " << want.to_string();
}

}  // namespace tavrin::testing
