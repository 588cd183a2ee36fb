// kestrelix.grpc_client: the recording client.
//
// Every logged frame becomes a one-row Arrow record batch sent in its own Flight DoPut stream on
// the path "robot_data". log_robot_data reads the frame's values on the caller's thread and hands
// it to the backlog (recording/backlog.hpp): the images are encoded to JPEG on the backlog's own
// threads with no GIL and the record batch is laid out natively (recording/frame_batch.hpp), so
// the backlog holds encoded frames, not the caller's arrays. The pool's workers take frames in
// hand-over order and send up to MAX_IN_FLIGHT at once; each DoPut carries the deadline
// DO_PUT_TIMEOUT, and a send whose stream could not be opened because the server is unavailable
// is tried again until DO_PUT_TIMEOUT after the frame's hand-over; a send that may have reached
// the server is never sent again, so no frame is stored twice. Failures print one line per run of
// them, and a count when the run ends. An episode's end frame is sent once every earlier frame is done, alone. The
// backlog is bounded in bytes (MAX_BACKLOG_BYTES); waits on it have one overall bound; at exit it
// is drained for at most DO_PUT_TIMEOUT. Episodes are ended and reset with plain HTTP calls to
// the hosted server, once the episode's frames have been sent or given up.
#include "core/classes.hpp"
#include "core/coro.hpp"
#include "core/errors.hpp"
#include "core/unit.hpp"
#include "core/wait.hpp"
#include "package/settings.hpp"
#include "recording/backlog.hpp"
#include "recording/jpeg.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

KX_UNIT(U, "grpc_client");

