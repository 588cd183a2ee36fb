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

void bind_global(PyObject *dict, const char *name, py::handle value) {
    if (PyDict_SetItemString(dict, name, value.ptr()) != 0) throw py::error_already_set();
}

// The program of a unit that runs as a main program: `from kestrelix.<unit> import <entry>`,
// then `<entry>()`. The package ships no source text, so the module is built as a syntax tree
// and compiled; runpy runs it as __main__, which imports the unit as itself, once.
py::object main_code(const Unit &unit) {
    using namespace pybind11::literals;
    py::object ast = import_module("ast");
    py::object import_entry = ast.attr("ImportFrom")(
        "module"_a = unit.qualname(), "names"_a = py::list(py::make_tuple(ast.attr("alias")("name"_a = unit.main_entry()))),
        "level"_a = 0);
    py::object call_entry = ast.attr("Expr")("value"_a = ast.attr("Call")(
        "func"_a = ast.attr("Name")("id"_a = unit.main_entry(), "ctx"_a = ast.attr("Load")()), "args"_a = py::list(),
        "keywords"_a = py::list()));
    py::object tree = ast.attr("Module")("body"_a = py::list(py::make_tuple(import_entry, call_entry)),
                                         "type_ignores"_a = py::list());
    ast.attr("fix_missing_locations")(tree);
    return import_module("builtins").attr("compile")(tree, "<" + unit.qualname() + ">", "exec",
                                                      "dont_inherit"_a = true);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Globals

PyObject *Global::interned() const {
    if (!interned_) {
        interned_ = PyUnicode_InternFromString(name_);  // kept for the process
        if (!interned_) throw py::error_already_set();
    }
    return interned_;
}

py::object Global::get() const { return py::reinterpret_borrow<py::object>(borrowed()); }

py::handle Global::borrowed() const {
    PyObject *dict = unit_->dict();
    if (!dict) throw std::runtime_error(unit_->qualname() + " is not loaded");
    PyObject *v = PyDict_GetItemWithError(dict, interned());  // borrowed
    if (!v) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%s' is not defined in %s", name_, unit_->qualname().c_str());
        throw py::error_already_set();
    }
    return v;
}

// ---------------------------------------------------------------------------------------------
// Units

Unit::Unit(const char *name) : name_(name) { registry()[name_] = this; }

Global Unit::import(const char *dotted, const char *alias) {
    declared_.push_back({Declared::Import, dotted, alias, nullptr});
    return Global(this, bound_name(declared_.back()));
}

Global Unit::from(const char *module, const char *name, const char *alias) {
    declared_.push_back({Declared::From, module, name, alias});
    return Global(this, bound_name(declared_.back()));
}

Global Unit::own(const char *name) {
    declared_.push_back({Declared::Own, nullptr, name, nullptr});
    return Global(this, name);
}

Global Unit::runs_as_main(const char *entry) {
    main_ = entry;
    return own(entry);
}

const char *Unit::bound_name(const Declared &d) const {
    switch (d.kind) {
    case Declared::Import:
        if (d.name) return d.name;
        {
            // `import a.b` binds `a`: keep the top-level name for the process.
            static std::map<std::string, std::string> tops;
            std::string dotted(d.module);
            auto &top = tops[dotted];
            top = dotted.substr(0, dotted.find('.'));
            return top.c_str();
        }
    case Declared::From:
        return d.alias ? d.alias : d.name;
    case Declared::Own:
        return d.name;
    }
    return d.name;
}

py::module_ Unit::module() const {
    return py::reinterpret_borrow<py::module_>(import_module(qualname().c_str()));
}

void Unit::doc(const char *text) const { set("__doc__", py::str(text)); }

void Unit::set(const Global &g, py::handle value) const { set(g.name(), value); }

void Unit::set(const char *name, py::handle value) const {
    if (!dict_) throw std::runtime_error(qualname() + " is not loading");
    bind_global(dict_, name, value);
}

