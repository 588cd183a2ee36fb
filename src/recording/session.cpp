// kestrelix.session: one object that joins the streamer and the recording client, blocking on a
// private event-loop thread or awaited on the caller's own loop.
#include "core/classes.hpp"
#include "core/coro.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/unit.hpp"
#include "package/settings.hpp"

#include <algorithm>

using namespace pybind11::literals;

KX_UNIT(U, "session");

namespace {

const kx::Global asyncio = U.import("asyncio");
const kx::Global logging = U.import("logging");
const kx::Global threading = U.import("threading");
const kx::Global Any = U.from("typing", "Any");
const kx::Global np = U.import("numpy", "np");
const kx::Global aiohttp = U.import("aiohttp");
const kx::Global json = U.import("json");
const kx::Global QuorvanGrpcClient = U.from("kestrelix.grpc_client", "QuorvanGrpcClient");
const kx::Global WebRTCStreamer = U.from("kestrelix.webrtc_streamer", "WebRTCStreamer");
const kx::Global config = U.from("kestrelix", "config");

// A stopped loop gives its remaining tasks this long to unwind before it is closed.
constexpr double kUnwindSeconds = 1.0;
// At interpreter exit, each session's loop thread is given this long to end.
constexpr double kExitJoinSeconds = 5.0;
// The export request's bound, and what is left of it once an interrupt reached the caller of a
// blocking close (the request may be about to be answered, but the user asked to stop).
constexpr double kExportTimeout = 30.0;
constexpr double kExportGraceOnInterrupt = 1.5;
// After an interrupt, how long the caller waits for the close to end: the export's grace and the
// streamer's close (its peer connection is given 2 s).
constexpr double kInterruptedCloseWait = kExportGraceOnInterrupt + 3.0;

// The sessions whose loop thread runs (a WeakSet), stopped at interpreter exit.
PyObject *g_running = nullptr;

using kx::debug;

// ---------------------------------------------------------------------------------------------
// Construction and the event-loop bridge

void session_init(py::object self, py::object camera_names, py::object repo_id, py::object robot_type,
                  py::object fps, py::object server_url, py::object user_id) {
    py::object url = kx::truthy(server_url) ? server_url : config.attr(kx::settings::QUORVAN_HTTP_SERVER);
    self.attr("_server_url") = url;
    self.attr("_camera_names") = camera_names;
    self.attr("_repo_id") = repo_id;
    self.attr("_robot_type") = robot_type;
    self.attr("_fps") = fps;
    self.attr("_loop") = py::none();
    self.attr("_thread") = py::none();
    if (url.is_none()) kx::raise(PyExc_AssertionError);
    py::object streamer = WebRTCStreamer("signaling_url"_a = url, "user_id"_a = user_id);
    self.attr("_streamer") = streamer;
    py::object client = QuorvanGrpcClient("user_id"_a = streamer.attr("user_id"));
    self.attr("_grpc") = client;
    if (kx::truthy(repo_id)) {
        streamer.attr("_repo_id") = repo_id;
        client.attr("repo_id") = repo_id;
    }
    self.attr("_episode_index") = 0;
    self.attr("_episode_frame_count") = 0;
    self.attr("_total_frame_count") = 0;
    // The recording client's failure count when the current episode began.
    self.attr("_failed_before_episode") = 0;
    // Frames recorded and then discarded by a reset (a retry): the dataset does not keep them.
    self.attr("_frames_cleared") = 0;
    // True once an export request is on its way or has succeeded, so that no other close
    // exports again; a failed export gives the claim back.
    self.attr("_exported") = false;
    // True once the server has accepted an export, whatever becomes of the close afterwards.
    self.attr("_export_accepted") = false;
    // The closing under way, which a close that overlaps it waits for.
    self.attr("_closing") = py::none();
    // The export request under way (a task on the loop), and whether an interrupt reached the
    // caller of a blocking close, which cuts the request short.
    self.attr("_export_request") = py::none();
    self.attr("_close_interrupted") = false;
}

// After run_forever: cancel what is still scheduled, give it a moment to unwind, close the loop.
void finish_loop(const py::object &loop) {
    py::object pending = asyncio.attr("all_tasks")(loop);
    for (py::handle task : pending) task.attr("cancel")();
    if (kx::truthy(pending)) {
        kx::quietly([&] {
            loop.attr("run_until_complete")(asyncio.attr("wait")(pending, "timeout"_a = kUnwindSeconds));
        });
    }
    kx::quietly([&] { loop.attr("run_until_complete")(loop.attr("shutdown_asyncgens")()); });
    loop.attr("close")();
}

// The loop thread's body. It is bound to its loop when the thread is made, and closes the loop
// once run_forever has returned, whenever that is.
void run_loop(py::object loop) {
    asyncio.attr("set_event_loop")(loop);
    kx::Outcome ran = kx::attempt([&] { loop.attr("run_forever")(); });
    finish_loop(loop);
    ran.raise_if_error();
}

void session_ensure_loop(py::object self) {
    if (!self.attr("_loop").is_none()) return;
    py::object loop = asyncio.attr("new_event_loop")();
    py::object thread;
    kx::Outcome started = kx::attempt([&] {
        thread = threading.attr("Thread")(
            "target"_a = kx::function([loop]() { run_loop(loop); }, "run_loop", "() -> None"), "daemon"_a = true);
        thread.attr("start")();
    });
    if (!started) {
        // No thread runs this loop: leave the session without one, so the next call retries.
        loop.attr("close")();
        started.raise_if_error();
    }
    self.attr("_loop") = loop;
    self.attr("_thread") = thread;
    py::reinterpret_borrow<py::object>(g_running).attr("add")(self);
}

py::object session_run_async(py::object self, py::object coro, py::object timeout) {
    kx::Outcome ready = kx::attempt([&] { self.attr("_ensure_loop")(); });
    if (!ready) {
        coro.attr("close")();  // it will never run
        ready.raise_if_error();
    }
    py::object thread = self.attr("_thread");
    if (!thread.is_none() && threading.attr("current_thread")().is(thread)) {
        // Waiting here would block the very loop that has to finish the call.
        coro.attr("close")();
        kx::raise(PyExc_RuntimeError,
                  py::str("A blocking session call was made from the session's own event-loop "
                          "thread; await it with blocking=False instead"));
    }
    py::object future = asyncio.attr("run_coroutine_threadsafe")(coro, self.attr("_loop"));
    return future.attr("result")("timeout"_a = timeout);
}

// Ask the loop to stop, wait up to `limit` seconds for its thread, and forget both.
void stop_loop_thread(py::object self, double limit) {
    py::object loop = self.attr("_loop");
    if (loop.is_none()) return;
    kx::quietly([&] { loop.attr("call_soon_threadsafe")(loop.attr("stop")); });  // may be closed already
    py::object thread = self.attr("_thread");
    if (!thread.is_none()) thread.attr("join")("timeout"_a = limit);
    self.attr("_loop") = py::none();
    self.attr("_thread") = py::none();
    py::reinterpret_borrow<py::object>(g_running).attr("discard")(self);
}

void session_cleanup_thread(py::object self) { stop_loop_thread(self, 2.0); }

// At interpreter exit, before the worker threads are joined and before anything is torn down:
// stop every session loop that still runs, so that no thread is inside the extension while the
// interpreter finalises.
void stop_running_sessions() {
    py::list sessions = py::list(py::reinterpret_borrow<py::object>(g_running));
    for (py::handle s : sessions)
        kx::quietly([&] { stop_loop_thread(py::reinterpret_borrow<py::object>(s), kExitJoinSeconds); });
}

void session_send_status(py::object self, py::object status, py::object data) {
    py::object loop = self.attr("_loop");
    py::object streamer = self.attr("_streamer");
    if (!loop.is_none() && !self.attr("_thread").is_none()) {
        loop.attr("call_soon_threadsafe")(kx::function(
            [streamer, status, data]() { streamer.attr("send_status")(status, data); }, "send_status"));
        return;
    }
    streamer.attr("send_status")(status, data);
}

// ---------------------------------------------------------------------------------------------
// Connect, commands, frames and episodes

// Await `awaitable` for at most `limit` seconds. True when it finished (its own errors, time-outs
// included, propagate); false when the limit passed first, after it has been cancelled.
kx::Coro finish_within(py::object awaitable, double limit) {
    kx::Local task = asyncio.attr("ensure_future")(awaitable);
    kx::Outcome waited = co_await kx::try_await(
        asyncio.attr("wait")(py::make_tuple(task), "timeout"_a = std::max(limit, 0.0)),
        asyncio.attr("CancelledError"));
    if (!waited || !kx::truthy(task.attr("done")())) {
        task.attr("cancel")();
        (void)co_await kx::try_await(task, PyExc_Exception, asyncio.attr("CancelledError"));
        waited.raise_if_error();  // we were cancelled ourselves
        co_return py::bool_(false);
    }
    task.attr("result")();
    co_return py::bool_(true);
}

kx::Coro session_connect_async(py::object self, py::object timeout) {
    kx::Local loop = asyncio.attr("get_running_loop")();
    double limit = timeout.cast<double>();
    double deadline = loop.attr("time")().cast<double>() + limit;
    auto remaining = [&]() { return deadline - loop.attr("time")().cast<double>(); };
    kx::Local streamer = self.attr("_streamer");
    kx::Local camera_names = self.attr("_camera_names");
    debug(py::str("Connecting WebRTC for cameras: {}").format(py::str(camera_names)));
    // The whole connect is bounded by `timeout`, the wait for the browser's answer included:
    // past it the streamer's connect is cancelled (which closes the streamer) and we report False.
    // Errors of the streamer itself, its own time-outs among them, are the caller's.
    bool answered = kx::truthy(co_await finish_within(kx::call(streamer, "connect", "camera_names"_a = camera_names),
                                                      remaining()));
    if (answered) {
        debug(py::str("Waiting for WebRTC connection..."));
        long cycles = static_cast<long>(limit / 0.5);
        for (long i = 0; i < cycles; ++i) {
            if (kx::truthy(streamer.attr("is_connected"))) break;
            double left = remaining();
            if (left <= 0) break;
            co_await asyncio.attr("sleep")(std::min(0.5, left));
        }
    }
    if (!answered || !kx::truthy(streamer.attr("is_connected"))) {
        kx::error("WebRTC connection timeout");
        co_return py::bool_(false);
    }
    debug(py::str("WebRTC connected!"));
    streamer.attr("send_status")("waiting");
    co_return py::bool_(true);
}

py::object session_connect(py::object self, py::object timeout, py::object blocking) {
    if (!kx::truthy(blocking)) return self.attr("_connect_async")(timeout);
    py::object limit = timeout + py::int_(5);  // a non-number fails here, before anything runs
    return self.attr("_run_async")(self.attr("_connect_async")(timeout), limit);
}

kx::Coro session_wait_for_command_async(py::object self, py::object timeout) {
    kx::Local streamer = self.attr("_streamer");
    py::object command = co_await kx::call(streamer, "wait_for_command", "timeout"_a = timeout);
    co_return command;
}

py::object session_wait_for_command(py::object self, py::object timeout, py::object blocking) {
    if (!kx::truthy(blocking)) return self.attr("_wait_for_command_async")(timeout);
    py::object limit = timeout + py::int_(1);
    return self.attr("_run_async")(self.attr("_wait_for_command_async")(timeout), limit);
}

void bump(py::object &self, const char *counter) { self.attr(counter) = py::object(self.attr(counter)) + py::int_(1); }

void session_log_frame(py::object self, py::object observation, py::object action, py::object episode_end) {
    self.attr("_grpc").attr("log_robot_data")("observation"_a = observation, "action"_a = action,
                                              "episode_end"_a = episode_end, "fps"_a = self.attr("_fps"),
                                              "robot_type"_a = self.attr("_robot_type"));
    bump(self, "_episode_frame_count");
    bump(self, "_total_frame_count");
}

// Frames the recording client failed to record (refused, failed, or given up), so far.
py::object failed_frames(py::object &self) { return self.attr("_grpc").attr("_backlog").attr("failed"); }

// The recording client's episode calls wait for the episode's frames themselves, with one bound,
// before their HTTP call.
py::object session_end_episode(py::object self) {
    py::object client = self.attr("_grpc");
    py::object repo_id = self.attr("_repo_id");
    client.attr("repo_id") = kx::truthy(repo_id) ? repo_id : self.attr("_streamer").attr("repo_id");
    py::object success = client.attr("end_episode")("http_server_url"_a = self.attr("_server_url"));
    if (kx::truthy(success)) {
        py::object index = self.attr("_episode_index"), count = self.attr("_episode_frame_count");
        kx::info(py::str("Episode {} ended with {} frames").format(index, count));
        py::object failed = failed_frames(self);
        py::object lost = failed - self.attr("_failed_before_episode");
        if (kx::truthy(lost))
            kx::warning(py::str("Episode {}: {} of {} frames failed to record").format(index, lost, count));
        self.attr("_failed_before_episode") = failed;
        bump(self, "_episode_index");
        self.attr("_episode_frame_count") = 0;
    }
    return success;
}

py::object session_reset_episode(py::object self) {
    py::object client = self.attr("_grpc");
    py::object success = client.attr("reset_episode")("http_server_url"_a = self.attr("_server_url"));
    if (kx::truthy(success)) {
        kx::info(py::str("Episode {} reset, {} frames cleared")
                                 .format(self.attr("_episode_index"), self.attr("_episode_frame_count")));
        // Of the frames handed over since the episode began (or its last reset), those that
        // reached the server are the ones the reset discarded.
        py::object failed = failed_frames(self);
        py::object count = self.attr("_episode_frame_count"), before = self.attr("_failed_before_episode");
        py::object cleared = self.attr("_frames_cleared");
        self.attr("_frames_cleared") = cleared + (count - (failed - before));
        self.attr("_failed_before_episode") = failed;
        self.attr("_episode_frame_count") = 0;
    }
    return success;
}

// What the session recorded and lost so far, in one record, for the summary of a capture or serve
// run: the episodes the server ended, the frames handed over ("frames_logged"), those the
// recording client took ("frames_handed"), failed ("frames_failed") or still holds unsent
// ("frames_unsent"), the frames a retry cleared, and whether the server accepted an export.
py::dict session_figures(py::object self) {
    py::object backlog = self.attr("_grpc").attr("_backlog");
    py::dict figures;
    figures["episodes_ended"] = self.attr("_episode_index");
    figures["frames_logged"] = self.attr("_total_frame_count");
    figures["frames_handed"] = backlog.attr("frames");
    figures["frames_failed"] = backlog.attr("failed");
    figures["frames_unsent"] = backlog.attr("pending");
    figures["frames_cleared"] = self.attr("_frames_cleared");
    figures["export_accepted"] = py::bool_(kx::truthy(self.attr("_export_accepted")));
    return figures;
}

// ---------------------------------------------------------------------------------------------
// Close and export

// The export request, on the loop (so that an interrupt can cut it short): the decoded JSON
// reply; a reply status of 400 and above, a body that is not JSON, a time-out and a connection
// failure are errors. Its HTTP client is closed however it ends.
kx::Coro post_export(py::object http, py::object url, py::object body) {
    kx::Local resp = co_await kx::call(http, "post", url, "json"_a = body);
    kx::Defer release(resp.attr("release"));
    resp.attr("raise_for_status")();
    py::object text = co_await kx::call(resp, "text");
    co_return json.attr("loads")(text);
}

kx::Coro export_request(py::object url, py::object body) {
    kx::Local http = aiohttp.attr("ClientSession")("timeout"_a = aiohttp.attr("ClientTimeout")("total"_a = kExportTimeout));
    kx::Outcome reply = co_await kx::try_await(post_export(http, url, body), PyExc_Exception, asyncio.attr("CancelledError"));
    co_await kx::call(http, "close");
    co_return reply.value();
}

// Once an interrupt reached the caller: the export request under way gets a short while more.
void cut_export_short(const py::object &request) {
    asyncio.attr("get_running_loop")().attr("call_later")(kExportGraceOnInterrupt, request.attr("cancel"));
}

// What went wrong with the export request, for "Failed to export dataset: {}".
py::str export_failure(const kx::Outcome &reply) {
    if (reply.is(asyncio.attr("CancelledError"))) return py::str("interrupted before the server answered");
    if (reply.is(asyncio.attr("TimeoutError")))
        return py::str("no answer within {:g} s").format(kExportTimeout);
    py::str text = py::str(reply.exception());
    return kx::truthy(text) ? text : py::str(py::type::of(reply.exception()).attr("__name__"));
}

kx::Coro export_dataset(py::object self) {
    kx::Local streamer = self.attr("_streamer");
    py::object dataset_name = streamer.attr("dataset_name");
    py::object name = kx::truthy(dataset_name) ? dataset_name : self.attr("_repo_id");
    // Episodes that hold frames: the ended ones, and the current one when it has frames.
    long episodes = self.attr("_episode_index").cast<long>() +
                    (self.attr("_episode_frame_count").cast<long>() > 0 ? 1 : 0);
    kx::info(py::str("Exporting dataset '{}' with {} episode(s)...").format(name, episodes));
    py::object failed = failed_frames(self);
    if (kx::truthy(failed))
        kx::warning(py::str("Dataset '{}': {} of {} frames failed to record")
                                    .format(name, failed, self.attr("_total_frame_count")));
    py::dict body;
    body["userId"] = streamer.attr("user_id");
    body["repoId"] = name;
    body["robotType"] = self.attr("_robot_type");
    body["fps"] = self.attr("_fps");
    py::object url = py::object(self.attr("_server_url")) + py::str("/sessions/end");
    // Claimed before the request leaves, so that a close running at the same time does not
    // export as well; an export that does not succeed gives the claim back.
    self.attr("_exported") = true;
    kx::Local cancelled = asyncio.attr("CancelledError");
    kx::Local request = asyncio.attr("ensure_future")(export_request(url, body));
    self.attr("_export_request") = request;
    if (kx::truthy(self.attr("_close_interrupted"))) cut_export_short(request);
    kx::Outcome waited = co_await kx::try_await(asyncio.attr("wait")(py::make_tuple(request)), cancelled);
    self.attr("_export_request") = py::none();
    if (!waited) {  // the close itself is cancelled: so is the request
        request.attr("cancel")();
        (void)co_await kx::try_await(request, PyExc_Exception, cancelled);
        self.attr("_exported") = false;
        waited.raise_if_error();
    }
    kx::Outcome reply = kx::attempt([&] { return request.attr("result")(); }, PyExc_Exception, cancelled);
    if (reply) {
        self.attr("_export_accepted") = true;
        kx::info(py::str("Dataset export started: {}").format(py::str(reply.value())));
    } else {
        self.attr("_exported") = false;
        kx::error(py::str("Failed to export dataset: {}").format(export_failure(reply)));
    }
    co_return py::none();
}

kx::Coro close_once(py::object self, py::object export_) {
    kx::Local client = self.attr("_grpc");
    kx::Local streamer = self.attr("_streamer");
    // Waits for every frame handed over; off the loop, so the streamer is not starved.
    kx::Local cancelled = asyncio.attr("CancelledError");
    kx::Outcome recorded = co_await kx::try_await(asyncio.attr("to_thread")(client.attr("shutdown")),
                                                  PyExc_Exception, cancelled);
    if (recorded) recorded = kx::attempt([&] { client.attr("close")(); });
    kx::Outcome exported;
    if (recorded && kx::truthy(export_) && self.attr("_total_frame_count").cast<long>() > 0 &&
        !kx::truthy(self.attr("_exported"))) {
        exported = co_await kx::try_await(export_dataset(self), cancelled);
    }
    debug(py::str("Closing WebRTC..."));
    // The streamer is closed however the recording side and the export ended (a cancelled close
    // included, so that its HTTP client is not left open); the first error is the one raised.
    kx::Outcome closed = co_await kx::try_await(kx::call(streamer, "close"), PyExc_Exception, cancelled);
    recorded.raise_if_error();
    exported.raise_if_error();
    closed.raise_if_error();
    co_return py::none();
}

// Closes that overlap (two threads closing at once) share one closing, so that the first to
// return cannot stop the loop under the other.
kx::Coro session_close_async(py::object self, py::object export_) {
    kx::Local closing = self.attr("_closing");
    if (closing.is_none() || kx::truthy(closing.attr("done")())) {
        closing = asyncio.attr("ensure_future")(close_once(self, export_));
        self.attr("_closing") = closing;
    }
    co_await asyncio.attr("shield")(closing);
    co_return py::none();
}

// On the loop: an interrupt reached the caller of a blocking close. The export request, under way
// or still to come, gets only a short while more.
void hurry_close(const py::object &self) {
    self.attr("_close_interrupted") = true;
    py::object request = self.attr("_export_request");
    if (!request.is_none() && !kx::truthy(request.attr("done")())) cut_export_short(request);
}

// An interrupt (Ctrl-C) arrived while the caller waited for a blocking close: hurry the close,
// wait a moment for it to end (a second interrupt stops the wait), then stop the loop, which
// cancels whatever is left.
void interrupted_close(py::object self) {
    py::object loop = self.attr("_loop");
    if (loop.is_none()) return;
    (void)kx::attempt([&] {
        loop.attr("call_soon_threadsafe")(kx::function([self] { hurry_close(self); }, "hurry_close"));
        py::object closing = self.attr("_closing");
        if (!closing.is_none())
            asyncio.attr("run_coroutine_threadsafe")(
                    asyncio.attr("wait")(py::make_tuple(closing), "timeout"_a = kInterruptedCloseWait), loop)
                .attr("result")("timeout"_a = kInterruptedCloseWait + 1.0);
    }, PyExc_Exception, PyExc_KeyboardInterrupt);
    (void)kx::attempt([&] { self.attr("_cleanup_thread")(); }, PyExc_Exception, PyExc_KeyboardInterrupt);
}

py::object session_close(py::object self, py::object export_, py::object blocking) {
    py::object coro = self.attr("_close_async")(export_);
    if (!kx::truthy(blocking)) return coro;
    kx::Outcome closed = kx::attempt([&] { self.attr("_run_async")(coro, "timeout"_a = 60); }, PyExc_KeyboardInterrupt);
    if (!closed) {
        interrupted_close(self);
        closed.raise_if_error();  // the interrupt is the caller's
    }
    self.attr("_cleanup_thread")();
    return py::none();
}

}  // namespace