namespace {

const kx::Global threading = U.import("threading");
const kx::Global ThreadPoolExecutor = U.from("concurrent.futures", "ThreadPoolExecutor");
const kx::Global cv2 = U.import("cv2");
const kx::Global np = U.import("numpy", "np");
const kx::Global pa = U.import("pyarrow", "pa");
const kx::Global flight = U.import("pyarrow.flight", "flight");
const kx::Global requests = U.import("requests");
const kx::Global config = U.import("kestrelix.config", "config");
// Limits, read at each use: the deadline of one DoPut (also the bound of every drain of the
// backlog), the most DoPuts in flight (the pool's size at construction), the most bytes of frames
// waiting to be sent.
const kx::Global DO_PUT_TIMEOUT = U.own("DO_PUT_TIMEOUT");
const kx::Global MAX_IN_FLIGHT = U.own("MAX_IN_FLIGHT");
const kx::Global MAX_BACKLOG_BYTES = U.own("MAX_BACKLOG_BYTES");

using kx::recording::Backlog;
using kx::recording::Clock;
using kx::recording::Frame;

constexpr double kDoPutTimeout = 10.0;   // seconds; the module's DO_PUT_TIMEOUT, read at each use
constexpr int kMaxInFlight = 4;          // the module's MAX_IN_FLIGHT
constexpr long long kMaxBacklogBytes = 256LL << 20;  // the module's MAX_BACKLOG_BYTES
constexpr double kHttpTimeout = 10.0;    // seconds, for the episode calls
constexpr double kInFlightGrace = 1.0;   // seconds a drain waits past its bound for sends ending
constexpr auto kSenderIdle = std::chrono::milliseconds(500);  // an idle sender leaves the pool
// A send whose stream could not be opened (the server unavailable) is tried again this often,
// within its deadline.
constexpr auto kRetryPause = std::chrono::milliseconds(100);
// The gRPC channel's reconnect back-off: the first wait, and the longest (gRPC's own grows to two
// minutes, so that a server back after an outage would be seen only minutes later).
constexpr int kReconnectFirstMs = 100;
constexpr int kReconnectMostMs = 500;
// Kinds of failure, each with its own line in a run of failures: a Flight error, a failure to
// convert or send, and a send that may have reached the server without its answer reaching us.
constexpr unsigned kFlightFailure = 1, kOtherFailure = 2, kUnconfirmedFailure = 4;
constexpr const char *kImageKeyPart = "observation.images.";
constexpr const char *kBacklogCapsule = "kestrelix.grpc_client.backlog";

double seconds(const py::handle &value) { return py::cast<double>(value); }

Clock::time_point after(double s) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Runs a C++ callable when a scope ends.
template <typename F>
struct OnExit {
    F f;
    ~OnExit() { f(); }
};
template <typename F>
OnExit(F) -> OnExit<F>;

// ---------------------------------------------------------------------------------------------
// Names used on every frame, made once (with the GIL held) and kept for the process.
struct Names {
    PyObject *timestamp, *state, *user_id, *image_part, *backlog, *native;
};

const Names &names() {
    static const Names n = [] {
        auto intern = [](const char *s) {
            PyObject *o = PyUnicode_InternFromString(s);
            if (!o) throw py::error_already_set();
            return o;
        };
        return Names{intern("timestamp"), intern("state"), intern("user_id"), intern(kImageKeyPart),
                     intern("_backlog"), intern("_native")};
    }();
    return n;
}

// The backlog object of a client (its `_backlog`): a plain object whose "_native" capsule holds
// the backlog, with read-only counters.

using BacklogPtr = std::shared_ptr<Backlog>;

// Every backlog of the process, for the drain at exit.
std::mutex g_registry_mutex;
std::vector<std::weak_ptr<Backlog>> g_registry;

BacklogPtr backlog_of_holder(const py::handle &holder) {
    py::object capsule = py::reinterpret_steal<py::object>(PyObject_GetAttr(holder.ptr(), names().native));
    if (!capsule) throw py::error_already_set();
    void *p = PyCapsule_GetPointer(capsule.ptr(), kBacklogCapsule);
    if (!p) throw py::error_already_set();
    return *static_cast<BacklogPtr *>(p);
}

BacklogPtr backlog_of(const py::handle &client) { return backlog_of_holder(client.attr("_backlog")); }

// Drop the Python references the backlog is done with (GIL held).
void drop_released(Backlog &b) {
    b.take_released().drop();
}

PyObject *g_backlog_class = nullptr;  // made once when the unit loads, kept for the process

py::object new_backlog_holder(int senders) {
    auto *holder_ptr = new BacklogPtr(std::make_shared<Backlog>(senders));
    {
        std::lock_guard<std::mutex> lock(g_registry_mutex);
        std::erase_if(g_registry, [](const std::weak_ptr<Backlog> &w) { return w.expired(); });
        g_registry.push_back(*holder_ptr);
    }
    py::capsule capsule(holder_ptr, kBacklogCapsule, [](PyObject *cap) {
        delete static_cast<BacklogPtr *>(PyCapsule_GetPointer(cap, kBacklogCapsule));
    });
    py::object holder = py::reinterpret_borrow<py::object>(g_backlog_class)();
    holder.attr("_native") = capsule;
    return holder;
}

// ---------------------------------------------------------------------------------------------
// JPEG the Python way (frames the backlog does not read natively)

// A buffer view held while the GIL is released; released again with the GIL held.
struct HeldBuffer {
    Py_buffer view{};
    bool held = false;
    ~HeldBuffer() {
        if (held) PyBuffer_Release(&view);
    }
};

bool is_uint8_format(const char *format) {
    if (!format) return true;  // no format means unsigned bytes
    if (*format && std::strchr("@=<>!|", *format)) ++format;
    return std::strcmp(format, "B") == 0;
}

// The buffer of a C-contiguous uint8 (height, width, 3) array, the kind the native encoder reads
// in place; false (and nothing held) for any other array.
bool packed_rgb(const py::handle &image, Py_buffer &view) {
    if (PyObject_GetBuffer(image.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return false;
    }
    if (view.ndim == 3 && view.itemsize == 1 && is_uint8_format(view.format) && view.shape[2] == 3 &&
        view.shape[0] > 0 && view.shape[1] > 0 && view.shape[0] <= kx::jpeg::kMaxDimension &&
        view.shape[1] <= kx::jpeg::kMaxDimension)
        return true;
    PyBuffer_Release(&view);
    return false;
}

// The JPEG bytes of a packed RGB array, encoded natively with the GIL released; nothing when the
// array is of another kind (it then goes the OpenCV way, whose conversions and errors apply).
std::optional<py::bytes> encode_native(const py::handle &image) {
    HeldBuffer buf;
    if (!packed_rgb(image, buf.view)) return std::nullopt;
    buf.held = true;
    kx::recording::Image im;
    im.rgb = static_cast<const unsigned char *>(buf.view.buf);
    im.height = static_cast<int>(buf.view.shape[0]);
    im.width = static_cast<int>(buf.view.shape[1]);
    {
        py::gil_scoped_release nogil;
        kx::recording::encode(im);
    }
    if (!im.encoded) return std::nullopt;
    return py::bytes(reinterpret_cast<const char *>(im.jpeg.data()), im.jpeg.size());
}

// The JPEG bytes the OpenCV way (swap to BGR, imencode ".jpg" at quality 95); nothing when the
// encoder reports failure. OpenCV's own errors propagate.
std::optional<py::bytes> encode_with_opencv(const py::handle &image) {
        py::object bgr = cv2.attr("cvtColor")(image, cv2.attr("COLOR_RGB2BGR"));
    py::list params;
    params.append(cv2.attr("IMWRITE_JPEG_QUALITY"));
    params.append(kx::recording::kJpegQuality);
    py::object result = cv2.attr("imencode")(".jpg", bgr, params);
    if (!kx::truthy(result[py::int_(0)])) return std::nullopt;
    return py::bytes(result[py::int_(1)].attr("tobytes")());
}

// ---------------------------------------------------------------------------------------------
// The one-row record batch of a frame, the Python way: any mapping, any value types, Arrow's own
// conversions and errors.

py::object python_batch(py::object self, py::object observation, py::object action,
                        py::object episode_end, py::object fps, py::object robot_type) {
    py::list names, arrays;
    auto add = [&](py::handle name, py::object array) {
        names.append(name);
        arrays.append(std::move(array));
    };
    auto one = [](py::object value) {
        py::list l;
        l.append(std::move(value));
        return l;
    };

    py::str timestamp("timestamp");
    if (kx::contains(observation, timestamp))
        add(timestamp, pa.attr("array")(one(observation[timestamp]), py::arg("type") = pa.attr("float64")()));
    if (PyList_Check(action.ptr()) && PyList_GET_SIZE(action.ptr()) > 0)
        add(py::str("action"), pa.attr("array")(one(action)));
    // A truthy non-bool (1, say) is recorded as True.
    add(py::str("episode_end"),
        pa.attr("array")(one(py::bool_(kx::truthy(episode_end))), py::arg("type") = pa.attr("bool_")()));
    add(py::str("user_id"),
        pa.attr("array")(one(self.attr("user_id")), py::arg("type") = pa.attr("string")()));
    if (!fps.is_none())
        add(py::str("fps"), pa.attr("array")(one(fps), py::arg("type") = pa.attr("float64")()));
    if (!robot_type.is_none())
        add(py::str("robot_type"),
            pa.attr("array")(one(robot_type), py::arg("type") = pa.attr("string")()));

    py::str image_part(kImageKeyPart);
    py::object ndarray = np.attr("ndarray");
    for (py::handle item : observation.attr("items")()) {
        py::object key = item[py::int_(0)];
        py::object value = item[py::int_(1)];
        if (!kx::contains(key, image_part) || !kx::instance_of(value, ndarray)) continue;
        std::optional<py::bytes> jpeg = encode_native(value);
        if (!jpeg) jpeg = encode_with_opencv(value);
        if (!jpeg) continue;  // the encoder declined this image: no column
        add(key, pa.attr("array")(one(*jpeg), py::arg("type") = pa.attr("binary")()));
    }

    py::str state_key("state");
    if (!kx::contains(observation, state_key))
        throw py::value_error("observation must contain 'state' key");
    py::object state = observation[state_key];
    if (!kx::instance_of(state, ndarray))
        throw py::value_error("observation['state'] must be a numpy array");
    add(state_key, pa.attr("array")(one(state.attr("tolist")())));

    return pa.attr("RecordBatch").attr("from_arrays")(arrays, py::arg("names") = names);
}

// ---------------------------------------------------------------------------------------------
// Reading a frame natively, on the caller's thread

// A float64 the way Arrow converts a Python float or a small int; nothing for anything else.
std::optional<double> plain_number(PyObject *v) {
    if (PyFloat_Check(v)) return PyFloat_AS_DOUBLE(v);
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || (i == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return std::nullopt;
        }
        if (i > (1LL << 53) || i < -(1LL << 53)) return std::nullopt;
        return static_cast<double>(i);
    }
    return std::nullopt;
}

std::optional<std::string> plain_text(PyObject *v) {
    if (!PyUnicode_Check(v)) return std::nullopt;
    Py_ssize_t n;
    const char *s = PyUnicode_AsUTF8AndSize(v, &n);
    if (!s) {
        PyErr_Clear();  // a lone surrogate: the Python way reports it
        return std::nullopt;
    }
    return std::string(s, static_cast<std::size_t>(n));
}

// A one-dimensional, non-empty float32 or float64 array in native byte order, widened to float64.
bool read_state(PyObject *state, std::vector<double> &out) {
    Py_buffer v;
    if (PyObject_GetBuffer(state, &v, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return false;
    }
    const char *f = v.format ? v.format : "B";
    if (*f == '@' || *f == '=' || *f == '<') ++f;
    bool ok = v.ndim == 1 && v.shape[0] > 0 && (std::strcmp(f, "f") == 0 || std::strcmp(f, "d") == 0);
    if (ok) {
        out.resize(static_cast<std::size_t>(v.shape[0]));
        const char *p = static_cast<const char *>(v.buf);
        for (Py_ssize_t i = 0; i < v.shape[0]; ++i, p += v.strides[0]) {
            if (*f == 'f') {
                float x;
                std::memcpy(&x, p, sizeof x);
                out[i] = x;
            } else {
                std::memcpy(&out[i], p, sizeof(double));
            }
        }
    }
    PyBuffer_Release(&v);
    return ok;
}

// The frame read natively, with its images' buffers held; nothing when any part of it needs the
// Python way (another kind of mapping or value, an array the native encoder cannot read, a frame
// the Python way rejects), with nothing held and no error set.
std::shared_ptr<Frame> read_native(PyObject *self, PyObject *obs, PyObject *action, bool end, PyObject *fps,
                                   PyObject *robot_type, PyObject *ndarray) {
    const Names &n = names();
    if (!PyDict_CheckExact(obs)) return nullptr;
    auto f = std::make_shared<Frame>();
    auto &r = f->record;
    struct Guard {  // releases the buffers taken so far when the frame is not read natively
        std::shared_ptr<Frame> &f;
        bool keep = false;
        ~Guard() {
            if (!keep)
                for (Py_buffer &v : f->views) PyBuffer_Release(&v);
        }
    } guard{f};

    PyObject *ts = PyDict_GetItemWithError(obs, n.timestamp);
    if (ts) {
        if (!(r.timestamp = plain_number(ts))) return nullptr;
    } else if (PyErr_Occurred()) {
        PyErr_Clear();
        return nullptr;
    }
    if (PyList_Check(action) && PyList_GET_SIZE(action) > 0) {
        Py_ssize_t len = PyList_GET_SIZE(action);
        r.action.resize(static_cast<std::size_t>(len));
        for (Py_ssize_t i = 0; i < len; ++i) {
            PyObject *x = PyList_GET_ITEM(action, i);
            if (!PyFloat_Check(x)) return nullptr;  // Arrow infers other types: the Python way
            r.action[i] = PyFloat_AS_DOUBLE(x);
        }
    }
    r.episode_end = end;
    PyObject *user = PyObject_GetAttr(self, n.user_id);
    if (!user) throw py::error_already_set();
    auto user_text = plain_text(user);
    Py_DECREF(user);
    if (!user_text) return nullptr;
    r.user_id = std::move(*user_text);
    if (fps != Py_None && !(r.fps = plain_number(fps))) return nullptr;
    if (robot_type != Py_None && !(r.robot_type = plain_text(robot_type))) return nullptr;

    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(obs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) return nullptr;  // the Python way's `in` test decides
        Py_ssize_t found = PyUnicode_Find(key, n.image_part, 0, PY_SSIZE_T_MAX, 1);
        if (found == -2) {
            PyErr_Clear();
            return nullptr;
        }
        if (found < 0 || !PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject *>(ndarray))) continue;
        auto column = plain_text(key);
        if (!column || column->find('\0') != std::string::npos) return nullptr;
        Py_buffer view;
        if (!packed_rgb(value, view)) return nullptr;
        f->views.push_back(view);
        kx::recording::Image &im = r.images.emplace_back();
        im.column = std::move(*column);
        im.rgb = static_cast<const unsigned char *>(view.buf);
        im.height = static_cast<int>(view.shape[0]);
        im.width = static_cast<int>(view.shape[1]);
        f->bytes += im.raw_bytes();
    }
    PyObject *state = PyDict_GetItemWithError(obs, n.state);
    if (!state) {
        PyErr_Clear();
        return nullptr;  // the Python way raises its error
    }
    if (!PyObject_TypeCheck(state, reinterpret_cast<PyTypeObject *>(ndarray)) || !read_state(state, r.state))
        return nullptr;
    f->episode_end = end;
    f->bytes += 1024 + 8 * (r.state.size() + r.action.size());
    guard.keep = true;
    return f;
}

