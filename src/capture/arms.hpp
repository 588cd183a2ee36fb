// The arms of a capture, and the run around them: connected, used and released alike by the
// capture run (kestrelix.capture's teleoperate) and serve mode (kestrelix.serve_runtime). Defined
// in capture.cpp; serve mode loads the capture unit before it uses them.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>

namespace py = pybind11;

namespace kx::arms {

// The camera keys of a robot: "observation.images.cam_" and each key of its `cameras` map, in
// the map's order; empty for a robot without `cameras`.
py::list camera_names(py::handle robot);

// Call LeRobot's `init_logging` (which installs its own handler at information level) and keep a
// more verbose level that was asked for before it (--debug): the root logger, its handlers and
// the "lerobot" logger get their earlier levels back.
void init_logging_keeping_level(const std::function<void()> &init_logging);

// Run `body`; an interrupt from the keyboard (or SIGTERM, SIGHUP during a run) ends it with
// "Shutting down..." in the log instead of propagating.
void until_interrupted(const std::function<void()> &body);

// One capture or serve run, from before its arms connect to its summary line.
//
// While it lives (on the main thread) SIGTERM and SIGHUP take the path of Ctrl-C: the first of
// SIGINT, SIGTERM or SIGHUP raises a KeyboardInterrupt (kestrelix.capture.SignalReceived, which
// names the signal) and every later one is only noted, so nothing cuts the shutdown short. A
// signal whose handler was SIG_IGN (nohup, a background job) stays ignored. The previous handlers
// are put back when the run ends.
//
// The sessions it runs add their figures to it (run_session finds the run of its thread).
class Run {
public:
    // `label` begins the summary line ("Capture", "Serve"); a serve run also logs each session's
    // figures as it ends.
    Run(const char *label, bool serve);
    ~Run();
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

    // Connect the teleoperator, then the robot, run `body`, then release both arms however it
    // ended: the teleoperator, then the robot, each in a final step of its own, with signals
    // held off. A release whose disconnect fails still stops the arm's cameras, switches its
    // torque off wherever its bus answers and closes its port. An arm that stopped answering
    // (found by a session, or by its release) ends the run with one line naming it and a
    // non-zero status; any other error propagates once both arms are released (the first one;
    // a later one is logged). Then the summary line is logged, and its record returned
    // (kestrelix.capture.RunSummary; its `exit_status` says how the run went).
    py::object go(py::handle teleop, py::handle robot, const std::function<void()> &body);

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace kx::arms
