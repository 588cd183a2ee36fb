// kestrelix._kernel: a few generic C++ coroutines, functions and classes, so the interop kernel can
// be exercised on its own. Nothing else in the package uses this unit.
#include "core/classes.hpp"
#include "core/coro.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/unit.hpp"

KX_UNIT(U, "_kernel");

namespace {

const kx::Global asyncio = U.import("asyncio");
const kx::Global sys = U.import("sys");
const kx::Global main_ = U.runs_as_main("main");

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

// Await `awaitable` with the result-or-error form: ("ok", value) or ("error", exception) for the
// Exception family; anything else propagates.
kx::Coro outcome(py::object awaitable) {
    kx::Outcome r = co_await kx::try_await(awaitable);
    if (r) co_return py::tuple(py::make_tuple("ok", r.value()));
    co_return py::tuple(py::make_tuple("error", r.exception()));
}

// Await each awaitable in turn and return the list of results.
kx::Coro sequence(py::list awaitables) {
    py::list results;
    for (py::handle a : awaitables) results.append(co_await py::reinterpret_borrow<py::object>(a));
    co_return results;
}

// Suspend on a future nobody resolves; `holder` stays reachable only through this frame.
kx::Coro hold(py::object holder) {
    co_await asyncio.attr("get_running_loop")().attr("create_future")();
    co_return holder;
}

// The same, with what it holds made inside the body and kept in a local of the frame.
kx::Coro hold_made(py::object make) {
    kx::Local holder = make();
    co_await asyncio.attr("get_running_loop")().attr("create_future")();
    co_return holder;
}

kx::Coro probe_later(py::object self, py::object awaitable) {
    py::object r = co_await awaitable;
    co_return py::make_tuple(self, r);
}

}  // namespace

KX_UNIT_EXEC(U, m) {
    U.doc("Kernel probes: generic coroutines, functions and classes for exercising the interop kernel.");
    U.def("drive", &drive, "(awaitable, on_exit=None, catch=None)", "Await `awaitable` in C++ and return its result.");
    U.def("outcome", &outcome, "(awaitable)", "Await `awaitable`; ('ok', value) or ('error', exception).");
    U.def("sequence", &sequence, "(awaitables: list) -> list", "Await each awaitable in turn; return their results.");
    U.def("hold", &hold, "(holder)", "Wait for ever, holding `holder`.");
    U.def("hold_made", &hold_made, "(make)", "Wait for ever, holding what `make()` returns.");
    U.def("bind", [](py::object a, py::object b, py::tuple args, py::object c, py::dict kwargs) {
              return py::make_tuple(a, b, args, c, kwargs);
          },
          "(a: int, /, b: Optional[str] = None, *args: float, c: bool = True, **kwargs) -> tuple",
          "Return the bound arguments.");
    U.def("attempt", [](py::object f) {
              kx::Outcome r = kx::attempt([&] { return f(); });
              if (r) return py::tuple(py::make_tuple("ok", r.value()));
              return py::tuple(py::make_tuple("error", r.exception()));
          },
          "(f)", "Call `f`; ('ok', value) or ('error', exception) for the Exception family.");
    U.def("with_", [](py::object cm, py::object body) {
              py::list seen;
              kx::with(cm, [&](py::object value) { seen.append(body(value)); });
              return seen;
          },
          "(cm, body)", "`with cm as v: body(v)`; the list of what body returned.");
    U.def("make_class", [](std::string name, py::tuple bases) {
              return kx::ClassBuilder(U, name.c_str(), bases, "A probe class.")
                  .method("__init__", [](py::object self, py::object x) {
                      // super() of the defining class, whatever the instance's class is called now
                      kx::super(self).attr("__init__")();
                      self.attr("x") = x;
                  }, "(self, x=None)")
                  .method("echo", [](py::object self, py::object x) { return py::make_tuple(self, x); },
                          "(self, x)", "Return (self, x).")
                  .method("later", &probe_later, "(self, awaitable)", "Await `awaitable`; return (self, result).")
                  .property("me", [](py::object self) { return self; }, "The instance itself.")
                  .attr("kind", py::str("probe"))
                  .build();
          },
          "(name: str, bases: tuple = ())");
    U.def(main_, [] {
              py::object main_module = sys.attr("modules")["__main__"];
              kx::print(sys.attr("argv"), main_module.attr("__spec__").attr("name"), main_module.attr("__package__"));
          },
          "() -> None", "Print the program's arguments and what runs as __main__.");
    U.def("make_record", [](std::string name) {
              return kx::DataclassBuilder(U, name.c_str(), "A probe record.")
                  .field("a", "str")
                  .field("b", "Optional[int]", py::none())
                  .field_factory("c", "List[str]", kx::import_module("builtins").attr("list"))
                  .classmethod("make", [](py::object cls, py::object a) { return cls(a); }, "(cls, a)")
                  .build();
          },
          "(name: str)");
    U.def("log", [](py::object value, py::object error) {
              kx::info("probe %s and %r", value, value);
              if (!error.is_none()) kx::error("probe failed", kx::ExcInfo(error));
          },
          "(value, error=None) -> None", "Log `value` at information level, and `error` with its traceback.");
}
