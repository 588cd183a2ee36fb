// Python functions made from C++ callables.
//
// A function made here is a Python object of type `kestrelix.function` that behaves like a
// function written in Python: it binds as a method when stored in a class, and it carries a real
// `__signature__` (an inspect.Signature), `__annotations__`, `__defaults__`, `__kwdefaults__`,
// `__name__`, `__qualname__`, `__module__`, `__doc__`, `__globals__` and a `__code__` whose flags
// say whether it is a coroutine function, so inspect, typing.get_type_hints, typer and
// inspect.iscoroutinefunction see it as they see a Python function.
//
// The signature is declared once, as text, and is the only source of truth: it gives the
// Signature object and the argument binding (positional, keyword, defaults, `*`, `*args`,
// `**kwargs`, `/`) that calls go through.
//
//     kx::make_function(unit, "find_robot_ports", &find_robot_ports,
//         "(motor_type: Optional[str] = None, verbose: bool = True) -> List[PortInfo]", doc);
//
// Annotations are type expressions: names are looked up in the unit's module, then `typing`,
// then builtins, at the moment the function is made; `X[...]`, `X | Y`, `None`, and quoted
// forward references ('RobotConfig') are understood. Defaults are literals (None, True, False,
// numbers, strings, ()), names of the unit's module, or `{}`, which takes the next object of
// `placeholders` (for defaults that are objects, such as typer options).
//
// The C++ callable takes one parameter per declared parameter, in order: py::object (or a
// pybind11 object type such as py::list, which checks the type), or a value type pybind11 can
// cast to (bool, long, double, std::string). `*args` arrives as a tuple, `**kwargs` as a dict.
// A callable returning kx::Coro makes a coroutine function; its coroutines are named after it.
// Objects the callable captures are invisible to the garbage collector: capture weakly where a
// capture could close a cycle.
#pragma once

#include "core/coro.hpp"
#include "core/errors.hpp"

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace kx {

class Unit;

// The bound arguments of one call, one per declared parameter (borrowed references).
using BoundArgs = PyObject *const *;
// A C++ callable adapted to bound arguments: returns a new reference, or throws.
using Invoker = std::function<py::object(BoundArgs)>;

namespace detail {

template <typename T>
struct callable_traits : callable_traits<decltype(&std::decay_t<T>::operator())> {};
template <typename R, typename... A>
struct callable_traits<R (*)(A...)> {
    using result = R;
    using args = std::tuple<A...>;
};
template <typename R, typename... A>
struct callable_traits<R (&)(A...)> : callable_traits<R (*)(A...)> {};
template <typename R, typename... A>
struct callable_traits<R(A...)> : callable_traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...) const> : callable_traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...)> : callable_traits<R (*)(A...)> {};

template <typename T>
T cast_arg(PyObject *o) {
    using U = std::remove_cv_t<std::remove_reference_t<T>>;
    static_assert(!std::is_pointer_v<U>, "take text as std::string or py::str, not a pointer");
    if constexpr (std::is_same_v<U, py::object> || std::is_same_v<U, py::handle>) {
        return py::reinterpret_borrow<py::object>(o);
    } else {
        return py::reinterpret_borrow<py::object>(o).cast<U>();
    }
}

template <typename R>
py::object wrap_result(R &&r) {
    using U = std::remove_cv_t<std::remove_reference_t<R>>;
    if constexpr (py::detail::is_pyobject<U>::value) {
        py::object o = std::forward<R>(r);
        return o ? o : py::none();
    } else {
        return py::cast(std::forward<R>(r));
    }
}

template <typename F, typename... A, std::size_t... I>
py::object invoke(F &f, BoundArgs argv, std::index_sequence<I...>) {
    using R = std::invoke_result_t<F &, A...>;
    if constexpr (std::is_void_v<R>) {
        f(cast_arg<A>(argv[I])...);
        return py::none();
    } else {
        return wrap_result(f(cast_arg<A>(argv[I])...));
    }
}

template <typename F, typename Tuple>
struct invoker_for;
template <typename F, typename... A>
struct invoker_for<F, std::tuple<A...>> {
    static Invoker make(F f) {
        return [f = std::move(f)](BoundArgs argv) mutable {
            return invoke<F, A...>(f, argv, std::index_sequence_for<A...>{});
        };
    }
};

struct FunctionSpec {
    const Unit *unit = nullptr;  // annotations and names resolve in its module; may be null
    std::string name;
    std::string qualname;        // defaults to name
    std::string signature;
    const char *doc = nullptr;
    std::vector<py::object> placeholders;
    std::size_t arity = 0;       // parameters the C++ callable takes
    bool coroutine = false;
    Invoker invoke;
};

py::object make_function(FunctionSpec spec);

}  // namespace detail

// Default objects for `{}` in a signature, in order of appearance.
struct Defaults {
    std::vector<py::object> objects;
    Defaults() = default;
    template <typename... O>
    explicit Defaults(O &&...o) : objects{py::object(std::forward<O>(o))...} {}
};

// Make a function (see the top of this file). `qualname` may name a method ("Class.method").
template <typename F>
py::object make_function(const Unit *unit, std::string name, F &&f, std::string signature,
                         const char *doc = nullptr, Defaults defaults = {},
                         std::string qualname = {}) {
    using Fn = std::decay_t<F>;
    using traits = detail::callable_traits<Fn>;
    detail::FunctionSpec spec;
    spec.unit = unit;
    spec.name = std::move(name);
    spec.qualname = std::move(qualname);
    spec.signature = std::move(signature);
    spec.doc = doc;
    spec.placeholders = std::move(defaults.objects);
    spec.arity = std::tuple_size_v<typename traits::args>;
    spec.coroutine = std::is_same_v<std::decay_t<typename traits::result>, Coro>;
    spec.invoke = detail::invoker_for<Fn, typename traits::args>::make(Fn(std::forward<F>(f)));
    return detail::make_function(std::move(spec));
}

// A function made at run time that belongs to no unit (a handler, a thread target).
template <typename F>
py::object function(F &&f, std::string name, std::string signature = "()") {
    return make_function(nullptr, std::move(name), std::forward<F>(f), std::move(signature));
}

// The type an annotation text names ("Optional[List[int]]"), resolved as in signatures.
py::object type_expr(const Unit *unit, const std::string &text);

// Whether `o` is a function made here.
bool is_function(py::handle o);

// The class a method was defined in, for the method running on this thread now (set by
// ClassBuilder); and super(that class, self), which stays right across reloads of a unit.
py::object defining_class();
py::object super(py::handle self);

// Kernel use: record the class that defines `fn` (a function made here; others are ignored).
void set_defining_class(py::handle fn, py::handle cls);

}  // namespace kx
