// kestrelix.cli: the command-line tool `kestrelix`, a typer application whose commands are
// functions made here; typer reads their signatures, annotations and docstrings like those of
// Python functions.
//
// Loading the unit loads typer, rich and the standard library only: each command loads the units
// it needs (hardware discovery, capture, serve mode, and with them LeRobot) when it runs, so
// `kestrelix --help` and the light commands start fast and a command whose unit cannot load fails
// alone. Before every command the callback sets up logging and checks the package index for a
// newer release.
#include "core/classes.hpp"
#include "core/errors.hpp"
#include "core/unit.hpp"

#include <functional>
#include <string>

using namespace pybind11::literals;

KX_UNIT(U, "cli");

namespace {

const kx::Global logging = U.import("logging");
const kx::Global version = U.from("importlib.metadata", "version");
const kx::Global typer = U.import("typer");
const kx::Global Console = U.from("rich.console", "Console");
const kx::Global escape = U.from("rich.markup", "escape");
const kx::Global Panel = U.from("rich.panel", "Panel");

const kx::Global app = U.own("app");
const kx::Global console = U.own("console");
// The package index the update check asks (its JSON document of the package).
const kx::Global PYPI_URL = U.own("_PYPI_URL");
const kx::Global CaptureConfig = U.own("CaptureConfig");
const kx::Global setup_logging = U.own("setup_logging");
const kx::Global check_for_updates = U.own("check_for_updates");
const kx::Global resolve_capture_config = U.own("_resolve_capture_config");
const kx::Global build_robot_teleop_configs = U.own("_build_robot_teleop_configs");
const kx::Global main = U.runs_as_main("main");

constexpr double kIndexTimeout = 3.0;
constexpr long kUnreadableFileStatus = 1;
constexpr long kWrongPortCountStatus = 2;

void say(py::object text) { console.attr("print")(text); }

// Text from outside (a path, an error, a typed name) as rich markup that shows it as it is.
py::object plain(py::handle o) { return escape(py::str(o)); }

py::object unit(const char *name) { return kx::import_module((std::string("kestrelix.") + name).c_str()); }

// End the command with typer's Exit and this status.
[[noreturn]] void exit_with(long code) {
    py::object exit = typer.attr("Exit")("code"_a = code);
    kx::raise(reinterpret_cast<PyObject *>(Py_TYPE(exit.ptr())), exit);
}

// ---------------------------------------------------------------------------------------------
// The callback: logging and the update check

void setup_logging_impl(bool debug) {
    logging.attr("basicConfig")("level"_a = debug ? logging.attr("DEBUG") : logging.attr("INFO"),
                                "format"_a = debug ? "%(levelname)s [%(name)s]: %(message)s" : "%(levelname)s: %(message)s");
    if (!debug) logging.attr("getLogger")("lerobot").attr("setLevel")(logging.attr("WARNING"));
}

void check_for_updates_impl() {
    py::object requests = kx::import_module("requests");
    // Whatever goes wrong (no metadata, no network, an error status, a body of another form, a
    // version that is no version) ends the check without a word; an interrupt is not caught.
    kx::quietly([&] {
        py::object installed = version("kestrelix");
        py::object reply = requests.attr("get")(py::str(PYPI_URL.get()) + py::str("/pypi/kestrelix/json"),
                                                "timeout"_a = kIndexTimeout);
        reply.attr("raise_for_status")();
        py::object latest = reply.attr("json")()[py::str("info")][py::str("version")];
        // Release order, not text: "1.0" and "1.0.0" are the same release.
        py::object Version = kx::import_module("packaging.version").attr("Version");
        if (!(Version(latest) > Version(installed))) return;
        console.attr("print")(Panel("[bold yellow]uv pip install -U kestrelix[/bold yellow]",
                                    "title"_a = "✨ Update available! ✨", "border_style"_a = "yellow"),
                              "justify"_a = "center");
    });
}

void main_callback_impl(py::object debug) {
    setup_logging("debug"_a = debug);
    check_for_updates();
}

// ---------------------------------------------------------------------------------------------
// Saved files that cannot be read

// The result of `read`, which reads a saved file. When the file cannot be read (not JSON, a value
// of the wrong type, a missing key), one line names it and what to do, the command ends with
// status 1, and the file is left as it is.
py::object read_saved_file(const char *path_getter, const char *remedy, const std::function<py::object()> &read) {
    kx::Outcome got = kx::attempt(read, PyExc_ValueError, PyExc_TypeError, PyExc_KeyError);
    if (got) return got.value();
    py::object error = got.exception();
    py::object what = py::str("{}: {}").format(py::type::of(error).attr("__name__"), error);
    what = what.attr("replace")("\n", " ");
    py::object path = unit("ports").attr(path_getter)();
    console.attr("print")(py::str("[red]Cannot read {}[/red] ({}). {}").format(plain(path), plain(what), remedy),
                          "soft_wrap"_a = true);
    exit_with(kUnreadableFileStatus);
}

const char *const kSetupRemedy = "Run [cyan]kestrelix reset[/cyan] to detect the hardware again.";
// `reset` keeps "ports.json": only the user can mend or remove it.
const char *const kPortsRemedy =
    "Fix or delete the file, then save the ports again with [cyan]kestrelix configure <robot_id>[/cyan].";

// ---------------------------------------------------------------------------------------------
// Capture hardware resolution

// LeRobot's robot and teleoperator configuration bases, with the arm types this tool knows
// registered by name.
py::tuple lerobot_config_bases() {
    py::object robots = kx::import_module("lerobot.robots");
    py::object teleoperators = kx::import_module("lerobot.teleoperators");
    for (const char *module : {"lerobot.robots.koch_follower", "lerobot.robots.so100_follower",
                               "lerobot.robots.so101_follower", "lerobot.teleoperators.koch_leader",
                               "lerobot.teleoperators.so100_leader", "lerobot.teleoperators.so101_leader"})
        kx::import_module(module);
    return py::make_tuple(robots.attr("RobotConfig"), teleoperators.attr("TeleoperatorConfig"));
}

// Why LeRobot cannot make arms of these (robot type, teleoperator type), or None when it can.
py::object unknown_arm_types(py::object types) {
    py::tuple bases = lerobot_config_bases();
    const char *kinds[] = {"robot", "teleoperator"};
    for (size_t i = 0; i < 2; ++i) {
        py::object name = types[py::int_(i)];
        py::object base = bases[i];
        if (kx::attempt([&] { return base.attr("get_choice_class")(name); }, PyExc_KeyError)) continue;
        py::object known = py::str(", ").attr("join")(base.attr("get_known_choices")());
        return py::str("[red]LeRobot has no {} type {}.[/red] Known: {}").format(kinds[i], plain(py::repr(name)),
                                                                                  plain(known));
    }
    return py::none();
}

py::object role_config(py::object ports, py::object port) {
    py::object serial_number = port.attr("serial_number");
    py::object motor_type = port.attr("motor_type");
    py::object ids = port.attr("motor_ids");
    return ports.attr("PortRoleConfig")(
        "serial_number"_a = kx::truthy(serial_number) ? serial_number : py::str(""),
        "last_port"_a = port.attr("device"), "motor_type"_a = kx::truthy(motor_type) ? motor_type : py::str(""),
        "motor_count"_a = kx::truthy(ids) ? py::object(py::int_(py::len(ids))) : py::object(py::none()));
}

py::object resolve_capture_config_impl() {
    py::object cameras = unit("cameras");
    py::object ports = unit("ports");
    py::object robots = unit("robots");

    py::object setup = read_saved_file("get_setup_config_path", kSetupRemedy,
                                       [&] { return ports.attr("load_capture_setup")(); });
    if (!setup.is_none()) {
        py::tuple found = ports.attr("resolve_setup_ports")(setup);
        py::object robot_port = found[0], teleop_port = found[1];
        if (kx::truthy(robot_port) && kx::truthy(teleop_port)) {
            say(py::str("[green]Using saved setup:[/green] robot={}, teleop={}").format(plain(robot_port),
                                                                                        plain(teleop_port)));
            if (!kx::truthy(setup.attr("cameras"))) {
                setup.attr("cameras") = cameras.attr("detect_camera_configs")();
                if (kx::truthy(setup.attr("cameras"))) ports.attr("save_capture_setup")(setup);
            }
            return CaptureConfig("robot_type"_a = setup.attr("robot_type"), "robot_port"_a = robot_port,
                                 "teleop_type"_a = setup.attr("teleop_type"), "teleop_port"_a = teleop_port,
                                 "cameras"_a = setup.attr("cameras"),
                                 "selected_cameras"_a = setup.attr("selected_cameras"));
        }
        say(py::str("[yellow]Saved devices not connected, rescanning...[/yellow]"));
    }

    py::list found = ports.attr("find_robot_ports")("verbose"_a = true);
    if (found.size() != 2) {
        say(py::str("[red]Found {} motor port(s), need exactly 2 (robot + teleop).[/red]").format(found.size()));
        exit_with(kWrongPortCountStatus);
    }
    py::object types = robots.attr("infer_robot_type")(found);
    if (types.is_none()) {
        // Typed types are checked before anything is saved; the user is asked again.
        for (;;) {
            types = robots.attr("prompt_robot_type")();
            py::object unknown = unknown_arm_types(types);
            if (unknown.is_none()) break;
            say(unknown);
        }
    }
    py::object robot_type = types[py::int_(0)], teleop_type = types[py::int_(1)];
    py::tuple roles = ports.attr("detect_leader_by_motion")(found[0], found[1]);
    py::object leader = roles[0], follower = roles[1];
    py::object camera_configs = cameras.attr("detect_camera_configs")();
    ports.attr("save_capture_setup")(ports.attr("CaptureSetup")(
        "robot_type"_a = robot_type, "teleop_type"_a = teleop_type, "leader"_a = role_config(ports, leader),
        "follower"_a = role_config(ports, follower), "cameras"_a = camera_configs));
    say(py::str("[green]Setup saved![/green] Next time just run: [cyan]kestrelix capture[/cyan]"));
    return CaptureConfig("robot_type"_a = robot_type, "robot_port"_a = follower.attr("device"),
                         "teleop_type"_a = teleop_type, "teleop_port"_a = leader.attr("device"),
                         "cameras"_a = camera_configs);
}

py::tuple build_robot_teleop_configs_impl(py::object config) {
    py::tuple bases = lerobot_config_bases();
    py::object OpenCVCameraConfig =
        kx::import_module("lerobot.cameras.opencv.configuration_opencv").attr("OpenCVCameraConfig");
    py::dict camera_configs;
    py::object cameras = config.attr("cameras");
    if (kx::truthy(cameras)) {
        for (py::handle item : cameras.attr("items")()) {
            py::object name = item[py::int_(0)], record = item[py::int_(1)];
            camera_configs[name] = OpenCVCameraConfig(
                "index_or_path"_a = record[py::str("index_or_path")], "width"_a = record[py::str("width")],
                "height"_a = record[py::str("height")], "fps"_a = record[py::str("fps")]);
        }
    }
    py::object robot_class = bases[0].attr("get_choice_class")(config.attr("robot_type"));
    py::object teleop_class = bases[1].attr("get_choice_class")(config.attr("teleop_type"));
    return py::make_tuple(robot_class("port"_a = config.attr("robot_port"), "cameras"_a = camera_configs),
                          teleop_class("port"_a = config.attr("teleop_port")));
}

// ---------------------------------------------------------------------------------------------
// The commands

// Run a capture or serve run and end the command with its exit status: its summary's (0 when all
// went well, 1 when something was lost or refused, 128 + a signal's number when one ended it), or
// 128 + the signal's number when an interrupt left it before its arms were all connected.
void exit_with_run_status(const std::function<py::object()> &run) {
    kx::Outcome ran = kx::attempt(run, PyExc_KeyboardInterrupt);
    long status = 0;
    if (!ran) {
        kx::Outcome signum = kx::attempt([&] { return ran.exception().attr("signum"); }, PyExc_AttributeError);
        status = 128 + (signum ? signum.value() : kx::import_module("signal").attr("SIGINT")).cast<long>();
    } else if (!ran.value().is_none()) {
        status = ran.value().attr("exit_status").cast<long>();
    }
    if (status) exit_with(status);
}

void capture_impl() {
    py::object config = resolve_capture_config();
    py::tuple configs = build_robot_teleop_configs(config);
    py::object capture = unit("capture");
    py::object cfg = capture.attr("TeleoperateConfig")("teleop"_a = configs[1], "robot"_a = configs[0],
                                                       "selected_cameras"_a = config.attr("selected_cameras"));
    exit_with_run_status([&] { return capture.attr("teleoperate")(cfg); });
}

void serve_impl() {
    py::object config = resolve_capture_config();
    py::tuple configs = build_robot_teleop_configs(config);
    exit_with_run_status([&] {
        return unit("serve_runtime").attr("run_hosted_serve")("robot_cfg"_a = configs[0], "teleop_cfg"_a = configs[1],
                                                              "selected_cameras"_a = config.attr("selected_cameras"));
    });
}

void show_config_impl() {
    py::object ports = unit("ports");
    // Every saved entry is read first, so that a file that cannot be read gets its one line.
    read_saved_file("get_ports_config_path", kPortsRemedy, [&] { return ports.attr("list_saved_configs")(); });
    ports.attr("show_saved_configs")();
}

void reset_impl(bool cameras, bool ports_flag) {
    py::object ports = unit("ports");
    py::object path = ports.attr("get_setup_config_path")();
    if (!kx::truthy(path.attr("exists")())) {
        say(py::str("[yellow]No saved configuration found.[/yellow]"));
        return;
    }
    if (ports_flag || !cameras) {
        path.attr("unlink")();
        say(py::str("[green]Configuration reset.[/green] Hardware will be re-detected on next capture."));
        return;
    }
    py::object setup = ports.attr("load_capture_setup")();
    if (setup.is_none()) {
        say(py::str("[yellow]No saved configuration found.[/yellow]"));
        return;
    }
    setup.attr("cameras") = py::none();
    setup.attr("selected_cameras") = py::list();
    ports.attr("save_capture_setup")(setup);
    say(py::str("[green]Camera configuration reset.[/green] Cameras will be re-detected on next capture."));
}

}  // namespace

