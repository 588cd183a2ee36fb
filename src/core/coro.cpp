/*
 * Gives a C++20 coroutine frame a Python coroutine object, so Python drivers can send into it,
 * throw into it and close it like a native coroutine. get_return_object creates the object that
 * owns the frame. coro_send and coro_throw_exc first forward to the iterator the body is suspended
 * on. run_body resumes the C++ body only when that iterator returns or raises, passing the outcome
 * through the promise's resume_value or pending, which PyAwait::await_resume reads. State goes
 * from Created to Suspended to Finished, and running blocks re-entry.
 */
#include "core/coro.hpp"

#include "core/errors.hpp"

#include <structmember.h>

namespace kx {
namespace {

// Created means the body has not passed initial_suspend. Suspended means it has run and waits at a
// co_await. Finished means the frame is destroyed, either because the body ended or because close,
// throw or the finalizer freed it.
enum class State { Created, Suspended, Finished };

// handle becomes null once destroy_frame runs. running is true only while a send, throw or close
// is in progress on this object.
struct CoroObject {
    PyObject_HEAD
    std::coroutine_handle<CoroPromise> handle;
    State state;
    bool running;
    PyObject *name;
    PyObject *qualname;
    PyObject *weakreflist;
};

// Only the header is set here; coro_type fills in the slots on first use.
PyTypeObject CoroType = {PyVarObject_HEAD_INIT(nullptr, 0)};

CoroObject *as_coro(PyObject *o) { return reinterpret_cast<CoroObject *>(o); }

// getattr(o, name, None) without raising AttributeError: 0 and *out null when missing.
int optional_attr(PyObject *o, const char *name, PyObject **out) {
    *out = PyObject_GetAttrString(o, name);
    if (*out) return 1;
    // Only AttributeError counts as missing; any other error stays set and gives -1, so the caller
    // can capture it.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

// The current Python error, moved into a C++ exception the body can catch.
std::exception_ptr capture_error() {
    // Throwing error_already_set fetches the Python error indicator and leaves it clear, so the
    // error travels as an exception_ptr until await_resume rethrows it in the body or
    // set_error_from sets it again.
    try {
        throw py::error_already_set();
    } catch (...) {
        return std::current_exception();
    }
}

// Non-Python C++ exceptions are mapped to a Python error by
// set_python_error_from_current_exception.
void set_error_from(std::exception_ptr ex) {
    try {
        std::rethrow_exception(ex);
    } catch (...) {
        set_python_error_from_current_exception();
    }
}

// Free the frame (and everything the body holds) once it can never run again.
void destroy_frame(CoroObject *self) {
    // The handle is nulled before destroy, so a second call does nothing and coro_traverse sees no
    // frame while the body's destructors run and possibly call into Python.
    if (self->handle) {
        auto h = self->handle;
        self->handle = nullptr;
        h.destroy();
    }
    self->state = State::Finished;
}

// The __await__ iterator of an awaitable, as the await expression finds it.
PyObject *awaitable_iter(PyObject *o) {
    // A native coroutine is its own iterator for an await.
    if (PyCoro_CheckExact(o)) return Py_NewRef(o);
    if (PyGen_CheckExact(o)) {  // a generator-based coroutine (@types.coroutine)
        py::object code = py::reinterpret_borrow<py::object>(o).attr("gi_code");
        // Only generators flagged as iterable coroutines qualify; other generators fall through to
        // __await__, or to the TypeError below.
        if (code.attr("co_flags").cast<long>() & CO_ITERABLE_COROUTINE) return Py_NewRef(o);
    }
    PyAsyncMethods *am = Py_TYPE(o)->tp_as_async;
    if (am && am->am_await) {
        PyObject *it = am->am_await(o);
        if (!it) return nullptr;
        if (!PyIter_Check(it)) {
            PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                         Py_TYPE(it)->tp_name);
            Py_DECREF(it);
            return nullptr;
        }
        return it;
    }
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                 Py_TYPE(o)->tp_name);
    return nullptr;
}

// Resume the C++ body and report what it did: suspended again (its new yielded value),
// returned, or raised.
// The coroutine whose body runs on this thread now: the one that kx::Local variables join.
thread_local CoroPromise *t_running = nullptr;

// Makes p the running promise during resume and restores the previous one afterwards, so a
// kx::Coro resumed from inside another body's await leaves the outer body marked as running again.
struct RunningBody {
    CoroPromise *saved;
    explicit RunningBody(CoroPromise *p) : saved(t_running) { t_running = p; }
    ~RunningBody() { t_running = saved; }
};

PySendResult run_body(CoroObject *self, PyObject **presult) {
    CoroPromise &p = self->handle.promise();
    // Set before resuming: if the body suspends, the state is already right; if it ends,
    // destroy_frame overwrites it with Finished.
    self->state = State::Suspended;
    {
        RunningBody running(&p);
        // Runs until a co_await that does not complete at once, or until final_suspend; the body's
        // exceptions go to unhandled_exception, not out of resume.
        self->handle.resume();
    }
    // done() holds at final_suspend, which keeps the frame alive so exception and result can still
    // be read here.
    if (!self->handle.done()) {
        *presult = p.yielded;
        p.yielded = nullptr;
        return PYGEN_NEXT;
    }
    std::exception_ptr ex = p.exception;
    // The result is taken out of the promise before destroy_frame, because ~CoroPromise would
    // release it.
    PyObject *result = p.result;
    p.result = nullptr;
    destroy_frame(self);
    // A body that ends without co_return leaves result null, which is returned as None.
    if (!ex) {
        *presult = result ? result : Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    Py_XDECREF(result);
    set_error_from(ex);
    // Only errors raised by the body reach here, so a StopIteration here came from the body
    // itself, not from a return.
    if (PyErr_ExceptionMatches(PyExc_StopIteration) ||
        PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
        // As for Python coroutines: a StopIteration must not look like a return.
        py::error_already_set cause;
        // cause holds the body's error; the RuntimeError is then fetched as outer so the two can
        // be linked. The inc_ref calls supply the references that SetCause and SetContext steal.
        PyErr_SetString(PyExc_RuntimeError, cause.matches(PyExc_StopIteration)
                                                ? "coroutine raised StopIteration"
                                                : "coroutine raised StopAsyncIteration");
        py::error_already_set outer;
        PyException_SetCause(outer.value().ptr(), cause.value().inc_ref().ptr());
        PyException_SetContext(outer.value().ptr(), cause.value().inc_ref().ptr());
        outer.restore();
    }
    *presult = nullptr;
    return PYGEN_ERROR;
}

// The awaited iterator answered: pass a yielded value up, or resume the body with the result.
PySendResult after_subiter(CoroObject *self, PySendResult r, PyObject *res, PyObject **presult) {
    // The iterator yielded again: the body stays suspended and the value goes up to the driver.
    if (r == PYGEN_NEXT) {
        *presult = res;
        return PYGEN_NEXT;
    }
    CoroPromise &p = self->handle.promise();
    // The iterator is released before resuming, so a later co_await in the body starts with
    // awaiting empty.
    Py_CLEAR(p.awaiting);
    // The value or the error is parked in the promise, and PyAwait::await_resume returns or
    // rethrows it once the body resumes.
    if (r == PYGEN_RETURN)
        p.resume_value = res;
    else
        p.pending = capture_error();
    return run_body(self, presult);
}

struct RunningGuard {
    CoroObject *self;
    explicit RunningGuard(CoroObject *s) : self(s) { self->running = true; }
    ~RunningGuard() { self->running = false; }
};

// Blocks a send, throw or close made from inside this coroutine's own body, or from code it is
// running.
bool check_runnable(CoroObject *self) {
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return false;
    }
    return true;
}

PySendResult coro_send(PyObject *o, PyObject *arg, PyObject **presult) {
    CoroObject *self = as_coro(o);
    *presult = nullptr;
    if (!check_runnable(self)) return PYGEN_ERROR;
    if (self->state == State::Finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    RunningGuard guard(self);
    // The first send only starts the body, which runs to its first co_await that suspends; as with
    // Python coroutines, the first value sent must be None.
    if (self->state == State::Created) {
        if (arg != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        return run_body(self, presult);
    }
    PyObject *res = nullptr;
    // The body sits at a co_await, so the value goes to the awaited iterator; the body resumes
    // only if that iterator returns or raises.
    PySendResult r = PyIter_Send(self->handle.promise().awaiting, arg, &res);
    return after_subiter(self, r, res, presult);
}

// Throw the exception instance `exc` in at the current suspension point.
PySendResult coro_throw_exc(CoroObject *self, PyObject *exc, PyObject **presult) {
    *presult = nullptr;
    if (!check_runnable(self)) return PYGEN_ERROR;
    if (self->state != State::Suspended) {
        // Never started: the body never runs. Finished: the exception comes straight back.
        destroy_frame(self);
        // Using the instance's own type makes PyErr_SetObject set this exact instance as the
        // error.
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
        return PYGEN_ERROR;
    }
    RunningGuard guard(self);
    CoroPromise &p = self->handle.promise();
    PyObject *it = p.awaiting;
    // GeneratorExit is not thrown into the awaited iterator; the iterator is closed, and the body
    // then sees GeneratorExit at its co_await.
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        // Close what we wait on, then deliver GeneratorExit to the body.
        p.awaiting = nullptr;
        PyObject *close = nullptr;
        // An error from looking up or calling close replaces GeneratorExit as the error the body
        // sees.
        if (optional_attr(it, "close", &close) < 0) {
            p.pending = capture_error();
        } else if (close) {
            PyObject *r = PyObject_CallNoArgs(close);
            Py_DECREF(close);
            if (r) {
                Py_DECREF(r);
            } else {
                p.pending = capture_error();
            }
        }
        Py_DECREF(it);
        if (!p.pending) {
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
            p.pending = capture_error();
        }
        return run_body(self, presult);
    }
    PyObject *throw_ = nullptr;
    // A failed lookup of throw, other than a missing one, resumes the body with the lookup error.
    if (optional_attr(it, "throw", &throw_) < 0) {
        Py_CLEAR(p.awaiting);
        p.pending = capture_error();
        return run_body(self, presult);
    }
    if (!throw_) {  // a plain iterator: the exception lands in the body
        Py_CLEAR(p.awaiting);
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
        p.pending = capture_error();
        return run_body(self, presult);
    }
    // A yielded value keeps the body suspended, a StopIteration's value resumes it as the await's
    // result, and any other error resumes it with that error.
    PyObject *res = PyObject_CallOneArg(throw_, exc);
    Py_DECREF(throw_);
    if (res) return after_subiter(self, PYGEN_NEXT, res, presult);
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        py::error_already_set stop;
        py::object value = stop.value().attr("value");
        return after_subiter(self, PYGEN_RETURN, value.release().ptr(), presult);
    }
    return after_subiter(self, PYGEN_ERROR, nullptr, presult);
}

// Python-facing wrappers ------------------------------------------------------------------

PyObject *stop_iteration(PyObject *value) {
    // The value is built into an instance first, so a tuple is stored whole rather than unpacked
    // as constructor arguments. The reference to value is consumed.
    PyObject *e = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (e) {
        PyErr_SetObject(PyExc_StopIteration, e);
        Py_DECREF(e);
    }
    return nullptr;
}

// Maps a send result onto the iterator convention: a yield returns the value, a return raises
// StopIteration, and an error returns null with the error set.
PyObject *finish(PySendResult r, PyObject *res) {
    if (r == PYGEN_NEXT) return res;
    if (r == PYGEN_RETURN) return stop_iteration(res);
    return nullptr;
}

PyObject *coro_send_method(PyObject *o, PyObject *arg) {
    PyObject *res;
    PySendResult r = coro_send(o, arg, &res);
    return finish(r, res);
}

PyObject *coro_iternext(PyObject *o) { return coro_send_method(o, Py_None); }

// Turns throw(exc), throw(type), throw(type, value) and throw(type, value, tb) into one exception
// instance, then hands it to coro_throw_exc.
PyObject *coro_throw_method(PyObject *o, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, nargs < 1 ? "throw expected at least 1 argument, got %zd"
                                                : "throw expected at most 3 arguments, got %zd",
                     nargs);
        return nullptr;
    }
    PyObject *typ = args[0];
    PyObject *val = nargs > 1 ? args[1] : Py_None;
    PyObject *tb = nargs > 2 ? args[2] : Py_None;
    if (tb != Py_None && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject *exc = nullptr;
    if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else if (PyExceptionClass_Check(typ)) {
        // A value that is already an instance of type is used as is, a tuple is unpacked as
        // arguments, and anything else is the single argument: throw(ValueError, ('a', 1)) calls
        // ValueError('a', 1).
        if (PyObject_IsInstance(val, typ) == 1) {
            exc = Py_NewRef(val);
        } else if (val == Py_None) {
            exc = PyObject_CallNoArgs(typ);
        } else if (PyTuple_Check(val)) {
            exc = PyObject_Call(typ, val, nullptr);
        } else {
            exc = PyObject_CallOneArg(typ, val);
        }
        if (!exc) return nullptr;
        // A class whose call returns something other than an exception instance is rejected.
        if (!PyExceptionInstance_Check(exc)) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %s",
                         typ, Py_TYPE(exc)->tp_name);
            Py_DECREF(exc);
            return nullptr;
        }
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb != Py_None && PyException_SetTraceback(exc, tb) < 0) {
        Py_DECREF(exc);
        return nullptr;
    }
    PyObject *res;
    PySendResult r = coro_throw_exc(as_coro(o), exc, &res);
    Py_DECREF(exc);
    return finish(r, res);
}

