/*
 * Builds Python function objects of a C++ type from a C++ invoker and a signature written as text.
 * make_function runs Parser over the text to get Param records, works out the binding plan (npos,
 * var_pos, var_kw), builds an inspect.Signature and the dunder attributes in the instance dict,
 * and then allocates a FunctionObject that owns the Impl. On each call, fn_vectorcall binds the
 * arguments with bind into a vector of borrowed pointers, records the function as running on this
 * thread through Running, and passes that vector to the invoker; any C++ exception becomes the
 * pending Python error. defining_class and super read that thread-local record, so they only work
 * while a function made here is being invoked on the current thread.
 */
#include "core/function.hpp"

#include "core/errors.hpp"
#include "core/unit.hpp"

#include <cctype>
#include <cxxabi.h>
#include <stdexcept>

using namespace pybind11::literals;

namespace kx {
namespace {

// ---------------------------------------------------------------------------------------------
// Parameters and binding

enum class Kind { PositionalOnly = 0, PositionalOrKeyword = 1, VarPositional = 2, KeywordOnly = 3, VarKeyword = 4 };

// One declared parameter. default_ and annotation stay null rather than None when absent, and bind
// and make_function test them by the truth of the py::object.
struct Param {
    py::object name;        // interned str
    Kind kind;
    py::object default_;    // null: required
    py::object annotation;  // null: none
};

// The binding plan, filled by make_function. For "(a, b=1, *args, c, **kw)" the params are a, b,
// args, c, kw, which gives npos=2, var_pos=2 and var_kw=4.
struct Impl {
    std::vector<Param> params;
    Py_ssize_t npos = 0;       // parameters that take positional arguments
    Py_ssize_t var_pos = -1;   // index of *args, or -1
    Py_ssize_t var_kw = -1;    // index of **kwargs, or -1
    bool coroutine = false;
    Invoker invoke;
};

// Instance layout. vectorcall sits at tp_vectorcall_offset, and dict and weakreflist are found
// through the offsets set in function_type. name, qualname and defining_class are strong
// references, and impl is owned and deleted in fn_dealloc.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *weakreflist;
    PyObject *name;            // str
    PyObject *qualname;        // str
    PyObject *defining_class;  // or null
    Impl *impl;
};

FunctionObject *as_fn(PyObject *o) { return reinterpret_cast<FunctionObject *>(o); }

// The function whose invoker is running on this thread. Nested calls save and restore it through
// Running.
thread_local FunctionObject *t_running = nullptr;

// The destructor puts back the outer function even when invoke throws. The record is set only
// while invoke runs, not while any object it returned is used later.
struct Running {
    FunctionObject *saved;
    explicit Running(FunctionObject *f) : saved(t_running) { t_running = f; }
    ~Running() { t_running = saved; }
};

// Formats the message like CPython's, "f() takes ...", sets TypeError and throws, so
// fn_vectorcall's catch restores it as the pending error.
[[noreturn]] void type_error(FunctionObject *f, const std::string &what) {
    PyErr_Format(PyExc_TypeError, "%U() %s", f->qualname, what.c_str());
    throw py::error_already_set();
}

// The name must be a str, because it is cast to std::string.
std::string quoted(const py::object &name) { return "'" + name.cast<std::string>() + "'"; }

// Match the call's arguments to the declared parameters, as Python does for a def.
void bind(FunctionObject *f, PyObject *const *args, size_t nargsf, PyObject *kwnames,
          std::vector<PyObject *> &out, py::object &star_args, py::object &star_kwargs) {
    // out holds borrowed pointers into args, into the defaults owned by Impl, or into star_args
    // and star_kwargs. The caller's objects must therefore outlive every use of out.
    const Impl &im = *f->impl;
    const auto n = static_cast<Py_ssize_t>(im.params.size());
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    out.assign(static_cast<std::size_t>(n), nullptr);

    // Positional arguments fill the first npos slots and the rest go to *args. With npos=2 and
    // *args, the call f(1, 2, 3, 4) gives out[0]=1, out[1]=2 and star_args=(3, 4).
    Py_ssize_t taken = std::min(nargs, im.npos);
    for (Py_ssize_t i = 0; i < taken; ++i) out[i] = args[i];
    if (nargs > im.npos) {
        if (im.var_pos < 0) {
            type_error(f, "takes " + std::to_string(im.npos) + " positional argument" +
                              (im.npos == 1 ? "" : "s") + " but " + std::to_string(nargs) +
                              (nargs == 1 ? " was" : " were") + " given");
        }
        star_args = py::reinterpret_steal<py::object>(PyTuple_New(nargs - im.npos));
        for (Py_ssize_t i = im.npos; i < nargs; ++i)
            PyTuple_SET_ITEM(star_args.ptr(), i - im.npos, Py_NewRef(args[i]));
    } else if (im.var_pos >= 0) {
        // An empty tuple is still made, so the final loop can fill the *args slot.
        star_args = py::reinterpret_steal<py::object>(PyTuple_New(0));
    }
    if (im.var_kw >= 0) star_kwargs = py::dict();

    // In the vectorcall array the keyword values follow the positional ones, so the k-th keyword
    // name's value is args[nargs + k].
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        PyObject *value = args[nargs + k];
        Py_ssize_t found = -1;
        // The first pass compares by identity, which hits whenever the caller's keyword string is
        // the same object as the interned parameter name. The second pass falls back to string
        // equality.
        for (Py_ssize_t i = 0; i < n && found < 0; ++i)
            if (im.params[i].name.ptr() == key) found = i;
        for (Py_ssize_t i = 0; i < n && found < 0; ++i) {
            int eq = PyUnicode_Compare(im.params[i].name.ptr(), key);
            // PyUnicode_Compare returns -1 both for "less than" and for failure, so PyErr_Occurred
            // tells the two apart.
            if (eq == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (eq == 0) found = i;
        }
        // A name that matches a positional-only parameter goes into **kwargs when there is one, as
        // in Python, and is an error only without it. A name equal to the *args or **kwargs
        // parameter itself is handled like an unknown name.
        Kind kind = found >= 0 ? im.params[found].kind : Kind::VarKeyword;
        if (found >= 0 && (kind == Kind::PositionalOrKeyword || kind == Kind::KeywordOnly)) {
            // A slot already filled by a positional argument or an earlier keyword is an error.
            // For example, f(1, a=2) where a is the first parameter.
            if (out[found]) type_error(f, "got multiple values for argument " + quoted(im.params[found].name));
            out[found] = value;
        } else if (im.var_kw >= 0) {
            if (PyDict_SetItem(star_kwargs.ptr(), key, value) < 0) throw py::error_already_set();
        } else if (found >= 0 && kind == Kind::PositionalOnly) {
            type_error(f, "got some positional-only arguments passed as keyword arguments: " +
                              quoted(im.params[found].name));
        } else {
            type_error(f, "got an unexpected keyword argument " +
                              quoted(py::reinterpret_borrow<py::object>(key)));
        }
    }

    // Empty slots take the *args tuple, the **kwargs dict or the default, in that order. Any slot
    // still empty is reported as a missing argument, the first one found.
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Param &p = im.params[i];
        if (out[i]) continue;
        if (p.kind == Kind::VarPositional) {
            out[i] = star_args.ptr();
        } else if (p.kind == Kind::VarKeyword) {
            out[i] = star_kwargs.ptr();
        } else if (p.default_) {
            out[i] = p.default_.ptr();
        } else {
            type_error(f, std::string("missing 1 required ") +
                              (p.kind == Kind::KeywordOnly ? "keyword-only" : "positional") +
                              " argument: " + quoted(p.name));
        }
    }
}