KX_UNIT_EXEC(U, m) {
    U.doc("The command-line tool kestrelix: capture, serve mode and the hardware setup commands.");
    U.set(app, typer.attr("Typer")("name"_a = "kestrelix", "help"_a = "Kestrelix CLI - Robot teleoperation and data collection",
                                   "add_completion"_a = false));
    U.set(console, Console());
    U.set(PYPI_URL, py::str("https://pypi.org"));

    U.set(CaptureConfig,
          kx::DataclassBuilder(U, "CaptureConfig", "Structured result from auto-detection / saved setup resolution.")
              .field("robot_type", "str")
              .field("robot_port", "str")
              .field("teleop_type", "str")
              .field("teleop_port", "str")
              .field("cameras", "Optional[Dict[str, Dict[str, Any]]]", py::none())
              .field_factory("selected_cameras", "List[str]", kx::import_module("builtins").attr("list"))
              .build());

    U.def(setup_logging, &setup_logging_impl, "(debug: bool = False) -> None",
          "Configure logging for one command: information level, or debug level with logger names.");
    U.def(check_for_updates, &check_for_updates_impl, "() -> None",
          "Show a panel when the package index has a newer release; any failure ends the check silently.");
    py::object callback = U.def("main_callback", &main_callback_impl, "(debug: bool = {}) -> None",
                                "Kestrelix CLI - Robot teleoperation and data collection.",
                                kx::Defaults(typer.attr("Option")(false, "--debug", "hidden"_a = true,
                                                                  "help"_a = "Enable debug logging")));
    app.attr("callback")()(callback);

    U.def(resolve_capture_config, &resolve_capture_config_impl, "() -> CaptureConfig",
          "The capture hardware: the saved setup when both saved arms are connected, else a discovery\n"
          "(motor scan, robot type, leader detection, cameras) that is saved as the new setup.");
    U.def(build_robot_teleop_configs, &build_robot_teleop_configs_impl,
          "(config: CaptureConfig) -> Tuple[Any, Any]",
          "LeRobot's robot configuration (with its OpenCV cameras) and teleoperator configuration.");

    auto command = [&](py::object fn) { app.attr("command")()(fn); };
    command(U.def("capture", &capture_impl, "() -> None",
                  "Capture robot teleoperation data.\n\n"
                  "Example:\n"
                  "    uv run kestrelix capture"));
    command(U.def("list_ports", [] { unit("ports").attr("find_robot_ports")("verbose"_a = true); }, "() -> None",
                  "List available serial ports and scan for connected motors."));
    command(U.def("list_cameras", [] { unit("cameras").attr("detect_camera_configs")(); }, "() -> None",
                  "List available cameras."));
    command(U.def("configure",
                  [](py::object robot_id) { unit("ports").attr("interactive_port_selection")("robot_id"_a = robot_id); },
                  "(robot_id: str = {}) -> None",
                  "Configure and save port for a robot ID.\n\n"
                  "Interactively discovers available ports, scans for motors, and saves\n"
                  "the configuration so you don't need to specify --robot.port every time.",
                  kx::Defaults(typer.attr("Argument")("help"_a = "Robot ID (e.g., 'my_follower')"))));
    command(U.def("show_config", &show_config_impl, "() -> None", "Show saved port configurations."));
    command(U.def("reset", &reset_impl, "(cameras: bool = {}, ports: bool = {}) -> None",
                  "Reset saved configuration (setup.json).\n\n"
                  "With no flags, resets everything. Use --cameras or --ports to reset\n"
                  "only specific parts.\n\n"
                  "Examples:\n"
                  "    kestrelix reset            # reset everything\n"
                  "    kestrelix reset --cameras  # re-detect cameras on next capture\n"
                  "    kestrelix reset --ports    # re-detect robot ports on next capture",
                  kx::Defaults(typer.attr("Option")(false, "--cameras", "help"_a = "Reset camera configuration"),
                               typer.attr("Option")(false, "--ports", "help"_a = "Reset port/robot configuration"))));
    command(U.def("serve", &serve_impl, "() -> None",
                  "Start always-on serve mode using hosted Kestrelix backend.\n\n"
                  "Uses QUORVAN_HTTP_SERVER for WebRTC signaling/session APIs and\n"
                  "QUORVAN_GRPC_SERVER for Arrow Flight logging.\n\n"
                  "Example:\n"
                  "    kestrelix serve"));

    U.def(main, [] { app(); }, "() -> None", "Run the kestrelix command-line tool on the process's arguments.");
}
