// kestrelix.cli: the command-line tool `kestrelix`, a typer application whose commands are
// functions made here; typer reads their signatures, annotations and docstrings like those of
// Python functions.
//
// Loading the unit loads typer, rich and the standard library only: each command loads the units
// it needs (hardware discovery, capture, serve mode, and with them LeRobot) when it runs, so
// `kestrelix --help` and the light commands start fast and a command whose unit cannot load fails
// alone. Before every command the callback sets up logging and checks the package index for a
// newer release.
#include "capture/run.hpp"
#include "core/classes.hpp"
#include "core/errors.hpp"
#include "core/unit.hpp"
#include "package/settings.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

using namespace pybind11::literals;

KX_UNIT(U, "cli");

namespace {

const kx::Global logging = U.import("logging");
const kx::Global threading = U.import("threading");
const kx::Global version = U.from("importlib.metadata", "version");
const kx::Global typer = U.import("typer");
const kx::Global Console = U.from("rich.console", "Console");
const kx::Global escape = U.from("rich.markup", "escape");
const kx::Global Panel = U.from("rich.panel", "Panel");
const kx::Global config = U.from("kestrelix", "config");

const kx::Global app = U.own("app");
const kx::Global console = U.own("console");
// The package index the update check asks (its JSON document of the package).
const kx::Global PYPI_URL = U.own("_PYPI_URL");
const kx::Global CaptureConfig = U.own("CaptureConfig");
const kx::Global setup_logging = U.own("setup_logging");
const kx::Global check_for_updates = U.own("check_for_updates");
const kx::Global resolve_capture_config = U.own("_resolve_capture_config");
const kx::Global build_robot_teleop_configs = U.own("_build_robot_teleop_configs");
const kx::Global check_before_run = U.own("_check_before_run");
const kx::Global main = U.runs_as_main("main");

constexpr double kIndexTimeout = 3.0;
// How long the check that the hosted HTTP server can be reached waits, name lookup included.
constexpr double kReachTimeout = 10.0;
constexpr long kUnreadableFileStatus = 1;
constexpr long kCannotRunStatus = 1;
constexpr long kWrongPortCountStatus = 2;

void say(py::object text) { console.attr("print")(text); }

// Text from outside (a path, an error, a typed name) as rich markup that shows it as it is.
py::object plain(py::handle o) { return escape(py::str(o)); }

py::object unit(const char *name) { return kx::import_module((std::string("kestrelix.") + name).c_str()); }

// End the command with typer's Exit and this status.
[[noreturn]] void exit_with(long code) {
    kx::raise_instance(typer.attr("Exit")("code"_a = code));
}

// An error as one line: "Type: message", with the message's line breaks and runs of blanks made
// single blanks.
py::object one_line(py::handle error) {
    return py::str(" ").attr("join")(
        py::str("{}: {}").format(py::type::of(error).attr("__name__"), error).attr("split")());
}

// Say `line` (rich markup) and end the command with status 1.
[[noreturn]] void refuse(py::object line) {
    console.attr("print")(line, "soft_wrap"_a = true);
    exit_with(kCannotRunStatus);
}

// Run `body` on a daemon thread of its own and wait for it at most `seconds`: its outcome, or
// nothing when it is still running then. It goes on alone and what it gives is dropped, so a
// name lookup that never ends (which no time-out of an HTTP library covers) holds nobody. The
// wait releases the GIL, and an interrupt from the keyboard ends it. `body` must own what it uses.
std::optional<kx::Outcome> within(double seconds, std::function<py::object()> body) {
    auto box = std::make_shared<std::optional<kx::Outcome>>();
    py::object done = threading.attr("Event")();
    py::object run = kx::function(
        [box, done, body = std::move(body)]() {
            *box = kx::attempt(body);
            done.attr("set")();
        },
        "_bounded_check");
    threading.attr("Thread")("target"_a = run, "name"_a = "kestrelix check", "daemon"_a = true).attr("start")();
    if (!kx::truthy(done.attr("wait")(seconds))) return std::nullopt;
    return *box;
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
        py::object url = py::str(PYPI_URL.get()) + py::str("/pypi/kestrelix/json");
        // requests' time-out does not cover the name lookup: the whole request runs on a thread of
        // its own, and no command waits for it longer than the time-out.
        std::optional<kx::Outcome> fetched = within(kIndexTimeout, [requests, url]() -> py::object {
            py::object reply = requests.attr("get")(url, "timeout"_a = kIndexTimeout);
            reply.attr("raise_for_status")();
            return reply.attr("json")()[py::str("info")][py::str("version")];
        });
        if (!fetched) return;
        py::object latest = fetched->value();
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
// Saved files that cannot be read or written

// A saved file: the function of the ports unit that gives its path (making the configuration
// folder), its name in that folder, and what to do when it cannot be read: about its content
// (`content`), or about the file itself (`file`: a folder, no read permission, a loop of links).
struct SavedFile {
    const char *path_getter;
    const char *name;
    const char *content;
    const char *file;
};

const SavedFile kSetupFile = {"get_setup_config_path", "setup.json",
                              "Run [cyan]kestrelix reset[/cyan] to detect the hardware again.",
                              "Make it a file you can read, or remove it ([cyan]kestrelix reset[/cyan])."};
// `reset` keeps "ports.json": only the user can mend or remove it.
const SavedFile kPortsFile = {
    "get_ports_config_path", "ports.json",
    "Fix or delete the file, then save the ports again with [cyan]kestrelix configure <robot_id>[/cyan].",
    "Make it a file you can read, or remove it."};

// Where a saved file is. Its path function makes the configuration folder; when the system refuses
// (a parent that is not writable or is a file, a file or a link to nowhere in the folder's place),
// `made` is false and `path` is where the file would be.
struct Location {
    const SavedFile *file;
    py::object path;
    bool made;
};

Location locate(const SavedFile &file) {
    py::object ports = unit("ports");
    kx::Outcome got = kx::attempt([&] { return ports.attr(file.path_getter)(); }, PyExc_OSError);
    if (got) return {&file, got.value(), true};
    return {&file, ports.attr("get_config_dir")() / py::str(file.name), false};
}

// Whether a look at a path (os.stat or os.lstat) found nothing: no such entry, or something on its
// way that is not a folder. Any other error of the system (a folder on the way that may not be
// searched, a loop of links) is a path that may not be looked at: no sign that nothing was saved.
bool nothing_there(const kx::Outcome &seen) {
    return seen.is(PyExc_FileNotFoundError) || seen.is(PyExc_NotADirectoryError);
}

// A look at the path itself, links not followed.
kx::Outcome look_at(py::handle path) {
    return kx::attempt([&] { return kx::import_module("os").attr("lstat")(path); }, PyExc_OSError);
}

// A saved file at a path that may not be looked at: one line naming it, why, and what to do.
[[noreturn]] void cannot_reach(py::handle path, py::handle error) {
    refuse(py::str("[red]Cannot reach {}[/red] ({}). Make the folders on its way ones you can open, or set"
                   " HF_LEROBOT_HOME to such a folder.")
               .format(plain(path), plain(one_line(error))));
}

// A saved file that cannot be read: about its content, or about the file itself, unless the file
// cannot even be reached, where no change to the file (nor its removal) would help.
[[noreturn]] void cannot_read(const Location &at, py::handle error, bool of_the_file) {
    if (of_the_file) {
        kx::Outcome seen = look_at(at.path);
        if (!seen && !nothing_there(seen)) cannot_reach(at.path, seen.exception());
    }
    refuse(py::str("[red]Cannot read {}[/red] ({}). {}")
               .format(plain(at.path), plain(one_line(error)), of_the_file ? at.file->file : at.file->content));
}

// The result of `read`, which reads the saved file at `at`. When the file cannot be read (an error
// of the system, not JSON, nested too deep, a value of the wrong type, a missing key), one line
// names it, the error and what to do, the command ends with status 1, and the file is left as it
// is. Where no configuration folder can be made, nothing can have been saved: the result is
// `absent`, unless the path cannot even be looked at (a folder that may not be searched, a loop of
// links), which is named like a file that cannot be read.
py::object read_saved_file(const Location &at, py::object absent, const std::function<py::object()> &read) {
    if (!at.made) {
        kx::Outcome seen = kx::attempt([&] { return kx::import_module("os").attr("stat")(at.path); }, PyExc_OSError);
        if (nothing_there(seen)) return absent;
        if (!seen) cannot_read(at, seen.exception(), true);
    }
    kx::Outcome got = kx::attempt(read, PyExc_OSError, PyExc_ValueError, PyExc_TypeError, PyExc_KeyError,
                                  PyExc_RecursionError);
    if (got) return got.value();
    cannot_read(at, got.exception(), got.is(PyExc_OSError));
}

// Run `body`, which writes or removes the saved file at `path`; when the system refuses (a folder
// that is not writable, HF_LEROBOT_HOME a file, something that is no file at the path), one line
// names it and the error, and the command ends with status 1.
void change_saved_file(py::object path, const char *doing, const std::function<void()> &body) {
    kx::Outcome done = kx::attempt(body, PyExc_OSError);
    if (done) return;
    const char *remedy = done.is(PyExc_IsADirectoryError)
                             ? "A folder stands where the file belongs: move it away."
                             : "Make its folder one you can write to, or set HF_LEROBOT_HOME to such a folder.";
    refuse(py::str("[red]Cannot {} {}[/red] ({}). {}")
               .format(doing, plain(path), plain(one_line(done.exception())), remedy));
}

// Refuse to start what would save the file at `at` when the save cannot succeed, before any long
// wait: the error a save would meet at its folder, or else the one that kept the folder from
// being made.
void check_can_save(const Location &at) {
    change_saved_file(at.path, "save", [&] {
        py::object ports = unit("ports");
        ports.attr("_check_can_save")(at.path);
        if (!at.made) ports.attr(at.file->path_getter)();
    });
}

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

// Why LeRobot cannot make arms of these (robot type, teleoperator type): the text "LeRobot has no
// robot type 'x'" and the types it knows, or None when it can.
py::object unknown_arm_types(py::object types) {
    py::tuple bases = lerobot_config_bases();
    const char *kinds[] = {"robot", "teleoperator"};
    for (size_t i = 0; i < 2; ++i) {
        py::object name = types[py::int_(i)];
        py::object base = bases[i];
        if (kx::attempt([&] { return base.attr("get_choice_class")(name); }, PyExc_KeyError)) continue;
        return py::make_tuple(py::str("LeRobot has no {} type {}").format(kinds[i], py::repr(name)),
                              py::str(", ").attr("join")(base.attr("get_known_choices")()));
    }
    return py::none();
}

// The hosted HTTP server could not be reached: one line naming the setting, its value and why.
py::object backend_line(py::object why) {
    return py::str("[red]QUORVAN_HTTP_SERVER={} cannot be reached[/red] ({}). Set it to your deployment's hosted"
                   " HTTP server, and check the network.")
        .format(plain(config.attr(kx::settings::QUORVAN_HTTP_SERVER)), plain(why));
}

// Refuse to start a run whose hosted HTTP server cannot be reached (refused, a name that does
// not resolve, not an HTTP address), before the scan and the sign-in: a TCP connection to it is
// opened and closed. The whole check, name lookup included, waits at most kReachTimeout.
void check_backend() {
    py::object url = py::str(config.attr(kx::settings::QUORVAN_HTTP_SERVER));
    kx::Outcome address = kx::attempt([&]() -> py::object {
        py::object parts = kx::import_module("urllib.parse").attr("urlsplit")(url);
        py::object scheme = parts.attr("scheme"), host = parts.attr("hostname"), port = parts.attr("port");
        if (!(kx::equals(scheme, "http") || kx::equals(scheme, "https")) || host.is_none()) return py::none();
        if (port.is_none()) port = py::int_(kx::equals(scheme, "https") ? 443 : 80);
        return py::make_tuple(host, port);
    }, PyExc_ValueError);
    if (!address) refuse(backend_line(one_line(address.exception())));
    if (address.value().is_none()) refuse(backend_line(py::str("not an http:// or https:// address")));
    py::object where = address.value();
    std::optional<kx::Outcome> reached = within(kReachTimeout, [where]() -> py::object {
        py::object connection =
            kx::import_module("socket").attr("create_connection")(where, "timeout"_a = kReachTimeout);
        connection.attr("close")();
        return py::none();
    });
    if (!reached) refuse(backend_line(py::str("no answer within {:g} s").format(kReachTimeout)));
    if (!*reached) refuse(backend_line(one_line(reached->exception())));
}

// What `capture` and `serve` check before anything that takes long (the scan, the leader test, the
// sign-in): a saved setup can be read, the setup can be saved, LeRobot loads and knows the saved
// arm types, and the hosted HTTP server can be reached. Each failure is one line and status 1.
void check_before_run_impl() {
    py::object ports = unit("ports");
    Location at = locate(kSetupFile);
    py::object setup = read_saved_file(at, py::none(), [&] { return ports.attr("load_capture_setup")(); });
    check_can_save(at);
    kx::Outcome lerobot = kx::attempt([] { return py::object(lerobot_config_bases()); }, PyExc_ImportError);
    if (!lerobot)
        refuse(py::str("[red]LeRobot cannot be loaded[/red] ({}). The arms are driven through it: install the"
                       " hardware extra, pip install \"kestrelix[hardware]\".")
                   .format(plain(one_line(lerobot.exception()))));
    if (!setup.is_none()) {
        py::object unknown = unknown_arm_types(py::make_tuple(setup.attr("robot_type"), setup.attr("teleop_type")));
        if (!unknown.is_none())
            refuse(py::str("[red]Cannot use {}[/red]: {} (known: {}). Run [cyan]kestrelix reset[/cyan] to detect the"
                           " hardware again.")
                       .format(plain(at.path), plain(unknown[py::int_(0)]), plain(unknown[py::int_(1)])));
    }
    check_backend();
}

// `capture` and `serve`: the checks, then the run. The hosted HTTP server failing later, when the
// session connects, is named in one line too, not in a traceback of the HTTP library's frames.
void run_checked(const std::function<void()> &run) {
    check_before_run();
    py::object ClientError = kx::import_module("aiohttp").attr("ClientError");
    kx::Outcome ran = kx::attempt(run, ClientError);
    if (!ran) refuse(backend_line(one_line(ran.exception())));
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

    py::object setup =
        read_saved_file(locate(kSetupFile), py::none(), [&] { return ports.attr("load_capture_setup")(); });
    // An arm saved without a USB serial number cannot be found again: the hardware is detected anew
    // (scan and leader test), which is safe, and the user is told why.
    py::object unrecognisable = py::none();
    if (!setup.is_none()) {
        for (const char *role : {"leader", "follower"})
            if (unrecognisable.is_none() && !kx::truthy(setup.attr(role).attr("serial_number")))
                unrecognisable = py::str(role);
    }
    if (!unrecognisable.is_none()) {
        say(py::str("[yellow]The saved {} arm's USB adapter reports no serial number, so it cannot be recognised"
                    " again: rescanning...[/yellow]")
                .format(unrecognisable));
    } else if (!setup.is_none()) {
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
            say(py::str("[red]{}.[/red] Known: {}").format(plain(unknown[py::int_(0)]), plain(unknown[py::int_(1)])));
        }
    }
    py::object robot_type = types[py::int_(0)], teleop_type = types[py::int_(1)];
    py::tuple roles = ports.attr("detect_leader_by_motion")(found[0], found[1]);
    py::object leader = roles[0], follower = roles[1];
    py::object camera_configs = cameras.attr("detect_camera_configs")();
    for (py::handle arm : {leader, follower})
        if (!kx::truthy(arm.attr("serial_number")))
            say(py::str("[yellow]Note:[/yellow] the USB adapter on {} reports no serial number, so each run scans the"
                        " ports and asks for the leader arm again.")
                    .format(plain(arm.attr("device"))));
    ports.attr("save_capture_setup")(ports.attr("CaptureSetup")(
        "robot_type"_a = robot_type, "teleop_type"_a = teleop_type, "leader"_a = role_config(ports, leader),
        "follower"_a = role_config(ports, follower), "cameras"_a = camera_configs));
    say(py::str("[green]Setup saved![/green] Next time just run: [cyan]kestrelix capture[/cyan]"));
    return CaptureConfig("robot_type"_a = robot_type, "robot_port"_a = follower.attr("device"),
                         "teleop_type"_a = teleop_type, "teleop_port"_a = leader.attr("device"),
                         "cameras"_a = camera_configs);
}

// LeRobot loads an arm's calibration file when it makes the arm, and a file it cannot read ends
// the run with a traceback that does not name it. The file (where LeRobot keeps it: the
// configuration's calibration_dir, else its calibration folder and the arm's type, named after
// the arm's id, "None.json" without one) is read here first, by LeRobot's own loader; when it
// fails, one line names it and LeRobot's remedy, and the command ends with status 1.
void check_calibration_file(py::object cfg, const char *module, const char *cls, const char *kind) {
    py::object constants = kx::import_module("lerobot.utils.constants");
    py::object dir = cfg.attr("calibration_dir");
    if (!kx::truthy(dir)) dir = constants.attr("HF_LEROBOT_CALIBRATION") / constants.attr(kind) / cfg.attr("type");
    py::object path = dir / py::str("{}.json").format(cfg.attr("id"));
    if (!kx::truthy(path.attr("is_file")())) return;
    py::object load = kx::import_module(module).attr(cls).attr("_load_calibration");
    kx::Outcome loaded = kx::attempt([&] { return load(kx::import_module("types").attr("SimpleNamespace")(), path); });
    if (loaded) return;
    refuse(py::str("[red]Cannot read the calibration file {}[/red] ({}). Run the calibration again: delete the"
                   " file, and LeRobot calibrates the arm when it connects.")
               .format(plain(path), plain(one_line(loaded.exception()))));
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
    py::object robot_cfg = robot_class("port"_a = config.attr("robot_port"), "cameras"_a = camera_configs);
    py::object teleop_cfg = teleop_class("port"_a = config.attr("teleop_port"));
    check_calibration_file(robot_cfg, "lerobot.robots.robot", "Robot", "ROBOTS");
    check_calibration_file(teleop_cfg, "lerobot.teleoperators.teleoperator", "Teleoperator", "TELEOPERATORS");
    return py::make_tuple(robot_cfg, teleop_cfg);
}

// ---------------------------------------------------------------------------------------------
// The commands

// Run a capture or serve run and end the command as its summary says (capture/run.hpp). The
// hosted HTTP server refusing the session's connect, which the run named already, also gets the
// line that says which setting to look at.
void exit_with_run_status(const std::function<py::object()> &run) {
    kx::Outcome ran = kx::attempt(run, PyExc_KeyboardInterrupt, PyExc_Exception);
    if (ran.is(kx::import_module("aiohttp").attr("ClientError")) && py::hasattr(ran.exception(), "run_summary"))
        console.attr("print")(backend_line(one_line(ran.exception())), "soft_wrap"_a = true);
    int status = kx::run::end_command(std::move(ran));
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
    Location at = locate(kPortsFile);
    // Every saved entry is read first, so that a file that cannot be read gets its one line.
    read_saved_file(at, py::dict(), [&] { return ports.attr("list_saved_configs")(); });
    if (!at.made) {
        // No configuration folder can be made, so nothing was saved: the listing's own empty case.
        say(py::str("[yellow]No saved port configurations.[/yellow]"));
        say(py::str("Use [cyan]kestrelix configure <robot_id>[/cyan] to set up a robot."));
        return;
    }
    // Listing may save an arm found at a new path.
    change_saved_file(at.path, "save", [&] { ports.attr("show_saved_configs")(); });
}

void configure_impl(py::object robot_id) {
    py::object ports = unit("ports");
    // The file the dialogue saves into is read, and its folder checked, before the scan and the prompt.
    Location at = locate(kPortsFile);
    read_saved_file(at, py::dict(), [&] { return ports.attr("list_saved_configs")(); });
    check_can_save(at);
    ports.attr("interactive_port_selection")("robot_id"_a = robot_id);
}

void reset_impl(bool cameras, bool ports_flag) {
    py::object ports = unit("ports");
    Location at = locate(kSetupFile);
    py::object path = at.path;
    // A link, even one that leads nowhere or in a loop, is there: reset removes it. Nothing at the
    // path or on its way is nothing saved; a path that may not be looked at (a folder on the way
    // that may not be searched, a loop of links in the folder's place) may hold a saved file that
    // reset cannot remove, so it is named and nothing is said to be reset.
    kx::Outcome seen = look_at(path);
    if (nothing_there(seen)) {
        say(py::str("[yellow]No saved configuration found.[/yellow]"));
        return;
    }
    if (!seen) cannot_reach(path, seen.exception());
    if (ports_flag || !cameras) {
        change_saved_file(path, "remove", [&] { path.attr("unlink")(); });
        say(py::str("[green]Configuration reset.[/green] Hardware will be re-detected on next capture."));
        return;
    }
    py::object setup = read_saved_file(at, py::none(), [&] { return ports.attr("load_capture_setup")(); });
    if (setup.is_none()) {
        say(py::str("[yellow]No saved configuration found.[/yellow]"));
        return;
    }
    setup.attr("cameras") = py::none();
    setup.attr("selected_cameras") = py::list();
    change_saved_file(path, "save", [&] { ports.attr("save_capture_setup")(setup); });
    say(py::str("[green]Camera configuration reset.[/green] Cameras will be re-detected on next capture."));
}

void list_cameras_impl() {
    if (unit("cameras").attr("detect_camera_configs")().is_none())
        say(py::str("[yellow]No camera found.[/yellow] Check that the cameras are plugged in and that you may open"
                    " them (on Linux, the video group)."));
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
          "LeRobot's robot configuration (with its OpenCV cameras) and teleoperator configuration.\n\n"
          "An arm's calibration file that LeRobot cannot read ends the command with one line naming it.");
    U.def(check_before_run, &check_before_run_impl, "() -> None",
          "What capture and serve check before the scan and the sign-in: LeRobot loads, the saved setup\n"
          "is readable and names known arm types, it can be saved, and QUORVAN_HTTP_SERVER answers.");

    auto command = [&](py::object fn) { app.attr("command")()(fn); };
    command(U.def("capture", [] { run_checked([] { capture_impl(); }); }, "() -> None",
                  "Capture robot teleoperation data.\n\n"
                  "Example:\n"
                  "    uv run kestrelix capture"));
    command(U.def("list_ports", [] { unit("ports").attr("find_robot_ports")("verbose"_a = true); }, "() -> None",
                  "List available serial ports and scan for connected motors."));
    command(U.def("list_cameras", &list_cameras_impl, "() -> None",
                  "List available cameras."));
    command(U.def("configure", &configure_impl,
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
    command(U.def("serve", [] { run_checked([] { serve_impl(); }); }, "() -> None",
                  "Start always-on serve mode using hosted Kestrelix backend.\n\n"
                  "Uses QUORVAN_HTTP_SERVER for WebRTC signaling/session APIs and\n"
                  "QUORVAN_GRPC_SERVER for Arrow Flight logging.\n\n"
                  "Example:\n"
                  "    kestrelix serve"));

    U.def(main, [] { app(); }, "() -> None", "Run the kestrelix command-line tool on the process's arguments.");
}