void Unit::run_exec(py::module_ &m) {
    PyObject *d = PyModule_GetDict(m.ptr());
    Py_INCREF(d);
    Py_XSETREF(dict_, d);

    // The declared imports, in order: a missing module or attribute fails the import here.
    for (const Declared &decl : declared_) {
        if (decl.kind == Declared::Import) {
            py::object mod = import_module(decl.module);
            std::string top = std::string(decl.module).substr(0, std::string(decl.module).find('.'));
            bind_global(dict_, bound_name(decl), decl.name ? mod : import_module(top.c_str()));
        } else if (decl.kind == Declared::From) {
            py::object mod = import_module(decl.module);
            PyObject *v = PyObject_GetAttrString(mod.ptr(), decl.name);
            if (!v) {
                PyErr_Clear();
                PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", decl.name, decl.module);
                throw py::error_already_set();
            }
            bind_global(dict_, bound_name(decl), py::reinterpret_steal<py::object>(v));
        }
    }
    if (exec_) exec_(m);
    for (const Declared &decl : declared_) {
        if (decl.kind != Declared::Own) continue;
        PyObject *v = PyDict_GetItemString(dict_, decl.name);
        if (!v) {
            PyErr_Format(PyExc_ImportError, "%s declares '%s' but never defines it", qualname().c_str(),
                         decl.name);
            throw py::error_already_set();
        }
    }
}

py::object import_module(const char *name) {
    PyObject *mod = PyImport_ImportModule(name);
    if (!mod) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(mod);
}

// ---------------------------------------------------------------------------------------------
// The finder

void install_finder() {
    py::list meta_path = py::module_::import("sys").attr("meta_path");
    for (auto f : meta_path)
        if (py::hasattr(f, kFinderMark)) return;

    // The finder is an instance of a plain class whose methods are functions made here.
    py::dict ns;
    ns["find_spec"] = make_function(
        nullptr, "find_spec",
        [](py::object self, py::str fullname, py::object, py::object) -> py::object {
            Unit *u = unit_for(fullname.cast<std::string>());
            if (!u) return py::none();
            // Where the unit would lie as a file of the package: runpy makes it sys.argv[0] of
            // `python -m kestrelix.<unit>`, from which tools name the program.
            return import_module("importlib.machinery")
                .attr("ModuleSpec")(fullname, self, py::arg("origin") = "kestrelix/" + u->name());
        },
        "(self, fullname, path=None, target=None)", nullptr, {}, "UnitFinder.find_spec");
    ns["create_module"] = make_function(
        nullptr, "create_module", [](py::object, py::object) { return py::none(); }, "(self, spec)",
        nullptr, {}, "UnitFinder.create_module");
    ns["exec_module"] = make_function(
        nullptr, "exec_module",
        [](py::object, py::module_ module) {
            std::string name = module.attr("__spec__").attr("name").cast<std::string>();
            Unit *u = unit_for(name);
            if (!u) throw py::import_error("no kestrelix unit named " + name);
            u->run_exec(module);
        },
        "(self, module)", nullptr, {}, "UnitFinder.exec_module");
    // The loader's side of `python -m`: a code object for a unit that runs as a main program,
    // None for any other (runpy then says that there is no code to run).
    ns["get_code"] = make_function(
        nullptr, "get_code",
        [](py::object, py::str fullname) -> py::object {
            Unit *u = unit_for(fullname.cast<std::string>());
            if (!u || !u->main_entry()) return py::none();
            return main_code(*u);
        },
        "(self, fullname)", nullptr, {}, "UnitFinder.get_code");
    ns["invalidate_caches"] = make_function(
        nullptr, "invalidate_caches", [](py::object) {}, "(self)", nullptr, {},
        "UnitFinder.invalidate_caches");
    ns[kFinderMark] = true;
    ns["__doc__"] = "Finds and loads the units of the kestrelix extension module.";
    ns["__module__"] = "kestrelix";
    py::object cls = py::reinterpret_borrow<py::object>((PyObject *)&PyType_Type)(
        "UnitFinder", py::make_tuple(), ns);
    g_finder = cls().release().ptr();  // one finder for the life of the process
    meta_path.insert(0, py::handle(g_finder));
}

}  // namespace kx
