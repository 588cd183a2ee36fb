// The package module itself: kestrelix/__init__.<suffix>.so, initialised in several phases.
// Its body (the package entry) is defined once with KX_PACKAGE_EXEC; an exception raised there
// reaches the importer unchanged and the package is not registered as loaded.
#pragma once

#include <pybind11/pybind11.h>

namespace kx {
using PackageExec = void (*)(pybind11::module_ &);
bool set_package_exec(PackageExec exec);
}  // namespace kx

#define KX_PACKAGE_EXEC(M)                                                          \
    static void kx_package_exec_fn(::pybind11::module_ &);                          \
    [[maybe_unused]] static const bool kx_package_exec_registered =                 \
        ::kx::set_package_exec(&kx_package_exec_fn);                                \
    static void kx_package_exec_fn(::pybind11::module_ &M)