PyObject *coro_close(PyObject *o, PyObject *) {
    CoroObject *self = as_coro(o);
    // If the coroutine is not suspended, no catch block can run, so the frame is just freed; a
    // Created coroutine closed this way is Finished and gets no never-awaited warning.
    if (self->state != State::Suspended) {
        if (!check_runnable(self)) return nullptr;
        destroy_frame(self);
        Py_RETURN_NONE;
    }
    PyObject *exc = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exc) return nullptr;
    PyObject *res;
    PySendResult r = coro_throw_exc(self, exc, &res);
    Py_DECREF(exc);
    // The body caught GeneratorExit and awaited something again.
    if (r == PYGEN_NEXT) {
        Py_DECREF(res);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (r == PYGEN_RETURN) {
        Py_DECREF(res);
        Py_RETURN_NONE;
    }
    // A GeneratorExit that comes back out of the body is the normal outcome of a close, and close
    // returns None.
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// The object is its own __await__ iterator.
PyObject *coro_await(PyObject *o) { return Py_NewRef(o); }

void coro_finalize(PyObject *o) {
    CoroObject *self = as_coro(o);
    if (self->state == State::Finished) return;
    PyObject *etype, *evalue, *etb;
    // The finalizer may run while another error is pending, so that error is saved here and
    // restored at the end.
    PyErr_Fetch(&etype, &evalue, &etb);
    if (self->state == State::Created) {
        // A coroutine that was never started gets the usual RuntimeWarning, and a failure to warn
        // is reported as unraisable.
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited",
                             self->qualname) < 0)
            PyErr_WriteUnraisable(o);
        destroy_frame(self);
    } else {
        // A suspended coroutine is closed so its catch blocks and destructors run; errors cannot
        // propagate from a finalizer and are reported as unraisable.
        PyObject *r = coro_close(o, nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(o);
    }
    PyErr_Restore(etype, evalue, etb);
}

