/*
 * Builds ordinary Python classes from a namespace dict filled with C++-made functions.
 * ClassBuilder::build calls the first base's metaclass with name, bases and namespace, then tells
 * every function in the namespace which class defines it. DataclassBuilder gathers (name,
 * annotation[, field]) tuples and hands them to dataclasses.make_dataclass instead.
 */
#include "core/classes.hpp"

using namespace pybind11::literals;

namespace kx {
namespace {

// Every function made here that the namespace holds, through properties and static or class
// methods too, learns the class that defines it.
void adopt_methods(py::handle cls, py::dict ns) {
    py::object property = import_module("builtins").attr("property");
    for (auto item : ns) {
        py::handle v = item.second;
        if (is_function(v)) {
            set_defining_class(v, cls);
        } else if (instance_of(v, property)) {
            for (const char *part : {"fget", "fset", "fdel"}) set_defining_class(v.attr(part), cls);
        } else if (py::hasattr(v, "__func__")) {
            set_defining_class(v.attr("__func__"), cls);
        }
    }
}

}  // namespace

py::object ClassBuilder::build() {
    // The type of the first base is its metaclass, so subclasses of classes with a custom
    // metaclass get that same metaclass.
    py::object meta = bases_.empty() ? py::reinterpret_borrow<py::object>((PyObject *)&PyType_Type)
                                     : py::type::of(bases_[0]);
    py::object cls = meta(name_, bases_, ns_);
    // Adoption needs the finished class object, so it runs only after creation.
    adopt_methods(cls, ns_);
    return cls;
}

// A field without a default must come before any with one, or make_dataclass raises TypeError.
DataclassBuilder &DataclassBuilder::field(const char *name, const std::string &annotation) {
    fields_.append(py::make_tuple(name, type_expr(unit_, annotation)));
    return *this;
}

DataclassBuilder &DataclassBuilder::field(const char *name, const std::string &annotation, py::object default_) {
    py::object field = import_module("dataclasses").attr("field")("default"_a = default_);
    fields_.append(py::make_tuple(name, type_expr(unit_, annotation), field));
    return *this;
}

DataclassBuilder &DataclassBuilder::field_factory(const char *name, const std::string &annotation,
                                                  py::object factory) {
    py::object field = import_module("dataclasses").attr("field")("default_factory"_a = factory);
    fields_.append(py::make_tuple(name, type_expr(unit_, annotation), field));
    return *this;
}

py::object DataclassBuilder::build() {
    py::dict ns;
    // __module__ and __qualname__ are kept out of make_dataclass's namespace and set on the made
    // class afterwards.
    for (auto item : ns_) {
        std::string key = py::str(item.first);
        if (key != "__qualname__" && key != "__module__") ns[item.first] = item.second;
    }
    py::object cls = import_module("dataclasses").attr("make_dataclass")(name_, fields_, "namespace"_a = ns);
    cls.attr("__module__") = unit_->qualname();
    cls.attr("__qualname__") = name_;
    adopt_methods(cls, ns);
    return cls;
}

}  // namespace kx