// Entry point for every call, including tp_call through PyVectorcall_Call. The Python error is set
// only here, at the boundary, and nullptr is returned to signal it.
PyObject *fn_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    FunctionObject *f = as_fn(self);
    try {
        std::vector<PyObject *> bound;
        py::object star_args, star_kwargs;
        bind(f, args, nargsf, kwnames, bound, star_args, star_kwargs);
        Running running(f);
        py::object result = f->impl->invoke(bound.data());
        // For a coroutine function, the coroutine object that was returned is given this
        // function's name and qualname.
        if (f->impl->coroutine && result) {
            Coro(result).named(f->name, f->qualname);
        }
        // release hands the new reference to the caller.
        return result.release().ptr();
    } catch (abi::__forced_unwind &) {
        throw;  // a thread being torn down by the runtime must unwind
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

// Like a Python function, access through the class (obj null or None) gives the function itself,
// and access through an instance gives a bound method.
PyObject *fn_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *fn_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_fn(self)->qualname, self);
}

// Visits the dict, the defining class and the defaults and annotations held by impl. Objects
// captured by the invoker cannot be visited.
int fn_traverse(PyObject *self, visitproc visit, void *arg) {
    FunctionObject *f = as_fn(self);
    Py_VISIT(f->dict);
    Py_VISIT(f->defining_class);
    if (f->impl)
        for (const Param &p : f->impl->params) {
            Py_VISIT(p.default_.ptr());
            Py_VISIT(p.annotation.ptr());
        }
    return 0;
}