// Visits every reference the frame holds that the collector can see: the promise slots, the
// parameters recorded by note_param and the Locals registered by attach.
int coro_traverse(PyObject *o, visitproc visit, void *arg) {
    CoroObject *self = as_coro(o);
    Py_VISIT(self->name);
    Py_VISIT(self->qualname);
    // Once destroy_frame has run, the handle is null and there is nothing left to visit.
    if (self->handle) {
        CoroPromise &p = self->handle.promise();
        Py_VISIT(p.awaiting);
        Py_VISIT(p.yielded);
        Py_VISIT(p.resume_value);
        Py_VISIT(p.result);
        for (py::handle *param : p.params) Py_VISIT(param->ptr());
        for (Local *local : p.locals) Py_VISIT(local->ptr());
    }
    return 0;
}

// Part of unreachable garbage: the finalizer has already offered the body GeneratorExit, so
// what is left of the frame goes, its parameters with it.
int coro_clear(PyObject *o) {
    CoroObject *self = as_coro(o);
    // A running body's frame is in use further up the C stack, so it is left alone.
    if (!self->running) destroy_frame(self);
    return 0;
}

void coro_dealloc(PyObject *o) {
    CoroObject *self = as_coro(o);
    // The object is untracked first, so the collector does not visit it while the finalizer and
    // teardown run.
    PyObject_GC_UnTrack(o);
    if (PyObject_CallFinalizerFromDealloc(o) < 0) return;  // resurrected
    if (self->weakreflist) PyObject_ClearWeakRefs(o);
    // Freeing the frame runs ~CoroPromise and the body's destructors, which release what the frame
    // holds.
    destroy_frame(self);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    PyTypeObject *tp = Py_TYPE(o);
    tp->tp_free(o);
}

