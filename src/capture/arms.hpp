// The arms of a capture as hardware, alike for the capture run (kestrelix.capture's teleoperate)
// and serve mode (kestrelix.serve_runtime): connecting them, telling an arm that stopped
// answering (on any of its motors) from any other error and naming it, and releasing both arms on
// every way out. The run's policy around them (signals, figures, the summary, the exit status) is
// capture/run.hpp's.
#pragma once

#include "core/errors.hpp"
#include "core/unit.hpp"

#include <pybind11/pybind11.h>

#include <functional>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace kx::arms {

// The class of the error that names an arm that stopped answering on its bus
// (kestrelix.capture.ArmLostError: `role` "follower" or "leader", `port` its serial port), made
// for the unit that exposes it when that unit loads, and kept for the process.
py::object define_arm_lost_error(const kx::Unit &unit);

// The camera keys of a robot: "observation.images.cam_" and each key of its `cameras` map, in
// the map's order; empty for a robot without `cameras`.
py::list camera_names(py::handle robot);

// After `error` broke off a session: the arm that stopped answering (an ArmLostError whose cause
// is `error`), or None when both arms answer on every motor, so that the error was something
// else's (a camera's, a processor's). An ArmLostError is its own answer. Every motor of both arms
// is pinged, with retries: a moment when motors are silent.
py::object lost_arm(py::handle error, py::handle robot, py::handle teleop);

// What connecting, using and releasing the arms came to.
struct Used {
    kx::Outcome ran;                   // of the connects and the body; an ArmLostError moves to `lost`
    const char *connecting = nullptr;  // the arm whose connect failed ("leader", "follower"), if one did
    py::object connecting_port;        // its port
    py::object lost = py::none();      // the ArmLostError naming an arm that stopped answering, or None
    // Disconnects that failed on an arm that still answers: ("the teleoperator" or "the robot", error).
    std::vector<std::pair<const char *, kx::Outcome>> release_errors;
};

// Connect the teleoperator, then the robot, run `body`, then call `releasing` and release both
// arms however that ended: the teleoperator, then the robot. A camera whose reader is blocked in a
// read is left open rather than released under it. A release whose disconnect fails still stops
// the arm's cameras, switches its torque off wherever its bus answers and closes its port, and
// never propagates; whatever a failed connect left (an open port, motors, cameras) is released
// too. An arm that stopped answering is named, found by the body (an ArmLostError) or by its
// release.
Used use(py::handle teleop, py::handle robot, const std::function<void()> &body,
         const std::function<void()> &releasing);

// Whether a camera left open under a blocked read still has its reader running: the process must
// then end without the interpreter's finalisation, which would release it under the read.
bool camera_readers_left();

}  // namespace kx::arms