// Breaks cycles through the dict and the defining class. Name, qualname and impl stay in place
// until fn_dealloc.
int fn_clear(PyObject *self) {
    FunctionObject *f = as_fn(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->defining_class);
    return 0;
}

// Untracks the object first so the collector never walks it half-destroyed, and clears weak
// references before any field goes. Deleting impl releases the params and everything the invoker
// captured.
void fn_dealloc(PyObject *self) {
    FunctionObject *f = as_fn(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    delete f->impl;
    f->impl = nullptr;
    Py_TYPE(self)->tp_free(self);
}

// Zero-initialised here and filled by the first call to function_type.
PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Readies the type on first use. If PyType_Ready fails, ready stays false and the next call tries
// again.
PyTypeObject *function_type() {
    static bool ready = false;
    if (!ready) {
        FunctionType.tp_name = "kestrelix.function";
        FunctionType.tp_basicsize = sizeof(FunctionObject);
        // HAVE_VECTORCALL sends calls through each instance's vectorcall pointer.
        // METHOD_DESCRIPTOR lets CPython call obj.m() with obj as the first argument without
        // creating a bound method object.
        FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                Py_TPFLAGS_METHOD_DESCRIPTOR;
        FunctionType.tp_doc = "A function implemented in C++.";
        FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        FunctionType.tp_call = PyVectorcall_Call;
        FunctionType.tp_descr_get = fn_descr_get;
        FunctionType.tp_repr = fn_repr;
        FunctionType.tp_traverse = fn_traverse;
        FunctionType.tp_clear = fn_clear;
        FunctionType.tp_dealloc = fn_dealloc;
        FunctionType.tp_dictoffset = offsetof(FunctionObject, dict);
        FunctionType.tp_weaklistoffset = offsetof(FunctionObject, weakreflist);
        if (PyType_Ready(&FunctionType) < 0) throw py::error_already_set();
        ready = true;
    }
    return &FunctionType;
}

// ---------------------------------------------------------------------------------------------
// The signature text

[[noreturn]] void bad_signature(const std::string &where, const std::string &text, const std::string &why) {
    // This is a C++ exception, not a Python error, because a signature is parsed when the function
    // is made. The message names the function, the reason and the whole text.
    throw std::runtime_error("bad signature for " + where + ": " + why + " in \"" + text + "\"");
}

// A recursive-descent parser over text_, with a cursor in pos_. Every token helper skips
// whitespace first. Names are resolved through lookup while parsing, so annotations and defaults
// become real objects, and `{}` defaults use up placeholders_ in order.
class Parser {
public:
    Parser(std::string where, std::string text, const Unit *unit, std::vector<py::object> placeholders)
        : where_(std::move(where)), text_(std::move(text)), unit_(unit),
          placeholders_(std::move(placeholders)) {}

    // A type expression on its own.
    py::object parse_type() {
        py::object t = type_expr();
        skip_space();
        if (pos_ != text_.size()) fail("unexpected text");
        return t;
    }

    // "(params) [-> type]"
    void parse(std::vector<Param> &params, py::object &returns) {
        // For "(a, /, b, *, c=1)", the "/" records slot_at=1, and the "*" followed by "," adds no
        // parameter but makes c KeywordOnly. After ")", params[0] becomes PositionalOnly. A
        // trailing comma before ")" is accepted.
        expect("(");
        bool keyword_only = false;
        std::size_t slash_at = std::string::npos;
        while (!peek(")")) {
            if (accept("/")) {
                slash_at = params.size();
            } else if (accept("**")) {
                params.push_back(param(Kind::VarKeyword));
            } else if (accept("*")) {
                keyword_only = true;
                if (!peek(",") && !peek(")")) params.push_back(param(Kind::VarPositional));
            } else {
                params.push_back(param(keyword_only ? Kind::KeywordOnly : Kind::PositionalOrKeyword));
            }
            // A missing comma ends the loop, so the expect(")") that follows reports the stray
            // text.
            if (!accept(",")) break;
        }
        expect(")");
        if (slash_at != std::string::npos)
            for (std::size_t i = 0; i < slash_at; ++i) params[i].kind = Kind::PositionalOnly;
        if (accept("->")) returns = type_expr();
        skip_space();
        if (pos_ != text_.size()) fail("unexpected text");
        // The number of `{}` places must equal the number of placeholders. Too few placeholders
        // fails in default_value, and too many fails here.
        if (next_placeholder_ != placeholders_.size()) fail("more default objects than {} places");
    }

private:
    // The name is interned so that bind can match keywords by identity first.
    Param param(Kind kind) {
        Param p{py::reinterpret_steal<py::object>(PyUnicode_InternFromString(identifier().c_str())), kind,
                py::object(), py::object()};
        if (accept(":")) p.annotation = type_expr();
        if (accept("=")) {
            if (kind == Kind::VarPositional || kind == Kind::VarKeyword) fail("a default for *args");
            p.default_ = default_value();
        }
        return p;
    }

    // `|` is evaluated with PyNumber_Or, the operator Python itself uses, grouping from the left:
    // "int | str | None" is (int | str) | None.
    py::object type_expr() {
        py::object t = type_primary();
        while (accept("|")) {
            py::object rhs = type_primary();
            PyObject *u = PyNumber_Or(t.ptr(), rhs.ptr());
            if (!u) throw py::error_already_set();
            t = py::reinterpret_steal<py::object>(u);
        }
        return t;
    }

    // Quoted text stays a str forward reference, "..." gives Ellipsis, and a bare "[...]" gives a
    // list, as in Callable[[int], str]. Otherwise a dotted name is read, with an optional
    // subscript.
    py::object type_primary() {
        skip_space();
        if (peek_quote()) return py::str(string_literal());
        if (accept("...")) return py::ellipsis();
        if (accept("[")) {
            py::list items;
            while (!peek("]")) {
                items.append(type_expr());
                if (!accept(",")) break;
            }
            expect("]");
            return std::move(items);
        }
        std::string name = identifier();
        // None is handled before lookup, so it is never looked up as a name.
        py::object t = name == "None" ? py::object(py::none()) : lookup(name, true);
        while (accept(".")) t = t.attr(identifier().c_str());
        if (accept("[")) {
            std::vector<py::object> args;
            while (!peek("]")) {
                args.push_back(type_expr());
                if (!accept(",")) break;
            }
            expect("]");
            py::object key;
            // One subscript argument is passed alone and several are passed as a tuple, matching
            // Python's X[a] and X[a, b]. "Dict[str, int]" indexes Dict with (str, int).
            if (args.size() == 1) {
                key = args[0];
            } else {
                py::tuple tup(args.size());
                for (std::size_t i = 0; i < args.size(); ++i) tup[i] = args[i];
                key = std::move(tup);
            }
            PyObject *r = PyObject_GetItem(t.ptr(), key.ptr());
            if (!r) throw py::error_already_set();
            t = py::reinterpret_steal<py::object>(r);
        }
        return t;
    }

    // `{}` is tried first, then strings, then "()" (only the empty tuple), then numbers. Any other
    // name is a literal or is looked up in the unit's module and then builtins, never typing.
    py::object default_value() {
        skip_space();
        if (accept("{}")) {
            if (next_placeholder_ >= placeholders_.size()) fail("no default object for {}");
            return placeholders_[next_placeholder_++];
        }
        if (peek_quote()) return py::str(string_literal());
        if (accept("()")) return py::tuple();
        // c is '\0' at the end of the text, which falls through to identifier and fails there.
        char c = pos_ < text_.size() ? text_[pos_] : '\0';
        if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) return number();
        std::string name = identifier();
        if (name == "None") return py::none();
        if (name == "True") return py::bool_(true);
        if (name == "False") return py::bool_(false);
        py::object v = lookup(name, false);
        while (accept(".")) v = v.attr(identifier().c_str());
        return v;
    }

    // Scans letters, digits, '.' and a sign right after e or E, so "1e-3" is read whole. A '.',
    // 'e' or 'E' makes the literal a float, except for hex, where 'e' is a digit: "0x1e" gives int
    // 30.
    py::object number() {
        std::size_t start = pos_;
        if (text_[pos_] == '-') ++pos_;
        bool is_float = false;
        while (pos_ < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '.' ||
                ((text_[pos_] == '-' || text_[pos_] == '+') && (text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E')))) {
            if (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E') is_float = true;
            ++pos_;
        }
        std::string lit = text_.substr(start, pos_ - start);
        if (lit.rfind("0x", 0) == 0 || lit.rfind("-0x", 0) == 0) is_float = false;
        PyObject *v = is_float ? PyFloat_FromString(py::str(lit).ptr())
                               : PyLong_FromString(lit.c_str(), nullptr, 0);
        if (!v) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(v);
    }

    // A name of the unit's module, then of typing (annotations only), then builtins.
    py::object lookup(const std::string &name, bool annotation) {
        // A name missing from the unit's dict returns null, and the search moves on.
        if (unit_ && unit_->dict()) {
            PyObject *v = PyDict_GetItemString(unit_->dict(), name.c_str());
            if (v) return py::reinterpret_borrow<py::object>(v);
        }
        // typing is searched only for annotations, so a default never resolves to a typing object.
        if (annotation) {
            py::object typing = import_module("typing");
            if (py::hasattr(typing, name.c_str())) return typing.attr(name.c_str());
        }
        py::object builtins = import_module("builtins");
        if (py::hasattr(builtins, name.c_str())) return builtins.attr(name.c_str());
        fail("unknown name '" + name + "'");
    }

    std::string string_literal() {
        char q = text_[pos_++];
        std::string out;
        while (pos_ < text_.size() && text_[pos_] != q) {
            char c = text_[pos_++];
            if (c == '\\' && pos_ < text_.size()) {
                char e = text_[pos_++];
                out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
            } else {
                out += c;
            }
        }
        if (pos_ >= text_.size()) fail("unterminated string");
        ++pos_;
        return out;
    }

    // Accepts letters, digits and underscore. The position in the error message counts bytes from
    // the start of the text.
    std::string identifier() {
        skip_space();
        std::size_t start = pos_;
        while (pos_ < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_'))
            ++pos_;
        if (start == pos_) fail("a name expected at " + std::to_string(start));
        return text_.substr(start, pos_ - start);
    }

    void skip_space() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }
    bool peek_quote() {
        skip_space();
        return pos_ < text_.size() && (text_[pos_] == '\'' || text_[pos_] == '"');
    }
    // Matches a token without consuming it. The match is by prefix, so peek("*") is also true
    // before "**", which is why parse tries "**" first.
    bool peek(const char *tok) {
        skip_space();
        return text_.compare(pos_, std::char_traits<char>::length(tok), tok) == 0;
    }
    bool accept(const char *tok) {
        if (!peek(tok)) return false;
        pos_ += std::char_traits<char>::length(tok);
        return true;
    }
    void expect(const char *tok) {
        if (!accept(tok)) fail(std::string("'") + tok + "' expected at " + std::to_string(pos_));
    }
    [[noreturn]] void fail(const std::string &why) { bad_signature(where_, text_, why); }

    std::string where_;
    std::string text_;
    const Unit *unit_;
    std::vector<py::object> placeholders_;
    // Index of the next placeholder that `{}` will take.
    std::size_t next_placeholder_ = 0;
    std::size_t pos_ = 0;
};

// Builds an empty code object only for its flags and qualname, so inspect.iscoroutinefunction,
// which reads co_flags, and other readers of __code__ see what a def would give. co_qualname
// exists from Python 3.11 on, hence the version test.
py::object code_object(const std::string &filename, const std::string &name, const std::string &qualname,
                       bool coroutine) {
    PyCodeObject *code = PyCode_NewEmpty(filename.c_str(), name.c_str(), 0);
    if (!code) throw py::error_already_set();
    auto c = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(code));
    int flags = CO_OPTIMIZED | CO_NEWLOCALS | (coroutine ? CO_COROUTINE : 0);
    py::dict changes;
    changes["co_flags"] = flags;
#if PY_VERSION_HEX >= 0x030B0000
    changes["co_qualname"] = qualname;
#endif
    return c.attr("replace")(**changes);
}

}  // namespace

namespace detail {

// Parses, derives the plan, checks arity and builds the Signature before allocating anything.
// Until then the Impl is held by a unique_ptr, so a failure leaks nothing.
py::object make_function(FunctionSpec spec) {
    if (spec.qualname.empty()) spec.qualname = spec.name;
    // "kestrelix" stands in as the module for functions made without a unit. The value appears in
    // error messages and in __module__.
    std::string module = spec.unit ? spec.unit->qualname() : std::string("kestrelix");
    std::string where = module + "." + spec.qualname;

    auto impl = std::make_unique<Impl>();
    py::object returns;
    Parser(where, spec.signature, spec.unit, std::move(spec.placeholders)).parse(impl->params, returns);
    impl->coroutine = spec.coroutine;
    impl->invoke = std::move(spec.invoke);
    for (std::size_t i = 0; i < impl->params.size(); ++i) {
        Kind k = impl->params[i].kind;
        // npos ends up one past the last parameter that takes positional arguments.
        if (k == Kind::PositionalOnly || k == Kind::PositionalOrKeyword) impl->npos = static_cast<Py_ssize_t>(i) + 1;
        if (k == Kind::VarPositional) impl->var_pos = static_cast<Py_ssize_t>(i);
        if (k == Kind::VarKeyword) impl->var_kw = static_cast<Py_ssize_t>(i);
    }
    // The invoker indexes the bound array by position, so every declared parameter, *args and
    // **kwargs included, needs one C++ parameter.
    if (impl->params.size() != spec.arity) {
        throw std::runtime_error(where + ": the signature declares " + std::to_string(impl->params.size()) +
                                 " parameters but the C++ function takes " + std::to_string(spec.arity));
    }

    // The Python-visible description: inspect.Signature, annotations, defaults.
    py::object inspect = import_module("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object empty = Parameter.attr("empty");
    py::list parameters;
    py::dict annotations;
    py::list pos_defaults;
    py::dict kw_defaults;
    for (const Param &p : impl->params) {
        py::dict kw;
        if (p.default_) kw["default"] = p.default_;
        if (p.annotation) {
            kw["annotation"] = p.annotation;
            annotations[p.name] = p.annotation;
        }
        // The Kind values equal inspect.Parameter's kinds (POSITIONAL_ONLY=0 through
        // VAR_KEYWORD=4), so the int is a valid kind.
        parameters.append(Parameter(p.name, static_cast<int>(p.kind), **kw));
        // As for a def, __defaults__ holds positional defaults in order, and keyword-only defaults
        // go to __kwdefaults__ by name.
        if (p.default_ && (p.kind == Kind::PositionalOnly || p.kind == Kind::PositionalOrKeyword))
            pos_defaults.append(p.default_);
        if (p.default_ && p.kind == Kind::KeywordOnly) kw_defaults[p.name] = p.default_;
    }
    py::object signature = returns ? inspect.attr("Signature")(parameters, "return_annotation"_a = returns)
                                   : inspect.attr("Signature")(parameters);
    if (returns) annotations["return"] = returns;

    PyTypeObject *tp = function_type();
    FunctionObject *f = PyObject_GC_New(FunctionObject, tp);
    if (!f) throw py::error_already_set();
    f->vectorcall = fn_vectorcall;
    f->dict = PyDict_New();
    f->weakreflist = nullptr;
    f->name = PyUnicode_FromString(spec.name.c_str());
    f->qualname = PyUnicode_FromString(spec.qualname.c_str());
    f->defining_class = nullptr;
    f->impl = impl.release();
    // Every field is set before fn takes ownership, so if the check below throws, fn_dealloc sees
    // null or valid pointers. Tracking starts only once the fields are set.
    auto fn = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));
    PyObject_GC_Track(fn.ptr());
    if (!f->dict || !f->name || !f->qualname) throw py::error_already_set();

    // The attributes live in the instance dict found through tp_dictoffset, so they can be read
    // and reassigned like ordinary attributes. __name__ and __qualname__ share the str objects
    // held in the C fields.
    py::dict d = py::reinterpret_borrow<py::dict>(f->dict);
    d["__name__"] = py::handle(f->name);
    d["__qualname__"] = py::handle(f->qualname);
    d["__module__"] = module;
    d["__doc__"] = spec.doc ? py::object(py::str(spec.doc)) : py::object(py::none());
    d["__signature__"] = signature;
    d["__annotations__"] = annotations;
    d["__defaults__"] = pos_defaults.empty() ? py::object(py::none()) : py::object(py::tuple(pos_defaults));
    d["__kwdefaults__"] = kw_defaults.empty() ? py::object(py::none()) : py::object(kw_defaults);
    // __globals__ is the unit's module dict itself, where typing.get_type_hints resolves string
    // annotations. Without a unit it is a fresh empty dict.
    d["__globals__"] = spec.unit && spec.unit->dict() ? py::reinterpret_borrow<py::object>(spec.unit->dict())
                                                       : py::object(py::dict());
    d["__code__"] = code_object("<" + module + ">", spec.name, spec.qualname, spec.coroutine);
    return fn;
}

}  // namespace detail

