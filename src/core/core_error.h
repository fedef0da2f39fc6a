// CoreError: the error of operations on values, schema names and identifiers.
// Display texts live in kCoreErrorTexts; tests compare against that table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tavrin {

enum class CoreErrorKind : uint8_t { Schema = 0, Type = 1, InvalidId = 2, Invariant = 3 };

// Indexed by CoreErrorKind.
inline constexpr std::string_view kCoreErrorTexts[] = {
    "schema error: {}",
    "type error: {}",
    "invalid identifier: {}",
    "invariant violation: {}",
};
inline constexpr std::string_view kCoreErrorKindNames[] = {"Schema", "Type", "InvalidId",
                                                           "Invariant"};

struct CoreError {
  CoreErrorKind kind;
  std::string message;

  static CoreError schema(std::string m) { return {CoreErrorKind::Schema, std::move(m)}; }
  static CoreError type(std::string m) { return {CoreErrorKind::Type, std::move(m)}; }
  static CoreError invalid_id(std::string m) { return {CoreErrorKind::InvalidId, std::move(m)}; }
  static CoreError invariant(std::string m) { return {CoreErrorKind::Invariant, std::move(m)}; }

  // "schema error: {message}" and so on.
  std::string to_string() const;
  // Kind name and message, e.g. Schema("...").
  std::string debug_string() const;

  bool operator==(const CoreError&) const = default;
};

template <class T>
using CoreResult = Result<T, CoreError>;

}  // namespace tavrin
