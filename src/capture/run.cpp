// The policy of a capture or serve run (see run.hpp): signals, the figures of the sessions, the
// summary line, and how the command ends after it.
#include "capture/run.hpp"

#include "capture/arms.hpp"
#include "core/classes.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/unit.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <utility>
#include <vector>

using namespace pybind11::literals;

namespace kx::run {

namespace {

using kx::info;
using kx::warning;

// The classes of a run, kept for the process.
PyObject *g_signal_received = nullptr;
PyObject *g_run_summary = nullptr;

py::handle defined(PyObject *cls, const char *name) {
    if (!cls) kx::raise(PyExc_RuntimeError, py::str("kestrelix.capture has not defined {}").format(name));
    return cls;
}

py::object keep(PyObject *&slot, py::object cls) {
    Py_XSETREF(slot, py::object(cls).release().ptr());
    return cls;
}

py::object signals() { return kx::import_module("signal"); }

py::object signal_name(int signum) { return signals().attr("Signals")(signum).attr("name"); }

// The KeyboardInterrupt that stands for `signum`.
py::object signal_received(int signum) {
    py::object received = defined(g_signal_received, "SignalReceived")(signal_name(signum));
    received.attr("signum") = signum;
    return received;
}

// ---------------------------------------------------------------------------------------------
// How a run ends: the one rule that turns its interrupt into words and an exit status

// The signal an interrupt stands for: SignalReceived's `signum`, or SIGINT for Ctrl-C itself.
int signal_of(py::handle interrupt) {
    py::object signum = py::getattr(interrupt, "signum", py::none());
    return signum.is_none() ? SIGINT : signum.cast<int>();
}

struct Ending {
    int signal = 0;     // the signal that stopped the run (SIGINT for Ctrl-C), or 0
    bool lost = false;  // something was lost, refused or failed on the way

    // SIGTERM and SIGHUP end the process by themselves once the run has shut down, as a process
    // that had no handler for them would end; Ctrl-C ends the run like any other way out.
    bool by_signal() const { return signal == SIGTERM || signal == SIGHUP; }
    // The status a shell sees.
    int status() const { return by_signal() ? 128 + signal : lost ? 1 : 0; }
};

// ---------------------------------------------------------------------------------------------
// The figures of a run

// What the sessions of the run under way on this thread (a capture or serve run) add up to.
struct Tally {
    long sessions = 0;  // sessions that ran their episodes
    long episodes_ended = 0;
    long long frames = 0, failed = 0, unsent = 0, cleared = 0;
    long end_refused = 0, reset_refused = 0, session_errors = 0, run_errors = 0;
    long exports_asked = 0, exports_started = 0;
    bool log_sessions = false;  // a serve run: each session's figures are logged as it ends

    long long recorded() const { return frames - failed - unsent - cleared; }

