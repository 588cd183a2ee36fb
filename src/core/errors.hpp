// Python errors in C++.
//
// A Python error raised under C++ code arrives as py::error_already_set. Most code wants to
// handle only ordinary errors (the `Exception` family) and let everything else through:
// KeyboardInterrupt, SystemExit, GeneratorExit and asyncio's CancelledError. `attempt` does that
// in one place:
//
//     kx::Outcome r = kx::attempt([&] { return requests.attr("post")(url); });
//     if (!r) log("failed: {}", r.exception());
//
// and, inside a kx::Coro, `co_await kx::try_await(awaitable)` gives the same Outcome for an
// await (core/coro.hpp). `with` runs a body inside a context manager and hands its __exit__ the error.
#pragma once

#include "core/local.hpp"

#include <pybind11/pybind11.h>

#include <cxxabi.h>
#include <optional>
#include <utility>
#include <vector>

namespace kx {

// Turn the C++ exception being handled into the pending Python exception: a Python error
// is restored unchanged, pybind11's builtin exceptions set their own type, anything else
// becomes RuntimeError. Call only inside a catch block.
void set_python_error_from_current_exception();

// Raise a Python exception of `type` from C++: without a value (like a bare `raise
// AssertionError`), or with `value` as its argument.
[[noreturn]] void raise(PyObject *type);
[[noreturn]] void raise(PyObject *type, pybind11::handle value);
// Raise an exception object as it is, of its own class (`raise exception`).
[[noreturn]] void raise_instance(pybind11::handle exception);

// The C++ exception being handled, as a Python error (call only inside a catch block).
pybind11::error_already_set current_error();

// The result of an attempted call or await: a value, or the exception it raised. In a coroutine's
// frame both stay in view of the garbage collector, as kx::Local variables do.
class Outcome {
public:
    Outcome() = default;
    explicit Outcome(pybind11::object value) : value_(std::move(value)) {}
    explicit Outcome(pybind11::error_already_set &&error);

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    // The value (None for a body that returns nothing); raises the error when there is one.
    pybind11::object value();
    // The exception instance, or None when there is no error.
    pybind11::object exception() const;
    // Whether the error is an instance of `cls` (false when there is no error).
    bool is(pybind11::handle cls) const;
    // Raise the error again (no effect when there is none).
    void raise_if_error();

private:
    Local value_;
    Local error_;  // the exception instance, its traceback attached
};

namespace detail {
// Whether the error should be caught: an instance of one of `classes` (Exception when empty).
bool catches(pybind11::error_already_set &e, const std::vector<pybind11::object> &classes);

template <typename... Classes>
std::vector<pybind11::object> class_list(const Classes &...classes) {
    return {pybind11::reinterpret_borrow<pybind11::object>(pybind11::handle(classes))...};
}
}  // namespace detail

// Run `body`, catching only errors of `classes` (the Exception family when none is given); any
// other error propagates unchanged.
template <typename F, typename... Classes>
Outcome attempt(F &&body, const Classes &...classes) {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F &>>) {
            body();
            return Outcome(pybind11::none());
        } else {
            return Outcome(pybind11::object(body()));
        }
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        pybind11::error_already_set e = current_error();
        if (!detail::catches(e, detail::class_list(classes...))) throw e;
        return Outcome(std::move(e));
    }
}

// Run `body` for its effects and drop an ordinary error (for best-effort clean-up on a path
// that is already failing, where the first error is the one to report).
template <typename F>
void quietly(F &&body) {
    (void)attempt(std::forward<F>(body));
}

// `with cm as value: body(value)`. __exit__ gets the error that leaves the body (and may
// swallow it by returning true), or three Nones.
template <typename F>
void with(pybind11::object cm, F &&body) {
    pybind11::object exit = pybind11::type::of(cm).attr("__exit__");
    pybind11::object value = pybind11::type::of(cm).attr("__enter__")(cm);
    try {
        body(value);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        pybind11::error_already_set e = current_error();
        pybind11::object tb = e.trace() ? pybind11::object(e.trace()) : pybind11::object(pybind11::none());
        pybind11::object swallow = exit(cm, e.type(), e.value(), tb);
        int r = PyObject_IsTrue(swallow.ptr());
        if (r < 0) throw pybind11::error_already_set();
        if (r == 0) throw e;
        return;
    }
    exit(cm, pybind11::none(), pybind11::none(), pybind11::none());
}

}  // namespace kx
