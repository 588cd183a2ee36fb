// The run around the arms of a capture (see arms.hpp): signals, connect and release, lost arms,
// the figures of the sessions, the summary line, and how the command ends after it.
#include "capture/arms.hpp"

#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/unit.hpp"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <initializer_list>
#include <thread>
#include <tuple>
#include <vector>

using namespace pybind11::literals;

namespace kx::arms {

namespace {

using kx::info;
using kx::warning;

// A name of kestrelix.capture (its classes ArmLostError, SignalReceived and RunSummary), which is
// loaded whenever a run is under way.
py::object capture(const char *name) { return kx::import_module("kestrelix.capture").attr(name); }

py::object signals() { return kx::import_module("signal"); }

py::object signal_name(int signum) { return signals().attr("Signals")(signum).attr("name"); }

// How long a camera's reader thread may take to stop before the camera is left open.
constexpr double kReaderStopWait = 2.0;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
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

// obj.a.b... as an integer; 0 when it has no such attribute (a stand-in session, say).
long long figure(py::handle obj, std::initializer_list<const char *> path) {
    kx::Outcome got = kx::attempt([&]() -> py::object {
        py::object o = py::reinterpret_borrow<py::object>(obj);
        for (const char *name : path) o = o.attr(name);
        return py::int_(o);
    });
    return got ? got.value().cast<long long>() : 0;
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
    py::object lost = capture("ArmLostError")(text);
    lost.attr("role") = role;
    lost.attr("port") = port;
    return lost;
}

// ---------------------------------------------------------------------------------------------
// Releasing an arm

// Cameras whose reader thread stayed blocked in a read. Releasing a capture under a read that is
// still running is what crashes (the read goes on in freed memory), so such a camera is left
// open and kept here, never released, for the rest of the process; the command then ends the
// process without the interpreter's finalisation (end_command).
PyObject *g_stuck_cameras = nullptr;  // a list, kept for the process

bool readers_left() {
    if (!g_stuck_cameras) return false;
    for (py::handle camera : py::reinterpret_borrow<py::list>(g_stuck_cameras)) {
        bool alive = false;
        kx::quietly([&] { alive = kx::truthy(camera.attr("thread").attr("is_alive")()); });
        if (alive) return true;
    }
    return false;
}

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
    const double deadline = now() + kReaderStopWait;
    for (auto &[name, camera, thread] : readers) {
        kx::quietly([&] { thread.attr("join")(std::max(0.0, deadline - now())); });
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
// What the sessions tell the run

void count_end_refused() { count(&Tally::end_refused); }
void count_reset_refused() { count(&Tally::reset_refused); }
void count_session_error() { count(&Tally::session_errors); }

void record_session(py::handle session, bool export_asked) {
    if (!t_tally) return;
    Tally s;
    s.sessions = 1;
    s.episodes_ended = static_cast<long>(figure(session, {"episode_index"}));
    s.frames = figure(session, {"_grpc", "_backlog", "frames"});
    s.failed = figure(session, {"_grpc", "_backlog", "failed"});
    s.unsent = figure(session, {"_grpc", "_backlog", "pending"});
    s.cleared = figure(session, {"_frames_cleared"});
    if (export_asked && figure(session, {"total_frame_count"}) > 0) {
        s.exports_asked = 1;
        s.exports_started = figure(session, {"_export_accepted"}) ? 1 : 0;
    }
    t_tally->add(s);
    if (t_tally->log_sessions) info(py::str("Session summary: {}").format(figures_text(s)));
}

py::str interrupt_line(py::handle interrupt) {
    int signum = signal_of(interrupt);
    if (signum == SIGINT) return py::str("KeyboardInterrupt - exiting without export");
    return py::str("{} - exiting without export").format(signal_name(signum));
}

py::object lost_arm(py::handle error, py::handle robot, py::handle teleop) {
    if (kx::instance_of(error, capture("ArmLostError"))) return py::reinterpret_borrow<py::object>(error);
    for (auto [role, arm] : {std::pair{"follower", robot}, std::pair{"leader", teleop}}) {
        Silence silence = silence_of(arm);
        if (silence.answers) continue;
        py::object lost = arm_lost(role, arm, silence);
        PyException_SetCause(lost.ptr(), py::reinterpret_borrow<py::object>(error).release().ptr());
        return lost;
    }
    return py::none();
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
    // Running: the first signal raises. Stopping (a signal or an interrupt arrived) and Releasing
    // (the arms are being released): signals are only noted.
    enum class Stage { Running, Stopping, Releasing } stage = Stage::Running;
    int signal = 0;
    bool told_held = false;
    py::object lost = py::none();  // the run's ArmLostError, once an arm stopped answering
    // The arm whose connect failed ("leader" or "follower"), for the line of that error.
    const char *connecting = nullptr;
    py::object connecting_arm;
    std::vector<std::pair<const char *, kx::Outcome>> release_errors;  // (which arm, the error)
    std::vector<std::pair<py::object, py::object>> previous;  // (signal number, its earlier handler)
};

namespace {
thread_local Run::State *t_run = nullptr;

void on_signal(Run::State &s, int signum) {
    if (s.stage == Run::State::Stage::Running) {
        s.stage = Run::State::Stage::Stopping;
        s.signal = signum;
        py::object SignalReceived = capture("SignalReceived");
        py::object received = SignalReceived(signal_name(signum));
        received.attr("signum") = signum;
        kx::raise(SignalReceived.ptr(), received);
    }
    if (!s.signal) s.signal = signum;
    if (!s.told_held) {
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

// Connect the arms, run `body`, release the arms: the outcome of connecting and running. What the
// releases found (an arm that stopped answering, a disconnect that failed) goes into `s`.
kx::Outcome with_arms(Run::State &s, py::handle teleop, py::handle robot, const std::function<void()> &body) {
    bool teleop_connected = false, robot_connected = false;
    kx::Outcome ran = kx::attempt(
        [&] {
            s.connecting = "leader";
            s.connecting_arm = py::reinterpret_borrow<py::object>(teleop);
            teleop.attr("connect")();
            teleop_connected = true;
            s.connecting = "follower";
            s.connecting_arm = py::reinterpret_borrow<py::object>(robot);
            robot.attr("connect")();
            robot_connected = true;
            s.connecting = nullptr;
            body();
        },
        PyExc_BaseException);
    s.stage = Run::State::Stage::Releasing;
    // Whatever a failed connect left (an open port, motors, cameras) is released too.
    Released teleop_released = release(teleop, teleop_connected);
    Released robot_released = release(robot, robot_connected);
    if (ran.is(capture("ArmLostError"))) {
        s.lost = ran.exception();
        ran = kx::Outcome();
    }
    // An arm whose disconnect failed because it no longer answers (on any of its motors) is named
    // by the run's line; any other failure of a disconnect is an error of the run.
    for (auto [released, arm, role, name] :
         {std::tuple{&teleop_released, teleop, "leader", "the teleoperator"},
          std::tuple{&robot_released, robot, "follower", "the robot"}}) {
        if (released->error.ok()) continue;
        if (!released->silence.answers) {
            if (s.lost.is_none()) s.lost = arm_lost(role, arm, released->silence);
        } else {
            s.release_errors.emplace_back(name, released->error);
        }
    }
    return ran;
}

}  // namespace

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
    kx::Outcome ran = with_arms(s, teleop, robot, body);
    restore_signal_handlers(s);
    Tally &t = s.tally;

    // Every error that ends the run from outside a session gets one line, and counts.
    if (ran.is(PyExc_KeyboardInterrupt)) {
        note_interrupt(ran.exception());
    } else if (!ran.ok()) {
        ++t.run_errors;
        if (s.connecting && ran.is(PyExc_Exception))
            kx::error(py::str("Could not connect the {} arm on {}").format(s.connecting, arm_port(s.connecting_arm)),
                      kx::ExcInfo(ran.exception()));
        else
            kx::error("Run error", kx::ExcInfo(ran.exception()));
    }
    for (auto &[name, error] : s.release_errors) {
        ++t.run_errors;
        kx::error(py::str("Failed to disconnect {}").format(name), kx::ExcInfo(error.exception()));
    }
    if (!s.lost.is_none()) kx::error(py::str(s.lost));

    Ending ending;
    ending.signal = s.signal;
    ending.lost = !s.lost.is_none() || t.failed || t.end_refused || t.reset_refused || t.session_errors ||
                  t.run_errors || t.exports_asked > t.exports_started;
    py::str line = py::str("{} summary: ").format(s.label);
    if (t.log_sessions) line = py::str("{}sessions {}, ").format(line, t.sessions);
    line = py::str("{}{}").format(line, figures_text(t));
    for (auto [n, what] : {std::pair{t.end_refused, "episode ends refused"}, std::pair{t.reset_refused, "resets refused"},
                           std::pair{t.session_errors, "session errors"}, std::pair{t.run_errors, "run errors"}})
        if (n) line = py::str("{}, {} {}").format(line, what, n);
    if (!s.lost.is_none()) line = py::str("{}, {} arm lost").format(line, s.lost.attr("role"));
    if (s.signal) line = py::str("{}, ended by {}").format(line, signal_name(s.signal));
    if (ending.status()) warning(line);
    else info(line);
    py::object summary = capture("RunSummary")(
        "sessions"_a = t.sessions, "episodes_ended"_a = t.episodes_ended, "frames_recorded"_a = t.recorded(),
        "frames_cleared"_a = t.cleared, "frames_failed"_a = t.failed, "episode_ends_refused"_a = t.end_refused,
        "resets_refused"_a = t.reset_refused, "session_errors"_a = t.session_errors, "run_errors"_a = t.run_errors,
        "exports_asked"_a = t.exports_asked, "exports_started"_a = t.exports_started,
        "lost_arm"_a = s.lost.is_none() ? py::object(py::none()) : py::object(py::str(s.lost)),
        "signal"_a = s.signal ? py::object(py::int_(s.signal)) : py::object(py::none()),
        "exit_status"_a = ending.status());

    // An error or interrupt that leaves the run (the first release error when nothing else did)
    // carries the summary, so that the command ends as it says without a second report.
    if (ran.ok() && !s.release_errors.empty()) ran = s.release_errors.front().second;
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
    if (readers_left()) {
        flush_output();
        ::_exit(status);
    }
    return status;
}

}  // namespace kx::arms
