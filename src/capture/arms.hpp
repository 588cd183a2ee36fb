// The arms of a capture: connected, used and released alike by the capture run
// (kestrelix.capture's teleoperate) and serve mode (kestrelix.serve_runtime). Defined in
// capture.cpp; serve mode loads the capture unit before it uses them.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace py = pybind11;

namespace kx::arms {

// The camera keys of a robot: "observation.images.cam_" and each key of its `cameras` map, in
// the map's order; empty for a robot without `cameras`.
py::list camera_names(py::handle robot);

// Connect the teleoperator, then the robot, and run `body`. Each arm is disconnected from the
// moment it is connected, however what follows ends: the teleoperator, then the robot, each in
// a final step of its own. The first error (of connecting the robot, of `body`, of either
// disconnect) is raised again once both steps are done; a later one is logged.
void while_connected(py::handle teleop, py::handle robot, const std::function<void()> &body);

// Run `body`; an interrupt from the keyboard ends it with "Shutting down..." in the log instead
// of propagating.
void until_interrupted(const std::function<void()> &body);

}  // namespace kx::arms
