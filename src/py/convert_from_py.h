// Python objects to the system's values, on the calling thread with the
// interpreter lock held, before a method's body runs. Each function returns
// false with a Python error set on failure.
//
// A value is decided by an ordered series of type tests; a failing test
// clears only the TypeError, ValueError or OverflowError it caused, so that
// KeyboardInterrupt, MemoryError and the like propagate.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "core/node_id.h"
#include "core/value.h"
#include "py/py_ref.h"

namespace tavrin::py {

inline constexpr std::string_view kUnsupportedValue = "unsupported Python value: {}";
inline constexpr std::string_view kUnsupportedParam =
    "unsupported Python value for Cypher parameter: {}";
inline constexpr std::string_view kNaiveDatetime =
    "a datetime without a time zone names no instant; attach one (for example "
    "tzinfo=datetime.timezone.utc)";
inline constexpr std::string_view kInvalidUuid = "invalid UUID '{}': {}";
// A parameter nested deeper than kMaxParamDepth (a list or dict that
// contains itself would otherwise recurse without end).
inline constexpr uint32_t kMaxParamDepth = 64;
inline constexpr std::string_view kParamTooDeep =
    "Cypher parameter nests deeper than {} levels (a list or dict that contains itself?)";
// RuntimeError: a dict that conversion hooks of its own values changed while
// it was walked (the interpreter's own texts for the same fault).
inline constexpr std::string_view kDictResized = "dictionary changed size during iteration";
inline constexpr std::string_view kDictKeysChanged = "dictionary keys changed during iteration";

// Property value: Null, Bool, I64, F64, Str, Bytes, DateTime (an aware
// datetime, as its UTC instant) or Vec. A naive datetime is the ValueError
// kNaiveDatetime, for parameters too.
bool python_to_property_value(PyObject* o, Value& out);
// A dict's items into a property map, leaving out the keys in `skip`; a key
// that is not a str is the conversion TypeError. A dict that the hooks of
// its values resize, or whose walk visits other than its final number of
// items, fails with RuntimeError kDictResized or kDictKeysChanged.
bool python_dict_to_properties(PyObject* dict, ValueMap& out,
                               std::initializer_list<std::string_view> skip = {});
// Parameter value: Null, Bool, I64 (integer), F64 (float), Str, Bytes,
// DateTime (an aware datetime, as its UTC instant), Date (a date), List or
// Map, nested up to kMaxParamDepth levels.
bool python_to_param_value(PyObject* o, Value& out);
bool python_dict_to_params(PyObject* dict, ValueMap& out);
// A Python bool or a numpy boolean (type "bool_" of module numpy) as its
// truth value: 1 when `o` is one, 0 when it is not (no error set), -1 with
// a Python error set.
int python_bool(PyObject* o, bool& out);
// A UUID text in one of its four forms; ValueError kInvalidUuid otherwise.
bool parse_node_id_arg(const std::string& text, NodeId& out);

// The datetime module's classes and its UTC timezone, fetched once per
// process (both conversion directions use them); null with a Python error set
// when the module cannot be imported.
struct DatetimeTypes {
  PyObject* datetime = nullptr;
  PyObject* date = nullptr;
  PyObject* utc = nullptr;
};
const DatetimeTypes* datetime_types();

// Days from 1970-01-01 to a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d);

}  // namespace tavrin::py
