#include "core/errors.hpp"

#include <exception>
#include <new>

namespace py = pybind11;

namespace kx {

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

}  // namespace kx
