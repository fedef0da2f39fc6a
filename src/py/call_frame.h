// The frame every Client method runs in: argument matching with the fixed
// TypeError texts and typed extraction of arguments.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "py/py_ref.h"

namespace tavrin::py {

// A method's parameters: all positional-or-keyword, the first `required` of
// them without default. `full_name` is "Client.name()".
struct Signature {
  const char* full_name;
  std::initializer_list<const char*> names;
  size_t required;
};

// Matches `args`/`kwargs` to the parameters; out[i] is a borrowed reference
// or null when absent. False with the TypeError set: missing required
// arguments, an unexpected keyword, a parameter given twice, too many
// positional arguments.
bool match_arguments(const Signature& sig, PyObject* args, PyObject* kwargs,
                     std::vector<PyObject*>& out);

// Typed extraction; each fails with "argument '{}': {}" (the parameter and
// the conversion text) and returns false.
bool arg_str(PyObject* o, const char* name, std::string& out);
bool arg_dict(PyObject* o, const char* name);
bool arg_list(PyObject* o, const char* name);
// An unsigned 64-bit integer through the index protocol; a non-integer is
// the TypeError with the interpreter's message, a negative or too large
// value the interpreter's OverflowError unchanged.
bool arg_u64(PyObject* o, const char* name, uint64_t& out);
// A Python bool or a numpy boolean; anything else (0 and 1 included) is the
// conversion TypeError.
bool arg_bool(PyObject* o, const char* name, bool& out);
// Every node label staged through the client passes here. The empty text
// is refused with ValueError "argument '{}': label must not be empty": the
// reads take an empty label as "no label", so such a node could never be
// found by it. False with the error set.
bool check_labels(std::span<const std::string> labels, const char* name);
// The conversion TypeError for an object of the wrong type.
void raise_cannot_convert(PyObject* o, const char* name, const char* expected);
// The same text without the argument prefix (values inside containers).
void raise_cannot_convert_value(PyObject* o, const char* expected);

}  // namespace tavrin::py