PyObject *coro_repr(PyObject *o) {
    return PyUnicode_FromFormat("<coroutine object %S at %p>", as_coro(o)->qualname, o);
}

PyObject *get_running(PyObject *o, void *) { return PyBool_FromLong(as_coro(o)->running); }
PyObject *get_name(PyObject *o, void *) { return Py_NewRef(as_coro(o)->name); }
PyObject *get_qualname(PyObject *o, void *) { return Py_NewRef(as_coro(o)->qualname); }
// cr_await is the iterator being waited on, or None when the coroutine is not suspended or has no
// frame.
PyObject *get_await(PyObject *o, void *) {
    CoroObject *self = as_coro(o);
    PyObject *it = self->handle && self->state == State::Suspended ? self->handle.promise().awaiting
                                                                    : nullptr;
    return Py_NewRef(it ? it : Py_None);
}
int set_str(PyObject **slot, PyObject *v) {
    // A null v means deletion, which is refused like a non-string; otherwise the old string is
    // released and replaced.
    if (!v || !PyUnicode_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "name must be set to a string object");
        return -1;
    }
    Py_INCREF(v);
    Py_SETREF(*slot, v);
    return 0;
}
int set_name(PyObject *o, PyObject *v, void *) { return set_str(&as_coro(o)->name, v); }
int set_qualname(PyObject *o, PyObject *v, void *) { return set_str(&as_coro(o)->qualname, v); }