// Python's idea of a frame's size while it waits: the arrays it holds.
std::size_t python_frame_bytes(PyObject *obs) {
    std::size_t bytes = 1024;
    if (!PyDict_Check(obs)) return bytes;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(obs, &pos, &key, &value)) {
        Py_buffer v;
        if (PyObject_CheckBuffer(value) && PyObject_GetBuffer(value, &v, PyBUF_RECORDS_RO) == 0) {
            bytes += static_cast<std::size_t>(v.len);
            PyBuffer_Release(&v);
        } else {
            PyErr_Clear();
        }
    }
    return bytes;
}

// ---------------------------------------------------------------------------------------------
// Natively built batches into pyarrow

// Schemas by column layout, imported once each (GIL held); never freed.
PyObject *g_schemas = nullptr;
std::string g_last_key;            // the layout of the last frame sent, and its schema
PyObject *g_last_schema = nullptr;

py::object schema_for(const std::string &key) {
    if (g_last_schema && key == g_last_key) return py::reinterpret_borrow<py::object>(g_last_schema);
    if (!g_schemas && !(g_schemas = PyDict_New())) throw py::error_already_set();
    py::bytes k(key);
    py::object schema;
    if (PyObject *found = PyDict_GetItemWithError(g_schemas, k.ptr())) {
        schema = py::reinterpret_borrow<py::object>(found);
    } else {
        if (PyErr_Occurred()) throw py::error_already_set();
        ArrowSchema c_schema{};
        kx::recording::export_schema(key, &c_schema);
        try {
            schema = pa.attr("Schema").attr("_import_from_c")(reinterpret_cast<std::uintptr_t>(&c_schema));
        } catch (...) {
            if (c_schema.release) c_schema.release(&c_schema);
            throw;
        }
        if (PyDict_SetItem(g_schemas, k.ptr(), schema.ptr()) != 0) throw py::error_already_set();
    }
    g_last_key = key;
    g_last_schema = schema.ptr();  // the dict keeps it
    return schema;
}

