#pragma once

#include <pybind11/pybind11.h>

namespace kx {

// Turn the C++ exception being handled into the pending Python exception: a Python error
// is restored unchanged, pybind11's builtin exceptions set their own type, anything else
// becomes RuntimeError. Call only inside a catch block.
void set_python_error_from_current_exception();

}  // namespace kx
