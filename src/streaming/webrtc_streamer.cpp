// kestrelix.webrtc_streamer: camera video tracks and the streamer that carries them, and the
// "control" data channel, to the operator's browser.
#include "core/classes.hpp"
#include "core/coro.hpp"
#include "core/errors.hpp"
#include "core/unit.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

using namespace pybind11::literals;

KX_UNIT(U, "webrtc_streamer");

namespace {

// Deployment values of the ICE servers, module globals read at each use.
constexpr const char *kStunUrl = "stun:stun.l.google.com:19302";
constexpr const char *kTurnHost = "turn.quorvan.example";

PyObject *g_track_class = nullptr;  // CameraVideoTrack, for the base-class initialiser
constexpr const char *kBadFrameWarned = "_bad_frame_warned";

py::object asyncio() { return U.g("asyncio"); }
py::object json_dumps(py::handle obj) { return U.g("json").attr("dumps")(obj); }

bool is_exc(const py::error_already_set &e, const char *module_global, const char *attr) {
    return e.matches(U.g(module_global).attr(attr));
}

// A percent-encoded query value: user names with "&", "#" or blanks cannot change the request.
py::object query_value(py::handle v) {
    return U.g("quote")(py::str(v), "safe"_a = "");
}

py::object client_timeout(double total) { return U.g("aiohttp").attr("ClientTimeout")("total"_a = total); }

// ---------------------------------------------------------------------------------------------
// CameraVideoTrack

void track_init(py::object self, py::object camera_name) {
    py::module_::import("builtins").attr("super")(py::handle(g_track_class), self).attr("__init__")();
    self.attr("camera_name") = camera_name;
    self.attr("latest_frame") = py::none();
}

// The loop's and the capture thread's clock: CLOCK_MONOTONIC, as time.monotonic().
double monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The times of the hand-over go first, so a reader that sees the new frame sees its time; the
// time of the one before tells the track how often the capture hands frames over.
void track_update_frame(py::object self, py::object frame) {
    py::dict state = self.attr("__dict__");
    if (state.contains("_frame_time")) state["_previous_frame_time"] = state["_frame_time"];
    state["_frame_time"] = monotonic();
    self.attr("latest_frame") = frame;
}

py::object placeholder_frame() {
    py::object np = U.g("np");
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

double period() {
    static const double p =
        kx::import_module("aiortc.mediastreams").attr("VIDEO_PTIME").cast<double>();  // the base's pace
    return p;
}

std::optional<double> state_time(const py::dict &state, const char *key) {
    if (!state.contains(key)) return std::nullopt;
    return state[key].cast<double>();
}

py::object latest(const py::object &self) { return self.attr("latest_frame"); }

kx::Coro track_recv(py::object self) {
    py::object stamp = co_await self.attr("next_timestamp")();
    py::dict state = self.attr("__dict__");  // the target, the last frame sent, the bad-frame mark
    const double P = period();
    double due = seconds(stamp[py::int_(0)], stamp[py::int_(1)]);
    double origin = state_time(state, "_origin").value_or(monotonic() - due);
    state["_origin"] = origin;
    due += origin;
    double target = std::max(state_time(state, "_target").value_or(due), due);
    while (due + P <= target) {  // the next stamp is due by the target: send under that one
        stamp = co_await self.attr("next_timestamp")();
        due = origin + seconds(stamp[py::int_(0)], stamp[py::int_(1)]);
    }
    double now = monotonic();
    if (now < target) co_await asyncio().attr("sleep")(target - now);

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
                    co_await asyncio().attr("sleep")(kPoll);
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
            // A little early: draw the target towards the hand-over, a fraction of a ms at a time
            // and never before the due time, so a late frame does not hold the phase back.
            next -= std::min(target - *handed - kMargin, kMargin / 4);
        }
    }
    image = self.attr("latest_frame");
    state["_target"] = next;
    state["_sent"] = image;