struct Batch {
    py::object batch;
    py::object schema;
};

// The frame's batch as a pyarrow RecordBatch, which takes its memory over.
Batch import_batch(Frame &f) {
    py::object schema = schema_for(f.schema_key);
    py::object batch = pa.attr("RecordBatch").attr("_import_from_c")(
        reinterpret_cast<std::uintptr_t>(&f.batch), schema);
    return {batch, schema};
}

// A frame read natively, encoded on this thread with the GIL released (a direct conversion).
py::object convert_here(Frame &f) {
    {
        py::gil_scoped_release nogil;
        for (auto &im : f.record.images) kx::recording::encode(im);
        f.schema_key = kx::recording::schema_key(f.record);
        kx::recording::export_batch(std::move(f.record), &f.batch);
    }
    for (Py_buffer &v : f.views) PyBuffer_Release(&v);
    f.views.clear();
    try {
        return import_batch(f).batch;
    } catch (...) {
        if (f.batch.release) f.batch.release(&f.batch);
        throw;
    }
}

py::object observation_to_arrow(py::object self, py::object observation, py::object action,
                                py::object episode_end, py::object fps, py::object robot_type) {
    bool end = kx::truthy(episode_end);
    if (auto f = read_native(self.ptr(), observation.ptr(), action.ptr(), end, fps.ptr(), robot_type.ptr(),
                             np.attr("ndarray").ptr()))
        return convert_here(*f);
    return python_batch(self, observation, action, episode_end, fps, robot_type);
}

// ---------------------------------------------------------------------------------------------
// Sending

// The DoPut descriptor and the call options of the last deadline, made with the GIL held and
// kept for the process: every send uses them.
PyObject *g_descriptor = nullptr;
PyObject *g_options = nullptr;
PyObject *g_options_timeout = nullptr;

py::object call_options(const py::object &timeout, bool keep) {
    if (g_options && kx::equals(timeout, g_options_timeout)) return py::reinterpret_borrow<py::object>(g_options);
    py::object options = flight.attr("FlightCallOptions")(py::arg("timeout") = timeout);
    if (keep) {
        Py_XDECREF(g_options);
        Py_XDECREF(g_options_timeout);
        g_options = py::object(options).release().ptr();
        g_options_timeout = py::object(timeout).release().ptr();
    }
    return options;
}

// DO_PUT_TIMEOUT in seconds (its default when it is None): the deadline of a send, the time a
// frame's send is tried again after an unavailable server, and the bound of a drain.
double do_put_bound() {
    py::object t = DO_PUT_TIMEOUT.get();
    return t.is_none() ? kDoPutTimeout : seconds(t);
}

// `t`, or the end of a bounded drain of the backlog `b` (when there is one) if that comes sooner.
std::optional<Clock::time_point> within_drain(Backlog *b, std::optional<Clock::time_point> t) {
    if (b)
        if (auto drain = b->send_deadline()) return t ? std::min(*t, *drain) : *drain;
    return t;
}

