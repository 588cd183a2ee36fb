#include "core/unit.hpp"

#include <map>
#include <stdexcept>

namespace kx {
namespace {

std::map<std::string, Unit *> &registry() {
    static std::map<std::string, Unit *> units;
    return units;
}

constexpr const char *kPrefix = "kestrelix.";
constexpr const char *kFinderMark = "_kestrelix_unit_finder";
PyObject *g_finder = nullptr;

Unit *unit_for(const std::string &fullname) {
    if (fullname.rfind(kPrefix, 0) != 0) return nullptr;
    auto it = registry().find(fullname.substr(std::char_traits<char>::length(kPrefix)));
    return it == registry().end() ? nullptr : it->second;
}

}  // namespace

Unit::Unit(const char *name) : name_(name) { registry()[name_] = this; }

py::object Unit::g(const char *name) const {
    if (!dict_) throw std::runtime_error("unit kestrelix." + name_ + " is not loaded");
    PyObject *v = PyDict_GetItemString(dict_, name);  // borrowed
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined in kestrelix.%s", name, name_.c_str());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

py::module_ Unit::module() const {
    return py::reinterpret_borrow<py::module_>(import_module(qualname().c_str()));
}

py::object Unit::import(const char *dotted, const char *alias) const {
    py::object mod = import_module(dotted);
    std::string name = alias ? alias : std::string(dotted).substr(0, std::string(dotted).find('.'));
    py::object bound = alias ? mod : import_module(name.c_str());
    if (PyDict_SetItemString(dict_, name.c_str(), bound.ptr()) != 0) throw py::error_already_set();
    return mod;
}

void Unit::from(const char *module, std::initializer_list<const char *> names) const {
    py::object mod = import_module(module);
    for (const char *n : names) {
        if (PyDict_SetItemString(dict_, n, mod.attr(n).ptr()) != 0) throw py::error_already_set();
    }
}

void Unit::from_as(const char *module, const char *name, const char *alias) const {
    py::object mod = import_module(module);
    if (PyDict_SetItemString(dict_, alias, mod.attr(name).ptr()) != 0) throw py::error_already_set();
}

void Unit::debug(const py::object &msg) const { g("logging").attr("debug")(msg); }
void Unit::info(const py::object &msg) const { g("logging").attr("info")(msg); }
void Unit::warning(const py::object &msg) const { g("logging").attr("warning")(msg); }
void Unit::error(const py::object &msg) const { g("logging").attr("error")(msg); }

void Unit::run_exec(py::module_ &m) {
    PyObject *d = PyModule_GetDict(m.ptr());
    Py_INCREF(d);
    Py_XSETREF(dict_, d);
    if (!exec_) return;
    // Docstrings are the units' own texts, without pybind11's generated signature lines.
    py::options options;
    options.disable_function_signatures();
    exec_(m);
}

py::object import_module(const char *name) {
    PyObject *mod = PyImport_ImportModule(name);
    if (!mod) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(mod);
}

void install_finder() {
    py::list meta_path = py::module_::import("sys").attr("meta_path");
    for (auto f : meta_path)
        if (py::hasattr(f, kFinderMark)) return;

    // Plain builtin functions in a class namespace do not bind, so the finder's methods see
    // exactly the arguments the import system passes.
    py::cpp_function find_spec(
        [](py::str fullname, py::object /*path*/, py::object /*target*/) -> py::object {
            if (!unit_for(fullname.cast<std::string>())) return py::none();
            return import_module("importlib.machinery")
                .attr("ModuleSpec")(fullname, py::handle(g_finder), py::arg("origin") = "kestrelix");
        },
        py::arg("fullname"), py::arg("path") = py::none(), py::arg("target") = py::none());
    py::cpp_function create_module([](py::object /*spec*/) { return py::none(); },
                                   py::arg("spec"));
    py::cpp_function exec_module(
        [](py::module_ module) {
            std::string name = module.attr("__spec__").attr("name").cast<std::string>();
            Unit *u = unit_for(name);
            if (!u) throw py::import_error("no kestrelix unit named " + name);
            u->run_exec(module);
        },
        py::arg("module"));
    py::cpp_function invalidate_caches([]() {});

    py::dict ns;
    ns["find_spec"] = find_spec;
    ns["create_module"] = create_module;
    ns["exec_module"] = exec_module;
    ns["invalidate_caches"] = invalidate_caches;
    ns[kFinderMark] = true;
    ns["__doc__"] = "Finds and loads the units of the kestrelix extension module.";
    ns["__module__"] = "kestrelix";
    py::object cls = py::reinterpret_borrow<py::object>((PyObject *)&PyType_Type)(
        "UnitFinder", py::make_tuple(), ns);
    g_finder = cls().release().ptr();  // one finder for the life of the process
    meta_path.insert(0, py::handle(g_finder));
}

}  // namespace kx
