// kestrelix.capture: the capture workflow. One browser session (run_session) drives episodes of
// the fixed-rate teleoperation loop (teleop_loop) through a QuorvanSession: the leader arm's
// action goes to the follower, the selected camera images to the browser's video tracks, and
// every frame (images, state, time stamp, with the leader's action) to the recording client.
//
// The unit loads only when a capture runs, so it imports LeRobot at load. Everything runs on the
// caller's thread; the session does its network work on its own thread. Frames and images are
// handed over by reference and never changed afterwards: the video tracks and the recording
// workers read the same arrays.
//
// The follower is never sent a goal far from where it is (MAX_GOAL_STEP), whatever paused the
// loop, nor a goal that is not a position. The run around the sessions (run.cpp, for teleoperate
// here and for serve mode) turns SIGTERM and SIGHUP into Ctrl-C's way out and ends with one
// summary line and an exit status; its arms (arms.cpp) are released on every way out, and an arm
// that stopped answering is told from any other error.
#include "capture/arms.hpp"
#include "capture/run.hpp"
#include "core/classes.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/unit.hpp"
#include "package/settings.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <vector>

using namespace pybind11::literals;

KX_UNIT(U, "capture");

namespace {

const kx::Global gc = U.import("gc");
const kx::Global asdict = U.from("dataclasses", "asdict");
const kx::Global pformat = U.from("pprint", "pformat");
const kx::Global np = U.import("numpy", "np");
const kx::Global config = U.from("kestrelix", "config");
const kx::Global RobotAction = U.from("lerobot.processor", "RobotAction");
const kx::Global RobotObservation = U.from("lerobot.processor", "RobotObservation");
const kx::Global RobotProcessorPipeline = U.from("lerobot.processor", "RobotProcessorPipeline");
const kx::Global make_default_processors = U.from("lerobot.processor", "make_default_processors");
const kx::Global Robot = U.from("lerobot.robots", "Robot");
const kx::Global RobotConfig = U.from("lerobot.robots", "RobotConfig");
const kx::Global make_robot_from_config = U.from("lerobot.robots", "make_robot_from_config");
const kx::Global Teleoperator = U.from("lerobot.teleoperators", "Teleoperator");
const kx::Global TeleoperatorConfig = U.from("lerobot.teleoperators", "TeleoperatorConfig");
const kx::Global make_teleoperator_from_config =
    U.from("lerobot.teleoperators", "make_teleoperator_from_config");
const kx::Global busy_wait = U.from("lerobot.utils.robot_utils", "busy_wait");
const kx::Global init_logging = U.from("lerobot.utils.utils", "init_logging");

const kx::Global filter_cameras = U.own("filter_cameras");
const kx::Global build_observation_for_logging = U.own("build_observation_for_logging");
const kx::Global _stream_preview_frames = U.own("_stream_preview_frames");
const kx::Global _end_episode = U.own("_end_episode");
const kx::Global _wait_for_command = U.own("_wait_for_command");
const kx::Global _capture_frame = U.own("_capture_frame");
const kx::Global TeleoperateConfig = U.own("TeleoperateConfig");
const kx::Global teleop_loop = U.own("teleop_loop");
const kx::Global run_session = U.own("run_session");
const kx::Global teleoperate = U.own("teleoperate");
const kx::Global _run_camera_selection = U.own("_run_camera_selection");
const kx::Global MAX_GOAL_STEP = U.own("MAX_GOAL_STEP");
const kx::Global ArmLostError = U.own("ArmLostError");
const kx::Global SignalReceived = U.own("SignalReceived");
const kx::Global RunSummary = U.own("RunSummary");

// The session's rate when no camera reports one.
constexpr long kFallbackFps = 30;
constexpr double kConnectTimeout = 600.0;
constexpr double kCommandPollLoop = 0.001;  // per turn of the teleoperation loop
constexpr double kCommandPollWait = 0.01;   // per preview pass while waiting for the browser
constexpr double kMaxGoalStep = 10.0;       // the default of MAX_GOAL_STEP

// ---------------------------------------------------------------------------------------------
// Names used on every turn, interned once and kept for the process, so that a turn makes no
// Python object beyond its frame.

struct Names {
    PyObject *image_prefix, *camera_prefix, *state, *timestamp;
    PyObject *end, *end_episode_cmd, *retry_episode, *recording, *retried, *error;
    PyObject *get_observation, *get_action, *send_action, *is_connected, *wait_for_command, *update_frame,
        *log_frame, *end_episode, *reset_episode, *send_status, *item, *tolist, *torch;
    PyObject *poll_kwnames;  // ("timeout", "blocking")
    PyObject *final_kwnames;  // ("episode_end",)
};

const Names &names() {
    static const Names n = [] {
        auto s = [](const char *text) {
            PyObject *o = PyUnicode_InternFromString(text);
            if (!o) throw py::error_already_set();
            return o;
        };
        Names n{};
        n.image_prefix = s("observation.images.");
        n.camera_prefix = s("observation.images.cam_");
        n.state = s("state");
        n.timestamp = s("timestamp");
        n.end = s("end");
        n.end_episode_cmd = s("end_episode");
        n.retry_episode = s("retry_episode");
        n.recording = s("recording");
        n.retried = s("retried");
        n.error = s("error");
        n.get_observation = s("get_observation");
        n.get_action = s("get_action");
        n.send_action = s("send_action");
        n.is_connected = s("is_connected");
        n.wait_for_command = s("wait_for_command");
        n.update_frame = s("update_frame");
        n.log_frame = s("log_frame");
        n.end_episode = s("end_episode");
        n.reset_episode = s("reset_episode");
        n.send_status = s("send_status");
        n.item = s("item");
        n.tolist = s("tolist");
        n.torch = s("torch");
        n.poll_kwnames = py::make_tuple("timeout", "blocking").release().ptr();
        n.final_kwnames = py::make_tuple("episode_end").release().ptr();
        return n;
    }();
    return n;
}

py::object steal(PyObject *o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// f(*args) and obj.name(*args), without a bound method or an argument tuple.
py::object call(py::handle f, std::initializer_list<PyObject *> args, PyObject *kwnames = nullptr) {
    std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    return steal(PyObject_Vectorcall(f.ptr(), args.begin(), args.size() - nkw, kwnames));
}
py::object call_method(py::handle obj, PyObject *name, std::initializer_list<PyObject *> args = {},
                       PyObject *kwnames = nullptr) {
    constexpr std::size_t kMaxArgs = 7;
    if (args.size() > kMaxArgs) throw std::length_error("call_method: too many arguments");
    PyObject *argv[kMaxArgs + 1];
    argv[0] = obj.ptr();
    std::size_t n = 1;
    for (PyObject *a : args) argv[n++] = a;
    std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    return steal(PyObject_VectorcallMethod(name, argv, n - nkw, kwnames));
}
py::object get(py::handle obj, PyObject *name) { return steal(PyObject_GetAttr(obj.ptr(), name)); }

// The loop's clock, in seconds (the clock of time.perf_counter).
using kx::monotonic;

double as_double(py::handle value) {
    double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

using kx::info;
using kx::warning;

// A browser command is text; anything else the browser sends as a command matches nothing.
bool is_command(py::handle command, PyObject *text) {
    if (!PyUnicode_Check(command.ptr())) return false;
    int r = PyUnicode_Compare(command.ptr(), text);
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r == 0;
}

bool starts_with(py::handle key, PyObject *prefix) {
    if (!PyUnicode_Check(key.ptr())) return false;
    Py_ssize_t r = PyUnicode_Tailmatch(key.ptr(), prefix, 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_array(py::handle value) { return py::isinstance<py::array>(value); }

// What a video track can show: an array of height by width by 3 channels.
bool is_color_image(py::handle value) {
    if (!is_array(value)) return false;
    auto a = py::reinterpret_borrow<py::array>(value);
    return a.ndim() == 3 && a.shape(2) == 3;
}

// "observation.images.cam_" followed by the key's text.
py::object camera_key(py::handle key) {
    py::object text = PyUnicode_Check(key.ptr()) ? py::reinterpret_borrow<py::object>(key) : py::str(key);
    return steal(PyUnicode_Concat(names().camera_prefix, text.ptr()));
}

// Entries of a map in order: a dict's own, or what items() gives for any other mapping. The
// body gets references of its own: it may call back into Python.
template <typename F>
void for_each_item(py::handle map, F &&body) {
    if (PyDict_Check(map.ptr())) {
        for (auto item : py::reinterpret_borrow<py::dict>(map))
            body(py::reinterpret_borrow<py::object>(item.first), py::reinterpret_borrow<py::object>(item.second));
        return;
    }
    for (py::handle item : map.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        body(py::object(pair[0]), py::object(pair[1]));
    }
}

// obj.name, or `fallback` when obj has no such attribute (other errors propagate).
py::object attr_or(py::handle obj, const char *name, py::object fallback) {
    kx::Outcome found = kx::attempt([&] { return obj.attr(name); }, PyExc_AttributeError);
    return found ? found.value() : fallback;
}

// The values of an action, in its own order, as a new list.
py::object action_values(py::handle action) {
    if (PyDict_Check(action.ptr())) return steal(PyDict_Values(action.ptr()));
    return py::list(action.attr("values")());
}

// ---------------------------------------------------------------------------------------------
// The logged frame

// One state value as float32, converted as numpy converts a Python object into a float32 array:
// float() first, and a value beyond float32's range becomes an infinity.
float to_float32(py::handle value) {
    py::object f = steal(PyNumber_Float(value.ptr()));
    double d = PyFloat_AS_DOUBLE(f.ptr());
    if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
        return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

// Python's int, float and bool, and numpy's integer and floating-point scalars (numpy's Boolean
// scalar is neither).
bool is_number(py::handle value) {
    if (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())) return true;
    return kx::instance_of(value, np.attr("integer")) || kx::instance_of(value, np.attr("floating"));
}

bool is_timestamp_key(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) return kx::equals(key, names().timestamp);
    return PyUnicode_Compare(key.ptr(), names().timestamp) == 0;
}

// The images and "state" of the processed observation `obs`, then "timestamp" when one is given.
// Every array of two or more dimensions is an image, under its camera key (the array itself, never
// a copy); with `selected`, only the images whose camera key it holds are kept, which is what the
// camera filter would leave of the frame.
py::dict build_frame(py::handle obs, py::handle selected, py::handle timestamp) {
    const Names &n = names();
    thread_local std::vector<float> state;  // reused from turn to turn
    state.clear();
    py::dict frame;
    for_each_item(obs, [&](const py::object &key, const py::object &value) {
        if (is_timestamp_key(key)) return;
        if (is_array(value)) {
            auto a = py::reinterpret_borrow<py::array>(value);
            if (a.ndim() >= 2) {
                py::object name = camera_key(key);
                if (!selected || kx::contains(selected, name)) frame[name] = value;
            } else if (a.ndim() == 0) {
                state.push_back(to_float32(call_method(value, n.item)));
            } else {
                for (py::handle element : call_method(value, n.tolist)) state.push_back(to_float32(element));
            }
        } else if (is_number(value)) {
            state.push_back(to_float32(value));
        }
    });
    py::array_t<float> values(static_cast<py::ssize_t>(state.size()));
    std::copy(state.begin(), state.end(), values.mutable_data());
    frame[py::handle(n.state)] = values;
    if (timestamp) frame[py::handle(n.timestamp)] = timestamp;
    return frame;
}

py::object build_observation_for_logging_impl(py::object obs_transition) {
    return build_frame(obs_transition, py::handle(), py::handle());
}

py::object filter_cameras_impl(py::object obs, py::object selected_cameras) {
    py::dict kept;
    for_each_item(obs, [&](const py::object &key, const py::object &value) {
        if (!starts_with(key, names().image_prefix) || kx::contains(selected_cameras, key)) kept[key] = value;
    });
    return kept;
}

py::object capture_frame_impl(py::object robot, py::object teleop, py::object robot_observation_processor,
                              py::object teleop_action_processor, py::object selected_cameras,
                              py::object timestamp) {
    const Names &n = names();
    py::object observation = call_method(robot, n.get_observation);
    py::object raw_action = call_method(teleop, n.get_action);
    py::object pair = py::make_tuple(raw_action, observation);
    py::object action = call(teleop_action_processor, {pair.ptr()});
    py::object processed = call(robot_observation_processor, {observation.ptr()});
    // Built with the camera filter applied, so that a turn makes no second map.
    py::dict frame = build_frame(processed, selected_cameras, timestamp);
    return py::make_tuple(frame, observation, action);
}

// ---------------------------------------------------------------------------------------------
// The teleoperation loop

// What the teleoperation loop tells the session workflow that runs it on the same thread: the
// episode clock's start, which a retry moves, whether the session stopped taking frames, and
// whether the server refused the last end of an episode.
struct EpisodeClock {
    double start = 0.0;
    bool recording_stopped = false;
    bool end_refused = false;
};
thread_local EpisodeClock t_episode;

// Hand a frame to the session. False when the session no longer takes frames: its recording
// pool is shut down (the session is closing), which the pool reports as RuntimeError.
bool hand_over(py::handle session, py::handle frame, py::handle action, bool final) {
    const Names &n = names();
    py::object values = action_values(action);
    kx::Outcome handed = kx::attempt(
        [&] {
            if (final)
                call_method(session, n.log_frame, {frame.ptr(), values.ptr(), Py_True}, n.final_kwnames);
            else
                call_method(session, n.log_frame, {frame.ptr(), values.ptr()});
        },
        PyExc_RuntimeError);
    if (handed) return true;
    t_episode.recording_stopped = true;
    warning(py::str("Recording stopped, the session is closing: {}").format(handed.exception()));
    return false;
}

void show_images(py::handle session, py::handle frame) {
    for_each_item(frame, [&](const py::object &key, const py::object &value) {
        if (starts_with(key, names().image_prefix) && is_color_image(value))
            call_method(session, names().update_frame, {key.ptr(), value.ptr()});
    });
}

py::tuple unpack3(py::object captured) {
    py::tuple t = py::reinterpret_steal<py::tuple>(steal(PySequence_Tuple(captured.ptr())).release());
    if (t.size() != 3)
        kx::raise(PyExc_ValueError, py::str("_capture_frame must give 3 values, not {}").format(t.size()));
    return t;
}

const char *const kEndRefused = "The server did not end the episode";
const char *const kResetRefused = "The server did not reset the episode";

void end_episode_impl(py::object robot, py::object teleop, py::object robot_observation_processor,
                      py::object teleop_action_processor, py::object session, py::object selected_cameras,
                      py::object timestamp) {
    t_episode.end_refused = false;
    py::tuple captured = unpack3(_capture_frame(robot, teleop, robot_observation_processor,
                                                teleop_action_processor, selected_cameras, timestamp));
    if (!hand_over(session, captured[0], captured[2], true)) return;
    py::object ended = call_method(session, names().end_episode);
    if (!kx::truthy(ended)) {
        t_episode.end_refused = true;
        kx::run::count_end_refused();
        warning(py::str(kEndRefused));
    }
}

// The torch module when `value` is a torch tensor, or a null object (torch cannot hold it before
// it is loaded).
py::object torch_of(py::handle value) {
    py::object torch = py::reinterpret_steal<py::object>(PyImport_GetModule(names().torch));
    if (!torch && PyErr_Occurred()) throw py::error_already_set();
    if (!torch || !kx::instance_of(value, torch.attr("Tensor"))) return py::object();
    return torch;
}

// A goal or a position as one number: a number (Python's or numpy's), or an array or torch tensor
// that holds exactly one real number (of no dimension or of one element; a tensor of any real
// dtype, on any device), as LeRobot's processors make them. Anything else is no number.
std::optional<double> one_number(py::handle value) {
    if (PyFloat_Check(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
    py::object number = py::reinterpret_borrow<py::object>(value);
    if (is_array(value)) {
        auto a = py::reinterpret_borrow<py::array>(value);
        const char kind = a.dtype().kind();
        if (a.size() != 1 || (kind != 'i' && kind != 'u' && kind != 'f')) return std::nullopt;
        number = call_method(value, names().item);
    } else if (is_number(value)) {
        // as it is
    } else if (py::object torch = torch_of(value)) {
        kx::Outcome item = kx::attempt([&]() -> py::object {
            py::object dtype = value.attr("dtype");
            if (value.attr("numel")().cast<long long>() != 1 || kx::truthy(dtype.attr("is_complex")) ||
                kx::equals(dtype, torch.attr("bool")))
                return py::none();
            return call_method(value, names().item);  // copied to the host from any device
        });
        if (!item || item.value().is_none()) return std::nullopt;
        number = item.value();
    } else {
        return std::nullopt;
    }
    double d = PyFloat_AsDouble(number.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return d;
}

// A map as a dict: itself, or a new dict of any other mapping's items.
py::dict as_dict(py::handle map, const char *what) {
    if (PyDict_Check(map.ptr())) return py::reinterpret_borrow<py::dict>(map);
    if (!py::hasattr(map, "items"))
        kx::raise(PyExc_TypeError, py::str("The {} is not a mapping of joints to positions: {}")
                                       .format(what, py::type::of(map).attr("__name__")));
    return py::dict(py::reinterpret_borrow<py::object>(map));
}

// What the bound did to one turn's action.
struct Bounded {
    bool limited = false;  // a goal was brought closer to the follower
    py::list held;         // joints left out: their goal or position was not finite
};

// The action to send to the follower: `action`, with every goal that lies more than `bound` from
// the follower's present position of the same name (in `observation`, read at the start of this
// turn) brought back to that distance. So after any pause of the loop (a slow server call, the
// end of an episode, the wait for the next one while the leader was moved) the follower catches
// up at a bounded speed instead of jumping. A goal or a position that is not finite (NaN, an
// infinity) cannot be bounded: that joint is left out of the action, so the follower holds its
// last goal. A goal or a position that is not one number is an error, never sent as it is.
// `action` itself is left as it is (it may be the leader's processed action, which is recorded);
// a new map is made only when a goal changes.
py::object bound_goals(py::object action, py::handle observation, double bound, Bounded &did) {
    py::dict goals = as_dict(action, "robot action");
    py::dict present = as_dict(observation, "robot observation");
    py::object out;  // a copy of the goals, made at the first goal that changes
    auto changed = [&] {
        if (!out) out = steal(PyDict_Copy(goals.ptr()));
        return out.ptr();
    };
    for (auto item : goals) {
        PyObject *position = PyDict_GetItemWithError(present.ptr(), item.first.ptr());
        if (!position) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;  // not a joint of the follower's observation
        }
        std::optional<double> g = one_number(item.second), p = one_number(position);
        for (auto [value, read, what] : {std::tuple{item.second, g, "goal"}, std::tuple{py::handle(position), p, "position"}})
            if (!read)
                kx::raise(PyExc_ValueError, py::str("The {} of {} is not a number the follower can be bounded by: {}")
                                                .format(what, item.first, py::repr(value)));
        if (!std::isfinite(*g) || !std::isfinite(*p)) {
            did.held.append(item.first);
            if (PyDict_DelItem(changed(), item.first.ptr()) < 0) throw py::error_already_set();
            continue;
        }
        if (std::fabs(*g - *p) <= bound) continue;
        did.limited = true;
        py::float_ safe(*g > *p ? *p + bound : *p - bound);
        if (PyDict_SetItem(changed(), item.first.ptr(), safe.ptr()) < 0) throw py::error_already_set();
    }
    if (out) return out;
    return goals.is(action) ? action : py::object(goals);
}

py::object teleop_loop_impl(py::object teleop, py::object robot, py::object fps, py::object teleop_action_processor,
                            py::object robot_action_processor, py::object robot_observation_processor,
                            py::object selected_cameras, py::object duration, py::object session) {
    const Names &n = names();
    py::int_ one(1);
    const double period = as_double(steal(PyNumber_TrueDivide(one.ptr(), fps.ptr())));
    std::optional<double> limit;
    if (!duration.is_none()) limit = as_double(duration);
    const bool browser = !session.is_none();
    const double max_step = as_double(MAX_GOAL_STEP.get());
    bool told_limited = false, told_held = false;
    py::float_ poll_timeout(kCommandPollLoop);
    auto end_episode = [&](double episode_start) {
        _end_episode(robot, teleop, robot_observation_processor, teleop_action_processor, session,
                     selected_cameras, py::float_(monotonic() - episode_start));
    };
    auto poll = [&] { return call_method(session, n.wait_for_command, {poll_timeout.ptr(), Py_True}, n.poll_kwnames); };

    double episode_start = monotonic();
    t_episode.start = episode_start;
    // True from a retry until the next frame: a retry queued meanwhile (the browser's button
    // pressed again while the reset call ran) asks for what was just done, and is dropped.
    bool just_retried = false;
    for (;;) {
        const double turn_start = monotonic();
        if (browser) {
            py::object command = poll();
            while (just_retried && is_command(command, n.retry_episode)) command = poll();
            if (is_command(command, n.end)) {
                info(py::str("Stop recording requested"));
                return py::str("end");
            }
            if (!kx::truthy(get(session, n.is_connected))) {
                info(py::str("Browser disconnected"));
                return py::str("end");
            }
            if (is_command(command, n.end_episode_cmd)) {
                end_episode(episode_start);
                info(py::str("Episode ended."));
                return py::str("end_episode");
            }
            if (is_command(command, n.retry_episode)) {
                just_retried = true;
                py::dict data;
                if (kx::truthy(call_method(session, n.reset_episode))) {
                    data[py::handle(n.retried)] = py::bool_(true);
                    call_method(session, n.send_status, {n.recording, data.ptr()});
                    episode_start = monotonic();
                    t_episode.start = episode_start;
                    info(py::str("Episode reset. Recording restarted."));
                } else {
                    // The episode goes on as it was, its clock included: its frames so far stay
                    // on the server, and the browser is told that nothing was discarded.
                    kx::run::count_reset_refused();
                    warning(py::str("{}: its frames so far stay recorded").format(kResetRefused));
                    data[py::handle(n.retried)] = py::bool_(false);
                    data[py::handle(n.error)] = py::str(kResetRefused);
                    call_method(session, n.send_status, {n.recording, data.ptr()});
                }
                continue;
            }
        }
        py::tuple captured = unpack3(_capture_frame(robot, teleop, robot_observation_processor,
                                                    teleop_action_processor, selected_cameras,
                                                    py::float_(monotonic() - episode_start)));
        just_retried = false;
        py::object frame = captured[0], observation = captured[1], action = captured[2];
        py::object pair = py::make_tuple(action, observation);
        Bounded did;
        py::object robot_action = bound_goals(call(robot_action_processor, {pair.ptr()}), observation, max_step, did);
        if (did.limited && !told_limited) {
            told_limited = true;
            info(py::str("The follower is catching up with the leader, by at most {} per turn").format(max_step));
        }
        if (!did.held.empty() && !told_held) {
            told_held = true;
            warning(py::str("No finite goal or position for {}: the follower holds these joints where they are")
                        .format(py::str(", ").attr("join")(py::str(" ").attr("join")(did.held).attr("split")())));
        }
        // With every joint held there is nothing to send: the follower keeps its last goals.
        if (did.held.empty() || kx::truthy(robot_action)) call_method(robot, n.send_action, {robot_action.ptr()});
        if (browser) {
            show_images(session, frame);
            if (!hand_over(session, frame, action, false)) return py::str("end");
        }
        const double elapsed = monotonic() - turn_start;
        busy_wait(py::float_(period - elapsed));
        if (limit && monotonic() - episode_start >= *limit) {
            if (browser) end_episode(episode_start);
            return py::str("duration");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The browser session

void stream_preview_frames_impl(py::object robot, py::object robot_observation_processor, py::object session) {
    py::object observation = call_method(robot, names().get_observation);
    py::object processed = call(robot_observation_processor, {observation.ptr()});
    for_each_item(processed, [&](const py::object &key, const py::object &value) {
        if (is_color_image(value))
            call_method(session, names().update_frame, {camera_key(key).ptr(), value.ptr()});
    });
}

py::object wait_for_command_impl(py::object session, py::object robot, py::object robot_observation_processor,
                                 py::object accept) {
    const Names &n = names();
    py::float_ poll_timeout(kCommandPollWait);
    for (;;) {
        py::object command =
            call_method(session, n.wait_for_command, {poll_timeout.ptr(), Py_True}, n.poll_kwnames);
        if (PyUnicode_Check(command.ptr()) && (kx::contains(accept, command) || is_command(command, n.end)))
            return command;
        if (!kx::truthy(get(session, n.is_connected))) return py::str("end");
        _stream_preview_frames(robot, robot_observation_processor, session);
    }
}

py::dict status_data(std::initializer_list<std::pair<const char *, py::object>> fields) {
    py::dict data;
    for (const auto &[key, value] : fields) data[key] = value;
    return data;
}

py::object run_camera_selection_impl(py::object cfg, py::object session, py::object robot,
                                     py::object robot_observation_processor, py::object camera_names) {
    if (camera_names.is_none() || !kx::truthy(camera_names)) {
        py::object chosen = cfg.attr("selected_cameras");
        return kx::truthy(chosen) ? chosen : py::list();
    }
    session.attr("send_status")("camera_selection", status_data({{"cameras", camera_names}, {"selected", camera_names}}));
    info(py::str("Waiting for camera selection from browser..."));
    py::object command = _wait_for_command(session, robot, robot_observation_processor,
                                           py::set(py::make_tuple("select_cameras")));
    if (kx::equals(command, "end")) return py::none();

    py::object selected = session.attr("get_camera_selection")();
    if (!PyList_Check(selected.ptr())) {
        // Recorded with no camera, and the saved choice is kept.
        warning(py::str("The browser's camera selection is not a list of camera keys ({}): recording no camera")
                    .format(py::type::of(selected).attr("__name__")));
        info(py::str("Cameras selected: []"));
        return py::list();
    }
    // Only the session's own cameras, each once, in the browser's order: anything else the
    // browser sent is dropped (and never saved or logged; only counted).
    py::list kept;
    std::size_t dropped = 0;
    for (py::handle key : selected) {
        if (PyUnicode_Check(key.ptr()) && kx::contains(camera_names, key) && !kx::contains(kept, key))
            kept.append(key);
        else
            ++dropped;
    }
    if (dropped)
        warning(py::str("Dropped {} of the {} keys of the browser's camera selection: not cameras of this session")
                    .format(dropped, py::len(selected)));
    info(py::str("Cameras selected: {}").format(kept));
    // The choice is kept for the next capture; when it cannot be saved, this session goes on.
    kx::Outcome saved = kx::attempt([&] {
        py::object ports = kx::import_module("kestrelix.ports");
        py::object setup = ports.attr("load_capture_setup")();
        if (!setup.is_none()) {
            setup.attr("selected_cameras") = kept;
            ports.attr("save_capture_setup")(setup);
        }
    });
    if (!saved) warning("The camera choice was not saved", kx::ExcInfo(saved.exception()));
    return kept;
}

// The session's rate: the lowest rate among the robot's cameras.
py::object session_fps(py::handle robot) {
    py::object robot_config = attr_or(robot, "config", py::none());
    py::object cameras = robot_config.is_none() ? py::object(py::none()) : attr_or(robot_config, "cameras", py::none());
    py::list rates;
    if (!cameras.is_none()) {
        for (py::handle camera : cameras.attr("values")()) {
            py::object fps = camera.attr("fps");
            if (kx::truthy(fps)) rates.append(fps);
        }
    }
    if (rates.empty()) {
        warning(py::str("No camera reports a frame rate: using {} fps").format(kFallbackFps));
        return py::int_(kFallbackFps);
    }
    py::object builtins = kx::import_module("builtins");
    py::object lowest = builtins.attr("min")(rates);
    if (py::len(py::set(rates)) > 1)
        warning(py::str("Cameras have different FPS values: {}. Using minimum ({}) to avoid dropping frames.")
                    .format(rates, lowest));
    return lowest;
}

// Close the session on a way out before the episodes, which already has its result or error: a
// failing close is logged and the result or error stands.
void close_after(py::handle session, py::handle export_) {
    kx::Outcome closed = kx::attempt([&] {
        if (export_) session.attr("close")("export"_a = export_, "blocking"_a = true);
        else session.attr("close")();
    });
    if (!closed) {
        kx::error("Failed to close the session", kx::ExcInfo(closed.exception()));
    }
}

// A full pass of the cyclic garbage collector walks every object of the process: with LeRobot and
// torch loaded, a pause of a few hundred ms that would stall the loop, the video and the
// recording alike. While a session runs, the objects that exist at its start (the libraries and
// the arms) are kept out of the collector's way; one collection first, so that no garbage is kept
// with them. They are handed back when the last session ends.
int g_sessions = 0;  // run_session calls under way (the GIL guards it)

py::object hold_the_heap() {
    if (g_sessions == 0) {
        gc.attr("collect")();
        gc.attr("freeze")();
    }
    ++g_sessions;
    return kx::function(
        [] {
            if (--g_sessions == 0) gc.attr("unfreeze")();
        },
        "release_the_heap", "() -> None");
}

// ---------------------------------------------------------------------------------------------
// One browser session

py::object run_session_impl(py::object robot, py::object teleop, py::object teleop_action_processor,
                            py::object robot_action_processor, py::object robot_observation_processor,
                            py::object camera_names, py::object selected_cameras, py::object robot_cfg,
                            py::object teleop_cfg, py::object duration, py::object user_id) {
    kx::Defer release(hold_the_heap());
    py::object camera_fps = session_fps(robot);
    info(py::str("Using camera FPS: {}").format(camera_fps));

    py::object QuorvanSession = kx::import_module("kestrelix.session").attr("QuorvanSession");
    py::object session = QuorvanSession("camera_names"_a = camera_names, "repo_id"_a = "teleoperation",
                                        "robot_type"_a = attr_or(robot, "name", py::str("unknown")),
                                        "fps"_a = camera_fps, "user_id"_a = user_id);

    // From here on the session is closed on every way out.
    py::object selected = selected_cameras;
    kx::Outcome ready = kx::attempt(
        [&]() -> py::object {
            if (!kx::truthy(session.attr("connect")("timeout"_a = kConnectTimeout, "blocking"_a = true))) {
                warning(py::str("Connection timeout"));
                return py::bool_(false);
            }
            info(py::str("Browser connected"));
            if (selected.is_none() || py::len(selected) == 0) {
                py::object cfg = TeleoperateConfig("teleop"_a = teleop_cfg, "robot"_a = robot_cfg,
                                                   "selected_cameras"_a = py::list());
                selected = _run_camera_selection(cfg, session, robot, robot_observation_processor, camera_names);
                if (selected.is_none()) return py::bool_(false);
            }
            return py::bool_(true);
        },
        PyExc_BaseException);
    if (!ready || !kx::truthy(ready.value())) {
        // An arm that stopped answering (while the camera choice previewed, say) is named as such.
        // The error ends the run either way: a signal while the arms are pinged cuts nothing short
        // (the run notes it), and the session is closed.
        py::object lost = py::none();
        if (ready.is(PyExc_Exception))
            (void)kx::run::shielded([&] { lost = kx::arms::lost_arm(ready.exception(), robot, teleop); });
        close_after(session, ready ? py::handle() : py::handle(Py_False));
        if (!lost.is_none()) kx::raise_instance(lost);
        ready.raise_if_error();
        return py::none();
    }

    bool export_ = false;
    long episode_count = 0;
    t_episode = EpisodeClock{};
    py::set accept(py::make_tuple("start"));
    kx::Outcome ran = kx::attempt(
        [&] {
            for (;;) {
                session.attr("send_status")("waiting", status_data({{"episode", py::int_(episode_count + 1)}}));
                py::object command = _wait_for_command(session, robot, robot_observation_processor, accept);
                if (kx::equals(command, "end")) {
                    export_ = true;
                    return;
                }
                ++episode_count;
                session.attr("send_status")("recording", status_data({{"episode", py::int_(episode_count)}}));
                t_episode.end_refused = false;
                py::object reason = teleop_loop(
                    "teleop"_a = teleop, "robot"_a = robot, "fps"_a = camera_fps, "duration"_a = duration,
                    "teleop_action_processor"_a = teleop_action_processor,
                    "robot_action_processor"_a = robot_action_processor,
                    "robot_observation_processor"_a = robot_observation_processor, "session"_a = session,
                    "selected_cameras"_a = selected);
                if (t_episode.recording_stopped) return;  // someone else is closing the session
                if (kx::equals(reason, "end")) {
                    // The episode still open gets its final frame, stamped on the loop's episode
                    // clock (which a retry restarted).
                    if (session.attr("episode_frame_count").cast<long>() > 0)
                        _end_episode(robot, teleop, robot_observation_processor, teleop_action_processor,
                                     session, selected, "timestamp"_a = monotonic() - t_episode.start);
                    export_ = !t_episode.recording_stopped;
                    return;
                }
                // The browser learns whether the server ended the episode: "completed" says so
                // (false, with the reason in "error", when it refused or did not answer).
                if (t_episode.end_refused)
                    session.attr("send_status")(
                        "idle", status_data({{"episode", py::int_(episode_count)},
                                             {"completed", py::bool_(false)},
                                             {"error", py::str(kEndRefused)}}));
                else
                    session.attr("send_status")(
                        "idle", status_data({{"episode", py::int_(episode_count)}, {"completed", py::bool_(true)}}));
            }
        },
        PyExc_BaseException);

    // The session's wrap-up. An arm that stopped answering ends more than the session: it is raised
    // once the session is closed, and named by the run (its cause at debug level). Any other
    // ordinary error ends only the session. An error never asks for the export: export_ is set only
    // on the loop's normal ways out. Telling a lost arm from another error pings every motor, a
    // moment when motors are silent: nothing of the wrap-up is cut short by a signal, which is
    // taken once the session is closed and its figures counted, as if it had come just after.
    py::object lost = py::none();
    py::object interrupt = ran.is(PyExc_KeyboardInterrupt) ? ran.exception() : py::none();
    auto wrap_up = [&](const std::function<void()> &step) {
        py::object held = kx::run::shielded(step);
        if (interrupt.is_none()) interrupt = held;
    };
    wrap_up([&] {
        if (ran.is(PyExc_Exception)) lost = kx::arms::lost_arm(ran.exception(), robot, teleop);
    });
    wrap_up([&] {
        if (!lost.is_none()) {
            kx::debug("Session error", kx::ExcInfo(ran.exception()));
        } else if (ran.is(PyExc_Exception)) {
            kx::run::count_session_error();
            kx::error("Session error", kx::ExcInfo(ran.exception()));
        }
    });
    wrap_up([&] {
        if (!interrupt.is_none()) info(kx::run::interrupt_line(interrupt));
    });
    // Once the episodes have begun, an error of the close itself is the session's outcome: it
    // takes the place of the result, or of the error on its way out (an export that may not have
    // gone out is not reported as success).
    kx::Outcome closed =
        kx::attempt([&] { session.attr("close")("export"_a = export_, "blocking"_a = true); }, PyExc_BaseException);
    wrap_up([&] { kx::run::record_session(session, export_); });
    closed.raise_if_error();
    if (!lost.is_none()) kx::raise_instance(lost);
    if (!ran.is(PyExc_Exception)) ran.raise_if_error();  // an ordinary error ends only the session
    if (!interrupt.is_none()) kx::raise_instance(interrupt);
    return selected;
}

// ---------------------------------------------------------------------------------------------
// The capture run

py::object teleoperate_impl(py::object cfg) {
    kx::run::init_logging_keeping_level([] { init_logging(); });
    info(pformat(asdict(cfg)));
    py::object teleop_cfg = cfg.attr("teleop");
    py::object robot_cfg = cfg.attr("robot");
    py::object teleop = make_teleoperator_from_config(teleop_cfg);
    py::object robot = make_robot_from_config(robot_cfg);
    py::tuple processors = make_default_processors();
    kx::run::Run run("Capture", false);
    return run.go(teleop, robot, [&] {
        kx::run::until_interrupted([&] {
            // One session, which signs the user in through the browser; its result is not needed.
            run_session(robot, teleop, processors[0], processors[1], processors[2], kx::arms::camera_names(robot),
                        cfg.attr("selected_cameras"), "robot_cfg"_a = robot_cfg, "teleop_cfg"_a = teleop_cfg,
                        "duration"_a = cfg.attr("teleop_time_s"));
        });
    });
}

}  // namespace

py::list kx::arms::camera_names(py::handle robot) {
    py::list names;
    py::object cameras = attr_or(robot, "cameras", py::none());
    if (cameras.is_none()) return names;
    for (py::handle key : cameras) names.append(camera_key(key));
    return names;
}

KX_UNIT_EXEC(U, m) {
    U.doc("Teleoperation capture: the fixed-rate teleoperation loop and one browser session of episodes,\n"
          "streamed to the browser and recorded through a QuorvanSession.");
    // Processor types as LeRobot's make_default_processors gives them.
    const std::string action_processor = "RobotProcessorPipeline[tuple[RobotAction, RobotObservation], RobotAction]";
    const std::string observation_processor = "RobotProcessorPipeline[RobotObservation, RobotObservation]";

    // How far from the follower's present position a goal may lie, per turn, in the units of the
    // robot's action (LeRobot's -100..100 range of each joint, 0..100 for the gripper, unless the
    // robot is set to degrees). Normal teleoperation by hand at 30 fps stays below 2 per turn.
    U.set(MAX_GOAL_STEP, py::float_(kMaxGoalStep));
    U.set(ArmLostError, kx::arms::define_arm_lost_error(U));
    U.set(SignalReceived, kx::run::define_signal_received(U));
    U.set(RunSummary, kx::run::define_run_summary(U));


    U.def(filter_cameras, &filter_cameras_impl,
          "(obs: Dict[str, Any], selected_cameras: List[str]) -> Dict[str, Any]",
          "Return `obs` without the camera images whose key is not in `selected_cameras`.");
    U.def(build_observation_for_logging, &build_observation_for_logging_impl,
          "(obs_transition: RobotObservation) -> Dict[str, Any]",
          "Turn a processed observation into the images and \"state\" of a logged frame.\n\n"
          "Every array of two or more dimensions is a camera image, kept under\n"
          "\"observation.images.cam_<key>\"; numbers and the elements of zero- and one-dimensional\n"
          "arrays make the float32 \"state\" vector, in order.");
    U.def(_stream_preview_frames, &stream_preview_frames_impl,
          "(robot: Robot, robot_observation_processor: " + observation_processor + ", session: Any) -> None",
          "Show every camera's current image in the browser.");
    U.def(_end_episode, &end_episode_impl,
          "(robot: Robot, teleop: Teleoperator, robot_observation_processor: " + observation_processor +
              ", teleop_action_processor: " + action_processor +
              ", session: Any, selected_cameras: List[str], timestamp: float) -> None",
          "Record the episode's final frame, marked as its end, and end the episode.");
    U.def(_wait_for_command, &wait_for_command_impl,
          "(session: Any, robot: Robot, robot_observation_processor: " + observation_processor +
              ", accept: Set[str]) -> str",
          "Wait for an accepted browser command, or \"end\", streaming preview images meanwhile.\n\n"
          "A lost browser counts as \"end\"; other commands are dropped.");
    U.def(_capture_frame, &capture_frame_impl,
          "(robot: Robot, teleop: Teleoperator, robot_observation_processor: " + observation_processor +
              ", teleop_action_processor: " + action_processor +
              ", selected_cameras: List[str], timestamp: float) -> Tuple[Dict[str, Any], RobotObservation, RobotAction]",
          "Read one observation and one action; return (logged frame, raw observation, processed action).");
    U.set(TeleoperateConfig,
          kx::DataclassBuilder(U, "TeleoperateConfig", "Settings of one capture run.")
              .field("teleop", "TeleoperatorConfig")
              .field("robot", "RobotConfig")
              .field("teleop_time_s", "Optional[float]", py::none())
              .field("use_webrtc", "bool", py::bool_(true))
              .field("webrtc_server_url", "str", config.attr(kx::settings::QUORVAN_HTTP_SERVER))
              .field("repo_id", "str", py::str("teleoperation"))
              .field_factory("selected_cameras", "List[str]", kx::import_module("builtins").attr("list"))
              .build());
    U.def(teleop_loop, &teleop_loop_impl,
          "(teleop: Teleoperator, robot: Robot, fps: int, teleop_action_processor: " + action_processor +
              ", robot_action_processor: " + action_processor +
              ", robot_observation_processor: " + observation_processor +
              ", selected_cameras: List[str], duration: Optional[float] = None, session: Any = None) -> str",
          "Run one episode of teleoperation at `fps` frames per second.\n\n"
          "Returns \"end\" (the browser ended the session or went away), \"end_episode\" or\n"
          "\"duration\" (the episode was ended before the return).");
    U.def(run_session, &run_session_impl,
          "(robot: Robot, teleop: Teleoperator, teleop_action_processor: " + action_processor +
              ", robot_action_processor: " + action_processor +
              ", robot_observation_processor: " + observation_processor +
              ", camera_names: List[str], selected_cameras: Optional[List[str]], "
              "robot_cfg: Optional[RobotConfig] = None, teleop_cfg: Optional[TeleoperatorConfig] = None, "
              "duration: Optional[float] = None, user_id: Optional[str] = None) -> Optional[List[str]]",
          "Run one browser session: connect, choose the cameras, record episodes, close.\n\n"
          "Returns the camera keys the episodes recorded, or None when no browser connected or\n"
          "the browser left the camera choice.");
    U.def(teleoperate, &teleoperate_impl, "(cfg: TeleoperateConfig) -> RunSummary",
          "Run one capture: make and connect the arms, run one browser session, disconnect the arms.\n\n"
          "The user signs in through the browser when the session is built. An interrupt from the\n"
          "keyboard (or SIGTERM, SIGHUP) ends the run normally, after the arms are disconnected; an\n"
          "arm that stops answering (any of its motors) ends it with a line that names it. Returns the\n"
          "run's figures, also logged as its last line; an error that ends the run is logged in one\n"
          "line and carries them as `run_summary`.");
    U.def(_run_camera_selection, &run_camera_selection_impl,
          "(cfg: TeleoperateConfig, session: Any, robot: Robot, robot_observation_processor: " +
              observation_processor + ", camera_names: List[str]) -> Optional[List[str]]",
          "Let the browser choose the cameras to record, and save the choice in the capture setup.");
}
