// Units: the flat Python modules of the package (kestrelix.config, kestrelix.auth, ...).
//
// A unit is one .cpp file. It declares itself and, once, every module global it uses:
//
//     KX_UNIT(U, "ports");
//     namespace {
//     const kx::Global json = U.import("json");                           // import json
//     const kx::Global np = U.import("numpy", "np");                      // import numpy as np
//     const kx::Global Console = U.from("rich.console", "Console");       // from rich.console import Console
//     const kx::Global console = U.own("console");                        // defined by the unit itself
//     ...functions that use json.attr("dumps")(...), Console(), console.get()...
//     }
//     KX_UNIT_EXEC(U, m) {
//         U.doc("...");
//         U.set(console, Console());
//         U.def(find_robot_ports, &find_robot_ports_impl, "(motor_type: Optional[str] = None) -> list", doc);
//     }
//
// The kernel's meta-path finder creates the module through the import system, binds the declared
// imports in declaration order, runs the exec body, and then checks that every name declared with
// `own` was defined. So a misspelt name is a compile error, a missing module attribute or an own
// name never defined fails the unit's import, and sys.modules, binding on the parent, clean-up
// after a failed import and lazy loading behave exactly as for Python modules.
//
// A unit that declares `const kx::Global main = U.runs_as_main("main");` also runs as a main program: the finder gives
// runpy a code object, made from a syntax tree, that imports the unit and calls its `main`.
//
// Late binding: a Global holds a name, not a value. Every use reads the module's dictionary, so
// assignments after import (and test patches) take effect.
#pragma once

#include "core/function.hpp"

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace kx {

class Unit;

// The name of a setting of the config unit. The settings are listed once (package/settings.hpp),
// so a misspelt setting does not compile; read one with `config.attr(settings::NAME)`.
struct SettingName {
    const char *name;
};

// A module global of a unit, read at each use.
class Global {
public:
    Global(const Unit *unit, const char *name) : unit_(unit), name_(name) {}

    // The current value (NameError when the module has no such global now).
    py::object get() const;
    operator py::object() const { return get(); }  // NOLINT: reads like the Python name
    const char *name() const { return name_; }
    PyObject *interned() const;

    // Shorthands: the value's attribute (readable and assignable, like `obj.attr(name)`), and a
    // call of the value. The accessor refers to the value the module dictionary holds now.
    py::detail::str_attr_accessor attr(const char *a) const { return borrowed().attr(a); }
    py::object attr(const SettingName &s) const { return get().attr(s.name); }
    template <typename... Args>
    py::object operator()(Args &&...args) const {
        return get()(std::forward<Args>(args)...);
    }
    bool is(py::handle o) const { return get().is(o); }

private:
    py::handle borrowed() const;

    const Unit *unit_;
    const char *name_;
    mutable PyObject *interned_ = nullptr;
};

class Unit {
public:
    using Exec = void (*)(py::module_ &);

    explicit Unit(const char *name);

    // The unit's short name ("config") and its dotted module name ("kestrelix.config").
    const std::string &name() const { return name_; }
    std::string qualname() const { return "kestrelix." + name_; }

    // Declarations, made once at file scope. `import("a.b")` binds `a` (like Python's import
    // statement) unless an alias is given; `from(m, n)` binds attribute n of module m.
    Global import(const char *dotted, const char *alias = nullptr);
    Global from(const char *module, const char *name, const char *alias = nullptr);
    // A global the exec body defines (a value, a class, a function).
    Global own(const char *name);
    // A function of its own, `entry`, that runs the unit as a main program
    // (`python -m kestrelix.<name>`), called with no arguments. Declared at file scope, since
    // runpy asks for the program before the unit loads.
    Global runs_as_main(const char *entry);
    const char *main_entry() const { return main_; }

    // The module itself (only valid once the unit has loaded) and its dictionary.
    py::module_ module() const;
    PyObject *dict() const { return dict_; }

    // Exec-body helpers. `set` defines an own global; `def` makes a function (core/function.hpp)
    // and defines it, by its declared Global or by a name nobody else in the unit uses.
    void doc(const char *text) const;
    void set(const Global &g, py::handle value) const;
    void set(const char *name, py::handle value) const;
    template <typename F>
    py::object def(const Global &g, F &&f, std::string signature, const char *doc = nullptr,
                   Defaults defaults = {}) const {
        py::object fn = make_function(this, g.name(), std::forward<F>(f), std::move(signature), doc,
                                      std::move(defaults));
        set(g, fn);
        return fn;
    }
    template <typename F>
    py::object def(const char *name, F &&f, std::string signature, const char *doc = nullptr,
                   Defaults defaults = {}) const {
        py::object fn = make_function(this, name, std::forward<F>(f), std::move(signature), doc,
                                      std::move(defaults));
        set(name, fn);
        return fn;
    }

    // Kernel use only.
    void set_exec(Exec exec) { exec_ = exec; }
    void run_exec(py::module_ &m);

private:
    struct Declared {
        enum Kind { Import, From, Own } kind;
        const char *module;  // Import: dotted name; From: module
        const char *name;    // Import: alias or null; From: attribute; Own: the name
        const char *alias;   // From: alias or null
    };
    const char *bound_name(const Declared &d) const;

    std::string name_;
    PyObject *dict_ = nullptr;  // strong reference to the module's __dict__, kept for the process
    Exec exec_ = nullptr;
    const char *main_ = nullptr;
    std::vector<Declared> declared_;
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

// `item in container`, raising as Python does.
inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// isinstance(o, cls), raising as Python does.
inline bool instance_of(py::handle o, py::handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// print(*args, **kwargs) through builtins.print, so a redirected sys.stdout is honoured.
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