// The deadline of one DoPut: DO_PUT_TIMEOUT, or sooner when `cap` (the end of a frame's retries)
// or a bounded drain ends sooner (then `usual` is false).
py::object send_timeout(Backlog *b, std::optional<Clock::time_point> cap, bool &usual) {
    py::object timeout = DO_PUT_TIMEOUT.get();
    usual = true;
    cap = within_drain(b, cap);
    if (cap) {
        double left = std::max(std::chrono::duration<double>(*cap - Clock::now()).count(), 0.001);
        if (timeout.is_none() || seconds(timeout) > left) {
            usual = false;
            return py::float_(left);
        }
    }
    return timeout;
}

// One DoPut of a batch with the deadline `timeout` (kept for the next sends when `usual`).
// `opened` is set once the stream is open: pyarrow's do_put returns only when gRPC has a stream on
// a live connection (it writes the schema there), so a do_put that raised sent nothing of the
// batch, while a failure after it (write_batch, or close, which waits for the server's answer)
// may come after the batch reached the server.
void put_batch(py::object &self, const Batch &b, const py::object &timeout, bool usual, bool &opened) {
    if (!g_descriptor)
        g_descriptor = flight.attr("FlightDescriptor").attr("for_path")("robot_data").release().ptr();
    py::object streams = self.attr("client").attr("do_put")(py::handle(g_descriptor), b.schema,
                                                            py::arg("options") = call_options(timeout, usual));
    opened = true;
    py::object writer = streams[py::int_(0)];
    writer.attr("write_batch")(b.batch);
    writer.attr("close")();
}

// The end of a run of failed sends, when one was open: a send succeeded (`resumed`), or the
// client shuts down with the run still open.
void report_run_end(Backlog &b, bool resumed) {
    auto run = b.end_run();
    if (!run) return;
    const char *line = resumed ? "[gRPC Client] Sending again after {:.1f} s of failures; {} failed meanwhile"
                               : "[gRPC Client] Still failing after {:.1f} s; {} failed meanwhile";
    py::str frames = py::str(run->failed == 1 ? "1 frame" : "{} frames").format(run->failed);
    kx::print(py::str(line).format(run->seconds, frames));
}

// The lines of failed conversions and sends. With the backlog's runs of failures, the first
// failure of each kind in a run prints its line, and the run's end a count; without (a send on
// the caller's thread), the first failure of the send prints its line.
struct FailureLines {
    Backlog *runs = nullptr;
    bool printed = false;

    // A conversion or send that began at `began` failed; `unconfirmed` when the server may have
    // stored the frame.
    void failed(const kx::Outcome &failure, Clock::time_point began, bool unconfirmed = false) {
        bool flight_error = failure.is(flight.attr("FlightError"));
        unsigned kind = unconfirmed ? kUnconfirmedFailure : flight_error ? kFlightFailure : kOtherFailure;
        bool print = runs ? runs->failure_seen(kind, began) : !printed;
        printed = true;
        if (!print) return;
        py::str line = py::str(flight_error ? "Flight error: " : "Error sending data: ") + py::str(failure.exception());
        if (unconfirmed)
            line = line + py::str(" (not confirmed: the server may have stored the frame, so it is not sent again)");
        kx::print(line);
    }

    void sent() {
        if (runs) report_run_end(*runs, true);
    }
};

// Send a batch. A send whose stream could not be opened because the server is unavailable (not
// running, restarting, unreachable: the connection failed before anything went out) is tried
// again every kRetryPause until `until` (the frame's own deadline), a bounded drain's end or the
// backlog's close. A send that failed once its stream was open is never tried again: the batch
// may have reached the server, which may have stored it; when its answer never came (the server
// went away, the connection broke, the deadline passed) it fails as unconfirmed. The step that
// failed tells these apart, not the error's text: gRPC reports a refused connection and a
// connection reset after the batch went out with the same class. True when it was sent.
bool put_with_retry(py::object &self, Backlog *b, const Batch &batch, Clock::time_point until, FailureLines &lines) {
    for (bool first = true;; first = false) {
        bool usual, opened = false;
        py::object timeout = send_timeout(b, first ? std::nullopt : std::optional(until), usual);
        Clock::time_point began = Clock::now();
        kx::Outcome put = kx::attempt([&] { put_batch(self, batch, timeout, usual, opened); });
        if (put) {
            lines.sent();
            return true;
        }
        bool unavailable = put.is(flight.attr("FlightUnavailableError"));
        lines.failed(put, began, opened && (unavailable || put.is(flight.attr("FlightTimedOutError"))));
        if (opened || !unavailable) return false;
        Clock::time_point last = *within_drain(b, until);
        if (Clock::now() + kRetryPause >= last || (b && b->closed())) return false;
        {
            py::gil_scoped_release nogil;
            std::this_thread::sleep_for(kRetryPause);
        }
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();  // Ctrl-C on the caller's thread
        if (b && b->closed()) return false;
    }
}

// The end of the retries of a frame handed over (or sent) at `from`.
Clock::time_point retry_end(Clock::time_point from) {
    return from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(do_put_bound()));
}

// Make a frame's batch with `make`, then send it, tried again until `until` while its stream
// cannot be opened because the server is unavailable (a failed conversion is not); true when it was sent. `b` is the backlog the frame
// came from, or null for a send on the caller's thread.
template <typename MakeBatch>
bool convert_and_send(py::object &self, Backlog *b, bool episode_end, Clock::time_point until, MakeBatch make) {
    FailureLines lines{b};
    Batch batch;
    Clock::time_point began = Clock::now();
    kx::Outcome made = kx::attempt([&] { batch = make(); });
    if (!made) {
        lines.failed(made, began);
        return false;
    }
    if (episode_end) kx::print("[gRPC Client] Sending episode_end=True");
    return put_with_retry(self, b, batch, until, lines);
}