// throw uses the fastcall signature; the double cast stores it in the PyCFunction slot through a
// generic function pointer.
PyMethodDef coro_methods[] = {
    {"send", coro_send_method, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw_method)),
     METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next "
     "iterated value or raise StopIteration."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Besides __await__, am_send lets PyIter_Send on this object call coro_send directly, without
// going through the send method.
PyAsyncMethods coro_as_async = {coro_await, nullptr, nullptr, coro_send};

// If PyType_Ready fails, the error is thrown and ready stays false, so a later call tries again.
PyTypeObject *coro_type() {
    static bool ready = false;
    if (!ready) {
        CoroType.tp_name = "kestrelix.coroutine";
        CoroType.tp_basicsize = sizeof(CoroObject);
        CoroType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        CoroType.tp_doc = "A coroutine implemented in C++.";
        CoroType.tp_dealloc = coro_dealloc;
        CoroType.tp_finalize = coro_finalize;
        CoroType.tp_traverse = coro_traverse;
        CoroType.tp_clear = coro_clear;
        CoroType.tp_repr = coro_repr;
        CoroType.tp_as_async = &coro_as_async;
        CoroType.tp_iternext = coro_iternext;
        CoroType.tp_methods = coro_methods;
        CoroType.tp_getset = coro_getset;
        CoroType.tp_weaklistoffset = offsetof(CoroObject, weakreflist);
        if (PyType_Ready(&CoroType) < 0) throw py::error_already_set();
        ready = true;
    }
    return &CoroType;
}

}  // namespace

// Runs before initial_suspend, so the Python object exists before the body has run. owner is
// borrowed: the returned Coro takes the only reference created here.
Coro CoroPromise::get_return_object() {
    PyTypeObject *tp = coro_type();
    CoroObject *self = PyObject_GC_New(CoroObject, tp);
    if (!self) throw py::error_already_set();
    self->handle = std::coroutine_handle<CoroPromise>::from_promise(*this);
    self->state = State::Created;
    self->running = false;
    static PyObject *const unnamed = PyUnicode_InternFromString("coroutine");  // kept for the process
    self->name = Py_NewRef(unnamed);
    self->qualname = Py_NewRef(unnamed);
    self->weakreflist = nullptr;
    owner = reinterpret_cast<PyObject *>(self);
    // Tracking starts only after every field is set, because coro_traverse reads the handle and
    // the promise.
    PyObject_GC_Track(owner);
    return Coro(py::reinterpret_steal<py::object>(owner));
}