// Parses one annotation on its own, with no placeholders, so `{}` cannot appear in it.
py::object type_expr(const Unit *unit, const std::string &text) {
    return Parser(unit ? unit->qualname() : std::string("kestrelix"), text, unit, {}).parse_type();
}

// An exact type check. The type lacks Py_TPFLAGS_BASETYPE, so there are no subclasses to miss.
bool is_function(py::handle o) { return Py_TYPE(o.ptr()) == function_type(); }

// Replaces any earlier class and releases its reference. Objects that are not functions made here
// are ignored without error.
void set_defining_class(py::handle fn, py::handle cls) {
    if (!is_function(fn)) return;
    Py_XSETREF(as_fn(fn.ptr())->defining_class, Py_NewRef(cls.ptr()));
}

// Raises RuntimeError when no function made here is running on this thread, or when the one
// running has no defining class.
py::object defining_class() {
    if (!t_running || !t_running->defining_class)
        raise(PyExc_RuntimeError, py::str("super(): not inside a method of a class made in C++"));
    return py::reinterpret_borrow<py::object>(t_running->defining_class);
}

// The class is passed to builtins.super explicitly, because a C++ method has no __class__ cell to
// supply it.
py::object super(py::handle self) {
    return import_module("builtins").attr("super")(defining_class(), self);
}

}  // namespace kx
