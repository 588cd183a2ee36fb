#pragma once

#include <pybind11/pybind11.h>

namespace kx {

// Turn the C++ exception being handled into the pending Python exception: a Python error
// is restored unchanged, pybind11's builtin exceptions set their own type, anything else
// becomes RuntimeError. Call only inside a catch block.
void set_python_error_from_current_exception();

// Raise a Python exception of `type` from C++: without a value (like a bare `raise
// AssertionError`), or with `value` as its argument.
[[noreturn]] void raise(PyObject *type);
[[noreturn]] void raise(PyObject *type, pybind11::handle value);

}  // namespace kx
