/*
 * Builds the kestrelix package by multi-phase initialisation: PyInit_kestrelix returns the
 * definition, and Python then runs the exec slot, which calls the body stored by set_package_exec.
 */
#include "core/errors.hpp"
#include "core/package.hpp"

namespace py = pybind11;

namespace kx {
namespace {

PackageExec g_package_exec = nullptr;

// An exec slot returns 0, or -1 with a Python error set; with no body registered the module loads
// empty.
int exec_package(PyObject *module) {
    try {
        auto m = py::reinterpret_borrow<py::module_>(module);
        if (g_package_exec) g_package_exec(m);
        return 0;
    } catch (...) {
        set_python_error_from_current_exception();
        return -1;
    }
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(&exec_package)},
#ifdef Py_mod_multiple_interpreters
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT, "kestrelix", nullptr, 0, nullptr, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace

bool set_package_exec(PackageExec exec) {
    g_package_exec = exec;
    return true;
}

}  // namespace kx

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_kestrelix() {
    return PyModuleDef_Init(&kx::g_def);
}
