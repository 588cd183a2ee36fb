// kx::Local: a Python reference that a coroutine's frame holds in view of the garbage collector.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace py = pybind11;

namespace kx {

struct CoroPromise;

// A Python reference that the garbage collector sees while it lives in a coroutine's frame (see
// core/coro.hpp); anywhere else, a plain py::object.
class Local : public py::object {
public:
    Local() { attach(); }
    Local(py::object o) : py::object(std::move(o)) { attach(); }  // NOLINT: a drop-in local
    template <typename Policy>
    Local(const py::detail::accessor<Policy> &a) : py::object(a) { attach(); }  // NOLINT
    Local(const Local &o) : py::object(o) { attach(); }
    Local(Local &&o) noexcept : py::object(std::move(o)) { attach(); }
    Local &operator=(const Local &o) {
        py::object::operator=(o);
        return *this;
    }
    Local &operator=(Local &&o) noexcept {
        py::object::operator=(std::move(o));
        return *this;
    }
    Local &operator=(py::object o) {
        py::object::operator=(std::move(o));
        return *this;
    }
    template <typename Policy>
    Local &operator=(const py::detail::accessor<Policy> &a) {
        return *this = py::object(a);
    }
    ~Local() { detach(); }

private:
    void attach() noexcept;
    void detach() noexcept;
    CoroPromise *promise_ = nullptr;
};

}  // namespace kx
