/*
 * Converts errors between C++ exceptions and the Python error indicator.
 * set_python_error_from_current_exception maps the active C++ exception to a Python error, and the
 * raise helpers go the other way. Outcome holds either a value or an exception instance and raises
 * the exception when asked.
 */
#include "core/errors.hpp"

#include <exception>
#include <new>

namespace py = pybind11;

namespace kx {

// Must be called inside a catch block, since it rethrows the active exception. bad_alloc becomes
// MemoryError, and other std exceptions become RuntimeError with their what() text.
void set_python_error_from_current_exception() {
    try {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

void raise(PyObject *type) {
    PyErr_SetNone(type);
    throw py::error_already_set();
}

void raise(PyObject *type, py::handle value) {
    PyErr_SetObject(type, value.ptr());
    throw py::error_already_set();
}

void raise_instance(py::handle exception) {
    raise(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())), exception);
}

// Also needs an active exception; a non-Python exception is first turned into a Python error, so
// the result always wraps one.
py::error_already_set current_error() {
    try {
        throw;
    } catch (py::error_already_set &e) {
        return std::move(e);
    } catch (...) {
        set_python_error_from_current_exception();
        return py::error_already_set();
    }
}

Outcome::Outcome(py::error_already_set &&error) {
    py::object exc = error.value();
    // The traceback is attached to the instance, so a later raise_if_error shows where the error
    // first occurred; a failure to attach it is ignored.
    if (error.trace() && PyException_SetTraceback(exc.ptr(), error.trace().ptr()) < 0) PyErr_Clear();
    error_ = std::move(exc);
}

py::object Outcome::value() {
    raise_if_error();
    return value_ ? py::object(value_) : py::object(py::none());
}

py::object Outcome::exception() const { return error_ ? py::object(error_) : py::object(py::none()); }

bool Outcome::is(py::handle cls) const {
    return error_ && PyErr_GivenExceptionMatches(error_.ptr(), cls.ptr());
}

void Outcome::raise_if_error() {
    if (!error_) return;
    // The error is moved out before it is raised, so the Outcome holds no error afterwards and a
    // second call does nothing.
    py::object exc = std::move(error_);
    error_ = py::object();
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

namespace detail {

bool catches(py::error_already_set &e, const std::vector<py::object> &classes) {
    // An empty list means the Exception family, so errors derived only from BaseException, such as
    // KeyboardInterrupt, are not caught.
    if (classes.empty()) return e.matches(PyExc_Exception);
    for (const py::object &cls : classes)
        if (e.matches(cls)) return true;
    return false;
}

}  // namespace detail

}  // namespace kx
