// The policy of one capture or serve run (kestrelix.capture's teleoperate, kestrelix.serve_runtime):
// the signals it holds off, the figures its sessions add up to, the one summary line it ends
// with, and how the command ends after it (the exit status, a death by SIGTERM or SIGHUP). The
// arms it runs around are capture/arms.hpp's.
#pragma once

#include "core/errors.hpp"
#include "core/unit.hpp"

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>

namespace py = pybind11;

namespace kx::run {

// The classes of a run, made for the unit that exposes them (kestrelix.capture) when it loads,
// and kept for the process: SignalReceived, the KeyboardInterrupt a run raises for SIGINT,
// SIGTERM or SIGHUP (`signum`), and RunSummary, the record of a run's figures.
py::object define_signal_received(const kx::Unit &unit);
py::object define_run_summary(const kx::Unit &unit);

// Call LeRobot's `init_logging` (which installs its own handler at information level) and keep a
// more verbose level that was asked for before it (--debug): the root logger, its handlers and
// the "lerobot" logger get their earlier levels back.
void init_logging_keeping_level(const std::function<void()> &init_logging);

// Run `body`; an interrupt from the keyboard (or SIGTERM, SIGHUP during a run) ends it with
// "Shutting down..." in the log instead of propagating.
void until_interrupted(const std::function<void()> &body);

// Run `body`, which must not be cut short (a session's wrap-up: telling what ended it, counting
// its figures), holding off interrupts: a signal that would raise in the run under way on this
// thread stops the run as ever but raises nothing, and a KeyboardInterrupt that leaves `body`
// (no run is under way) is caught. Returns that interrupt, for the caller to raise once its work
// is done, or None.
py::object shielded(const std::function<void()> &body);

// ---------------------------------------------------------------------------------------------
// What the sessions of a run tell it (no effect when no run is under way on this thread)

void count_end_refused();
void count_reset_refused();
void count_session_error();

// A session was closed: its figures (the session's `_figures()`: the episodes the server ended,
// the frames it recorded, failed, left unsent and cleared by retries, whether the server accepted
// an export), and whether the export was asked for (`export_asked`).
void record_session(py::handle session, bool export_asked);

// The line that says an interrupt ended a session: "KeyboardInterrupt - exiting without export",
// or the signal's name in place of the first word when SIGTERM or SIGHUP ended it.
py::str interrupt_line(py::handle interrupt);

// ---------------------------------------------------------------------------------------------
// One capture or serve run

// From before its arms connect to its summary line.
//
// While it lives (on the main thread) SIGTERM and SIGHUP take the path of Ctrl-C: the first of
// SIGINT, SIGTERM or SIGHUP raises a KeyboardInterrupt (SignalReceived, which names the signal)
// and every later one is only noted, so nothing cuts the shutdown short. A signal whose handler
// was SIG_IGN (nohup, a background job) stays ignored. The previous handlers are put back when
// the run is destroyed, after its summary.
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

    // Use the arms (kx::arms::use) for `body`, with signals held off from the arms' release on.
    // An arm that stopped answering ends the run with one line naming it; any other error that
    // ends the run gets one line of its own. Then the summary line is logged and its record
    // (RunSummary) returned; an error or interrupt that leaves the run instead carries it as
    // `run_summary`.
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

}  // namespace kx::run