KX_UNIT_EXEC(U, m) {
    U.doc("\nUnified session manager for WebRTC streaming and gRPC recording.\n\n"
          "Combines WebRTCStreamer and QuorvanGrpcClient into a single interface\n"
          "for synchronous (blocking=True) and asynchronous (blocking=False) use.\n");

    if (!g_running) g_running = kx::import_module("weakref").attr("WeakSet")().release().ptr();
    threading.attr("_register_atexit")(
        kx::function(&stop_running_sessions, "stop_running_sessions", "() -> None"));

    auto field = [](const char *name) {
        return [name](py::object self) { return self.attr(name); };
    };
    auto from_streamer = [](const char *name) {
        return [name](py::object self) { return self.attr("_streamer").attr(name); };
    };

    U.set("QuorvanSession",
        kx::ClassBuilder(
            U, "QuorvanSession", py::tuple(),
            "Unified session manager for WebRTC streaming and gRPC recording.\n\n"
            "Methods support both sync (blocking=True, default) and async (blocking=False) usage.\n\n"
            "Example (sync):\n"
            "    session = QuorvanSession(camera_names=[\"observation.images.cam_front\"])\n"
            "    session.connect()\n"
            "    cmd = session.wait_for_command()\n"
            "    session.log_frame(observation, action)\n"
            "    session.close(export=True)\n\n"
            "Example (async):\n"
            "    session = QuorvanSession(camera_names=[\"observation.images.cam_front\"])\n"
            "    await session.connect(blocking=False)\n"
            "    cmd = await session.wait_for_command(blocking=False)\n"
            "    session.log_frame(observation, action)\n"
            "    await session.close(export=True, blocking=False)")
            .method("__init__", &session_init,
                    "(self, camera_names: List[str], repo_id: str = 'dataset', robot_type: str = 'unknown', "
                    "fps: int = 30, server_url: Optional[str] = None, user_id: Optional[str] = None)",
                    "Initialize the session.\n\n"
                    "Args:\n"
                    "    camera_names: Camera track names (e.g. \"observation.images.cam_front\")\n"
                    "    repo_id: Repository/dataset name for export\n"
                    "    robot_type: Type of robot (recorded as metadata)\n"
                    "    fps: Frames per second\n"
                    "    server_url: HTTP server base URL (default: QUORVAN_HTTP_SERVER)\n"
                    "    user_id: User id; when given, no browser sign-in takes place")
            .method("_ensure_loop", &session_ensure_loop, "(self) -> None",
                    "Lazily create background event loop for sync operations.")
            .method("_run_async", &session_run_async, "(self, coro: Any, timeout: float = 30.0) -> Any",
                    "Run an async coroutine from sync context.")
            .method("_connect_async", &session_connect_async, "(self, timeout: float = 15.0) -> bool")
            .method("connect", &session_connect, "(self, timeout: float = 15.0, blocking: bool = True) -> Any",
                    "Connect WebRTC and wait until the browser is connected.\n\n"
                    "Returns True when connected, False when the wait ran out.")
            .method("_wait_for_command_async", &session_wait_for_command_async,
                    "(self, timeout: float = 1.0) -> Optional[str]")
            .method("wait_for_command", &session_wait_for_command,
                    "(self, timeout: float = 1.0, blocking: bool = True) -> Any",
                    "Wait for the next command from the browser; None when none arrives in time.")
            .method("_close_async", &session_close_async, "(self, export: bool = True) -> None")
            .method("_cleanup_thread", &session_cleanup_thread, "(self) -> None",
                    "Stop background event loop and join thread (must be called from main thread).")
            .method("close", &session_close, "(self, export: bool = True, blocking: bool = True) -> Any",
                    "Close the session: finish pending frames, export the dataset, close WebRTC.")
            .method("update_frame",
                    [](py::object self, py::object camera_key, py::object frame) {
                        self.attr("_streamer").attr("update_camera_frame")(camera_key, frame);
                    },
                    "(self, camera_key: str, frame: np.ndarray) -> None",
                    "Update camera frame for WebRTC streaming.\n\n"
                    "Args:\n"
                    "    camera_key: Camera track name (e.g. \"observation.images.cam_front\")\n"
                    "    frame: RGB image array (H, W, 3)")
            .method("log_frame", &session_log_frame,
                    "(self, observation: Dict[str, Any], action: List[float], episode_end: bool = False) -> None",
                    "Hand one frame to the recording client (non-blocking).")
            .method("end_episode", &session_end_episode, "(self) -> bool",
                    "End the current episode after its pending frames are sent.")
            .method("reset_episode", &session_reset_episode, "(self) -> bool",
                    "Discard the current episode's frames on the server.")
            .method("send_status", &session_send_status,
                    "(self, status: str, data: Optional[Dict[str, Any]] = None) -> None",
                    "Send status update to browser via data channel.\n\n"
                    "Args:\n"
                    "    status: Status string (e.g. \"recording\", \"idle\", \"waiting\")\n"
                    "    data: Optional extra data to include")
            .method("_figures", &session_figures, "(self) -> Dict[str, Any]",
                    "What the session recorded and lost so far (for a run's summary).")
            .property("user_id", from_streamer("user_id"), "Session identifier (from authentication).", "str")
            .property("is_connected", from_streamer("is_connected"), "Whether WebRTC is connected to browser.", "bool")
            .property("dataset_name", from_streamer("dataset_name"),
                      "Dataset name provided by browser on session end.", "Optional[str]")
            .property("repo_id", from_streamer("repo_id"), "Repo ID provided by browser on session start.",
                      "Optional[str]")
            .property("episode_index", field("_episode_index"), "Current episode index (0-based).", "int")
            .property("episode_frame_count", field("_episode_frame_count"),
                      "Number of frames in current episode.", "int")
            .property("total_frame_count", field("_total_frame_count"),
                      "Total number of frames across all episodes.", "int")
            .method("get_camera_selection",
                    [](py::object self) { return self.attr("_streamer").attr("selected_cameras"); },
                    "(self) -> List[str]", "Camera selection provided by the browser.")
            .build());
}
