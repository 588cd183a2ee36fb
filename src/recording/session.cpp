// kestrelix.session: one object that joins the streamer and the recording client, blocking on a
// private event-loop thread or awaited on the caller's own loop.
#include "core/classes.hpp"
#include "core/coro.hpp"
#include "core/errors.hpp"
#include "core/unit.hpp"

using namespace pybind11::literals;

KX_UNIT(U, "session");

namespace {

py::object asyncio() { return U.g("asyncio"); }

// ---------------------------------------------------------------------------------------------
// Construction and the event-loop bridge

void session_init(py::object self, py::object camera_names, py::object repo_id, py::object robot_type,
                  py::object fps, py::object server_url, py::object user_id) {
    py::object url = kx::truthy(server_url) ? server_url : U.setting("QUORVAN_HTTP_SERVER");
    self.attr("_server_url") = url;
    self.attr("_camera_names") = camera_names;
    self.attr("_repo_id") = repo_id;
    self.attr("_robot_type") = robot_type;
    self.attr("_fps") = fps;
    self.attr("_loop") = py::none();
    self.attr("_thread") = py::none();
    if (url.is_none()) kx::raise(PyExc_AssertionError);
    py::object streamer = U.g("WebRTCStreamer")("signaling_url"_a = url, "user_id"_a = user_id);
    self.attr("_streamer") = streamer;
    py::object client = U.g("QuorvanGrpcClient")("user_id"_a = streamer.attr("user_id"));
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
    // Set only once an export request has succeeded, so a second close does not export again.
    self.attr("_exported") = false;
}

// The loop thread's body. It is bound to its loop when the thread is made, and closes the loop
// once run_forever has returned, whenever that is.
void run_loop(py::object loop) {
    asyncio().attr("set_event_loop")(loop);
    kx::Defer close(loop.attr("close"));
    loop.attr("run_forever")();
}

void session_ensure_loop(py::object self) {
    if (!self.attr("_loop").is_none()) return;
    py::object loop = asyncio().attr("new_event_loop")();
    py::object thread;
    try {
        thread = U.g("threading").attr("Thread")(
            "target"_a = kx::function([loop]() { run_loop(loop); }, "run_loop"),
            "daemon"_a = true);
        thread.attr("start")();
    } catch (...) {
        // No thread runs this loop: leave the session without one, so the next call retries.
        loop.attr("close")();
        throw;
    }
    self.attr("_loop") = loop;
    self.attr("_thread") = thread;
}

py::object session_run_async(py::object self, py::object coro, py::object timeout) {
    try {
        self.attr("_ensure_loop")();
    } catch (...) {
        coro.attr("close")();  // it will never run
        throw;
    }
    py::object thread = self.attr("_thread");
    if (!thread.is_none() && U.g("threading").attr("current_thread")().is(thread)) {
        // Waiting here would block the very loop that has to finish the call.
        coro.attr("close")();
        kx::raise(PyExc_RuntimeError,
                  py::str("A blocking session call was made from the session's own event-loop "
                          "thread; await it with blocking=False instead"));
    }
    py::object future = asyncio().attr("run_coroutine_threadsafe")(coro, self.attr("_loop"));
    return future.attr("result")("timeout"_a = timeout);
}

void session_cleanup_thread(py::object self) {
    py::object loop = self.attr("_loop");
    if (loop.is_none()) return;
    loop.attr("call_soon_threadsafe")(loop.attr("stop"));
    py::object thread = self.attr("_thread");
    if (!thread.is_none()) thread.attr("join")("timeout"_a = 2);
    self.attr("_loop") = py::none();
    self.attr("_thread") = py::none();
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

kx::Coro session_connect_async(py::object self, py::object timeout) {
    py::object loop = asyncio().attr("get_running_loop")();
    double limit = timeout.cast<double>();
    double deadline = loop.attr("time")().cast<double>() + limit;
    auto remaining = [&]() { return deadline - loop.attr("time")().cast<double>(); };
    py::object streamer = self.attr("_streamer");
    py::object camera_names = self.attr("_camera_names");
    U.debug(py::str("Connecting WebRTC for cameras: {}").format(py::str(camera_names)));
    // The whole connect is bounded by `timeout`, the wait for the browser's answer included:
    // past it the streamer's connect is cancelled (which closes the streamer) and we report False.
    bool timed_out = false;
    try {
        co_await asyncio().attr("wait_for")(streamer.attr("connect")("camera_names"_a = camera_names),
                                            "timeout"_a = std::max(remaining(), 0.0));
    } catch (py::error_already_set &e) {
        if (!e.matches(asyncio().attr("TimeoutError"))) throw;
        timed_out = true;
    }
    if (!timed_out) {
        U.debug(py::str("Waiting for WebRTC connection..."));
        long cycles = static_cast<long>(limit / 0.5);
        for (long i = 0; i < cycles; ++i) {
            if (kx::truthy(streamer.attr("is_connected"))) break;
            double left = remaining();
            if (left <= 0) break;
            co_await asyncio().attr("sleep")(std::min(0.5, left));
        }
    }
    if (timed_out || !kx::truthy(streamer.attr("is_connected"))) {
        U.error(py::str("WebRTC connection timeout"));
        co_return py::bool_(false);
    }
    U.debug(py::str("WebRTC connected!"));
    streamer.attr("send_status")("waiting");
    co_return py::bool_(true);
}

py::object session_connect(py::object self, py::object timeout, py::object blocking) {
    if (!kx::truthy(blocking)) return self.attr("_connect_async")(timeout);
    py::object limit = timeout + py::int_(5);  // a non-number fails here, before anything runs
    return self.attr("_run_async")(self.attr("_connect_async")(timeout), limit);
}

kx::Coro session_wait_for_command_async(py::object self, py::object timeout) {
    py::object command = co_await self.attr("_streamer").attr("wait_for_command")("timeout"_a = timeout);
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
        U.info(py::str("Episode {} ended with {} frames").format(index, count));
        py::object failed = failed_frames(self);
        py::object lost = failed - self.attr("_failed_before_episode");
        if (kx::truthy(lost))
            U.warning(py::str("Episode {}: {} of {} frames failed to record").format(index, lost, count));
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
        U.info(py::str("Episode {} reset, {} frames cleared")
                   .format(self.attr("_episode_index"), self.attr("_episode_frame_count")));
        self.attr("_failed_before_episode") = failed_frames(self);
        self.attr("_episode_frame_count") = 0;
    }
    return success;
}

// ---------------------------------------------------------------------------------------------
// Close and export

// The export request; runs on a worker thread so the event loop keeps serving the streamer.
py::object export_request(py::object url, py::dict body) {
    py::object response = U.g("requests").attr("post")(url, "json"_a = body, "timeout"_a = 30.0);
    response.attr("raise_for_status")();
    return response.attr("json")();
}

kx::Coro session_close_async(py::object self, py::object export_) {
    py::object to_thread = asyncio().attr("to_thread");
    py::object client = self.attr("_grpc");
    py::object streamer = self.attr("_streamer");
    std::exception_ptr failure;
    try {
        // Waits for every frame handed over; off the loop, so the streamer is not starved.
        co_await to_thread(client.attr("shutdown"));
        client.attr("close")();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure && kx::truthy(export_) && self.attr("_total_frame_count").cast<long>() > 0 &&
        !kx::truthy(self.attr("_exported"))) {
        py::object dataset_name = streamer.attr("dataset_name");
        py::object name = kx::truthy(dataset_name) ? dataset_name : self.attr("_repo_id");
        // Episodes that hold frames: the ended ones, and the current one when it has frames.
        long episodes = self.attr("_episode_index").cast<long>() +
                        (self.attr("_episode_frame_count").cast<long>() > 0 ? 1 : 0);
        U.info(py::str("Exporting dataset '{}' with {} episode(s)...").format(name, episodes));
        py::object failed = failed_frames(self);
        if (kx::truthy(failed))
            U.warning(py::str("Dataset '{}': {} of {} frames failed to record")
                          .format(name, failed, self.attr("_total_frame_count")));
        try {
            py::dict body;
            body["userId"] = streamer.attr("user_id");
            body["repoId"] = name;
            body["robotType"] = self.attr("_robot_type");
            body["fps"] = self.attr("_fps");
            py::object url = py::object(self.attr("_server_url")) + py::str("/sessions/end");
            py::object reply = co_await to_thread(kx::function(&export_request, "export_request"), url, body);
            U.info(py::str("Dataset export started: {}").format(py::str(reply)));
            self.attr("_exported") = true;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            U.error(py::str("Failed to export dataset: {}").format(e.value()));
        }
    }
    U.debug(py::str("Closing WebRTC..."));
    try {
        co_await streamer.attr("close")();
    } catch (...) {
        if (!failure) throw;
    }
    if (failure) std::rethrow_exception(failure);
    co_return py::none();
}

py::object session_close(py::object self, py::object export_, py::object blocking) {
    py::object coro = self.attr("_close_async")(export_);
    if (!kx::truthy(blocking)) return coro;
    self.attr("_run_async")(coro, "timeout"_a = 60);
    self.attr("_cleanup_thread")();
    return py::none();
}

}  // namespace