    // Add a session's figures (its counts of refusals and errors reach the run as they happen).
    void add(const Tally &s) {
        sessions += s.sessions;
        episodes_ended += s.episodes_ended;
        frames += s.frames;
        failed += s.failed;
        unsent += s.unsent;
        cleared += s.cleared;
        exports_asked += s.exports_asked;
        exports_started += s.exports_started;
    }
};
thread_local Tally *t_tally = nullptr;

void count(long Tally::*field) {
    if (t_tally) ++(t_tally->*field);
}

py::str export_text(long asked, long started) {
    if (started == 0) return py::str("export not started");
    if (asked == 1 && started == 1) return py::str("export started");
    return py::str("exports started {} of {}").format(started, asked);
}

// The frames the dataset keeps (sent and confirmed, less those a retry cleared), then the
// cleared ones when there are any, so that the count is never read as more than is kept.
py::str figures_text(const Tally &t) {
    py::str cleared = t.cleared ? py::str(", frames cleared by retries {}").format(t.cleared) : py::str("");
    return py::str("episodes ended {}, frames recorded {}{}, frames failed {}, {}")
        .format(t.episodes_ended, t.recorded(), cleared, t.failed, export_text(t.exports_asked, t.exports_started));
}

}  // namespace

py::object define_signal_received(const kx::Unit &unit) {
    return keep(g_signal_received,
                kx::ClassBuilder(unit, "SignalReceived", py::make_tuple(py::handle(PyExc_KeyboardInterrupt)),
                                 "SIGINT, SIGTERM or SIGHUP arrived during a capture or serve run (`signum`): it ends\n"
                                 "the run the way Ctrl-C does.")
                    .build());
}

py::object define_run_summary(const kx::Unit &unit) {
    return keep(g_run_summary,
                kx::DataclassBuilder(unit, "RunSummary", "What a capture or serve run did, as its last log line says.")
                    .field("sessions", "int")
                    .field("episodes_ended", "int")
                    .field("frames_recorded", "int")
                    .field("frames_cleared", "int")
                    .field("frames_failed", "int")
                    .field("episode_ends_refused", "int")
                    .field("resets_refused", "int")
                    .field("session_errors", "int")
                    .field("run_errors", "int")
                    .field("exports_asked", "int")
                    .field("exports_started", "int")
                    .field("lost_arm", "Optional[str]")
                    .field("signal", "Optional[int]")
                    .field("exit_status", "int")
                    .build());
}

// ---------------------------------------------------------------------------------------------
// What the sessions tell the run

void count_end_refused() { count(&Tally::end_refused); }
void count_reset_refused() { count(&Tally::reset_refused); }
void count_session_error() { count(&Tally::session_errors); }

void record_session(py::handle session, bool export_asked) {
    if (!t_tally) return;
    py::dict figures = session.attr("_figures")();
    auto figure = [&](const char *name) { return py::object(figures[name]).cast<long long>(); };
    Tally s;
    s.sessions = 1;
    s.episodes_ended = static_cast<long>(figure("episodes_ended"));
    s.frames = figure("frames_handed");
    s.failed = figure("frames_failed");
    s.unsent = figure("frames_unsent");
    s.cleared = figure("frames_cleared");
    if (export_asked && figure("frames_logged") > 0) {
        s.exports_asked = 1;
        s.exports_started = kx::truthy(figures["export_accepted"]) ? 1 : 0;
    }
    t_tally->add(s);
    if (t_tally->log_sessions) info(py::str("Session summary: {}").format(figures_text(s)));
}

py::str interrupt_line(py::handle interrupt) {
    int signum = signal_of(interrupt);
    if (signum == SIGINT) return py::str("KeyboardInterrupt - exiting without export");
    return py::str("{} - exiting without export").format(signal_name(signum));
}

// ---------------------------------------------------------------------------------------------
// Helpers of the run

void init_logging_keeping_level(const std::function<void()> &init_logging) {
    py::object logging = kx::import_module("logging");
    py::object root = logging.attr("getLogger")();
    py::object lerobot = logging.attr("getLogger")("lerobot");
    const int root_level = root.attr("level").cast<int>();
    py::object lerobot_level = lerobot.attr("level");
    init_logging();
    if (root_level > 0 && root_level < kx::kInfo) {
        root.attr("setLevel")(root_level);
        for (py::handle handler : root.attr("handlers")) handler.attr("setLevel")(root_level);
    }
    lerobot.attr("setLevel")(lerobot_level);
}

// ---------------------------------------------------------------------------------------------
// The run

struct Run::State {
    const char *label;
    Tally tally;
    Tally *outer_tally;
    State *outer;
    // Running: the first signal raises (or, while shielded, is held for the shield to hand back).
    // Stopping (a signal or an interrupt arrived) and Releasing (the arms are being released):
    // signals are only noted, and said once. Ended (the arms are released, the summary is being
    // made): signals are only noted.
    enum class Stage { Running, Stopping, Releasing, Ended } stage = Stage::Running;
    int signal = 0;
    int shields = 0;  // shielded calls under way
    int held = 0;     // the signal that arrived in the Running stage while shielded
    bool told_held = false;
    std::vector<std::pair<py::object, py::object>> previous;  // (signal number, its earlier handler)
};

namespace {
thread_local Run::State *t_run = nullptr;

void on_signal(Run::State &s, int signum) {
    using Stage = Run::State::Stage;
    if (s.stage == Stage::Running) {
        s.stage = Stage::Stopping;
        s.signal = signum;
        if (s.shields) {
            s.held = signum;
            return;
        }
        kx::raise_instance(signal_received(signum));
    }
    if (!s.signal) s.signal = signum;
    if (!s.told_held && s.stage != Stage::Ended) {
        s.told_held = true;
        warning(py::str("{} received: the run ends once the arms are released").format(signal_name(signum)));
    }
}

void install_signal_handlers(Run::State &s) {
    py::object threading = kx::import_module("threading");
    if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
    Run::State *state = &s;
    py::object handler = kx::function([state](py::object signum, py::object) { on_signal(*state, signum.cast<int>()); },
                                      "on_signal", "(signum, frame)");
    py::object signal = signals();
    for (const char *name : {"SIGINT", "SIGTERM", "SIGHUP"}) {
        py::object signum = signal.attr(name);
        py::object previous = signal.attr("getsignal")(signum);
        // A signal the process was told to ignore (nohup, a background job) stays ignored.
        if (previous.is_none() || kx::equals(previous, signal.attr("SIG_IGN"))) continue;
        signal.attr("signal")(signum, handler);
        s.previous.emplace_back(signum, previous);
    }
}

void restore_signal_handlers(Run::State &s) {
    for (auto &[signum, previous] : s.previous)
        (void)kx::attempt([&] { signals().attr("signal")(signum, previous); }, PyExc_BaseException);
    s.previous.clear();
}

// An interrupt reached the run: it stops, and says which signal ended it.
void note_interrupt(py::handle interrupt) {
    if (!t_run) return;
    if (t_run->stage == Run::State::Stage::Running) t_run->stage = Run::State::Stage::Stopping;
    if (!t_run->signal) t_run->signal = signal_of(interrupt);
}

}  // namespace

py::object shielded(const std::function<void()> &body) {
    Run::State *s = t_run;
    struct Shield {
        Run::State *s;
        explicit Shield(Run::State *state) : s(state) {
            if (s) ++s->shields;
        }
        ~Shield() {
            if (s) --s->shields;
        }
    };
    kx::Outcome done;
    {
        Shield shield(s);
        done = kx::attempt(body, PyExc_KeyboardInterrupt);
    }
    if (!done) {
        note_interrupt(done.exception());
        return done.exception();
    }
    if (s && s->held) return signal_received(std::exchange(s->held, 0));
    return py::none();
}

Run::Run(const char *label, bool serve) : state_(std::make_unique<State>()) {
    state_->label = label;
    state_->tally.log_sessions = serve;
    state_->outer_tally = t_tally;
    state_->outer = t_run;
    t_tally = &state_->tally;
    t_run = state_.get();
    install_signal_handlers(*state_);
}

Run::~Run() {
    restore_signal_handlers(*state_);
    t_tally = state_->outer_tally;
    t_run = state_->outer;
}

py::object Run::go(py::handle teleop, py::handle robot, const std::function<void()> &body) {
    State &s = *state_;
    kx::arms::Used used = kx::arms::use(teleop, robot, body, [&] { s.stage = State::Stage::Releasing; });
    s.stage = State::Stage::Ended;
    kx::Outcome &ran = used.ran;
    Tally &t = s.tally;

    // Every error that ends the run from outside a session gets one line, and counts.
    if (ran.is(PyExc_KeyboardInterrupt)) {
        note_interrupt(ran.exception());
    } else if (!ran.ok()) {
        ++t.run_errors;
        if (used.connecting && ran.is(PyExc_Exception))
            kx::error(py::str("Could not connect the {} arm on {}").format(used.connecting, used.connecting_port),
                      kx::ExcInfo(ran.exception()));
        else
            kx::error("Run error", kx::ExcInfo(ran.exception()));
    }
    for (auto &[name, error] : used.release_errors) {
        ++t.run_errors;
        kx::error(py::str("Failed to disconnect {}").format(name), kx::ExcInfo(error.exception()));
    }
    const bool lost = !used.lost.is_none();
    if (lost) kx::error(py::str(used.lost));

    Ending ending;
    ending.signal = s.signal;
    ending.lost = lost || t.failed || t.end_refused || t.reset_refused || t.session_errors || t.run_errors ||
                  t.exports_asked > t.exports_started;
    py::str line = py::str("{} summary: ").format(s.label);
    if (t.log_sessions) line = py::str("{}sessions {}, ").format(line, t.sessions);
    line = py::str("{}{}").format(line, figures_text(t));
    for (auto [n, what] : {std::pair{t.end_refused, "episode ends refused"}, std::pair{t.reset_refused, "resets refused"},
                           std::pair{t.session_errors, "session errors"}, std::pair{t.run_errors, "run errors"}})
        if (n) line = py::str("{}, {} {}").format(line, what, n);
    if (lost) line = py::str("{}, {} arm lost").format(line, used.lost.attr("role"));
    if (ending.signal) line = py::str("{}, ended by {}").format(line, signal_name(ending.signal));
    if (ending.status()) warning(line);
    else info(line);
    py::object summary = defined(g_run_summary, "RunSummary")(
        "sessions"_a = t.sessions, "episodes_ended"_a = t.episodes_ended, "frames_recorded"_a = t.recorded(),
        "frames_cleared"_a = t.cleared, "frames_failed"_a = t.failed, "episode_ends_refused"_a = t.end_refused,
        "resets_refused"_a = t.reset_refused, "session_errors"_a = t.session_errors, "run_errors"_a = t.run_errors,
        "exports_asked"_a = t.exports_asked, "exports_started"_a = t.exports_started,
        "lost_arm"_a = lost ? py::object(py::str(used.lost)) : py::object(py::none()),
        "signal"_a = ending.signal ? py::object(py::int_(ending.signal)) : py::object(py::none()),
        "exit_status"_a = ending.status());

    // An error or interrupt that leaves the run (the first release error when nothing else did)
    // carries the summary, so that the command ends as it says without a second report.
    if (ran.ok() && !used.release_errors.empty()) ran = used.release_errors.front().second;
    if (!ran.ok()) {
        kx::quietly([&] { ran.exception().attr("run_summary") = summary; });
        ran.raise_if_error();
    }
    return summary;
}

void until_interrupted(const std::function<void()> &body) {
    kx::Outcome ran = kx::attempt(body, PyExc_KeyboardInterrupt);
    if (ran) return;
    note_interrupt(ran.exception());
    info(py::str("Shutting down..."));
}

// ---------------------------------------------------------------------------------------------
// The end of the command

namespace {

// Everything printed and logged so far reaches its file before the process ends.
void flush_output() {
    kx::quietly([] { kx::import_module("logging").attr("shutdown")(); });
    py::object sys = kx::import_module("sys");
    for (const char *stream : {"stdout", "stderr"})
        kx::quietly([&] { sys.attr(stream).attr("flush")(); });
}

[[noreturn]] void die_by(int signum) {
    flush_output();
    std::signal(signum, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signum);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::kill(::getpid(), signum);
    // The signal is delivered to this thread on its way back from kill; should it not be, the
    // status says the same.
    ::_exit(128 + signum);
}

}  // namespace

int end_command(kx::Outcome ran) {
    py::object summary = py::none();
    Ending ending;
    if (ran) {
        summary = ran.value();
    } else {
        summary = py::getattr(ran.exception(), "run_summary", py::none());
        // An interrupt before the run began lost nothing; an error that no run reported is the
        // command framework's to show.
        if (summary.is_none() && !ran.is(PyExc_KeyboardInterrupt)) ran.raise_if_error();
        if (summary.is_none()) ending.signal = signal_of(ran.exception());
    }
    int status = ending.status();
    if (!summary.is_none()) {
        py::object signum = summary.attr("signal");
        ending.signal = signum.is_none() ? 0 : signum.cast<int>();
        status = summary.attr("exit_status").cast<int>();
    }
    if (ending.by_signal()) die_by(ending.signal);
    if (kx::arms::camera_readers_left()) {
        flush_output();
        ::_exit(status);
    }
    return status;
}

}  // namespace kx::run
