// kestrelix._kernel: a few generic C++ coroutines and a class made by ClassBuilder, so the
// interop kernel can be exercised on its own. Nothing else in the package uses this unit.
#include "core/classes.hpp"
#include "core/coro.hpp"
#include "core/unit.hpp"

KX_UNIT(U, "_kernel");

namespace {

// Await `awaitable` and return its result. An exception of class `catch_cls` is caught in
// C++ and returned as ("caught", exception); anything else propagates.
kx::Coro drive(py::object awaitable, py::object on_exit, py::object catch_cls) {
    kx::Defer exit_guard{std::move(on_exit)};  // shows the frame unwinds when closed
    try {
        py::object result = co_await awaitable;
        co_return result;
    } catch (py::error_already_set &e) {
        if (catch_cls.is_none() || !e.matches(catch_cls)) throw;
        co_return py::make_tuple("caught", e.value());
    }
}

// Await each awaitable in turn and return the list of results.
kx::Coro sequence(py::list awaitables) {
    py::list results;
    for (py::handle a : awaitables) results.append(co_await py::reinterpret_borrow<py::object>(a));
    co_return results;
}

kx::Coro probe_later(py::object self, py::object awaitable) {
    py::object r = co_await awaitable;
    co_return py::make_tuple(self, r);
}

}  // namespace

KX_UNIT_EXEC(U, m) {
    m.doc() = "Kernel probes: generic coroutines and classes for exercising the interop kernel.";
    m.def(
        "drive",
        [](py::object awaitable, py::object on_exit, py::object catch_cls) {
            return drive(std::move(awaitable), std::move(on_exit), std::move(catch_cls))
                .named("drive", "drive");
        },
        py::arg("awaitable"), py::arg("on_exit") = py::none(), py::arg("catch") = py::none(),
        "Await `awaitable` in C++ and return its result.");
    m.def(
        "sequence", [](py::list a) { return sequence(std::move(a)).named("sequence", "sequence"); },
        py::arg("awaitables"), "Await each awaitable in turn; return their results.");
    m.def(
        "make_class",
        [](const char *name, py::tuple bases) {
            return kx::ClassBuilder(U, name, bases, "A probe class.")
                .method("echo", [](py::object self, py::object x) { return py::make_tuple(self, x); },
                        py::arg("self"), py::arg("x"), "Return (self, x).")
                .coroutine("later", &probe_later, py::arg("self"), py::arg("awaitable"),
                           "Await `awaitable`; return (self, result).")
                .property("me", [](py::object self) { return self; }, "The instance itself.")
                .attr("kind", py::str("probe"))
                .build();
        },
        py::arg("name"), py::arg("bases") = py::tuple());
}