// Convert and send one frame of the backlog, within the deadline counted from its hand-over.
bool send_frame(py::object &self, Backlog &b, Frame &f) {
    return convert_and_send(self, &b, f.episode_end, retry_end(f.handed_at), [&]() -> Batch {
        if (f.native) return import_batch(f);
        py::tuple args = py::reinterpret_borrow<py::tuple>(f.args);
        py::object batch = self.attr("_observation_to_arrow")(*args);
        return {batch, batch.attr("schema")};
    });
}

// One of the pool's workers: sends frames in order until none is left for a while.
void send_loop(py::object self) {
    BacklogPtr b = backlog_of(self);
    kx::recording::batch_scheduling();
    b->sender_started();
    OnExit stopped{[&b] { b->sender_stopped(); }};
    std::shared_ptr<Frame> f;
    {
        py::gil_scoped_release nogil;
        f = b->next_to_send(kSenderIdle);
    }
    for (;;) {
        // The caller's arrays, once encoded, are released by the capture thread at its next
        // hand-over (or wait), not here: a worker freeing them would hold the GIL meanwhile.
        if (!f) {
            drop_released(*b);  // idle: the caller may have stopped handing frames over
            return;
        }
        bool sent = false;
        try {
            sent = send_frame(self, *b, *f);
        } catch (...) {
            b->finish(f, false);
            throw;
        }
        // Report the frame and wait for the next without the GIL (the wake-ups cost time).
        py::gil_scoped_release nogil;
        f = b->finish_and_next(f, sent, kSenderIdle);
    }
}

// Make sure a worker will send what the backlog holds: one more, up to the bound.
void ensure_sender(py::object &self, const BacklogPtr &b, bool only_if_none) {
    if (only_if_none ? !b->has_no_sender() : !b->wants_sender()) return;
    b->sender_requested();
    py::object future;
    try {
        future = self.attr("_executor").attr("submit")(kx::function(&send_loop, "_send_loop", "(client)"), self);
    } catch (...) {
        b->sender_cancelled();
        throw;
    }
    std::weak_ptr<Backlog> weak = b;
    future.attr("add_done_callback")(kx::function(
        [weak](py::object fut) {
            if (auto live = weak.lock(); live && kx::truthy(fut.attr("cancelled")())) live->sender_cancelled();
        },
        "sender_done", "(future)"));
    py::list unfinished;
    for (py::handle f : self.attr("_pending_futures"))
        if (!kx::truthy(f.attr("done")())) unfinished.append(f);
    unfinished.append(future);
    self.attr("_pending_futures") = unfinished;
}

// Before a wait: a worker for the frames waited for, when none is there (its task was cancelled,
// say). A pool that refuses work leaves the frames to the wait's bound.
void ensure_sender_for_wait(py::object &self, const BacklogPtr &b) {
    if (!b->closed()) kx::quietly([&] { ensure_sender(self, b, true); });
}

py::object send_robot_data(py::object self, py::object observation, py::object action,
                           py::object episode_end, py::object fps, py::object robot_type) {
    py::object lock = self.attr("_write_lock");
    lock.attr("acquire")();
    kx::Defer unlock(lock.attr("release"));
    bool sent = convert_and_send(self, nullptr, kx::truthy(episode_end), retry_end(Clock::now()), [&]() -> Batch {
        py::object batch = self.attr("_observation_to_arrow")(observation, action, episode_end, fps, robot_type);
        return {batch, batch.attr("schema")};
    });
    return py::bool_(sent);
}

