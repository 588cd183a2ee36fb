// kestrelix.webrtc_streamer: camera video tracks and the streamer that carries them, and the
// "control" data channel, to the operator's browser.
#include "core/classes.hpp"
#include "core/clock.hpp"
#include "core/coro.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/unit.hpp"
#include "package/settings.hpp"

#include <algorithm>
#include <optional>

using namespace pybind11::literals;

KX_UNIT(U, "webrtc_streamer");

namespace {

const kx::Global asyncio = U.import("asyncio");
const kx::Global json = U.import("json");
const kx::Global logging = U.import("logging");
const kx::Global platform = U.import("platform");
const kx::Global socket_ = U.import("socket");
const kx::Global Callable = U.from("typing", "Callable");
const kx::Global Dict = U.from("typing", "Dict");
const kx::Global List = U.from("typing", "List");
const kx::Global Optional = U.from("typing", "Optional");
const kx::Global aiohttp = U.import("aiohttp");
const kx::Global np = U.import("numpy", "np");
const kx::Global RTCConfiguration = U.from("aiortc", "RTCConfiguration");
const kx::Global RTCDataChannel = U.from("aiortc", "RTCDataChannel");
const kx::Global RTCIceServer = U.from("aiortc", "RTCIceServer");
const kx::Global RTCPeerConnection = U.from("aiortc", "RTCPeerConnection");
const kx::Global RTCSessionDescription = U.from("aiortc", "RTCSessionDescription");
const kx::Global VideoStreamTrack = U.from("aiortc", "VideoStreamTrack");
const kx::Global candidate_from_sdp = U.from("aiortc.sdp", "candidate_from_sdp");
const kx::Global mediastreams = U.import("aiortc.mediastreams", "_mediastreams");
const kx::Global VideoFrame = U.from("av", "VideoFrame");
const kx::Global aioice = U.import("aioice.ice");
const kx::Global quote = U.from("urllib.parse", "quote");
const kx::Global config = U.from("kestrelix", "config");
const kx::Global authenticate_with_browser = U.from("kestrelix.auth", "authenticate_with_browser");
// Deployment values of the ICE servers, read at each use.
const kx::Global STUN_URL = U.own("STUN_URL");
const kx::Global TURN_HOST = U.own("TURN_HOST");
// Bounds on what the browser sends, read at each use: the longest control message taken at all
// (characters; bytes for a binary one), the longest dataset name ("repoId" of "start",
// "datasetName" of "end"), the most commands waiting to be taken.
const kx::Global MAX_CONTROL_MESSAGE_LENGTH = U.own("MAX_CONTROL_MESSAGE_LENGTH");
const kx::Global MAX_DATASET_NAME_LENGTH = U.own("MAX_DATASET_NAME_LENGTH");
const kx::Global MAX_QUEUED_COMMANDS = U.own("MAX_QUEUED_COMMANDS");
const kx::Global CameraVideoTrack = U.own("CameraVideoTrack");
const kx::Global WebRTCStreamer = U.own("WebRTCStreamer");

// What the operator's web app sends is a few dozen characters: a command, a dataset name, a few
// camera keys. A message far beyond that is not one of its commands.
constexpr long kMaxControlMessageLength = 16384;
// A Hugging Face repository id is a namespace and a name of at most 96 characters each, joined by
// "/": 193 characters at most.
constexpr long kMaxDatasetNameLength = 200;
// Far more than an operator clicks ahead of the capture loop, which takes a command every turn.
constexpr long kMaxQueuedCommands = 256;
// Text from the browser is logged in repr form, cut at this many characters.
constexpr Py_ssize_t kShownLength = 120;

constexpr const char *kStunUrl = "stun:stun.l.google.com:19302";
constexpr const char *kTurnHost = "turn.quorvan.example";
constexpr const char *kBadFrameWarned = "_bad_frame_warned";
constexpr const char *kStoppedBeforeAnswer = "Polling stopped before receiving an answer";

using kx::debug;
using kx::warning;

py::object cancelled_error() { return asyncio.attr("CancelledError"); }

// A percent-encoded query value: user names with "&", "#" or blanks cannot change the request.
py::object query_value(py::handle v) { return quote(py::str(v), "safe"_a = ""); }

py::object client_timeout(double total) { return aiohttp.attr("ClientTimeout")("total"_a = total); }

// ---------------------------------------------------------------------------------------------
// CameraVideoTrack

void track_init(py::object self, py::object camera_name) {
    kx::super(self).attr("__init__")();
    self.attr("camera_name") = camera_name;
    self.attr("latest_frame") = py::none();
}

// The loop's and the capture thread's clock (CLOCK_MONOTONIC, as time.monotonic()).
using kx::monotonic;

// The times of the hand-over go first, so a reader that sees the new frame sees its time; the
// time of the one before tells the track how often the capture hands frames over.
void track_update_frame(py::object self, py::object frame) {
    py::dict state = self.attr("__dict__");
    if (state.contains("_frame_time")) state["_previous_frame_time"] = state["_frame_time"];
    state["_frame_time"] = monotonic();
    self.attr("latest_frame") = frame;
}

py::object placeholder_frame() {
    return np.attr("zeros")(py::make_tuple(480, 640, 3), "dtype"_a = np.attr("uint8"));
}

// Sending in step with the capture. The base class's clock makes frame k due at
// start + k * period; a frame taken at its due time has waited for it since its hand-over, up to
// a whole period. So the track keeps a target time in the capture's phase, just after the frame
// the capture is about to hand over, and sends at that target, never before the due time of the
// stamp it sends and never more than one frame per stamp. Stamps whose due time lies before the
// target are passed over, so the stamps keep time with the frames sent. In the track's
// __dict__: "_target" (when the next frame goes out), "_sent" (the image last sent),
// "_frame_time" and "_previous_frame_time" (when latest_frame and the frame before it were
// handed over, set by update_frame).
constexpr double kMargin = 0.001;  // the target trails the expected hand-over by this much
constexpr double kPoll = 0.001;    // how often a wait for the next frame looks for it

double seconds(py::handle pts, py::handle time_base) {
    return pts.cast<double>() * py::float_(py::reinterpret_borrow<py::object>(time_base)).cast<double>();
}

// The base class's pace, one frame per period.
double period() { return mediastreams.attr("VIDEO_PTIME").cast<double>(); }

std::optional<double> state_time(const py::dict &state, const char *key) {
    if (!state.contains(key)) return std::nullopt;
    return state[key].cast<double>();
}

py::object latest(const py::object &self) { return self.attr("latest_frame"); }

kx::Coro track_recv(py::object self) {
    py::object stamp = co_await kx::call(self, "next_timestamp");
    py::dict state = self.attr("__dict__");  // the target, the last frame sent, the bad-frame mark
    const double P = period();
    double due = seconds(stamp[py::int_(0)], stamp[py::int_(1)]);
    double origin = state_time(state, "_origin").value_or(monotonic() - due);
    state["_origin"] = origin;
    due += origin;
    double target = std::max(state_time(state, "_target").value_or(due), due);
    while (due + P <= target) {  // the next stamp is due by the target: send under that one
        stamp = co_await kx::call(self, "next_timestamp");
        due = origin + seconds(stamp[py::int_(0)], stamp[py::int_(1)]);
    }
    double now = monotonic();
    if (now < target) co_await asyncio.attr("sleep")(target - now);

    // The next target: one period on, unless the capture's phase shows otherwise.
    double next = target + P;
    py::object image = self.attr("latest_frame");
    py::object sent = state.contains("_sent") ? py::object(state["_sent"]) : py::object();
    std::optional<double> handed = state_time(state, "_frame_time");
    if (!image.is_none() && handed) {
        double interval = *handed - state_time(state, "_previous_frame_time").value_or(*handed - P);
        if (interval <= 0) interval = P;
        if (sent && image.is(sent)) {
            // Nothing new yet. The capture hands over its next frame about one of its intervals
            // after the last one: when that is soon, wait for it (a quarter of a period past it
            // at most) and follow it.
            double expected = *handed + interval;
            if (expected <= target + P / 2) {
                while (latest(self).is(image) && monotonic() < expected + P / 4)
                    co_await asyncio.attr("sleep")(kPoll);
                double arrived = state_time(state, "_frame_time").value_or(target);
                if (!latest(self).is(image) && arrived > target) next = arrived + P + kMargin;
            }
        } else if (target - *handed > P / 4 && interval > P * 3 / 4) {
            // This frame has waited, and the capture runs at about the track's rate or slower: send
            // it, then go out with each frame as it is handed over. The next frame comes about a
            // period after this one, too soon to follow without sending faster than the rate, so
            // the one after it is the next target. (A faster capture always has a fresh frame.)
            next = std::max(*handed + 2 * P + kMargin, next);
        } else if (target - *handed > kMargin && interval > P * 3 / 4) {
            if (target - due >= kMargin / 4) {
                // A little early: draw the target towards the hand-over, a fraction of a ms at a
                // time and never before the due time, so a late frame does not hold the phase back.
                next -= std::min(target - *handed - kMargin, kMargin / 4);
            } else if (target - *handed > 2 * kMargin) {
                // The target has come down to this stamp's due time and the next stamp is due a
                // period on: drawing in further would need the stamp just sent, so the track would
                // stay on its own ticks with each frame waiting for one. Move into the capture's
                // phase as a frame that waited longer does, passing over one stamp.
                next = std::max(*handed + 2 * P + kMargin, next);
            }
        }
    }
    image = self.attr("latest_frame");
    state["_target"] = next;
    state["_sent"] = image;

    if (image.is_none()) image = placeholder_frame();
    py::object from_ndarray = VideoFrame.attr("from_ndarray");
    kx::Outcome converted = kx::attempt([&] { return from_ndarray(image, "format"_a = "rgb24"); });
    py::object frame;
    if (converted) {
        frame = converted.value();
        if (state.contains(kBadFrameWarned)) state.attr("pop")(kBadFrameWarned);
    } else {
        // A frame the conversion rejects must not stop the track (aiortc ends a track whose
        // recv raises): send black instead, and say so once per run of bad frames.
        if (!state.contains(kBadFrameWarned)) {
            warning(py::str("Camera {}: frame rejected by the video conversion ({}); sending a "
                            "black frame until a valid one arrives")
                        .format(self.attr("camera_name"), converted.exception()));
            state[kBadFrameWarned] = true;
        }
        frame = from_ndarray(placeholder_frame(), "format"_a = "rgb24");
    }
    frame.attr("pts") = stamp[py::int_(0)];
    frame.attr("time_base") = stamp[py::int_(1)];
    co_return frame;
}

// ---------------------------------------------------------------------------------------------
// WebRTCStreamer: construction and the control channel

void streamer_init(py::object self, py::object signaling_url, py::object on_command, py::object user_id) {
    if (user_id.is_none()) {
        debug(py::str("Authenticating with veldra..."));
        user_id = authenticate_with_browser("frontend_url"_a = config.attr(kx::settings::VELDRA_URL),
                                            "callback_port"_a = 8765);
    }
    self.attr("user_id") = user_id;
    self.attr("signaling_url") = signaling_url;
    self.attr("peer_connection") = py::none();
    self.attr("video_tracks") = py::dict();
    self.attr("_running") = false;
    self.attr("_session") = py::none();
    self.attr("_ice_poll_task") = py::none();
    self.attr("_control_channel") = py::none();
    self.attr("_on_command") = on_command;
    self.attr("_command_queue") = asyncio.attr("Queue")();
    self.attr("_dataset_name") = py::none();
    self.attr("_repo_id") = py::none();
    self.attr("_selected_cameras") = py::list();
    self.attr("_dropped_commands") = 0;  // commands dropped unread because the queue was full
    self.attr("_dropping_commands") = false;  // a run of drops is under way (it was logged)
}

// A value from the browser for a log line: its repr (so that no line break or control character
// reaches the log as such), cut to kShownLength characters with the whole length said.
py::str shown(const py::handle &value) {
    kx::Outcome r = kx::attempt([&] { return py::repr(value); });
    if (!r) return py::str("<{} that cannot be shown>").format(py::type::of(value).attr("__name__"));
    py::str text = r.value();
    Py_ssize_t n = py::len(text);
    if (n <= kShownLength) return text;
    return py::str("{}... ({} characters)")
        .format(text[py::slice(0, kShownLength, 1)], PyUnicode_Check(value.ptr()) ? py::len(value) : n);
}

long bound(const kx::Global &value) { return std::max(1L, value.get().cast<long>()); }

// Why a dataset name from the browser cannot be used, or nothing when it can: non-empty text of
// at most MAX_DATASET_NAME_LENGTH printable characters.
std::optional<py::str> unusable_name(const py::handle &name) {
    if (!PyUnicode_Check(name.ptr())) return py::str("not text");
    py::str text = py::reinterpret_borrow<py::str>(name);
    if (!kx::truthy(text.attr("strip")())) return py::str("empty");
    long most = bound(MAX_DATASET_NAME_LENGTH);
    if (static_cast<long>(py::len(text)) > most) return py::str("longer than {} characters").format(most);
    if (!kx::truthy(text.attr("isprintable")())) return py::str("holds line breaks or control characters");
    return std::nullopt;
}

// What one control message asks for, read in full before anything changes.
struct ControlMessage {
    py::object command;           // None: nothing to do
    py::object field;             // the streamer field the command's value goes to, or None
    py::object value;
    py::object received_line, value_line;  // the debug lines, made up front
    py::object refused_line;      // a value that is not taken: the warning that says so, or None
};

// Parse a control message into `out`. Any ordinary error on the way (not JSON, not text, nesting
// too deep for the parser, a number too long to print) makes it invalid.
kx::Outcome parse_control_message(const py::object &message, ControlMessage &out) {
    return kx::attempt([&] {
        py::object data = json.attr("loads")(message);
        if (!PyDict_Check(data.ptr())) kx::raise(PyExc_ValueError, py::str("not a JSON object"));
        py::dict d = py::reinterpret_borrow<py::dict>(data);
        py::object command = d.attr("get")("command");
        if (!kx::truthy(command)) return;
        struct Carried {
            const char *command, *key, *field, *line;
            bool name;  // a dataset name, checked before it is taken
        };
        static const Carried carried[] = {
            {"start", "repoId", "_repo_id", "Repo ID set to: {}", true},
            {"select_cameras", "selected", "_selected_cameras", "Selected cameras set to: {}", false},
            {"end", "datasetName", "_dataset_name", "Dataset name set to: {}", true},
        };
        ControlMessage parsed{command, py::none(), py::none(),
                              py::str("WebRTC control: received command {}").format(shown(command)), py::none(),
                              py::none()};
        for (const Carried &c : carried) {
            if (kx::equals(command, c.command) && d.contains(c.key)) {
                py::object value = d[c.key];
                if (c.name) {
                    if (auto why = unusable_name(value)) {
                        parsed.refused_line = py::str("Ignoring the {} {} from the browser ({}): the session keeps "
                                                      "its own name")
                                                  .format(c.key, shown(value), *why);
                        break;
                    }
                }
                parsed.field = py::str(c.field);
                parsed.value = value;
                parsed.value_line = py::str(c.line).format(shown(value));
                break;
            }
        }
        out = std::move(parsed);
    });
}

// Queue a command; a full queue drops its oldest commands first, counted, with one warning per
// run of drops (a run ends when a command finds room).
void queue_command(const py::object &self, const py::object &command) {
    py::object queue = self.attr("_command_queue");
    long most = bound(MAX_QUEUED_COMMANDS);
    long dropped = 0;
    while (static_cast<long>(queue.attr("qsize")().cast<Py_ssize_t>()) >= most) {
        queue.attr("get_nowait")();
        ++dropped;
    }
    if (dropped) {
        self.attr("_dropped_commands") = py::int_(self.attr("_dropped_commands")) + py::int_(dropped);
        if (!kx::truthy(self.attr("_dropping_commands")))
            warning(py::str("{} browser commands are waiting unread: dropping the oldest while the queue is full")
                        .format(most));
        self.attr("_dropping_commands") = true;
    } else {
        self.attr("_dropping_commands") = false;
    }
    queue.attr("put_nowait")(command);
}

void on_control_message(const py::object &ref, py::object message) {
    py::object self = ref();  // the handlers hold the streamer weakly
    if (self.is_none()) return;
    bool text = PyUnicode_Check(message.ptr()), binary = PyBytes_Check(message.ptr());
    if ((text || binary) && static_cast<long>(py::len(message)) > bound(MAX_CONTROL_MESSAGE_LENGTH)) {
        warning(py::str("Invalid control message: {} (longer than {} {})")
                    .format(shown(message), bound(MAX_CONTROL_MESSAGE_LENGTH), text ? "characters" : "bytes"));
        return;
    }
    ControlMessage m;
    if (!parse_control_message(message, m)) {
        warning(py::str("Invalid control message: {}").format(shown(message)));
        return;
    }
    if (!m.command) return;
    debug(m.received_line);
    if (!m.refused_line.is_none()) warning(m.refused_line);
    if (!m.field.is_none()) {
        self.attr(m.field) = m.value;
        debug(m.value_line);
    }
    queue_command(self, m.command);
    py::object callback = self.attr("_on_command");
    if (kx::truthy(callback)) {
        // An exception escaping here would tear down the channel's transport.
        kx::Outcome r = kx::attempt([&] { return callback(m.command); });
        if (!r) warning(py::str("Command callback failed for {}: {}").format(shown(m.command), r.exception()));
    }
}

void on_control_open(const py::object &ref, const py::object &camera_names) {
    py::object self = ref();
    if (self.is_none()) return;
    debug(py::str("WebRTC control channel opened"));
    py::object channel = self.attr("_control_channel");
    if (!channel.is_none() && kx::truthy(camera_names)) {
        py::dict msg;
        msg["type"] = "camera_names";
        msg["names"] = camera_names;
        channel.attr("send")(json.attr("dumps")(msg));
    }
}

void streamer_send_status(py::object self, py::object status, py::object data) {
    py::object channel = self.attr("_control_channel");
    if (channel.is_none() || !kx::equals(channel.attr("readyState"), "open")) return;
    py::dict msg;
    msg["status"] = status;
    if (kx::truthy(data)) msg.attr("update")(data);
    channel.attr("send")(json.attr("dumps")(msg));
}

// The command queue, bound to the running loop. A queue that an earlier loop used (a session that
// was closed and then used again) is replaced by a new one that keeps its commands.
py::object command_queue(const py::object &self) {
    py::object queue = self.attr("_command_queue");
    py::object bound = py::getattr(queue, "_loop", py::none());
    if (bound.is_none() || bound.is(asyncio.attr("get_running_loop")())) return queue;
    py::object fresh = asyncio.attr("Queue")();
    while (!kx::truthy(queue.attr("empty")())) fresh.attr("put_nowait")(queue.attr("get_nowait")());
    self.attr("_command_queue") = fresh;
    return fresh;
}

kx::Coro streamer_wait_for_command(py::object self, py::object timeout) {
    py::object get = command_queue(self).attr("get")();
    if (timeout.is_none()) co_return co_await get;
    kx::Outcome r = co_await kx::try_await(asyncio.attr("wait_for")(get, "timeout"_a = timeout),
                                           asyncio.attr("TimeoutError"));
    co_return r ? r.value() : py::none();
}

// ---------------------------------------------------------------------------------------------
// Peer connection and lifecycle

kx::Coro on_connectionstatechange(py::object ref) {
    kx::Local self = ref();
    if (self.is_none() || self.attr("peer_connection").is_none()) co_return py::none();
    py::object state = self.attr("peer_connection").attr("connectionState");
    debug(py::str("WebRTC: {}").format(state));
    if (kx::equals(state, "failed") || kx::equals(state, "closed")) co_await kx::call(self, "close");
    co_return py::none();
}

py::list ice_servers() {
    py::list servers;
    servers.append(RTCIceServer("urls"_a = py::list(py::make_tuple(STUN_URL.get()))));
    py::object user = config.attr(kx::settings::TURN_USERNAME);
    py::object credential = config.attr(kx::settings::TURN_CREDENTIAL);
    // aioice abandons candidate gathering when a relay asks for credentials it lacks, so the
    // relay is offered only with both of them.
    if (kx::truthy(user) && kx::truthy(credential)) {
        py::str host = py::str(TURN_HOST.get());
        py::list urls;
        urls.append(py::str("turn:{}:80").format(host));
        urls.append(py::str("turn:{}:80?transport=tcp").format(host));
        urls.append(py::str("turn:{}:443").format(host));
        urls.append(py::str("turns:{}:443?transport=tcp").format(host));
        servers.append(RTCIceServer("urls"_a = urls, "username"_a = user, "credential"_a = credential));
    }
    return servers;
}

kx::Coro streamer_create_peer_connection(py::object self, py::object camera_names) {
    py::object pc = RTCPeerConnection("configuration"_a = RTCConfiguration("iceServers"_a = ice_servers()));
    self.attr("peer_connection") = pc;
    py::object tracks = self.attr("video_tracks");
    for (py::handle name : camera_names) {
        py::object track = CameraVideoTrack("camera_name"_a = name);
        tracks[name] = track;
        pc.attr("addTrack")(track);
    }
    py::object channel = pc.attr("createDataChannel")("control", "ordered"_a = true);
    self.attr("_control_channel") = channel;

    py::object ref = py::weakref(self);
    channel.attr("on")("message")(kx::function(
        [ref](py::object message) { on_control_message(ref, std::move(message)); }, "on_control_message",
        "(message: str) -> None"));
    channel.attr("on")("open")(kx::function([ref, camera_names]() { on_control_open(ref, camera_names); },
                                            "on_control_open", "() -> None"));
    pc.attr("on")("connectionstatechange")(
        kx::function([ref]() { return on_connectionstatechange(ref); }, "on_connectionstatechange"));
    co_return py::none();
}

void streamer_update_camera_frame(py::object self, py::object camera_name, py::object frame) {
    // One look-up: a close emptying the map on the loop thread cannot make this raise.
    py::object tracks = self.attr("video_tracks");
    PyObject *track = PyDict_Check(tracks.ptr()) ? PyDict_GetItemWithError(tracks.ptr(), camera_name.ptr())
                                                 : nullptr;
    if (!track) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    py::reinterpret_borrow<py::object>(track).attr("update_frame")(frame);
}

bool streamer_is_connected(py::object self) {
    py::object pc = self.attr("peer_connection");
    if (pc.is_none() || !kx::equals(pc.attr("connectionState"), "connected")) return false;
    py::object channel = self.attr("_control_channel");
    return !channel.is_none() && kx::equals(channel.attr("readyState"), "open");
}

kx::Coro streamer_close(py::object self) {
    self.attr("_running") = false;
    kx::Local task = self.attr("_ice_poll_task");
    if (!task.is_none()) {
        task.attr("cancel")();
        (void)co_await kx::try_await(task, cancelled_error());  // its cancellation is expected
        self.attr("_ice_poll_task") = py::none();
    }
    kx::Local pc = self.attr("peer_connection");
    if (!pc.is_none()) {
        // A peer connection that will not close in time, or fails to, is dropped all the same.
        (void)co_await kx::try_await(asyncio.attr("wait_for")(kx::call(pc, "close"), "timeout"_a = 2.0),
                                     PyExc_Exception, asyncio.attr("TimeoutError"));
        self.attr("peer_connection") = py::none();
    }
    kx::Local session = self.attr("_session");
    if (!session.is_none()) {
        (void)co_await kx::try_await(kx::call(session, "close"));
        self.attr("_session") = py::none();
    }
    self.attr("video_tracks").attr("clear")();
    co_return py::none();
}

// ---------------------------------------------------------------------------------------------
// Signalling: polls for the answer and the browser's candidates

py::object require_session(const py::object &self) {
    py::object session = self.attr("_session");
    if (session.is_none()) kx::raise(PyExc_AssertionError);
    return session;
}

bool running(const py::object &self) { return kx::truthy(self.attr("_running")); }

// One GET of the answer: the answer, or None when it is not there yet.
kx::Coro fetch_answer(py::object self) {
    py::str url = py::str("{}/webrtc/answer?userId={}")
                      .format(self.attr("signaling_url"), query_value(self.attr("user_id")));
    kx::Local session = self.attr("_session");
    kx::Local resp = co_await kx::call(session, "get", url, "timeout"_a = client_timeout(1.0));
    kx::Defer release(resp.attr("release"));
    if (kx::equals(resp.attr("status"), 200L)) {
        py::object answer = co_await kx::call(resp, "json");
        if (kx::truthy(answer.attr("get")("sdp"))) co_return answer;
    }
    co_return py::none();
}

kx::Coro streamer_poll_answer(py::object self) {
    require_session(self);
    while (running(self)) {
        {
            kx::Outcome answer = co_await kx::try_await(fetch_answer(self));  // errors: try again
            if (answer && !answer.value().is_none()) co_return answer.value();
        }
        co_await asyncio.attr("sleep")(1.0);
    }
    co_return py::none();
}

// Add one of the browser's candidates.
kx::Coro add_remote_candidate(py::object self, py::object item) {
    py::object text = item.attr("get")("candidate", "");
    if (!kx::truthy(text) || py::str(text).contains(".local")) co_return py::none();
    py::object candidate = candidate_from_sdp(text);
    candidate.attr("sdpMid") = item.attr("get")("sdpMid");
    candidate.attr("sdpMLineIndex") = item.attr("get")("sdpMLineIndex");
    kx::Local pc = self.attr("peer_connection");
    co_await kx::call(pc, "addIceCandidate", candidate);
    co_return py::none();
}

// One GET of the browser's candidates since cursor `since`; gives the next cursor.
kx::Coro fetch_candidates(py::object self, py::object since) {
    py::str url = py::str("{}/webrtc/ice?userId={}&receiver=robot&since={}")
                      .format(self.attr("signaling_url"), query_value(self.attr("user_id")),
                              query_value(since));
    kx::Local session = self.attr("_session");
    kx::Local resp = co_await kx::call(session, "get", url, "timeout"_a = client_timeout(1.0));
    kx::Defer release(resp.attr("release"));
    if (!kx::equals(resp.attr("status"), 200L)) co_return since;
    kx::Local reply = co_await kx::call(resp, "json");
    kx::Local items = py::list(reply.attr("get")("candidates", py::list()));
    for (py::handle h : items) {
        kx::Local item = py::reinterpret_borrow<py::object>(h);
        // A bad item is skipped: it must not hold back the candidates after it.
        kx::Outcome added = co_await kx::try_await(add_remote_candidate(self, item));
        if (!added) debug(py::str("Skipping ICE candidate {!r}: {}").format(item, added.exception()));
    }
    co_return reply.attr("get")("nextSince", since);
}

kx::Coro streamer_poll_ice_candidates(py::object self) {
    require_session(self);
    kx::Local since = py::int_(0);
    while (running(self) && !self.attr("peer_connection").is_none()) {
        {
            kx::Outcome next = co_await kx::try_await(fetch_candidates(self, since));  // errors: try again
            if (next) since = next.value();
        }
        co_await asyncio.attr("sleep")(0.5);
    }
    co_return py::none();
}

// ---------------------------------------------------------------------------------------------
// Signalling: the offer, the local candidates and connect

kx::Coro streamer_send_candidates_from_sdp(py::object self, py::object sdp) {
    kx::Local session = require_session(self);
    kx::Local mid = py::none();
    long mline_index = -1;
    kx::Local url = py::str("{}/webrtc/ice").format(self.attr("signaling_url"));
    kx::Local lines = sdp.attr("split")("\n");
    for (py::handle piece : lines) {
        std::string line = py::str(piece).attr("strip")().cast<std::string>();
        if (line.rfind("m=", 0) == 0) {
            ++mline_index;
        } else if (line.rfind("a=mid:", 0) == 0) {
            mid = py::str(line.substr(6));
        } else if (line.rfind("a=candidate:", 0) == 0) {
            py::dict body;
            body["sender"] = "robot";
            body["userId"] = self.attr("user_id");
            body["candidate"] = py::str(line.substr(2));
            body["sdpMid"] = mid;
            body["sdpMLineIndex"] = mline_index;
            kx::Outcome resp = co_await kx::try_await(
                kx::call(session, "post", url, "json"_a = body, "timeout"_a = client_timeout(1.0)));
            if (resp) resp.value().attr("release")();
        }
    }
    co_return py::none();
}

// Host name and address of this machine, for the offer (run on a worker thread: both may block).
py::tuple host_and_address() {
    py::object node = platform.attr("node")();
    py::object hostname = kx::truthy(node) ? node : py::str("unknown");
    kx::Outcome ip = kx::attempt([] { return socket_.attr("gethostbyname")(socket_.attr("gethostname")()); });
    return py::make_tuple(hostname, ip ? ip.value() : py::str("unknown"));
}

// Everything up to the polls. A close() at any await point here is honoured: connect then ends
// with "Polling stopped before receiving an answer", whatever the interrupted request raised.
kx::Coro offer_phase(py::object self, py::object session, py::object camera_names) {
    kx::Local pc = py::none();
    auto closed = [&] {
        return self.attr("_session").ptr() != session.ptr() ||
               (!pc.is_none() && self.attr("peer_connection").ptr() != pc.ptr());
    };
    auto step = [&](kx::Outcome r) {
        if (closed()) kx::raise(PyExc_RuntimeError, py::str(kStoppedBeforeAnswer));
        return r.value();
    };
    step(co_await kx::try_await(kx::call(self, "create_peer_connection", camera_names)));
    pc = self.attr("peer_connection");
    if (pc.is_none()) kx::raise(PyExc_AssertionError);
    kx::Local offer = step(co_await kx::try_await(kx::call(pc, "createOffer")));
    step(co_await kx::try_await(kx::call(pc, "setLocalDescription", offer)));
    kx::Local local_desc = pc.attr("localDescription");
    if (local_desc.is_none()) kx::raise(PyExc_AssertionError);

    py::object host = step(co_await kx::try_await(
        asyncio.attr("to_thread")(kx::function(&host_and_address, "host_and_address", "() -> tuple"))));
    py::dict body;
    body["type"] = "offer";
    body["sdp"] = local_desc.attr("sdp");
    body["userId"] = self.attr("user_id");
    body["hostname"] = host[py::int_(0)];
    body["ip"] = host[py::int_(1)];
    body["cameraNames"] = camera_names;
    py::str url = py::str("{}/webrtc/offer").format(self.attr("signaling_url"));
    py::object resp = step(co_await kx::try_await(
        kx::call(session, "post", url, "json"_a = body, "timeout"_a = client_timeout(5.0))));
    {
        kx::Defer release(resp.attr("release"));
        py::object status = resp.attr("status");
        if (!kx::equals(status, 200L)) kx::raise(PyExc_RuntimeError, py::str("Failed to send offer: {}").format(status));
    }
    step(co_await kx::try_await(kx::call(self, "_send_candidates_from_sdp", local_desc.attr("sdp"))));
    co_return pc;
}

kx::Coro answer_phase(py::object self, py::object pc) {
    self.attr("_running") = true;
    self.attr("_ice_poll_task") = asyncio.attr("create_task")(kx::call(self, "_poll_ice_candidates"));
    py::object answer = co_await kx::call(self, "_poll_answer");
    if (answer.is_none()) kx::raise(PyExc_RuntimeError, py::str(kStoppedBeforeAnswer));
    py::object type = answer.attr("get")("type");
    if (!kx::truthy(type)) type = answer.attr("get")("sdpType");
    if (!kx::truthy(type)) type = py::str("answer");
    py::object description = RTCSessionDescription("sdp"_a = answer[py::str("sdp")], "type"_a = type);
    co_await kx::call(pc, "setRemoteDescription", description);
    co_return py::none();
}

// Stop the polls at once; what needs an await (the peer connection, the HTTP client) is left to
// close(), or to the garbage collector when nobody can await any more. On a loop that is closed
// already the task cannot be cancelled; it never runs again anyway.
void stop_polling(const py::object &self) {
    self.attr("_running") = false;
    py::object task = self.attr("_ice_poll_task");
    if (!task.is_none()) kx::quietly([&] { task.attr("cancel")(); });
}

kx::Coro streamer_connect(py::object self, py::object camera_names) {
    kx::Local session = aiohttp.attr("ClientSession")();
    self.attr("_session") = session;
    // Errors before the answer phase are the caller's to clean up, except a cancellation, which
    // leaves nobody to do it. From the answer phase on, an ordinary error or a cancellation
    // closes the streamer; anything else (the coroutine being closed, an interrupt) stops the
    // polls and goes on without awaiting.
    kx::Outcome offered = co_await kx::try_await(offer_phase(self, session, camera_names), cancelled_error());
    if (!offered) {
        stop_polling(self);
        co_await kx::call(self, "close");
        offered.raise_if_error();
    }
    kx::Outcome answered;
    try {
        answered = co_await kx::try_await(answer_phase(self, offered.value()), PyExc_Exception, cancelled_error());
    } catch (...) {
        stop_polling(self);
        throw;
    }
    if (answered) co_return py::none();
    stop_polling(self);
    co_await kx::call(self, "close");
    answered.raise_if_error();
    co_return py::none();
}

}  // namespace

