// kestrelix.grpc_client: the recording client.
//
// Every logged frame becomes a one-row Arrow record batch sent in its own Flight DoPut stream on
// the path "robot_data". A pool of 4 workers does the work off the caller's thread; one lock
// keeps it to one frame converted and sent at a time, and a ticket taken when the frame is handed
// over makes the sends leave in that order. Each DoPut carries a deadline (DO_PUT_TIMEOUT), so a
// stalled server cannot hold the lock for ever. Camera images that are packed uint8 RGB arrays
// are encoded to JPEG by libjpeg-turbo with the GIL released; any other array goes through
// OpenCV. Episodes are ended and reset with plain HTTP calls to the hosted server.
#include "core/classes.hpp"
#include "core/coro.hpp"
#include "core/unit.hpp"
#include "core/wait.hpp"
#include "package/settings.hpp"
#include "recording/jpeg.hpp"

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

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
// Deadline of one DoPut stream, in seconds, read at each send.
const kx::Global DO_PUT_TIMEOUT = U.own("DO_PUT_TIMEOUT");

constexpr double kDoPutTimeout = 10.0;   // seconds; the module's DO_PUT_TIMEOUT, read at each send
constexpr double kHttpTimeout = 10.0;    // seconds, for the episode calls
constexpr int kJpegQuality = 95;
constexpr const char *kImageKeyPart = "observation.images.";
constexpr const char *kSendOrderName = "kestrelix.grpc_client.send_order";