py::object log_robot_data(py::object self, py::object observation, py::object action,
                          py::object episode_end, py::object fps, py::object robot_type) {
    bool end = kx::truthy(episode_end);
    if (!end) fps = robot_type = py::none();
    PyObject *holder = PyObject_GetAttr(self.ptr(), names().backlog);
    if (!holder) throw py::error_already_set();
    BacklogPtr b = backlog_of_holder(py::reinterpret_steal<py::object>(holder));
    drop_released(*b);

    std::shared_ptr<Frame> f = read_native(self.ptr(), observation.ptr(), action.ptr(), end, fps.ptr(),
                                           robot_type.ptr(), np.attr("ndarray").ptr());
    if (!f) {
        f = std::make_shared<Frame>();
        f->native = false;
        f->episode_end = end;
        f->bytes = python_frame_bytes(observation.ptr());
        f->args = py::make_tuple(observation, action, episode_end, fps, robot_type).release().ptr();
    }
    // Whatever is not admitted stays ours to drop.
    auto drop_frame = [&] {
        for (Py_buffer &v : f->views) PyBuffer_Release(&v);
        f->views.clear();
        Py_CLEAR(f->args);
    };
    Backlog::Admission admission;
    try {
        ensure_sender(self, b, false);
        admission = b->admit(f, MAX_IN_FLIGHT.get().cast<int>(),
                             static_cast<std::size_t>(std::max(0LL, MAX_BACKLOG_BYTES.get().cast<long long>())));
    } catch (...) {
        drop_frame();
        throw;
    }
    if (admission == Backlog::Admission::Accepted) return py::none();
    drop_frame();
    if (admission == Backlog::Admission::Closed)
        throw std::runtime_error("cannot schedule new futures after shutdown");
    if (admission == Backlog::Admission::RefusedFirst)
        kx::print(py::str("[gRPC Client] Backlog full ({:g} MB of frames not yet sent): dropping frames "
                          "until it drains")
                      .format(MAX_BACKLOG_BYTES.get().cast<double>() / (1 << 20)));
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Waiting for the backlog

// Wait with the GIL released until every frame numbered below `below` is done or `until` passes;
// the GIL is re-taken every 50 ms so that a waiting main thread still sees Ctrl-C.
bool wait_done(Backlog &b, std::uint64_t below, std::optional<Clock::time_point> until) {
    return kx::wait_sliced<Clock>(
        until, [&](Clock::time_point slice) { return b.wait_done(below, slice); }, [&] { drop_released(b); });
}

// Wait for every frame handed over so far, for at most `bound` seconds from now; give up those no
// worker has taken by then, and wait a moment more for those in flight (their own deadlines end
// by then). Returns how many frames were not sent.
std::size_t drain(py::object &self, const BacklogPtr &b, double bound) {
    std::uint64_t below = b->handed_over();
    if (b->unfinished(below) == 0) return 0;
    auto deadline = after(bound);
    b->add_drain(deadline);
    OnExit drained{[&] { b->remove_drain(deadline); }};
    ensure_sender_for_wait(self, b);
    if (wait_done(*b, below, deadline)) return 0;
    std::size_t given_up = b->give_up(below);
    wait_done(*b, below, after(kInFlightGrace));
    return given_up + b->unfinished(below);
}

void report_given_up(std::size_t n, double bound) {
    if (n) kx::print(py::str("[gRPC Client] Gave up on {} frames not sent within {} s").format(n, bound));
}

py::object wait_pending(py::object self, py::object timeout) {
    BacklogPtr b = backlog_of(self);
    std::uint64_t below = b->handed_over();
    std::optional<Clock::time_point> until;
    if (!timeout.is_none()) until = after(std::max(0.0, seconds(timeout)));
    ensure_sender_for_wait(self, b);
    if (!wait_done(*b, below, until)) {
        // Like a wait per frame that ran out: one line for each frame still unsent. They stay in
        // the backlog and go on being sent.
        for (std::size_t i = b->unfinished(below); i > 0; --i) kx::print(py::str("gRPC call failed: "));
    }
    self.attr("_pending_futures").attr("clear")();
    return py::none();
}

py::object shutdown(py::object self) {
    BacklogPtr b = backlog_of(self);
    if (!b->closed()) {
        double bound = do_put_bound();
        report_given_up(drain(self, b, bound), bound);
        b->close();
    }
    self.attr("_executor").attr("shutdown")(py::arg("wait") = true);
    drop_released(*b);
    report_run_end(*b, false);
    self.attr("_pending_futures").attr("clear")();
    return py::none();
}

// At exit without a shutdown: drain every backlog for at most DO_PUT_TIMEOUT in all, say how many
// frames were not sent, and let the workers go, so the pool's own exit hook joins them at once.
void drain_at_exit() {
    std::vector<BacklogPtr> live;
    {
        std::lock_guard<std::mutex> lock(g_registry_mutex);
        for (auto &w : g_registry)
            if (auto b = w.lock(); b && !b->closed()) live.push_back(std::move(b));
    }
    if (live.empty()) return;
    double bound = do_put_bound();
    auto deadline = after(bound);
    std::size_t not_sent = 0;
    for (auto &b : live) b->add_drain(deadline);
    for (auto &b : live) wait_done(*b, b->handed_over(), deadline);
    for (auto &b : live) not_sent += b->give_up(b->handed_over());
    for (auto &b : live) wait_done(*b, b->handed_over(), after(kInFlightGrace));
    for (auto &b : live) {
        not_sent += b->unfinished(b->handed_over());
        b->remove_drain(deadline);
        b->close();
        drop_released(*b);
    }
    report_given_up(not_sent, bound);
    for (auto &b : live) report_run_end(*b, false);
}

// ---------------------------------------------------------------------------------------------
// Episode calls: once the episode's frames have been sent or given up

template <typename Line>
py::object episode_call(py::object &self, py::object &http_server_url, const char *path,
                        py::dict body, Line success_line, const char *failure) {
    py::object base = kx::truthy(http_server_url) ? http_server_url : config.attr(kx::settings::QUORVAN_HTTP_SERVER);
    BacklogPtr b = backlog_of(self);
    double bound = do_put_bound();
    report_given_up(drain(self, b, bound), bound);
    kx::Outcome called = kx::attempt([&] {
        py::object url = py::str("{}{}").format(base, path);
        py::object response = requests.attr("post")(url, py::arg("json") = body,
                                                    py::arg("timeout") = kHttpTimeout);
        response.attr("raise_for_status")();
        py::object reply = response.attr("json")();
        // A reply that is JSON but not an object carries none of the values.
        auto value = [&](const char *key) -> py::object {
            if (PyDict_Check(reply.ptr())) return reply.attr("get")(key);
            return py::none();
        };
        kx::print(success_line(value));
    }, requests.attr("RequestException"));
    if (called) return py::bool_(true);
    kx::print(py::str(failure) + py::str(called.exception()));
    return py::bool_(false);
}

py::object end_episode(py::object self, py::object http_server_url) {
    py::dict body;
    body["userId"] = self.attr("user_id");
    body["repoId"] = self.attr("repo_id");
    return episode_call(
        self, http_server_url, "/sessions/episodes/end", body,
        [](auto &&value) {
            return py::str("[gRPC Client] Episode {} ended, total episodes: {}")
                .format(value("episodeIndex"), value("totalEpisodes"));
        },
        "[gRPC Client] Failed to end episode: ");
}

py::object reset_episode(py::object self, py::object http_server_url) {
    py::dict body;
    body["userId"] = self.attr("user_id");
    return episode_call(
        self, http_server_url, "/sessions/episodes/reset", body,
        [](auto &&value) {
            return py::str("[gRPC Client] Episode reset, {} frames cleared").format(value("framesCleared"));
        },
        "[gRPC Client] Failed to reset episode: ");
}

// ---------------------------------------------------------------------------------------------
// Construction and the context manager

py::object init(py::object self, py::object server_url, py::object user_id) {
    py::object location = kx::truthy(server_url) ? server_url : config.attr(kx::settings::QUORVAN_GRPC_SERVER);
    // A location that names a Flight scheme is taken as it is (TLS and Unix sockets stay
    // possible); anything else is a plain host and port.
    py::tuple schemes = py::make_tuple("grpc://", "grpc+tcp://", "grpc+tls://", "grpc+unix://");
    if (!kx::truthy(location.attr("startswith")(schemes))) location = py::str("grpc://") + location;

    int workers = std::max(1, MAX_IN_FLIGHT.get().cast<int>());
    // gRPC's reconnect back-off, capped, so that a server back after an outage is seen within
    // about half a second whatever the outage's length.
    py::list channel_options;
    channel_options.append(py::make_tuple("grpc.initial_reconnect_backoff_ms", kReconnectFirstMs));
    channel_options.append(py::make_tuple("grpc.max_reconnect_backoff_ms", kReconnectMostMs));
    self.attr("client") = flight.attr("FlightClient")(location, py::arg("generic_options") = channel_options);
    self.attr("user_id") = user_id;
    self.attr("repo_id") = py::none();
    self.attr("_write_lock") = threading.attr("Lock")();
    self.attr("_executor") = ThreadPoolExecutor(py::arg("max_workers") = workers);
    self.attr("_pending_futures") = py::list();
    self.attr("_backlog") = new_backlog_holder(workers);
    return py::none();
}

constexpr const char *kInitDoc = R"(Initialize the Arrow Flight client.

        Args:
            server_url: Flight server address (default: from QUORVAN_GRPC_SERVER env var)
            user_id: Session identifier for this client
        )";

