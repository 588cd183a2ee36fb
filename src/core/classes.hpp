// Python classes with C++ members, and dataclasses.
//
// pybind11 classes cannot derive from Python classes (aiortc's VideoStreamTrack, http.server's
// BaseHTTPRequestHandler) and their instances behave differently from Python objects. A class made
// here is an ordinary Python class, created by its metaclass from a namespace of functions made
// from C++ (core/function.hpp): methods bind like Python functions (the first parameter receives
// the instance), carry their signatures and docstrings, instances have a __dict__, and properties
// are the builtin `property`. A method returning kx::Coro is a coroutine method.
//
//     py::object cls = kx::ClassBuilder(U, "CameraVideoTrack", py::make_tuple(base))
//         .method("update_frame", &update_frame, "(self, frame)")
//         .property("latest", &get_latest, "Newest frame.")
//         .build();
//
// Inside a method, kx::super(self) is super() of the class that defines the method.
//
// DataclassBuilder makes a real dataclass (dataclasses.make_dataclass) with fields in order,
// their annotations, defaults and default factories.
#pragma once

#include "core/function.hpp"
#include "core/unit.hpp"

#include <string>
#include <utility>

namespace kx {

class ClassBuilder {
public:
    ClassBuilder(const Unit &unit, const char *name, py::tuple bases = py::tuple(), const char *doc = nullptr)
        : unit_(&unit), name_(name), bases_(std::move(bases)) {
        ns_["__module__"] = unit.qualname();
        ns_["__qualname__"] = name;
        if (doc) ns_["__doc__"] = doc;
    }

    // An instance method (or a coroutine method): `f`'s first parameter receives the instance.
    template <typename F>
    ClassBuilder &method(const char *name, F &&f, std::string signature, const char *doc = nullptr,
                         Defaults defaults = {}) {
        ns_[name] = make(name, std::forward<F>(f), std::move(signature), doc, std::move(defaults));
        return *this;
    }

    // A static method and a class method.
    template <typename F>
    ClassBuilder &staticmethod(const char *name, F &&f, std::string signature, const char *doc = nullptr) {
        ns_[name] = builtin("staticmethod")(make(name, std::forward<F>(f), std::move(signature), doc, {}));
        return *this;
    }
    template <typename F>
    ClassBuilder &classmethod(const char *name, F &&f, std::string signature, const char *doc = nullptr) {
        ns_[name] = builtin("classmethod")(make(name, std::forward<F>(f), std::move(signature), doc, {}));
        return *this;
    }

    // A read-only property; `getter` takes the instance; `returns` annotates its value.
    template <typename F>
    ClassBuilder &property(const char *name, F &&getter, const char *doc = nullptr,
                           const char *returns = nullptr) {
        std::string signature = returns ? std::string("(self) -> ") + returns : std::string("(self)");
        py::object fget = make(name, std::forward<F>(getter), signature, nullptr, {});
        ns_[name] = builtin("property")(fget, py::none(), py::none(),
                                        doc ? py::object(py::str(doc)) : py::object(py::none()));
        return *this;
    }

    // A plain class attribute.
    ClassBuilder &attr(const char *name, py::object value) {
        ns_[name] = std::move(value);
        return *this;
    }

    // Create the class with the metaclass of its first base (type when it has none).
    py::object build();

protected:
    template <typename F>
    py::object make(const char *name, F &&f, std::string signature, const char *doc, Defaults defaults) {
        return make_function(unit_, name, std::forward<F>(f), std::move(signature), doc, std::move(defaults),
                             name_ + "." + name);
    }
    static py::object builtin(const char *name) { return import_module("builtins").attr(name); }

    const Unit *unit_;
    std::string name_;
    py::tuple bases_;
    py::dict ns_;
};

// A dataclass: fields in the order they are added, then methods (ClassBuilder's).
class DataclassBuilder : public ClassBuilder {
public:
    DataclassBuilder(const Unit &unit, const char *name, const char *doc = nullptr)
        : ClassBuilder(unit, name, py::tuple(), doc) {}

    // A field without a default, with a default, or with a default factory (called per record).
    DataclassBuilder &field(const char *name, const std::string &annotation);
    DataclassBuilder &field(const char *name, const std::string &annotation, py::object default_);
    DataclassBuilder &field_factory(const char *name, const std::string &annotation, py::object factory);

    template <typename F>
    DataclassBuilder &classmethod(const char *name, F &&f, std::string signature, const char *doc = nullptr) {
        ClassBuilder::classmethod(name, std::forward<F>(f), std::move(signature), doc);
        return *this;
    }
    template <typename F>
    DataclassBuilder &method(const char *name, F &&f, std::string signature, const char *doc = nullptr) {
        ClassBuilder::method(name, std::forward<F>(f), std::move(signature), doc);
        return *this;
    }

    py::object build();

private:
    py::list fields_;
};

}  // namespace kx
