// Units: the flat Python modules of the package (kestrelix.config, kestrelix.auth, ...).
//
// A unit is one .cpp file that declares itself once at file scope:
//
//     KX_UNIT(U, "auth");
//     ...functions that use U.g("name") for their imported names...
//     KX_UNIT_EXEC(U, m) { m.doc() = "..."; U.import("json"); m.def(...); }
//
// The kernel's meta-path finder creates the module through the import system and runs the
// exec body on it, so sys.modules, binding on the parent, clean-up after a failed import and
// lazy loading behave exactly as for Python modules. Everything a unit imports is a real
// module global, looked up at each use: assignments after import (and test patches) take effect.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

namespace py = pybind11;

namespace kx {

class Unit {
public:
    using Exec = void (*)(py::module_ &);

    explicit Unit(const char *name);

    // The unit's short name ("config") and its dotted module name ("kestrelix.config").
    const std::string &name() const { return name_; }
    std::string qualname() const { return "kestrelix." + name_; }

    // Late binding: the current value of a module global (NameError when it is missing).
    py::object g(const char *name) const;
    // A setting of the config unit, looked up on the unit's own `config` global at each use.
    py::object setting(const char *name) const { return g("config").attr(name); }
    // The module itself (only valid once the unit has loaded).
    py::module_ module() const;

    // `import a.b.c as alias` (alias defaults to the top-level name, like Python's own import).
    py::object import(const char *dotted, const char *alias = nullptr) const;
    // `from module import name [as alias], ...`
    void from(const char *module, std::initializer_list<const char *> names) const;
    void from_as(const char *module, const char *name, const char *alias) const;

    // Root-logger shorthands through the unit's `logging` global.
    void debug(const py::object &msg) const;
    void info(const py::object &msg) const;
    void warning(const py::object &msg) const;
    void error(const py::object &msg) const;

    // Kernel use only.
    void set_exec(Exec exec) { exec_ = exec; }
    void run_exec(py::module_ &m);

private:
    std::string name_;
    PyObject *dict_ = nullptr;  // strong reference to the module's __dict__, kept for the process
    Exec exec_ = nullptr;
};

// Install the meta-path finder for kestrelix.<unit> names (idempotent for the process).
void install_finder();

// importlib.import_module(name)
py::object import_module(const char *name);

// Python truth and equality of any objects (accessors included), raising as Python does.
inline bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline bool equals(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline bool equals(py::handle a, const char *text) { return equals(a, py::str(text)); }
inline bool equals(py::handle a, long number) { return equals(a, py::int_(number)); }

// A Python function object made from a C++ callable at run time (a handler, a thread target),
// named `name`, with the unit's docstring convention: no generated signature line.
template <typename F, typename... Extra>
py::cpp_function function(F &&f, const char *name, const Extra &...extra) {
    py::options options;
    options.disable_function_signatures();
    return py::cpp_function(std::forward<F>(f), py::name(name), extra...);
}

// print(*args) through builtins.print, so a redirected sys.stdout is honoured.
template <typename... Args>
void print(Args &&...args) {
    py::module_::import("builtins").attr("print")(std::forward<Args>(args)...);
}

}  // namespace kx

#define KX_UNIT(VAR, NAME) static ::kx::Unit VAR{NAME}

#define KX_UNIT_EXEC(VAR, M)                                                       \
    static void kx_unit_exec_fn(::py::module_ &);                                   \
    [[maybe_unused]] static const bool kx_unit_exec_registered =                    \
        (VAR.set_exec(&kx_unit_exec_fn), true);                                     \
    static void kx_unit_exec_fn(::py::module_ &M)