constexpr const char *kLogDoc = R"(Send robot data to the visualizer server (non-blocking).

        Args:
            observation: Dict with 'state', optional 'timestamp' and one image per camera key
            action: List of action values
            episode_end: True on the last frame of an episode
            fps: Frame rate of the recording, sent with the episode's last frame
        )";

}  // namespace

KX_UNIT_EXEC(U, m) {
    U.doc("\nArrow Flight client for sending robot data to the visualizer.\n");
    U.set(DO_PUT_TIMEOUT, py::float_(kDoPutTimeout));
    U.set(MAX_IN_FLIGHT, py::int_(kMaxInFlight));
    U.set(MAX_BACKLOG_BYTES, py::int_(kMaxBacklogBytes));

    auto counter = [](auto read) {
        return [read](py::object holder) { return read(*backlog_of_holder(holder)); };
    };
    g_backlog_class =
        kx::ClassBuilder(U, "Backlog", py::tuple(), "Frames of a recording client not yet sent.")
            .property("frames", counter([](Backlog &b) { return b.frames(); }),
                      "Frames handed over, refused ones included.", "int")
            .property("failed", counter([](Backlog &b) { return b.failed(); }),
                      "Frames refused, failed to convert or send, or given up.", "int")
            .property("pending", counter([](Backlog &b) { return b.unfinished(b.handed_over()); }),
                      "Frames handed over and not yet sent, failed or given up.", "int")
            .property("pending_bytes", counter([](Backlog &b) { return b.bytes(); }),
                      "Bytes the pending frames hold.", "int")
            .property("in_flight", counter([](Backlog &b) { return b.in_flight(); }),
                      "DoPut streams open now.", "int")
            .build()
            .release()
            .ptr();
    // Runs before concurrent.futures joins the pool's workers at exit (threading's exit hooks run
    // last registered first, and concurrent.futures registered its own when this unit imported it).
    threading.attr("_register_atexit")(kx::function(&drain_at_exit, "_drain_at_exit"));

    constexpr const char *kFrameParams =
        "observation: Dict[str, Any], action: List[float], episode_end: bool = False, "
        "fps: Optional[float] = None, robot_type: Optional[str] = None";
    auto sig = [&](const char *head, const char *tail) { return std::string(head) + kFrameParams + tail; };
    U.set("QuorvanGrpcClient",
        kx::ClassBuilder(U, "QuorvanGrpcClient", py::tuple(), "Client for sending robot data via Apache Arrow Flight.")
            .method("__init__", &init, "(self, server_url: str = '', user_id: str = 'default')", kInitDoc)
            .method("log_robot_data", &log_robot_data, sig("(self, ", ") -> None"), kLogDoc)
            .method("_send_robot_data", &send_robot_data, sig("(self, ", ") -> bool"),
                    "Internal sync method to send robot data.")
            .method("wait_pending", &wait_pending, "(self, timeout: float = 5.0) -> None",
                    "Wait for all pending async calls to complete.")
            .method("shutdown", &shutdown, "(self) -> None", "Wait for pending calls and shutdown the executor.")
            .method("end_episode", &end_episode, "(self, http_server_url: Optional[str] = None) -> bool",
                    "End the current episode on the HTTP server (the dataset is not exported).")
            .method("reset_episode", &reset_episode, "(self, http_server_url: Optional[str] = None) -> bool",
                    "Discard the frames of the current episode on the HTTP server.")
            .method("_observation_to_arrow", &observation_to_arrow, sig("(self, ", ") -> pa.RecordBatch"),
                    "Convert observation and action to Apache Arrow RecordBatch.")
            .method("close", [](py::object) {}, "(self) -> None", "Close the gRPC client connection.")
            .method("__enter__", [](py::object self) { return self; }, "(self)")
            .method("__exit__", [](py::object self, py::tuple) { self.attr("close")(); }, "(self, *args) -> None")
            .build());
}
