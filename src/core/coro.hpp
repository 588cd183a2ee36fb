// C++20 coroutines that are asyncio coroutines.
//
// A function declared to return kx::Coro is a C++ coroutine whose return object is a Python
// coroutine object: it has send, throw (one- and three-argument forms), close and __await__, and
// is registered with collections.abc.Coroutine, so `await`, asyncio.run, create_task, wait_for,
// run_coroutine_threadsafe and pyee's async handlers accept it.
//
//     kx::Coro recv(py::object self) {
//         py::object ts = co_await self.attr("next_timestamp")();   // any Python awaitable
//         co_return ts;
//     }
//
// `co_await x` drives x's __await__ iterator: whatever it yields (asyncio futures) passes up to
// the task that drives this coroutine, its return value resumes the body, and its exception
// (CancelledError included) is raised at the co_await as py::error_already_set, which the body
// can catch and test with e.matches(cls). close() delivers GeneratorExit at the suspended
// co_await, so catch blocks and destructors run; a coroutine that is never awaited is freed
// with Python's usual "was never awaited" warning.
//
// `co_await kx::try_await(x)` is the same await, but gives a kx::Outcome instead of raising an
// ordinary error (core/errors.hpp): `if (!r) ...` reads like `except Exception`.
//
// Parameters are copied into the coroutine frame: take them by value (py::object), never by
// reference, and do not make capturing lambdas into coroutines.
//
// The garbage collector sees what a suspended coroutine holds, as it sees a Python coroutine's
// frame: its parameters, what it awaits, and its locals of type kx::Local. A plain py::object
// local, or a temporary of the expression that holds the co_await, is a reference the collector
// cannot see; kept across an await, it can keep a whole cycle alive (`co_await
// self.attr("poll")()` keeps the bound method, and with it `self`, during the wait). So in a
// coroutine body, a Python object that lives across an await is a parameter or a kx::Local, and
// an awaitable made from a method is made with kx::call(obj, "method", ...).
#pragma once

#include "core/errors.hpp"

#include <pybind11/pybind11.h>

#include <coroutine>
#include <exception>
#include <type_traits>
#include <vector>

namespace py = pybind11;

namespace kx {

struct CoroPromise;

class Coro : public py::object {
public:
    using promise_type = CoroPromise;
    Coro() = default;
    explicit Coro(py::object o) : py::object(std::move(o)) {}

    // Name shown in reprs and warnings ("WebRTCStreamer.connect").
    Coro &named(pybind11::handle name, pybind11::handle qualname);
};

// The awaiter behind `co_await <python awaitable>` inside a kx::Coro body.
struct PyAwait {
    CoroPromise *promise;
    py::object awaitable;
    bool await_ready();
    void await_suspend(std::coroutine_handle<>) noexcept {}
    py::object await_resume();
};

// `co_await kx::try_await(x)`: an await that gives an Outcome holding the result or the error,
// for errors of `classes` (the Exception family by default); other errors propagate.
struct TryAwait {
    py::object awaitable;
    std::vector<py::object> classes;
};
template <typename... Classes>
TryAwait try_await(py::object awaitable, const Classes &...classes) {
    return TryAwait{std::move(awaitable), detail::class_list(classes...)};
}
struct PyTryAwait : PyAwait {
    std::vector<py::object> classes;
    Outcome await_resume();
};

struct CoroPromise {
    PyObject *owner = nullptr;         // the Python coroutine object (borrowed)
    PyObject *awaiting = nullptr;      // iterator of the awaitable the body is suspended on
    PyObject *yielded = nullptr;       // value to pass up to the driver at this suspension
    PyObject *resume_value = nullptr;  // result the pending co_await returns
    PyObject *result = nullptr;        // co_return value
    std::exception_ptr pending;        // exception the pending co_await raises
    std::exception_ptr exception;      // exception that ended the body
    std::vector<py::handle *> params;  // the Python objects among the frame's parameters
    std::vector<Local *> locals;       // the frame's kx::Local variables
    const char *frame_begin = nullptr;  // the frame's memory, which holds the Locals that matter
    const char *frame_end = nullptr;

    // The frame is allocated here, so the promise knows where it lies.
    static void *operator new(std::size_t size);
    static void operator delete(void *frame) noexcept { ::operator delete(frame); }

    CoroPromise() { note_frame(); }
    template <typename... Args>
    explicit CoroPromise(Args &...args) {
        note_frame();
        (note_param(args), ...);
    }
    void note_frame() noexcept;
    template <typename T>
    void note_param(T &arg) {
        if constexpr (std::is_base_of_v<py::handle, T>) params.push_back(&arg);
    }

    Coro get_return_object();
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(py::object value) { result = value.release().ptr(); }
    void unhandled_exception() noexcept { exception = std::current_exception(); }

    PyAwait await_transform(py::object awaitable) { return PyAwait{this, std::move(awaitable)}; }
    PyTryAwait await_transform(TryAwait t) {
        PyTryAwait a{{this, std::move(t.awaitable)}, std::move(t.classes)};
        return a;
    }
    ~CoroPromise();
};

// Calls a Python callable when the scope ends, however it ends (a return, an exception, a
// coroutine closed at a co_await). An error of the call is reported as unraisable.
struct Defer {
    Local fn;
    Defer() = default;
    explicit Defer(py::object f) : fn(std::move(f)) {}
    Defer(const Defer &) = delete;
    Defer &operator=(const Defer &) = delete;
    ~Defer() {
        if (!fn || fn.is_none()) return;
        try {
            fn();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("kestrelix deferred call");
        }
    }
};

// obj.name(*args), made in a function of its own, so that the bound method it makes is gone
// before the caller awaits the result: `co_await kx::call(self, "close")` holds no hidden
// reference to `self` during the wait, where `co_await self.attr("close")()` would.
template <typename... Args>
py::object call(const py::object &obj, const char *name, Args &&...args) {
    return obj.attr(name)(std::forward<Args>(args)...);
}

// Register the coroutine type with collections.abc.Coroutine (the package entry calls it).
void register_coroutine_type();

}  // namespace kx
