// Filling of "{}" templates. Error texts are kept as templates in one table per
// error type; this fills the placeholders in order. (g++ 12 has no <format>.)
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tavrin {

// Replaces each "{}" in `tmpl`, left to right, by the next argument. Missing
// arguments leave the rest of the placeholders empty; extra ones are ignored.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args);

// Decimal text of integers, for use as fill() arguments.
std::string dec(uint64_t v);
std::string dec(int64_t v);
inline std::string dec(uint32_t v) { return dec(static_cast<uint64_t>(v)); }
inline std::string dec(int32_t v) { return dec(static_cast<int64_t>(v)); }

}  // namespace tavrin
