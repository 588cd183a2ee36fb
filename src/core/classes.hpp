// Python classes with C++ members.
//
// pybind11 classes cannot derive from Python classes (aiortc's VideoStreamTrack, http.server's
// BaseHTTPRequestHandler) and their instances behave differently from Python objects. A class made
// here is an ordinary Python class, created by its metaclass from a namespace of C++ callables:
// methods bind like Python functions (the first parameter receives the instance), instances have
// a __dict__, properties are the builtin `property`, and every member carries its docstring.
//
//     py::object cls = kx::ClassBuilder(U, "CameraVideoTrack", py::make_tuple(base))
//         .method("update_frame", &update_frame, py::arg("self"), py::arg("frame"))
//         .property("latest", &get_latest, "Newest frame.")
//         .build();
#pragma once

#include "core/coro.hpp"
#include "core/unit.hpp"

#include <string>

namespace kx {

class ClassBuilder {
public:
    ClassBuilder(const Unit &unit, const char *name, py::tuple bases = py::tuple(),
                 const char *doc = nullptr)
        : name_(name), bases_(std::move(bases)) {
        ns_["__module__"] = unit.qualname();
        ns_["__qualname__"] = name;
        if (doc) ns_["__doc__"] = doc;
    }

    // An instance method: `f`'s first parameter receives the instance.
    template <typename F, typename... Extra>
    ClassBuilder &method(const char *name, F &&f, const Extra &...extra) {
        py::cpp_function fn = kx::function(std::forward<F>(f), name, extra...);
        PyObject *bound = PyInstanceMethod_New(fn.ptr());
        if (!bound) throw py::error_already_set();
        plain_method(fn);
        ns_[name] = py::reinterpret_steal<py::object>(bound);
        return *this;
    }

    // A coroutine method: `f` is a C++ coroutine function (a plain function, parameters by
    // value) whose first parameter receives the instance; calling it gives a coroutine object
    // named after the class and the method.
    template <typename... Args, typename... Extra>
    ClassBuilder &coroutine(const char *name, Coro (*f)(Args...), const Extra &...extra) {
        std::string qualname = name_ + "." + name;
        return method(
            name,
            [f, name, qualname](Args... args) -> Coro {
                Coro c = f(std::move(args)...);
                c.named(name, qualname.c_str());
                return c;
            },
            extra...);
    }

    // A function stored as it is (it does not bind): a static method.
    template <typename F, typename... Extra>
    ClassBuilder &staticmethod(const char *name, F &&f, const Extra &...extra) {
        py::cpp_function fn = kx::function(std::forward<F>(f), name, extra...);
        ns_[name] = py::module_::import("builtins").attr("staticmethod")(fn);
        return *this;
    }

    // A read-only property; `getter` takes the instance.
    template <typename F>
    ClassBuilder &property(const char *name, F &&getter, const char *doc = nullptr) {
        py::cpp_function fget = kx::function(std::forward<F>(getter), name);
        ns_[name] = py::module_::import("builtins")
                        .attr("property")(fget, py::none(), py::none(),
                                          doc ? py::object(py::str(doc)) : py::object(py::none()));
        return *this;
    }

    // A plain class attribute.
    ClassBuilder &attr(const char *name, py::object value) {
        ns_[name] = std::move(value);
        return *this;
    }

    // Create the class with the metaclass of its first base (type when it has none).
    py::object build() {
        py::object meta = bases_.empty() ? py::reinterpret_borrow<py::object>((PyObject *)&PyType_Type)
                                         : py::type::of(bases_[0]);
        return meta(name_, bases_, ns_);
    }

private:
    // pybind11 treats a function named __init__ (or __setstate__) as a constructor of its own
    // classes and refuses any other instance; on these classes it is an ordinary method.
    static void plain_method(const py::cpp_function &fn) {
        PyObject *self = PyCFunction_GET_SELF(fn.ptr());
        if (!self) return;
#if PYBIND11_VERSION_MAJOR >= 3
        py::detail::function_record *rec = py::detail::function_record_ptr_from_PyObject(self);
#else
        auto *rec = static_cast<py::detail::function_record *>(
            PyCapsule_GetPointer(self, py::detail::get_function_record_capsule_name()));
        if (!rec) throw py::error_already_set();
#endif
        if (rec) rec->is_constructor = false;
    }

    std::string name_;
    py::tuple bases_;
    py::dict ns_;
};

}  // namespace kx