// `item in container`, with Python's own semantics (and errors).
bool contains(const py::handle &container, const py::handle &item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// ---------------------------------------------------------------------------------------------
// Send order: log_robot_data takes ticket n for the n-th frame; a worker sends its frame only once
// every earlier ticket is finished (sent, failed, or never submitted).

class SendOrder {
public:
    std::uint64_t take() {
        std::lock_guard<std::mutex> lock(m_);
        return next_++;
    }

    void wait_turn(std::uint64_t ticket) {
        kx::wait_released(m_, cv_, [&] { return serving_ == ticket; });
    }

    void finish(std::uint64_t ticket) noexcept {
        {
            std::lock_guard<std::mutex> lock(m_);
            if (ticket != serving_) {
                finished_early_.insert(ticket);  // a submission that failed before its turn
                return;
            }
            ++serving_;
            while (finished_early_.erase(serving_)) ++serving_;
        }
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
    std::set<std::uint64_t> finished_early_;
};

SendOrder &send_order_of(const py::object &capsule) {
    void *p = PyCapsule_GetPointer(capsule.ptr(), kSendOrderName);
    if (!p) throw py::error_already_set();
    return *static_cast<SendOrder *>(p);
}

// Finishes a ticket however the send ends.
struct Turn {
    Turn(SendOrder &o, std::uint64_t t) : order(o), ticket(t) {}
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;
    ~Turn() { order.finish(ticket); }
    SendOrder &order;
    std::uint64_t ticket;
};

// ---------------------------------------------------------------------------------------------
// JPEG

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

// The JPEG bytes of a C-contiguous uint8 (height, width, 3) RGB array, encoded natively with the
// GIL released; nothing when the array is of another kind (it then goes the OpenCV way, whose
// conversions and errors apply to it).
std::optional<py::bytes> encode_native(const py::handle &image) {
    HeldBuffer buf;
    if (PyObject_GetBuffer(image.ptr(), &buf.view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    buf.held = true;
    const Py_buffer &v = buf.view;
    if (v.ndim != 3 || v.itemsize != 1 || !is_uint8_format(v.format) || v.shape[2] != 3 ||
        v.shape[0] <= 0 || v.shape[1] <= 0 || v.shape[0] > kx::jpeg::kMaxDimension ||
        v.shape[1] > kx::jpeg::kMaxDimension)
        return std::nullopt;

    kx::jpeg::Encoded out;
    bool ok;
    {
        py::gil_scoped_release nogil;
        ok = kx::jpeg::encode_rgb(static_cast<const unsigned char *>(v.buf),
                                  static_cast<int>(v.shape[1]), static_cast<int>(v.shape[0]),
                                  kJpegQuality, out);
    }
    if (!ok) return std::nullopt;
    return py::bytes(reinterpret_cast<const char *>(out.data), out.size);
}

// The JPEG bytes the OpenCV way (swap to BGR, imencode ".jpg" at quality 95); nothing when the
// encoder reports failure. OpenCV's own errors propagate.
std::optional<py::bytes> encode_with_opencv(const py::handle &image) {
    py::object bgr = cv2.attr("cvtColor")(image, cv2.attr("COLOR_RGB2BGR"));
    py::list params;
    params.append(cv2.attr("IMWRITE_JPEG_QUALITY"));
    params.append(kJpegQuality);
    py::object result = cv2.attr("imencode")(".jpg", bgr, params);
    if (!kx::truthy(result[py::int_(0)])) return std::nullopt;
    return py::bytes(result[py::int_(1)].attr("tobytes")());
}

// ---------------------------------------------------------------------------------------------
// The one-row record batch of a frame.

py::object observation_to_arrow(py::object self, py::object observation, py::object action,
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
    if (contains(observation, timestamp))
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
        if (!contains(key, image_part) || !kx::instance_of(value, ndarray)) continue;
        std::optional<py::bytes> jpeg = encode_native(value);
        if (!jpeg) jpeg = encode_with_opencv(value);
        if (!jpeg) continue;  // the encoder declined this image: no column
        add(key, pa.attr("array")(one(*jpeg), py::arg("type") = pa.attr("binary")()));
    }

    py::str state_key("state");
    if (!contains(observation, state_key))
        throw py::value_error("observation must contain 'state' key");
    py::object state = observation[state_key];
    if (!kx::instance_of(state, ndarray))
        throw py::value_error("observation['state'] must be a numpy array");
    add(state_key, pa.attr("array")(one(state.attr("tolist")())));

    return pa.attr("RecordBatch").attr("from_arrays")(arrays, py::arg("names") = names);
}

// ---------------------------------------------------------------------------------------------
// Sending

// Convert and send one frame; runs with _write_lock held. Failures print a line and give False.
py::object send_locked(py::object &self, py::object &observation, py::object &action,
                       py::object &episode_end, py::object &fps, py::object &robot_type) {
    kx::Outcome sent = kx::attempt([&] {
        py::object batch =
            self.attr("_observation_to_arrow")(observation, action, episode_end, fps, robot_type);
        if (kx::truthy(episode_end)) kx::print("[gRPC Client] Sending episode_end=True");
        py::object descriptor = flight.attr("FlightDescriptor").attr("for_path")("robot_data");
        py::object options = flight.attr("FlightCallOptions")(py::arg("timeout") = DO_PUT_TIMEOUT.get());
        py::object streams = self.attr("client").attr("do_put")(descriptor, batch.attr("schema"),
                                                                py::arg("options") = options);
        py::object writer = streams[py::int_(0)];
        writer.attr("write_batch")(batch);
        writer.attr("close")();
    });
    if (sent) return py::bool_(true);
    const char *line = sent.is(flight.attr("FlightError")) ? "Flight error: " : "Error sending data: ";
    kx::print(py::str(line) + py::str(sent.exception()));
    return py::bool_(false);
}

py::object send_robot_data(py::object self, py::object observation, py::object action,
                           py::object episode_end, py::object fps, py::object robot_type,
                           py::object ticket) {
    // A frame handed over by log_robot_data waits for every earlier frame first.
    py::object order_capsule;
    std::optional<Turn> turn;
    if (!ticket.is_none()) {
        order_capsule = self.attr("_send_order");
        SendOrder &order = send_order_of(order_capsule);
        turn.emplace(order, ticket.cast<std::uint64_t>());
        order.wait_turn(turn->ticket);
    }

    py::object lock = self.attr("_write_lock");
    lock.attr("acquire")();
    kx::Defer unlock(lock.attr("release"));
    return send_locked(self, observation, action, episode_end, fps, robot_type);
}

// Names used on every frame handed over, made once (with the GIL held) and kept for the process.
struct HandOverNames {
    PyObject *send_order, *executor, *submit, *send_robot_data, *pending, *append, *done;
    PyObject *submit_kwnames;  // ("observation", "action", "episode_end", "fps", "robot_type", "_ticket")
};

const HandOverNames &hand_over_names() {
    static const HandOverNames names = [] {
        auto intern = [](const char *s) {
            PyObject *o = PyUnicode_InternFromString(s);
            if (!o) throw py::error_already_set();
            return o;
        };
        HandOverNames n{intern("_send_order"), intern("_executor"), intern("submit"),
                        intern("_send_robot_data"), intern("_pending_futures"), intern("append"),
                        intern("done"), nullptr};
        n.submit_kwnames = py::make_tuple("observation", "action", "episode_end", "fps",
                                          "robot_type", "_ticket").release().ptr();
        return n;
    }();
    return names;
}

py::object call_method(const py::handle &obj, PyObject *name) {
    PyObject *r = PyObject_CallMethodNoArgs(obj.ptr(), name);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object log_robot_data(py::object self, py::object observation, py::object action,
                          py::object episode_end, py::object fps, py::object robot_type) {
    const HandOverNames &n = hand_over_names();
    bool end = kx::truthy(episode_end);
    py::object order_capsule = py::getattr(self, n.send_order);
    SendOrder &order = send_order_of(order_capsule);
    std::uint64_t ticket = order.take();
    py::object future;
    try {
        // _executor.submit(self._send_robot_data, observation=..., ..., _ticket=ticket)
        py::object submit = py::getattr(py::getattr(self, n.executor), n.submit);
        py::object send = py::getattr(self, n.send_robot_data);
        py::object ticket_obj = py::int_(ticket);
        PyObject *args[] = {send.ptr(),
                            observation.ptr(),
                            action.ptr(),
                            episode_end.ptr(),
                            end ? fps.ptr() : Py_None,
                            end ? robot_type.ptr() : Py_None,
                            ticket_obj.ptr()};
        PyObject *r = PyObject_Vectorcall(submit.ptr(), args, 1, n.submit_kwnames);
        if (!r) throw py::error_already_set();
        future = py::reinterpret_steal<py::object>(r);
    } catch (...) {
        order.finish(ticket);  // never sent: later frames must not wait for it
        throw;
    }
    py::object pending = py::getattr(self, n.pending);
    py::getattr(pending, n.append)(future);
    py::list unfinished;
    for (py::handle f : pending)
        if (!kx::truthy(call_method(f, n.done))) unfinished.append(f);
    py::setattr(self, n.pending, unfinished);
    return py::none();
}

py::object wait_pending(py::object self, py::object timeout) {
    py::object pending = self.attr("_pending_futures");
    for (py::handle f : pending) {
        kx::Outcome done = kx::attempt([&] { return f.attr("result")(py::arg("timeout") = timeout); });
        if (!done) kx::print(py::str("gRPC call failed: ") + py::str(done.exception()));
    }
    pending.attr("clear")();
    return py::none();
}

py::object shutdown(py::object self) {
    self.attr("wait_pending")();
    self.attr("_executor").attr("shutdown")(py::arg("wait") = true);
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Episode calls

template <typename Line>
py::object episode_call(py::object &self, py::object &http_server_url, const char *path,
                        py::dict body, Line success_line, const char *failure) {
    py::object base = kx::truthy(http_server_url) ? http_server_url : config.attr(kx::settings::QUORVAN_HTTP_SERVER);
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

    self.attr("client") = flight.attr("FlightClient")(location);
    self.attr("user_id") = user_id;
    self.attr("repo_id") = py::none();
    self.attr("_write_lock") = threading.attr("Lock")();
    self.attr("_executor") = ThreadPoolExecutor(py::arg("max_workers") = 4);
    self.attr("_pending_futures") = py::list();
    self.attr("_send_order") = py::capsule(new SendOrder, kSendOrderName,
                                           [](PyObject *cap) {
                                               delete static_cast<SendOrder *>(
                                                   PyCapsule_GetPointer(cap, kSendOrderName));
                                           });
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

    constexpr const char *kFrameParams =
        "observation: Dict[str, Any], action: List[float], episode_end: bool = False, "
        "fps: Optional[float] = None, robot_type: Optional[str] = None";
    auto sig = [&](const char *head, const char *tail) { return std::string(head) + kFrameParams + tail; };
    U.set("QuorvanGrpcClient",
        kx::ClassBuilder(U, "QuorvanGrpcClient", py::tuple(), "Client for sending robot data via Apache Arrow Flight.")
            .method("__init__", &init, "(self, server_url: str = '', user_id: str = 'default')", kInitDoc)
            .method("log_robot_data", &log_robot_data, sig("(self, ", ") -> None"), kLogDoc)
            .method("_send_robot_data", &send_robot_data, sig("(self, ", ", *, _ticket=None) -> bool"),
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