KX_UNIT_EXEC(U, m) {
    m.doc() =
        "\nUnified session manager for WebRTC streaming and gRPC recording.\n\n"
        "Combines WebRTCStreamer and QuorvanGrpcClient into a single interface\n"
        "for synchronous (blocking=True) and asynchronous (blocking=False) use.\n";
    for (const char *name : {"asyncio", "logging", "threading"}) U.import(name);
    U.from("typing", {"Any"});
    U.import("numpy", "np");
    U.import("requests");
    U.from("kestrelix.grpc_client", {"QuorvanGrpcClient"});
    U.from("kestrelix.webrtc_streamer", {"WebRTCStreamer"});
    U.from("kestrelix", {"config"});

    auto field = [](const char *name) {
        return [name](py::object self) { return self.attr(name); };
    };

    m.attr("QuorvanSession") =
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
            .method("__init__", &session_init, py::arg("self"), py::arg("camera_names"),
                    py::arg("repo_id") = "dataset", py::arg("robot_type") = "unknown", py::arg("fps") = 30,
                    py::arg("server_url") = py::none(), py::arg("user_id") = py::none(),
                    "Initialize the session.\n\n"
                    "Args:\n"
                    "    camera_names: Camera track names (e.g. \"observation.images.cam_front\")\n"
                    "    repo_id: Repository/dataset name for export\n"
                    "    robot_type: Type of robot (recorded as metadata)\n"
                    "    fps: Frames per second\n"
                    "    server_url: HTTP server base URL (default: QUORVAN_HTTP_SERVER)\n"
                    "    user_id: User id; when given, no browser sign-in takes place")
            .method("_ensure_loop", &session_ensure_loop, py::arg("self"),
                    "Lazily create background event loop for sync operations.")
            .method("_run_async", &session_run_async, py::arg("self"), py::arg("coro"),
                    py::arg("timeout") = 30.0, "Run an async coroutine from sync context.")
            .coroutine("_connect_async", &session_connect_async, py::arg("self"), py::arg("timeout") = 15.0)
            .method("connect", &session_connect, py::arg("self"), py::arg("timeout") = 15.0,
                    py::arg("blocking") = true,
                    "Connect WebRTC and wait until the browser is connected.\n\n"
                    "Returns True when connected, False when the wait ran out.")
            .coroutine("_wait_for_command_async", &session_wait_for_command_async, py::arg("self"),
                       py::arg("timeout") = 1.0)
            .method("wait_for_command", &session_wait_for_command, py::arg("self"),
                    py::arg("timeout") = 1.0, py::arg("blocking") = true,
                    "Wait for the next command from the browser; None when none arrives in time.")
            .coroutine("_close_async", &session_close_async, py::arg("self"), py::arg("export") = true)
            .method("_cleanup_thread", &session_cleanup_thread, py::arg("self"),
                    "Stop background event loop and join thread (must be called from main thread).")
            .method("close", &session_close, py::arg("self"), py::arg("export") = true,
                    py::arg("blocking") = true,
                    "Close the session: finish pending frames, export the dataset, close WebRTC.")
            .method("update_frame",
                    [](py::object self, py::object camera_key, py::object frame) {
                        self.attr("_streamer").attr("update_camera_frame")(camera_key, frame);
                    },
                    py::arg("self"), py::arg("camera_key"), py::arg("frame"),
                    "Update camera frame for WebRTC streaming.\n\n"
                    "Args:\n"
                    "    camera_key: Camera track name (e.g. \"observation.images.cam_front\")\n"
                    "    frame: RGB image array (H, W, 3)")
            .method("log_frame", &session_log_frame, py::arg("self"), py::arg("observation"),
                    py::arg("action"), py::arg("episode_end") = false,
                    "Hand one frame to the recording client (non-blocking).")
            .method("end_episode", &session_end_episode, py::arg("self"),
                    "End the current episode after its pending frames are sent.")
            .method("reset_episode", &session_reset_episode, py::arg("self"),
                    "Discard the current episode's frames on the server.")
            .method("send_status", &session_send_status, py::arg("self"), py::arg("status"),
                    py::arg("data") = py::none(),
                    "Send status update to browser via data channel.\n\n"
                    "Args:\n"
                    "    status: Status string (e.g. \"recording\", \"idle\", \"waiting\")\n"
                    "    data: Optional extra data to include")
            .property("user_id", [](py::object self) { return self.attr("_streamer").attr("user_id"); },
                      "Session identifier (from authentication).")
            .property("is_connected",
                      [](py::object self) { return self.attr("_streamer").attr("is_connected"); },
                      "Whether WebRTC is connected to browser.")
            .property("dataset_name",
                      [](py::object self) { return self.attr("_streamer").attr("dataset_name"); },
                      "Dataset name provided by browser on session end.")
            .property("repo_id", [](py::object self) { return self.attr("_streamer").attr("repo_id"); },
                      "Repo ID provided by browser on session start.")
            .property("episode_index", field("_episode_index"), "Current episode index (0-based).")
            .property("episode_frame_count", field("_episode_frame_count"),
                      "Number of frames in current episode.")
            .property("total_frame_count", field("_total_frame_count"),
                      "Total number of frames across all episodes.")
            .method("get_camera_selection",
                    [](py::object self) { return self.attr("_streamer").attr("selected_cameras"); },
                    py::arg("self"), "Camera selection provided by the browser.")
            .build();
}