    if (image.is_none()) image = placeholder_frame();
    py::object from_ndarray = U.g("VideoFrame").attr("from_ndarray");
    py::object frame;
    try {
        frame = from_ndarray(image, "format"_a = "rgb24");
        if (state.contains(kBadFrameWarned)) state.attr("pop")(kBadFrameWarned);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // A frame the conversion rejects must not stop the track (aiortc ends a track whose
        // recv raises): send black instead, and say so once per run of bad frames.
        if (!state.contains(kBadFrameWarned)) {
            U.warning(py::str("Camera {}: frame rejected by the video conversion ({}); sending a "
                              "black frame until a valid one arrives")
                          .format(self.attr("camera_name"), e.value()));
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
        U.debug(py::str("Authenticating with veldra..."));
        user_id = U.g("authenticate_with_browser")("frontend_url"_a = U.setting("VELDRA_URL"),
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
    self.attr("_command_queue") = asyncio().attr("Queue")();
    self.attr("_dataset_name") = py::none();
    self.attr("_repo_id") = py::none();
    self.attr("_selected_cameras") = py::list();
}

// The handlers hold the streamer weakly: the channel and the peer connection belong to it.
py::object streamer_of(const py::object &ref) { return ref(); }

void on_control_message(const py::object &ref, py::object message) {
    py::object self = streamer_of(ref);
    if (self.is_none()) return;
    py::object json = U.g("json");
    py::object data;
    try {
        data = json.attr("loads")(message);
        if (!PyDict_Check(data.ptr())) data = py::object();
    } catch (py::error_already_set &e) {
        // Bytes that are not text fail to decode before any JSON is read.
        if (!e.matches(json.attr("JSONDecodeError")) && !e.matches(PyExc_UnicodeDecodeError)) throw;
    }
    if (!data) {
        U.warning(py::str("Invalid control message: {}").format(message));
        return;
    }
    py::object command = data.attr("get")("command");
    if (!kx::truthy(command)) return;
    U.debug(py::str("WebRTC control: received command '{}'").format(command));
    py::dict d = py::reinterpret_borrow<py::dict>(data);
    if (kx::equals(command, "start") && d.contains("repoId")) {
        self.attr("_repo_id") = d["repoId"];
        U.debug(py::str("Repo ID set to: {}").format(d["repoId"]));
    } else if (kx::equals(command, "select_cameras") && d.contains("selected")) {
        self.attr("_selected_cameras") = d["selected"];
        U.debug(py::str("Selected cameras set to: {}").format(d["selected"]));
    } else if (kx::equals(command, "end") && d.contains("datasetName")) {
        self.attr("_dataset_name") = d["datasetName"];
        U.debug(py::str("Dataset name set to: {}").format(d["datasetName"]));
    }
    self.attr("_command_queue").attr("put_nowait")(command);
    py::object callback = self.attr("_on_command");
    if (kx::truthy(callback)) {
        try {
            callback(command);
        } catch (py::error_already_set &e) {
            // An exception escaping here would tear down the channel's transport.
            if (!e.matches(PyExc_Exception)) throw;
            U.warning(py::str("Command callback failed for '{}': {}").format(command, e.value()));
        }
    }
}

void on_control_open(const py::object &ref, const py::object &camera_names) {
    py::object self = streamer_of(ref);
    if (self.is_none()) return;
    U.debug(py::str("WebRTC control channel opened"));
    py::object channel = self.attr("_control_channel");
    if (!channel.is_none() && kx::truthy(camera_names)) {
        py::dict msg;
        msg["type"] = "camera_names";
        msg["names"] = camera_names;
        channel.attr("send")(json_dumps(msg));
    }
}

void streamer_send_status(py::object self, py::object status, py::object data) {
    py::object channel = self.attr("_control_channel");
    if (channel.is_none() || !kx::equals(channel.attr("readyState"), "open")) return;
    py::dict msg;
    msg["status"] = status;
    if (kx::truthy(data)) msg.attr("update")(data);
    channel.attr("send")(json_dumps(msg));
}

kx::Coro streamer_wait_for_command(py::object self, py::object timeout) {
    py::object get = self.attr("_command_queue").attr("get")();
    if (timeout.is_none()) co_return co_await get;
    try {
        py::object command = co_await asyncio().attr("wait_for")(get, "timeout"_a = timeout);
        co_return command;
    } catch (py::error_already_set &e) {
        if (!is_exc(e, "asyncio", "TimeoutError")) throw;
    }
    co_return py::none();
}

// ---------------------------------------------------------------------------------------------
// Peer connection and lifecycle

kx::Coro on_connectionstatechange(py::object ref) {
    py::object self = streamer_of(ref);
    if (self.is_none() || self.attr("peer_connection").is_none()) co_return py::none();
    U.debug(py::str("WebRTC: {}").format(self.attr("peer_connection").attr("connectionState")));
    py::object state = self.attr("peer_connection").attr("connectionState");
    if (kx::equals(state, "failed") || kx::equals(state, "closed")) co_await self.attr("close")();
    co_return py::none();
}

py::list ice_servers() {
    py::object RTCIceServer = U.g("RTCIceServer");
    py::list servers;
    servers.append(RTCIceServer("urls"_a = py::list(py::make_tuple(U.g("STUN_URL")))));
    py::object user = U.setting("TURN_USERNAME"), credential = U.setting("TURN_CREDENTIAL");
    // aioice abandons candidate gathering when a relay asks for credentials it lacks, so the
    // relay is offered only with both of them.
    if (kx::truthy(user) && kx::truthy(credential)) {
        py::str host = py::str(U.g("TURN_HOST"));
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
    py::object config = U.g("RTCConfiguration")("iceServers"_a = ice_servers());
    py::object pc = U.g("RTCPeerConnection")("configuration"_a = config);
    self.attr("peer_connection") = pc;
    py::object tracks = self.attr("video_tracks");
    py::object track_class = U.g("CameraVideoTrack");
    for (py::handle name : camera_names) {
        py::object track = track_class("camera_name"_a = name);
        tracks[name] = track;
        pc.attr("addTrack")(track);
    }
    py::object channel = pc.attr("createDataChannel")("control", "ordered"_a = true);
    self.attr("_control_channel") = channel;

    py::object ref = py::weakref(self);
    channel.attr("on")("message")(kx::function(
        [ref](py::object message) { on_control_message(ref, std::move(message)); },
        "on_control_message", py::arg("message")));
    channel.attr("on")("open")(
        kx::function([ref, camera_names]() { on_control_open(ref, camera_names); }, "on_control_open"));
    pc.attr("on")("connectionstatechange")(kx::function(
        [ref]() { return on_connectionstatechange(ref).named("on_connectionstatechange",
                                                             "WebRTCStreamer.on_connectionstatechange"); },
        "on_connectionstatechange"));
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
    py::object task = self.attr("_ice_poll_task");
    if (!task.is_none()) {
        task.attr("cancel")();
        try {
            co_await task;
        } catch (py::error_already_set &e) {
            if (!is_exc(e, "asyncio", "CancelledError")) throw;
        }
        self.attr("_ice_poll_task") = py::none();
    }
    py::object pc = self.attr("peer_connection");
    if (!pc.is_none()) {
        try {
            co_await asyncio().attr("wait_for")(pc.attr("close")(), "timeout"_a = 2.0);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception) && !is_exc(e, "asyncio", "TimeoutError")) throw;
        }
        self.attr("peer_connection") = py::none();
    }
    py::object session = self.attr("_session");
    if (!session.is_none()) {
        try {
            co_await session.attr("close")();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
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

kx::Coro streamer_poll_answer(py::object self) {
    require_session(self);
    while (running(self)) {
        try {
            py::str url = py::str("{}/webrtc/answer?userId={}")
                              .format(self.attr("signaling_url"), query_value(self.attr("user_id")));
            py::object resp = co_await self.attr("_session").attr("get")(url, "timeout"_a = client_timeout(1.0));
            kx::Defer release(resp.attr("release"));
            if (kx::equals(resp.attr("status"), 200L)) {
                py::object answer = co_await resp.attr("json")();
                if (kx::truthy(answer.attr("get")("sdp"))) co_return answer;
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        co_await asyncio().attr("sleep")(1.0);
    }
    co_return py::none();
}

kx::Coro streamer_poll_ice_candidates(py::object self) {
    require_session(self);
    py::object idx = py::int_(0);
    while (running(self) && !self.attr("peer_connection").is_none()) {
        try {
            py::str url = py::str("{}/webrtc/ice?userId={}&receiver=robot&since={}")
                              .format(self.attr("signaling_url"), query_value(self.attr("user_id")),
                                      query_value(idx));
            py::object resp = co_await self.attr("_session").attr("get")(url, "timeout"_a = client_timeout(1.0));
            kx::Defer release(resp.attr("release"));
            if (kx::equals(resp.attr("status"), 200L)) {
                py::object reply = co_await resp.attr("json")();
                py::object items = reply.attr("get")("candidates", py::list());
                for (py::handle h : items) {
                    py::object item = py::reinterpret_borrow<py::object>(h);
                    // One bad item is skipped; it must not hold back the candidates after it.
                    try {
                        py::object text = item.attr("get")("candidate", "");
                        if (!kx::truthy(text) || py::str(text).contains(".local")) continue;
                        py::object candidate = U.g("candidate_from_sdp")(text);
                        candidate.attr("sdpMid") = item.attr("get")("sdpMid");
                        candidate.attr("sdpMLineIndex") = item.attr("get")("sdpMLineIndex");
                        co_await self.attr("peer_connection").attr("addIceCandidate")(candidate);
                    } catch (py::error_already_set &e) {
                        if (!e.matches(PyExc_Exception)) throw;
                        U.debug(py::str("Skipping ICE candidate {!r}: {}").format(item, e.value()));
                    }
                }
                idx = reply.attr("get")("nextSince", idx);
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        co_await asyncio().attr("sleep")(0.5);
    }
    co_return py::none();
}

// ---------------------------------------------------------------------------------------------
// Signalling: the offer, the local candidates and connect

kx::Coro streamer_send_candidates_from_sdp(py::object self, py::object sdp) {
    py::object session = require_session(self);
    py::object mid = py::none();
    long mline_index = -1;
    py::str url = py::str("{}/webrtc/ice").format(self.attr("signaling_url"));
    for (py::handle piece : sdp.attr("split")("\n")) {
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
            try {
                py::object resp = co_await session.attr("post")(url, "json"_a = body,
                                                                "timeout"_a = client_timeout(1.0));
                resp.attr("release")();
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
    }
    co_return py::none();
}

// Host name and address of this machine, for the offer (run on a worker thread: both may block).
py::tuple host_and_address() {
    py::object node = U.g("platform").attr("node")();
    py::object hostname = kx::truthy(node) ? node : py::str("unknown");
    py::object ip;
    try {
        py::object socket = U.g("socket");
        ip = socket.attr("gethostbyname")(socket.attr("gethostname")());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        ip = py::str("unknown");
    }
    return py::make_tuple(hostname, ip);
}

constexpr const char *kStoppedBeforeAnswer = "Polling stopped before receiving an answer";

kx::Coro streamer_connect(py::object self, py::object camera_names) {
    py::object session = U.g("aiohttp").attr("ClientSession")();
    self.attr("_session") = session;
    std::exception_ptr failure;
    bool cleanup = false;
    try {
        co_await self.attr("create_peer_connection")(camera_names);
        py::object pc = self.attr("peer_connection");
        if (pc.is_none()) kx::raise(PyExc_AssertionError);
        py::object offer = co_await pc.attr("createOffer")();
        co_await pc.attr("setLocalDescription")(offer);
        py::object local_desc = pc.attr("localDescription");
        if (local_desc.is_none()) kx::raise(PyExc_AssertionError);

        py::object host = co_await asyncio().attr("to_thread")(kx::function(&host_and_address, "host_and_address"));
        py::dict body;
        body["type"] = "offer";
        body["sdp"] = local_desc.attr("sdp");
        body["userId"] = self.attr("user_id");
        body["hostname"] = host[py::int_(0)];
        body["ip"] = host[py::int_(1)];
        body["cameraNames"] = camera_names;
        py::str url = py::str("{}/webrtc/offer").format(self.attr("signaling_url"));
        py::object resp = co_await session.attr("post")(url, "json"_a = body, "timeout"_a = client_timeout(5.0));
        {
            kx::Defer release(resp.attr("release"));
            py::object status = resp.attr("status");
            if (!kx::equals(status, 200L)) {
                kx::raise(PyExc_RuntimeError, py::str("Failed to send offer: {}").format(status));
            }
        }
        co_await self.attr("_send_candidates_from_sdp")(local_desc.attr("sdp"));

        // From here on a failure closes the streamer.
        cleanup = true;
        if (self.attr("_session").ptr() != session.ptr() || self.attr("peer_connection").ptr() != pc.ptr()) {
            // close() ran while we were posting: do not start polling a closed streamer.
            kx::raise(PyExc_RuntimeError, py::str(kStoppedBeforeAnswer));
        }
        self.attr("_running") = true;
        self.attr("_ice_poll_task") = asyncio().attr("create_task")(self.attr("_poll_ice_candidates")());
        py::object answer = co_await self.attr("_poll_answer")();
        if (answer.is_none()) {
            kx::raise(PyExc_RuntimeError, py::str(kStoppedBeforeAnswer));
        }
        py::object type = answer.attr("get")("type");
        if (!kx::truthy(type)) type = answer.attr("get")("sdpType");
        if (!kx::truthy(type)) type = py::str("answer");
        py::object description = U.g("RTCSessionDescription")("sdp"_a = answer[py::str("sdp")], "type"_a = type);
        co_await self.attr("peer_connection").attr("setRemoteDescription")(description);
        co_return py::none();
    } catch (py::error_already_set &e) {
        // Errors before the answer phase are the caller's to clean up, except a cancellation,
        // which leaves nobody to do it.
        if (!cleanup && !is_exc(e, "asyncio", "CancelledError")) throw;
        failure = std::current_exception();
    }
    self.attr("_running") = false;
    py::object task = self.attr("_ice_poll_task");
    if (!task.is_none()) task.attr("cancel")();
    co_await self.attr("close")();
    std::rethrow_exception(failure);
}

}  // namespace

KX_UNIT_EXEC(U, m) {
    m.doc() = "WebRTC video streaming for robot cameras.";
    for (const char *name : {"asyncio", "json", "logging", "platform", "socket"}) U.import(name);
    U.from("typing", {"Callable", "Dict", "List", "Optional"});
    U.import("aiohttp");
    U.import("numpy", "np");
    U.from("aiortc", {"RTCConfiguration", "RTCDataChannel", "RTCIceServer", "RTCPeerConnection",
                      "RTCSessionDescription", "VideoStreamTrack"});
    U.from("aiortc.sdp", {"candidate_from_sdp"});
    U.from("av", {"VideoFrame"});
    U.import("aioice.ice");
    U.from("urllib.parse", {"quote"});
    U.from("kestrelix", {"config"});
    U.from("kestrelix.auth", {"authenticate_with_browser"});

    // Consent freshness for every ICE connection of the process: a check every 2 s, and the
    // connection counts as lost after 3 missed checks.
    py::object ice = kx::import_module("aioice.ice");
    ice.attr("CONSENT_FAILURES") = 3;
    ice.attr("CONSENT_INTERVAL") = 2;

    m.attr("STUN_URL") = kStunUrl;
    m.attr("TURN_HOST") = kTurnHost;

    py::object track = kx::ClassBuilder(U, "CameraVideoTrack", py::make_tuple(U.g("VideoStreamTrack")))
                           .method("__init__", &track_init, py::arg("self"), py::arg("camera_name") = "cam_")
                           .method("update_frame", &track_update_frame, py::arg("self"), py::arg("frame"))
                           .coroutine("recv", &track_recv, py::arg("self"))
                           .build();
    track.attr("__doc__") = py::none();
    g_track_class = track.inc_ref().ptr();
    m.attr("CameraVideoTrack") = track;

    py::object streamer =
        kx::ClassBuilder(U, "WebRTCStreamer")
            .method("__init__", &streamer_init, py::arg("self"), py::arg("signaling_url"),
                    py::arg("on_command") = py::none(), py::arg("user_id") = py::none())
            .coroutine("create_peer_connection", &streamer_create_peer_connection, py::arg("self"),
                       py::arg("camera_names"))
            .method("update_camera_frame", &streamer_update_camera_frame, py::arg("self"),
                    py::arg("camera_name"), py::arg("frame"))
            .coroutine("connect", &streamer_connect, py::arg("self"), py::arg("camera_names"))
            .coroutine("_poll_answer", &streamer_poll_answer, py::arg("self"))
            .coroutine("_poll_ice_candidates", &streamer_poll_ice_candidates, py::arg("self"))
            .coroutine("_send_candidates_from_sdp", &streamer_send_candidates_from_sdp,
                       py::arg("self"), py::arg("sdp"),
                       "Send ICE candidates extracted from SDP to signaling server.")
            .coroutine("close", &streamer_close, py::arg("self"))
            .property("is_connected", &streamer_is_connected)
            .property("dataset_name", [](py::object self) { return self.attr("_dataset_name"); },
                      "Dataset name provided by the browser on session end.")
            .property("repo_id", [](py::object self) { return self.attr("_repo_id"); },
                      "Repo ID provided by the browser on session start.")
            .property("selected_cameras", [](py::object self) { return self.attr("_selected_cameras"); },
                      "Camera selection provided by the browser.")
            .coroutine("wait_for_command", &streamer_wait_for_command, py::arg("self"),
                       py::arg("timeout") = py::none(),
                       "Wait for a control command from the browser.\n\n"
                       "Args:\n"
                       "    timeout: Maximum time to wait in seconds. None means wait forever.\n\n"
                       "Returns:\n"
                       "    Command string, or None if timeout")
            .method("send_status", &streamer_send_status, py::arg("self"), py::arg("status"),
                    py::arg("data") = py::none(),
                    "Send status update to browser via data channel.\n\n"
                    "Args:\n"
                    "    status: Status string\n"
                    "    data: Optional additional data to include")
            .build();
    streamer.attr("__doc__") = py::none();
    m.attr("WebRTCStreamer") = streamer;
}
