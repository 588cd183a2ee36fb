// The arms of a capture as hardware (see arms.hpp): connect and release, pinging every motor to
// find an arm that stopped answering, and the error that names it.
#include "capture/arms.hpp"

#include "core/classes.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/unit.hpp"

#include <algorithm>
#include <tuple>
#include <vector>

using namespace pybind11::literals;

namespace kx::arms {

namespace {

using kx::warning;

PyObject *g_arm_lost_error = nullptr;  // the class, kept for the process

py::handle arm_lost_error() {
    if (!g_arm_lost_error) kx::raise(PyExc_RuntimeError, py::str("kestrelix.capture has not defined ArmLostError"));
    return g_arm_lost_error;
}

// How long a camera's reader thread may take to stop before the camera is left open.
constexpr double kReaderStopWait = 2.0;

// ---------------------------------------------------------------------------------------------
// Lost arms

// The motor bus of a LeRobot arm, or None for an arm of another make.
py::object bus_of(py::handle arm) { return py::getattr(arm, "bus", py::none()); }

// Which motors of an arm's bus answer a ping. What a failed transfer left behind (the port marked
// in use) is cleared first. An arm without such a bus, or whose port is already closed (its
// disconnect got that far), counts as answering: nothing says otherwise.
struct Silence {
    bool answers = true;
    py::list motors;  // the names of the motors that gave no answer
    std::size_t of = 0;
};

Silence silence_of(py::handle arm) {
    Silence s;
    py::object bus = bus_of(arm);
    if (bus.is_none()) return s;
    kx::Outcome checked = kx::attempt([&] {
        if (!kx::truthy(bus.attr("is_connected"))) return;
        bus.attr("port_handler").attr("is_using") = false;
        for (py::handle motor : bus.attr("motors")) {
            ++s.of;
            kx::Outcome pinged = kx::attempt([&] { return bus.attr("ping")(motor, "num_retry"_a = 2); });
            if (!pinged || pinged.value().is_none()) s.motors.append(motor);
        }
    });
    s.answers = checked && s.motors.empty();
    return s;
}

py::object arm_port(py::handle arm) {
    py::object bus = bus_of(arm);
    py::object port = bus.is_none() ? py::object(py::none()) : py::getattr(bus, "port", py::none());
    if (port.is_none()) {
        py::object cfg = py::getattr(arm, "config", py::none());
        if (!cfg.is_none()) port = py::getattr(cfg, "port", py::none());
    }
    return port.is_none() ? py::object(py::str("an unknown port")) : port;
}

// "follower arm on /dev/ttyACM0 stopped answering", with the motors that gave no answer when
// others still did (a loose cable at the wrist).
py::object arm_lost(const char *role, py::handle arm, const Silence &silence) {
    py::object port = arm_port(arm);
    py::str text = py::str("{} arm on {} stopped answering").format(role, port);
    if (!silence.motors.empty() && py::len(silence.motors) < silence.of)
        text = py::str("{} (no answer from {})").format(text, py::str(", ").attr("join")(silence.motors));
    py::object lost = arm_lost_error()(text);
    lost.attr("role") = role;
    lost.attr("port") = port;
    return lost;
}

// ---------------------------------------------------------------------------------------------
// Releasing an arm

// Cameras whose reader thread stayed blocked in a read. Releasing a capture under a read that is
// still running is what crashes (the read goes on in freed memory), so such a camera is left
// open and kept here, never released, for the rest of the process; the command then ends the
// process without the interpreter's finalisation (camera_readers_left).
PyObject *g_stuck_cameras = nullptr;  // a list, kept for the process

// Ask every camera reader of an arm to stop and wait for them together; a reader still running
// then is blocked in a read, and its camera is taken out of the arm (so that the arm's
// disconnect leaves it alone) and kept open.
void stop_camera_readers(py::handle arm) {
    py::object cameras = py::getattr(arm, "cameras", py::none());
    if (!PyDict_Check(cameras.ptr())) return;
    std::vector<std::tuple<py::object, py::object, py::object>> readers;  // name, camera, thread
    for (auto item : py::reinterpret_borrow<py::dict>(cameras)) {
        kx::quietly([&] {
            py::object thread = py::getattr(item.second, "thread", py::none());
            if (thread.is_none() || !kx::truthy(thread.attr("is_alive")())) return;
            py::object stop = py::getattr(item.second, "stop_event", py::none());
            if (!stop.is_none()) stop.attr("set")();
            readers.emplace_back(py::reinterpret_borrow<py::object>(item.first),
                                 py::reinterpret_borrow<py::object>(item.second), thread);
        });
    }
    const double deadline = kx::monotonic() + kReaderStopWait;
    for (auto &[name, camera, thread] : readers) {
        kx::quietly([&] { thread.attr("join")(std::max(0.0, deadline - kx::monotonic())); });
        bool alive = true;
        kx::quietly([&] { alive = kx::truthy(thread.attr("is_alive")()); });
        if (!alive) continue;
        warning(py::str("The {} camera's reader is blocked in a read: the camera is left open, and the process "
                        "ends without waiting for it")
                    .format(name));
        if (!g_stuck_cameras) g_stuck_cameras = PyList_New(0);
        if (g_stuck_cameras) PyList_Append(g_stuck_cameras, camera.ptr());
        PyErr_Clear();
        kx::quietly([&] { cameras.attr("pop")(name); });
    }
}

// Stop what a failed or partial disconnect (or connect) left running, quietly: every camera of
// the arm, the torque of every motor wherever the bus still takes a write, and the bus's port. A
// write that gets no answer still leaves the port: a bus that answers again later reads it then.
void stop_what_is_left(py::handle arm) {
    py::object cameras = py::getattr(arm, "cameras", py::none());
    if (PyDict_Check(cameras.ptr()))
        for (auto item : py::reinterpret_borrow<py::dict>(cameras)) kx::quietly([&] { item.second.attr("disconnect")(); });
    py::object bus = bus_of(arm);
    if (bus.is_none()) return;
    kx::quietly([&] {
        bus.attr("port_handler").attr("is_using") = false;
        for (py::handle motor : bus.attr("motors"))
            kx::quietly([&] { bus.attr("disable_torque")(motor, "num_retry"_a = 0); });
    });
    kx::quietly([&] { bus.attr("port_handler").attr("closePort")(); });
}

struct Released {
    kx::Outcome error;  // of the disconnect
    Silence silence;    // when it failed: which motors still answered
};

// Release an arm: its disconnect when it was connected (`connected`), and whatever that (or a
// failed connect) left running.
Released release(py::handle arm, bool connected) {
    Released r;
    stop_camera_readers(arm);
    if (connected) {
        r.error = kx::attempt([&] { arm.attr("disconnect")(); }, PyExc_BaseException);
        if (r.error) return r;
        r.silence = silence_of(arm);
        kx::debug("The arm's disconnect failed", kx::ExcInfo(r.error.exception()));
    }
    stop_what_is_left(arm);
    return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The arms of a run

py::object define_arm_lost_error(const kx::Unit &unit) {
    py::object cls = kx::ClassBuilder(unit, "ArmLostError", py::make_tuple(py::handle(PyExc_ConnectionError)),
                                      "An arm of the capture stopped answering on its bus (`role`: \"follower\" or\n"
                                      "\"leader\"; `port`: its serial port).")
                         .build();
    Py_XSETREF(g_arm_lost_error, py::object(cls).release().ptr());
    return cls;
}

py::object lost_arm(py::handle error, py::handle robot, py::handle teleop) {
    if (kx::instance_of(error, arm_lost_error())) return py::reinterpret_borrow<py::object>(error);
    for (auto [role, arm] : {std::pair{"follower", robot}, std::pair{"leader", teleop}}) {
        Silence silence = silence_of(arm);
        if (silence.answers) continue;
        py::object lost = arm_lost(role, arm, silence);
        PyException_SetCause(lost.ptr(), py::reinterpret_borrow<py::object>(error).release().ptr());
        return lost;
    }
    return py::none();
}

Used use(py::handle teleop, py::handle robot, const std::function<void()> &body,
         const std::function<void()> &releasing) {
    Used used;
    bool teleop_connected = false, robot_connected = false;
    py::handle connecting_arm;
    used.ran = kx::attempt(
        [&] {
            used.connecting = "leader";
            connecting_arm = teleop;
            teleop.attr("connect")();
            teleop_connected = true;
            used.connecting = "follower";
            connecting_arm = robot;
            robot.attr("connect")();
            robot_connected = true;
            used.connecting = nullptr;
            body();
        },
        PyExc_BaseException);
    if (used.connecting) used.connecting_port = arm_port(connecting_arm);
    releasing();
    Released teleop_released = release(teleop, teleop_connected);
    Released robot_released = release(robot, robot_connected);
    if (used.ran.is(arm_lost_error())) {
        used.lost = used.ran.exception();
        used.ran = kx::Outcome();
    }
    // An arm whose disconnect failed because it no longer answers (on any of its motors) is named;
    // any other failure of a disconnect is the run's error.
    for (auto [released, arm, role, name] :
         {std::tuple{&teleop_released, teleop, "leader", "the teleoperator"},
          std::tuple{&robot_released, robot, "follower", "the robot"}}) {
        if (released->error.ok()) continue;
        if (!released->silence.answers) {
            if (used.lost.is_none()) used.lost = arm_lost(role, arm, released->silence);
        } else {
            used.release_errors.emplace_back(name, released->error);
        }
    }
    return used;
}

bool camera_readers_left() {
    if (!g_stuck_cameras) return false;
    for (py::handle camera : py::reinterpret_borrow<py::list>(g_stuck_cameras)) {
        bool alive = false;
        kx::quietly([&] { alive = kx::truthy(camera.attr("thread").attr("is_alive")()); });
        if (alive) return true;
    }
    return false;
}

}  // namespace kx::arms