// Runs when the frame is destroyed and releases any slot still set, such as a value yielded before
// close freed the frame.
CoroPromise::~CoroPromise() {
    Py_CLEAR(awaiting);
    Py_CLEAR(yielded);
    Py_CLEAR(resume_value);
    Py_CLEAR(result);
}

Coro &Coro::named(py::handle name, py::handle qualname) {
    CoroObject *self = as_coro(ptr());
    Py_SETREF(self->name, Py_NewRef(name.ptr()));
    Py_SETREF(self->qualname, Py_NewRef(qualname.ptr()));
    return *this;
}

// Performs the first step of the await: gets the iterator and sends None once. It returns true,
// with no suspension, when the awaitable finishes or fails at once. It returns false after leaving
// awaiting and yielded set for run_body.
bool PyAwait::await_ready() {
    PyObject *it = awaitable_iter(awaitable.ptr());
    // From here the iterator (which the collector sees through the promise) keeps what it needs;
    // a reference held by the awaiter, inside the frame, would be hidden from the collector.
    awaitable = py::object();
    if (!it) {
        // The failure is parked in pending; await_resume rethrows it at the co_await.
        promise->pending = capture_error();
        return true;
    }
    PyObject *res = nullptr;
    PySendResult r = PyIter_Send(it, Py_None, &res);
    if (r == PYGEN_NEXT) {
        promise->awaiting = it;
        promise->yielded = res;
        return false;
    }
    Py_DECREF(it);
    if (r == PYGEN_RETURN)
        promise->resume_value = res;
    else
        promise->pending = capture_error();
    return true;
}

py::object PyAwait::await_resume() {
    // Reads what await_ready or after_subiter parked; pending is cleared before the rethrow, so
    // the next await starts clean.
    if (promise->pending) {
        std::exception_ptr ex = promise->pending;
        promise->pending = nullptr;
        std::rethrow_exception(ex);
    }
    PyObject *v = promise->resume_value;
    promise->resume_value = nullptr;
    // When no value was parked, None is returned.
    return py::reinterpret_steal<py::object>(v ? v : Py_NewRef(Py_None));
}

// The frame allocated last on this thread, for the promise constructed in it right after.
thread_local const char *t_new_frame = nullptr;
thread_local std::size_t t_new_frame_size = 0;

// Records the frame's address and size just before the compiler constructs the promise inside it,
// where note_frame reads them; no other frame allocation may happen on this thread in between.
void *CoroPromise::operator new(std::size_t size) {
    void *frame = ::operator new(size);
    t_new_frame = static_cast<const char *>(frame);
    t_new_frame_size = size;
    return frame;
}

void CoroPromise::note_frame() noexcept {
    frame_begin = t_new_frame;
    frame_end = t_new_frame + t_new_frame_size;
}

// A Local joins the running coroutine when it lives in that coroutine's frame (where the
// variables that outlast an await are kept); on the stack it needs no such care.
void Local::attach() noexcept {
    CoroPromise *p = t_running;
    const char *at = reinterpret_cast<const char *>(this);
    // A Local is not registered outside a running body, or when its address lies outside the
    // running frame's bytes.
    if (!p || at < p->frame_begin || at >= p->frame_end) return;
    promise_ = p;
    p->locals.push_back(this);
}

void Local::detach() noexcept {
    if (!promise_) return;
    auto &v = promise_->locals;
    // Locals are usually destroyed in reverse order of construction, so the search starts at the
    // end.
    for (auto it = v.end(); it != v.begin();) {
        --it;
        if (*it == this) {
            v.erase(it);
            break;
        }
    }
}

Outcome PyTryAwait::await_resume() {
    try {
        return Outcome(PyAwait::await_resume());
    } catch (py::error_already_set &e) {
        // Only errors that match classes become an Outcome; the rest propagate as they would from
        // a plain co_await.
        if (!detail::catches(e, classes)) throw;
        return Outcome(std::move(e));
    }
}

void register_coroutine_type() {
    py::module_::import("collections.abc")
        .attr("Coroutine")
        .attr("register")(py::handle(reinterpret_cast<PyObject *>(coro_type())));
}

}  // namespace kx
