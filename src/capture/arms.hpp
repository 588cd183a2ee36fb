// The run around the arms of a capture: connected, used and released alike by the capture run
// (kestrelix.capture's teleoperate) and serve mode (kestrelix.serve_runtime). It holds off the
// signals that would cut the release short, tells an arm that stopped answering from any other
// error, releases both arms on every way out, counts what the sessions recorded and lost, and
// ends with one summary line; the command line ends the process as that summary says. Its Python
// classes (ArmLostError, SignalReceived, RunSummary) belong to kestrelix.capture, which serve mode
// loads before it runs.
#pragma once

#include "core/errors.hpp"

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

// ---------------------------------------------------------------------------------------------
// What the sessions of a run tell it (no effect when no run is under way on this thread)

void count_end_refused();
void count_reset_refused();
void count_session_error();

// A session was closed: its recording client's figures, the episodes the server ended, the
// frames its retries cleared, and whether the export asked for (`export_asked`) was accepted by
// the server (whatever became of the close afterwards).
void record_session(py::handle session, bool export_asked);

// The line that says an interrupt ended a session: "KeyboardInterrupt - exiting without export",
// or the signal's name in place of the first word when SIGTERM or SIGHUP ended it.
py::str interrupt_line(py::handle interrupt);

// After `error` broke off a session: the arm that stopped answering (an ArmLostError whose cause
// is `error`), or None when both arms answer on every motor, so that the error was something
// else's (a camera's, a processor's). An ArmLostError is its own answer.
py::object lost_arm(py::handle error, py::handle robot, py::handle teleop);

// ---------------------------------------------------------------------------------------------
// One capture or serve run

// From before its arms connect to its summary line.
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
    // held off. A camera whose reader is blocked in a read is left open rather than released
    // under it. A release whose disconnect fails still stops the arm's cameras, switches its
    // torque off wherever its bus answers and closes its port, and never propagates. An arm that
    // stopped answering (found by a session, by a failed connect, or by its release) ends the
    // run with one line naming it; any other error that ends the run gets one line of its own.
    // Then the summary line is logged and its record (kestrelix.capture.RunSummary) returned; an
    // error or interrupt that leaves the run instead carries it as `run_summary`.
    py::object go(py::handle teleop, py::handle robot, const std::function<void()> &body);

    struct State;

private:
    std::unique_ptr<State> state_;
};

// End the command as the run `ran` (the call of teleoperate or run_hosted_serve) ended, by its
// summary: the record it returned, or the `run_summary` of the error or interrupt that left it.
// Exit status 0 when nothing was lost, 1 when something was, Ctrl-C included; SIGTERM and SIGHUP
// end the process by that signal itself, with its default action, once the run has shut down (a
// shell sees 143 or 129, a service manager a clean stop). A camera reader that could not be
// stopped is never left to the interpreter's finalisation: the process then ends at once with
// its status, its output flushed. An interrupt that left before the run began ends the command
// as one that lost nothing; an error without a summary propagates. Returns the exit status when
// the command is to end normally with it.
int end_command(kx::Outcome ran);

}  // namespace kx::arms
