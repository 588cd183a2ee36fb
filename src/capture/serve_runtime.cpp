// kestrelix.serve_runtime: serve mode. The arms are made and connected once and the user signs in
// through the browser once; then one browser session follows another (run_session of the capture
// unit) with the same arms and user name, until an interrupt from the keyboard (or SIGTERM,
// SIGHUP), an arm that stopped answering, or an error that leaves a session before its episodes.
// A session that recorded with a camera choice hands it on to the next one. The run around the
// sessions (signals, the summary line; the arms' release) is the capture run's (capture/run.hpp,
// capture/arms.hpp).
#include "capture/arms.hpp"
#include "capture/run.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/unit.hpp"
#include "package/settings.hpp"

#include <string>

using namespace pybind11::literals;

KX_UNIT(U, "serve_runtime");

namespace {

const kx::Global make_default_processors = U.from("lerobot.processor", "make_default_processors");
const kx::Global RobotConfig = U.from("lerobot.robots", "RobotConfig");
const kx::Global make_robot_from_config = U.from("lerobot.robots", "make_robot_from_config");
const kx::Global TeleoperatorConfig = U.from("lerobot.teleoperators", "TeleoperatorConfig");
const kx::Global make_teleoperator_from_config = U.from("lerobot.teleoperators", "make_teleoperator_from_config");
const kx::Global init_logging = U.from("lerobot.utils.utils", "init_logging");
const kx::Global config = U.from("kestrelix", "config");
const kx::Global authenticate_with_browser = U.from("kestrelix.auth", "authenticate_with_browser");
const kx::Global run_session = U.from("kestrelix.capture", "run_session");

constexpr long kCallbackPort = 8765;

py::object run_hosted_serve_impl(py::object robot_cfg, py::object teleop_cfg, py::object selected_cameras) {
    kx::run::init_logging_keeping_level([] { init_logging(); });
    py::object teleop = make_teleoperator_from_config(teleop_cfg);
    py::object robot = make_robot_from_config(robot_cfg);
    py::tuple processors = make_default_processors();
    kx::run::Run run("Serve", true);
    return run.go(teleop, robot, [&] {
        py::list camera_names = kx::arms::camera_names(robot);
        py::str rule(std::string(60, '='));
        kx::info("\n%s\n  kestrelix serve\n  HTTP  : %s\n  Flight: %s\n%s", rule,
                             config.attr(kx::settings::QUORVAN_HTTP_SERVER),
                             config.attr(kx::settings::QUORVAN_GRPC_SERVER), rule);
        py::object user_id = authenticate_with_browser("frontend_url"_a = config.attr(kx::settings::VELDRA_URL),
                                                       "callback_port"_a = kCallbackPort);
        py::object selected = selected_cameras;
        kx::run::until_interrupted([&] {
            for (;;) {
                kx::info("Waiting for browser connection via %s",
                                     config.attr(kx::settings::QUORVAN_HTTP_SERVER));
                selected = run_session(robot, teleop, processors[0], processors[1], processors[2], camera_names,
                                       selected, "robot_cfg"_a = robot_cfg, "teleop_cfg"_a = teleop_cfg,
                                       "user_id"_a = user_id);
                kx::info("Session ended. Waiting for next browser connection...");
            }
        });
    });
}

}  // namespace

KX_UNIT_EXEC(U, m) {
    U.doc("Serve mode: one browser session after another with the same arms and the same signed-in user.");
    U.def("run_hosted_serve", &run_hosted_serve_impl,
          "(robot_cfg: RobotConfig, teleop_cfg: TeleoperatorConfig, selected_cameras: Optional[List[str]]) -> Any",
          "Serve browser sessions until interrupted.\n\n"
          "Makes and connects the arms, signs the user in through the browser once, then runs one\n"
          "session after another; a camera choice made in the browser carries over to the next\n"
          "session. An interrupt from the keyboard ends serve mode normally; an error that leaves a\n"
          "session before its episodes ends it with that error; an arm that stops answering ends it with\n"
          "a line that names it; SIGTERM and SIGHUP end it as an interrupt does. Either way the arms are\n"
          "disconnected. Returns the run's figures (kestrelix.capture.RunSummary), also logged as its\n"
          "last line; an error that ends serve mode is logged in one line and carries them as\n"
          "`run_summary`.");
}