KX_UNIT_EXEC(U, m) {
    U.doc("WebRTC video streaming for robot cameras.");

    // Consent freshness for every ICE connection of the process: a check every 2 s, and the
    // connection counts as lost after 3 missed checks.
    aioice.attr("ice").attr("CONSENT_FAILURES") = 3;
    aioice.attr("ice").attr("CONSENT_INTERVAL") = 2;

    U.set(STUN_URL, py::str(kStunUrl));
    U.set(TURN_HOST, py::str(kTurnHost));
    U.set(MAX_CONTROL_MESSAGE_LENGTH, py::int_(kMaxControlMessageLength));
    U.set(MAX_DATASET_NAME_LENGTH, py::int_(kMaxDatasetNameLength));
    U.set(MAX_QUEUED_COMMANDS, py::int_(kMaxQueuedCommands));

    py::object track = kx::ClassBuilder(U, "CameraVideoTrack", py::make_tuple(VideoStreamTrack.get()))
                           .method("__init__", &track_init, "(self, camera_name: str = 'cam_') -> None")
                           .method("update_frame", &track_update_frame, "(self, frame: np.ndarray) -> None")
                           .method("recv", &track_recv, "(self) -> VideoFrame")
                           .build();
    track.attr("__doc__") = py::none();
    U.set(CameraVideoTrack, track);

    py::object streamer =
        kx::ClassBuilder(U, "WebRTCStreamer")
            .method("__init__", &streamer_init,
                    "(self, signaling_url: str, on_command: Optional[Callable[[str], None]] = None, "
                    "user_id: Optional[str] = None)")
            .method("create_peer_connection", &streamer_create_peer_connection,
                    "(self, camera_names: List[str]) -> None")
            .method("update_camera_frame", &streamer_update_camera_frame,
                    "(self, camera_name: str, frame: np.ndarray) -> None")
            .method("connect", &streamer_connect, "(self, camera_names: List[str]) -> None")
            .method("_poll_answer", &streamer_poll_answer, "(self) -> Optional[Dict[str, str]]")
            .method("_poll_ice_candidates", &streamer_poll_ice_candidates, "(self) -> None")
            .method("_send_candidates_from_sdp", &streamer_send_candidates_from_sdp, "(self, sdp: str) -> None",
                    "Send ICE candidates extracted from SDP to signaling server.")
            .method("close", &streamer_close, "(self) -> None")
            .property("is_connected", &streamer_is_connected, nullptr, "bool")
            .property("dataset_name", [](py::object self) { return self.attr("_dataset_name"); },
                      "Dataset name provided by the browser on session end.", "Optional[str]")
            .property("repo_id", [](py::object self) { return self.attr("_repo_id"); },
                      "Repo ID provided by the browser on session start.", "Optional[str]")
            .property("selected_cameras", [](py::object self) { return self.attr("_selected_cameras"); },
                      "Camera selection provided by the browser.", "List[str]")
            .method("wait_for_command", &streamer_wait_for_command,
                    "(self, timeout: Optional[float] = None) -> Optional[str]",
                    "Wait for a control command from the browser.\n\n"
                    "Args:\n"
                    "    timeout: Maximum time to wait in seconds. None means wait forever.\n\n"
                    "Returns:\n"
                    "    Command string, or None if timeout")
            .method("send_status", &streamer_send_status, "(self, status: str, data: Optional[Dict] = None) -> None",
                    "Send status update to browser via data channel.\n\n"
                    "Args:\n"
                    "    status: Status string\n"
                    "    data: Optional additional data to include")
            .build();
    streamer.attr("__doc__") = py::none();
    U.set(WebRTCStreamer, streamer);
}
