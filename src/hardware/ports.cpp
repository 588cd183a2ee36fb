// kestrelix.ports: the arms on USB serial adapters, found by a motor scan and remembered in the
// configuration directory: "ports.json" (one saved port per robot id) and "setup.json" (the whole
// capture setup, the arms found again by the USB serial numbers of their adapters).
//
// LeRobot's motor buses, OpenCV, the clock and rich's progress display are imported by the
// functions that use them, never when the unit loads: rich and pyserial are all it needs to load.
#include "core/classes.hpp"
#include "core/errors.hpp"
#include "core/unit.hpp"
#include "package/settings.hpp"

#include <cxxabi.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace pybind11::literals;

KX_UNIT(U, "ports");

namespace {

const kx::Global json = U.import("json");
const kx::Global logging = U.import("logging");
const kx::Global ThreadPoolExecutor = U.from("concurrent.futures", "ThreadPoolExecutor");
const kx::Global as_completed = U.from("concurrent.futures", "as_completed");
const kx::Global contextlib = U.import("contextlib");
const kx::Global asdict = U.from("dataclasses", "asdict");
const kx::Global dataclass = U.from("dataclasses", "dataclass");
const kx::Global field = U.from("dataclasses", "field");
const kx::Global Path = U.from("pathlib", "Path");
const kx::Global os = U.import("os");
const kx::Global Console = U.from("rich.console", "Console");
const kx::Global escape = U.from("rich.markup", "escape");
const kx::Global Panel = U.from("rich.panel", "Panel");
const kx::Global Confirm = U.from("rich.prompt", "Confirm");
const kx::Global Prompt = U.from("rich.prompt", "Prompt");
const kx::Global Table = U.from("rich.table", "Table");
const kx::Global serial = U.import("serial.tools.list_ports");
const kx::Global ListPortInfo = U.from("serial.tools.list_ports_common", "ListPortInfo");
const kx::Global config = U.from("kestrelix", "config");

const kx::Global console = U.own("console");
const kx::Global KNOWN_MOTOR_ADAPTERS = U.own("KNOWN_MOTOR_ADAPTERS");
const kx::Global PortInfo = U.own("PortInfo");
const kx::Global RobotPortConfig = U.own("RobotPortConfig");
const kx::Global PortRoleConfig = U.own("PortRoleConfig");
const kx::Global CaptureSetup = U.own("CaptureSetup");
const kx::Global SUPPORTED_MOTOR_TYPES = U.own("SUPPORTED_MOTOR_TYPES");
const kx::Global PRESENT_POSITION_ADDR = U.own("_PRESENT_POSITION_ADDR");
// Functions that others call through the module, so that a program or a test may replace them.
const kx::Global get_config_dir = U.own("get_config_dir");
const kx::Global get_ports_config_path = U.own("get_ports_config_path");
const kx::Global get_setup_config_path = U.own("get_setup_config_path");
const kx::Global list_serial_ports = U.own("list_serial_ports");
const kx::Global scan_port_for_motors = U.own("scan_port_for_motors");
const kx::Global find_robot_ports = U.own("find_robot_ports");
const kx::Global create_ports_table = U.own("_create_ports_table");
const kx::Global save_port_config = U.own("save_port_config");
const kx::Global load_port_config = U.own("load_port_config");
const kx::Global list_saved_configs = U.own("list_saved_configs");
const kx::Global get_port_for_robot = U.own("get_port_for_robot");
const kx::Global save_capture_setup = U.own("save_capture_setup");
const kx::Global manual_role_picker = U.own("_manual_role_picker");
const kx::Global open_bus = U.own("_open_bus");
const kx::Global read_positions = U.own("_read_positions");

// ---------------------------------------------------------------------------------------------
// Small helpers

void say(py::object text) { console.attr("print")(text); }

// Text from outside (a device path, a description, a robot id, a file path) as rich markup that
// shows it as it is: a "[" in it can neither style the line nor break it.
py::object plain(py::handle o) { return escape(py::str(o)); }

bool is_text(py::handle o) { return PyUnicode_Check(o.ptr()); }

bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

// Run `body`; when it fails, run `undo` (whose own error is dropped) and let the error go on.
template <typename Body, typename Undo>
void undo_on_error(Body &&body, Undo &&undo) {
    try {
        body();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        kx::quietly(undo);
        throw;
    }
}

// Run `body`; then `release`, however `body` ended. An error of `body` is the one that
// propagates (a failing release is dropped then); on success an error of `release` propagates.
template <typename Body, typename Release>
void then_release(Body &&body, Release &&release) {
    undo_on_error(body, release);
    release();
}

// ---------------------------------------------------------------------------------------------
// Records read from a file: every value of the record is checked when the file is loaded, so a
// value of the wrong type is named there, with its place in the file, and not later by whatever
// uses it.

// How a value reads in JSON terms, for messages.
const char *json_kind(py::handle v) {
    if (v.is_none()) return "null";
    if (PyBool_Check(v.ptr())) return "a boolean";
    if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return "a number";
    if (PyUnicode_Check(v.ptr())) return "a string";
    if (PyList_Check(v.ptr())) return "an array";
    if (PyDict_Check(v.ptr())) return "an object";
    return "another kind of value";
}

bool is_int(py::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

// A place in the file, as the user finds it there: "follower"."serial_number".
std::string place(const std::string &parent, py::handle key) {
    std::string quoted = "\"" + py::str(key).cast<std::string>() + "\"";
    return parent.empty() ? quoted : parent + "." + quoted;
}

[[noreturn]] void wrong_value(const std::string &where, const char *expected, py::handle value) {
    kx::raise(PyExc_TypeError, py::str("{} must be {}, not {}").format(where, expected, json_kind(value)));
}

enum class Kind { Text, TextOrNull, IntOrNull };

struct FieldRule {
    const char *name;
    Kind kind;
    bool required;
};

void check_value(const std::string &where, Kind kind, py::handle v) {
    switch (kind) {
    case Kind::Text:
        if (!is_text(v)) wrong_value(where, "a string", v);
        break;
    case Kind::TextOrNull:
        if (!v.is_none() && !is_text(v)) wrong_value(where, "a string or null", v);
        break;
    case Kind::IntOrNull:
        if (!v.is_none() && !is_int(v)) wrong_value(where, "an integer or null", v);
        break;
    }
}

// `entry` checked against `rules` (an object with these keys and no others, each value of its
// kind), then `cls(**entry)`. A TypeError names the place (`where`) of what is wrong.
py::object record_from(py::object cls, py::object entry, const std::string &where,
                       std::initializer_list<FieldRule> rules) {
    if (!PyDict_Check(entry.ptr())) wrong_value(where, "an object", entry);
    py::dict fields = py::reinterpret_borrow<py::dict>(entry);
    for (auto item : fields) {
        bool known = false;
        for (const FieldRule &rule : rules) known = known || kx::equals(item.first, rule.name);
        if (!known)
            kx::raise(PyExc_TypeError, py::str("{} has an unknown key {}").format(where, place("", item.first)));
    }
    for (const FieldRule &rule : rules) {
        if (!fields.contains(rule.name)) {
            if (rule.required)
                kx::raise(PyExc_TypeError, py::str("{} lacks {}").format(where, place("", py::str(rule.name))));
            continue;
        }
        check_value(place(where, py::str(rule.name)), rule.kind, fields[rule.name]);
    }
    PyObject *r = PyObject_Call(cls.ptr(), py::tuple().ptr(), entry.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object robot_port_config_from(py::object entry, py::handle robot_id) {
    return record_from(RobotPortConfig, entry, place("", robot_id),
                       {{"port", Kind::Text, true},
                        {"serial_number", Kind::TextOrNull, false},
                        {"description", Kind::TextOrNull, false},
                        {"motor_count", Kind::IntOrNull, false}});
}

py::object port_role_config_from(py::object entry, const char *role) {
    return record_from(PortRoleConfig, entry, place("", py::str(role)),
                       {{"serial_number", Kind::Text, true},
                        {"last_port", Kind::Text, true},
                        {"motor_type", Kind::Text, true},
                        {"motor_count", Kind::IntOrNull, false}});
}

// The "cameras" of a setup: null, or an object of camera configuration records, each with the
// four values a camera is made from.
py::object checked_cameras(py::object cameras) {
    if (cameras.is_none()) return cameras;
    if (!PyDict_Check(cameras.ptr())) wrong_value("\"cameras\"", "an object or null", cameras);
    for (auto item : py::reinterpret_borrow<py::dict>(cameras)) {
        std::string where = place("\"cameras\"", item.first);
        py::handle record = item.second;
        if (!PyDict_Check(record.ptr())) wrong_value(where, "an object", record);
        py::dict values = py::reinterpret_borrow<py::dict>(record);
        for (const char *key : {"index_or_path", "width", "height", "fps"}) {
            if (!values.contains(key))
                kx::raise(PyExc_TypeError, py::str("{} lacks {}").format(where, place("", py::str(key))));
            py::object v = values[key];
            bool index_or_path = std::strcmp(key, "index_or_path") == 0;
            if (index_or_path ? !(is_int(v) || is_text(v)) : !is_int(v))
                wrong_value(place(where, py::str(key)), index_or_path ? "an integer or a string" : "an integer", v);
        }
    }
    return cameras;
}

// The "selected_cameras" of a setup: a list of camera keys, or null (the browser asks again).
py::object checked_selection(py::object selected) {
    if (selected.is_none()) return selected;
    if (!PyList_Check(selected.ptr())) wrong_value("\"selected_cameras\"", "an array of strings or null", selected);
    for (py::handle key : selected)
        if (!is_text(key)) wrong_value("each of \"selected_cameras\"", "a string", key);
    return selected;
}

// ---------------------------------------------------------------------------------------------
// Records and configuration paths

py::object port_info_from_list_port_info(py::object cls, py::object port) {
    py::object device = port.attr("device");
    py::object description = port.attr("description");
    py::object manufacturer = port.attr("manufacturer");
    py::object vid = port.attr("vid");
    py::object pid = port.attr("pid");
    py::object serial_number = port.attr("serial_number");
    return cls("device"_a = device,
               "description"_a = kx::truthy(description) ? description : py::str("Unknown"),
               "manufacturer"_a = manufacturer, "vid"_a = vid, "pid"_a = pid,
               "serial_number"_a = serial_number);
}

py::object get_config_dir_impl() {
    return Path(config.attr(kx::settings::HF_LEROBOT_HOME)) / py::str("kestrelix");
}

// The path of a saved file, with the configuration directory made (its parents too) at every call,
// so a caller that writes the file itself finds its folder there. A directory that cannot be made
// is the system's error (PermissionError, FileExistsError, NotADirectoryError); the file itself is
// never touched.
py::object config_file(const char *name) {
    py::object dir = get_config_dir();
    dir.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    return dir / py::str(name);
}

// Whether a saved file is there. Nothing at the path (nor at a folder on its way) is "absent"; a
// path that is there but cannot be followed (a loop of symbolic links, a folder that may not be
// searched) raises the operating system's error: it is never taken for an absent file, which a
// save would then replace.
bool saved_file_exists(py::object path) {
    return kx::attempt([&] { return os.attr("stat")(path); }, PyExc_FileNotFoundError, PyExc_NotADirectoryError)
        .ok();
}

py::object read_json(py::object path) { return json.attr("loads")(path.attr("read_text")()); }

py::object os_error(int code, py::object path) {
    py::object cls = py::reinterpret_borrow<py::object>(code == EACCES ? PyExc_PermissionError
                                                        : code == ENOTDIR ? PyExc_NotADirectoryError
                                                                          : PyExc_OSError);
    return cls(code, std::strerror(code), path);
}

// Raise the error that a save of `path` would meet at its folder, before anything is written: a
// loop of links at the path, something on the way that is not a folder (NotADirectoryError), or
// the nearest folder that exists not writable (PermissionError). Nothing is created.
void check_can_save_impl(py::object path) {
    py::object ospath = os.attr("path");
    if (kx::truthy(ospath.attr("lexists")(path))) saved_file_exists(path);  // a loop raises
    py::object dir = ospath.attr("dirname")(ospath.attr("realpath")(path));
    while (!kx::truthy(ospath.attr("lexists")(dir))) {
        py::object up = ospath.attr("dirname")(dir);
        if (kx::equals(up, dir)) break;
        dir = up;
    }
    if (!kx::truthy(ospath.attr("isdir")(dir))) {
        kx::raise_instance(os_error(ENOTDIR, dir));
    }
    if (!kx::truthy(os.attr("access")(dir, py::int_(os.attr("W_OK")) | py::int_(os.attr("X_OK"))))) {
        kx::raise_instance(os_error(EACCES, dir));
    }
}

// Write `data` as the whole file at `path`, in the layout of json.dump(data, f, indent=2). The
// text is made first and written to a new file beside the old one, which is then renamed over it:
// a save that fails (a value JSON cannot hold, a full disk, an interrupt) leaves the previous
// content whole. A symbolic link is written through (a loop of links is an error, never replaced),
// the file keeps its permissions, and the configuration directory is made when missing.
void write_json(py::object path, py::object data) {
    py::object text = json.attr("dumps")(data, "indent"_a = 2);
    py::object ospath = os.attr("path");
    if (kx::truthy(ospath.attr("lexists")(path))) saved_file_exists(path);  // a loop raises
    py::object target = ospath.attr("realpath")(path);
    py::object folder = ospath.attr("dirname")(target);
    os.attr("makedirs")(folder, "exist_ok"_a = true);
    py::object temp = ospath.attr("join")(
        folder, py::str(".{}.{}.tmp").format(ospath.attr("basename")(target), os.attr("urandom")(6).attr("hex")()));
    py::object file = builtin("open")(temp, "x");  // made here, so nobody else has it open
    then_release(
        [&] {
            kx::with(file, [&](py::object f) {
                f.attr("write")(text);
                f.attr("flush")();
                os.attr("fsync")(f.attr("fileno")());
            });
            if (kx::truthy(ospath.attr("exists")(target)))
                os.attr("chmod")(temp, py::object(os.attr("stat")(target).attr("st_mode")) & py::int_(07777));
            os.attr("replace")(temp, target);
        },
        [&] {
            if (kx::truthy(ospath.attr("lexists")(temp))) os.attr("unlink")(temp);
        });
}

// ---------------------------------------------------------------------------------------------
// Serial ports and the motor scan

py::list list_serial_ports_impl(py::object filter_usb) {
    bool usb_only = kx::truthy(filter_usb);
    py::list result;
    // Looked up at each call, so a listing replaced after the unit loaded is the one used.
    py::object comports = serial.attr("tools").attr("list_ports").attr("comports");
    for (py::handle port : comports()) {
        if (usb_only && port.attr("vid").is_none()) continue;
        result.append(PortInfo.attr("from_list_port_info")(port));
    }
    return result;
}

// LeRobot's bus class for a motor type, imported now; None for a type that has none.
py::object bus_class_for(py::handle motor_type) {
    if (kx::equals(motor_type, "feetech"))
        return kx::import_module("lerobot.motors.feetech").attr("FeetechMotorsBus");
    if (kx::equals(motor_type, "dynamixel"))
        return kx::import_module("lerobot.motors.dynamixel").attr("DynamixelMotorsBus");
    return py::none();
}

// What the workers of one scan share with it: a request to stop, set when the scan is left early
// (an interrupt from the keyboard), and, per worker, the errors that kept its port from being
// scanned. Both are set on a worker's thread for its call of the scan function only, so the scan
// function of the unit (or one that replaces it) runs as before when called on its own.
struct ScanContext {
    std::atomic<bool> stop{false};
};
thread_local std::shared_ptr<ScanContext> scan_context;
thread_local py::list *scan_errors = nullptr;

bool scan_stopped() { return scan_context && scan_context->stop.load(); }

// The bus map of one port: {baud rate: [motor ids]} for every rate of the bus class at which a
// broadcast ping found motors, in the order the rates are tried. These are the steps of the bus
// class's own scan_port, which would leave the port open when a step fails, and which draws a
// progress bar per port that garbles the spinner of a parallel scan; here the port is closed
// however the scan ends, and nothing is drawn. A ping waits up to 4 s for answers at the lowest
// rates: within a scan that is asked to stop, the next read of the port fails instead, so the
// scan ends at once and closes the port.
py::object scan_bus(py::object bus_class, py::object port) {
    py::object bus = bus_class(port, py::dict());
    bus.attr("_connect")("handshake"_a = false);
    py::object handler = bus.attr("port_handler");
    std::shared_ptr<ScanContext> context = scan_context;
    py::dict found;
    then_release(
        [&] {
            if (context) {
                py::object read = handler.attr("readPort");
                handler.attr("readPort") = kx::function(
                    [read, context](py::object length) -> py::object {
                        if (context->stop.load()) kx::raise(PyExc_InterruptedError, py::str("the scan was stopped"));
                        return read(length);
                    },
                    "readPort", "(length)");
            }
            for (py::handle rate : py::list(bus.attr("available_baudrates"))) {
                if (scan_stopped()) break;
                bus.attr("set_baudrate")(rate);
                py::object ids_models = bus.attr("broadcast_ping")();
                if (kx::truthy(ids_models)) found[rate] = py::list(ids_models);
            }
        },
        [&] {
            // The hook holds the handler's own method: dropped, so no cycle outlives the scan.
            if (context) kx::quietly([&] { py::delattr(handler, "readPort"); });
            handler.attr("closePort")();
        });
    return found;
}

py::tuple scan_port_for_motors_impl(py::object port, py::object motor_type, py::object timeout) {
    py::list types_to_try;
    if (is_text(motor_type) && kx::truthy(motor_type))
        types_to_try.append(motor_type);
    else
        types_to_try = py::list(SUPPORTED_MOTOR_TYPES.get());
    for (py::handle type : types_to_try) {
        if (scan_stopped()) break;
        // A port that cannot be opened, a bus module that fails to load, a scan that fails
        // partway: the port has no motors of this type. Within a scan of find_robot_ports the
        // error is kept for its report.
        kx::Outcome scanned = kx::attempt([&]() -> py::object {
            py::object bus_class = bus_class_for(type);
            if (bus_class.is_none()) return py::none();
            return scan_bus(bus_class, port);
        });
        if (!scanned) {
            if (scan_errors) scan_errors->append(scanned.exception());
            continue;
        }
        py::object bus_map = scanned.value();
        if (kx::truthy(bus_map)) return py::make_tuple(bus_map, type);
    }
    return py::make_tuple(py::none(), py::none());
}

// The innermost error of a chain (the cause LeRobot's ConnectionError wraps, say).
py::object root_cause(py::object error) {
    for (int depth = 0; depth < 20; ++depth) {
        py::object next = error.attr("__cause__");
        if (next.is_none() && !kx::truthy(error.attr("__suppress_context__"))) next = error.attr("__context__");
        if (next.is_none()) break;
        error = next;
    }
    return error;
}

bool in_chain(py::object error, PyObject *cls, int error_number = 0) {
    for (int depth = 0; depth < 20 && !error.is_none(); ++depth) {
        if (PyObject_IsInstance(error.ptr(), cls) == 1) return true;
        if (error_number && kx::equals(py::getattr(error, "errno", py::none()), py::int_(error_number))) return true;
        py::object next = error.attr("__cause__");
        if (next.is_none()) next = error.attr("__context__");
        error = next;
    }
    return false;
}

// One line for a port whose scan failed: the port, the error, and what usually mends it.
py::object scan_error_line(py::handle device, py::list errors) {
    py::list shown;
    const char *remedy = "";
    for (py::handle e : errors) {
        py::object error = py::reinterpret_borrow<py::object>(e);
        py::object cause = root_cause(error);
        py::object text = py::str(" ").attr("join")(
            py::str("{}: {}").format(py::type::of(cause).attr("__name__"), cause).attr("split")());
        if (!shown.contains(text)) shown.append(text);
        if (in_chain(error, PyExc_PermissionError, EACCES))
            remedy = " On Linux, add your user to the dialout group (sudo usermod -aG dialout $USER), then log"
                     " out and in again.";
        else if (in_chain(error, PyExc_ImportError) && !*remedy)
            remedy = " The motor scan needs LeRobot: pip install \"kestrelix[hardware]\".";
    }
    return py::str("[yellow]Could not scan {}:[/yellow] {}.{}")
        .format(plain(device), plain(py::str("; ").attr("join")(shown)), plain(py::str(remedy)));
}

// One worker of a scan: the scan function of the unit for one port, with the scan's context on
// this thread. Returns (scan result, errors); an ordinary error that leaves the scan function
// counts the port as one without motors, and is reported like the others.
py::object scan_worker(std::shared_ptr<ScanContext> context, py::object device, py::object motor_type) {
    py::list errors;
    struct Bind {
        Bind(std::shared_ptr<ScanContext> c, py::list *e) {
            scan_context = std::move(c);
            scan_errors = e;
        }
        ~Bind() {
            scan_context.reset();
            scan_errors = nullptr;
        }
    } bind(std::move(context), &errors);
    kx::Outcome scanned = kx::attempt([&] { return scan_port_for_motors(device, motor_type); });
    if (!scanned) {
        errors.append(scanned.exception());
        return py::make_tuple(py::make_tuple(py::none(), py::none()), errors);
    }
    return py::make_tuple(scanned.value(), errors);
}

// Scan the candidates at once, one worker each, and take the results as they complete: the
// records of the ports with motors, filled in, in completion order. When the calling thread
// leaves early (an interrupt from the keyboard while it waits), the workers are asked to stop
// first, so leaving the pool's scope (which waits for them) takes a moment, not the rest of a
// scan; each closes its port on its way out.
py::list scan_candidates(py::list candidates, py::object motor_type, py::object limit, py::object status) {
    py::list robot_ports;
    const size_t count = candidates.size();
    auto context = std::make_shared<ScanContext>();
    py::object worker = kx::function(
        [context](py::object device, py::object type) { return scan_worker(context, device, type); },
        "_scan_worker", "(device, motor_type)");
    py::object pool = ThreadPoolExecutor("max_workers"_a = count);
    kx::with(pool, [&](py::object) {
        undo_on_error(
            [&] {
                py::dict future_to_port;
                for (py::handle port : candidates)
                    future_to_port[pool.attr("submit")(worker, port.attr("device"), motor_type)] = port;
                // as_completed waits on a condition, which releases the GIL for the workers.
                py::object completed = as_completed(future_to_port);
                then_release(
                    [&] {
                        size_t done = 0;
                        for (py::handle future : completed) {
                            py::object port = future_to_port[future];
                            py::tuple outcome = future.attr("result")();
                            py::object scan = outcome[0];
                            py::list errors = outcome[1];
                            ++done;
                            if (!status.is_none()) {
                                status.attr("update")(
                                    py::str("[cyan]Scanning for motors...[/cyan] {}/{} port(s) done").format(done, count));
                                // A port whose scan failed is still one without motors; the line says why.
                                py::object bus_map = scan[py::int_(0)];
                                if (!errors.empty() && !kx::truthy(bus_map))
                                    console.attr("print")(scan_error_line(port.attr("device"), errors),
                                                          "soft_wrap"_a = true);
                            }
                            py::object bus_map = scan[py::int_(0)];
                            if (bus_map.is_none() || !kx::truthy(bus_map)) continue;
                            py::tuple first = builtin("next")(builtin("iter")(bus_map.attr("items")()));
                            port.attr("motor_ids") = first[1];
                            port.attr("baudrate") = first[0];
                            port.attr("motor_type") = scan[py::int_(1)];
                            robot_ports.append(port);
                            if (kx::truthy(limit) && compare(py::int_(robot_ports.size()), limit, Py_GE)) {
                                pool.attr("shutdown")("wait"_a = false, "cancel_futures"_a = true);
                                break;
                            }
                        }
                    },
                    [&] { completed.attr("close")(); });
            },
            [&] { context->stop.store(true); });
    });
    return robot_ports;
}

py::list find_robot_ports_impl(py::object motor_type, py::object verbose, py::object limit,
                               py::object filter_known_vids) {
    const bool loud = kx::truthy(verbose);
    py::list all_ports = list_serial_ports("filter_usb"_a = true);
    if (all_ports.empty()) {
        if (loud) {
            say(py::str("[yellow]No USB serial ports found.[/yellow]"));
            say(py::str("Make sure your robot is connected via USB."));
        }
        return py::list();
    }

    py::list candidates;
    if (kx::truthy(filter_known_vids)) {
        py::object known = KNOWN_MOTOR_ADAPTERS.get();
        for (py::handle port : all_ports)
            if (known.contains(port.attr("vid"))) candidates.append(port);
    }
    if (candidates.empty()) candidates = all_ports;

    if (loud) {
        py::object mode = is_text(motor_type) && kx::truthy(motor_type)
                              ? py::object(py::str("for {} motors").format(plain(motor_type)))
                              : py::object(py::str("(auto-detecting type)"));
        say(py::str("\nScanning {} port(s) {}...").format(candidates.size(), mode));
    }

    py::list robot_ports;
    if (loud) {
        // A scan takes 16 to 37 s per port: keep a spinner up until every started scan has ended.
        kx::with(console.attr("status")("[cyan]Scanning for motors...[/cyan]", "spinner"_a = "dots"),
                 [&](py::object status) { robot_ports = scan_candidates(candidates, motor_type, limit, status); });
    } else {
        robot_ports = scan_candidates(candidates, motor_type, limit, py::none());
    }

    if (loud) {
        if (!robot_ports.empty()) {
            say(create_ports_table(robot_ports, "title"_a = "Ports with Motors"));
            say(py::str("\nFound [green]{}[/green] port(s) with motors").format(robot_ports.size()));
        } else {
            say(py::str("[yellow]No motors found on any port.[/yellow]"));
        }
    }
    return robot_ports;
}

py::object hex4(py::handle value) { return py::str("{:04X}").format(value); }

py::object create_ports_table_impl(py::object ports, py::object title) {
    py::object table = Table("title"_a = title, "show_header"_a = true, "header_style"_a = "bold cyan");
    table.attr("add_column")("Device", "style"_a = "green");
    table.attr("add_column")("Description");
    table.attr("add_column")("VID:PID", "style"_a = "dim");
    table.attr("add_column")("Motor Type", "style"_a = "yellow");
    table.attr("add_column")("Motors", "style"_a = "magenta");
    py::str dash("-");
    for (py::handle port : ports) {
        py::object vid = port.attr("vid");
        py::object pid = port.attr("pid");
        py::object vid_pid = dash;
        // A product id may be missing beside a vendor id (a hand-made record): shown as "-".
        if (kx::truthy(vid)) vid_pid = hex4(vid) + py::str(":") + (pid.is_none() ? py::object(dash) : hex4(pid));
        py::object motor_type = port.attr("motor_type");
        py::object motor_ids = port.attr("motor_ids");
        table.attr("add_row")(plain(port.attr("device")), plain(port.attr("description")), vid_pid,
                              kx::truthy(motor_type) ? plain(motor_type) : py::object(dash),
                              kx::truthy(motor_ids) ? py::object(py::str(py::int_(py::len(motor_ids))))
                                                    : py::object(dash));
    }
    return table;
}

// ---------------------------------------------------------------------------------------------
// "ports.json": one saved port per robot id

// The saved entries ({} when there is no file). Every operation reads the file through here, so a
// file whose top level is not an object fails each of them with the same error.
py::dict read_saved_ports(py::object path) {
    if (!saved_file_exists(path)) return py::dict();
    py::object data = read_json(path);
    if (!PyDict_Check(data.ptr())) {
        kx::raise(PyExc_ValueError,
                  py::str("{} must hold a JSON object of saved ports by robot id, not a JSON {}")
                      .format(path, data.is_none() ? py::str("null") : py::str(py::type::of(data).attr("__name__"))));
    }
    return py::reinterpret_borrow<py::dict>(data);
}

py::object save_port_config_impl(py::object robot_id, py::object port_config) {
    py::object path = get_ports_config_path();
    py::dict saved = read_saved_ports(path);
    saved[robot_id] = asdict(port_config);
    write_json(path, saved);
    return path;
}

py::object load_port_config_impl(py::object robot_id) {
    py::dict saved = read_saved_ports(get_ports_config_path());
    if (!saved.contains(robot_id)) return py::none();
    return robot_port_config_from(saved[robot_id], robot_id);
}

py::dict list_saved_configs_impl() {
    py::dict result;
    for (auto item : read_saved_ports(get_ports_config_path()))
        result[item.first] = robot_port_config_from(py::reinterpret_borrow<py::object>(item.second), item.first);
    return result;
}

py::object get_port_for_robot_impl(py::object robot_id) {
    py::object saved = load_port_config(robot_id);
    if (saved.is_none()) return py::none();
    py::list ports = list_serial_ports("filter_usb"_a = false);
    py::dict by_device;
    for (py::handle port : ports) by_device[port.attr("device")] = port;
    py::object saved_port = saved.attr("port");
    // Whatever sits at the saved path now counts as the robot's port.
    if (by_device.contains(saved_port)) return saved_port;
    py::object serial_number = saved.attr("serial_number");
    if (!kx::truthy(serial_number)) return py::none();
    for (py::handle port : ports) {
        py::object found = port.attr("serial_number");
        if (found.is_none() || !kx::equals(found, serial_number)) continue;
        py::object device = port.attr("device");
        say(py::str("[yellow]Note:[/yellow] {} moved from {} to {}")
                .format(plain(robot_id), plain(saved_port), plain(device)));
        saved.attr("port") = device;
        save_port_config(robot_id, saved);
        return device;
    }
    return py::none();
}

void show_saved_configs_impl() {
    py::dict configs = list_saved_configs();
    if (configs.empty()) {
        say(py::str("[yellow]No saved port configurations.[/yellow]"));
        say(py::str("Use [cyan]kestrelix configure <robot_id>[/cyan] to set up a robot."));
        return;
    }
    py::object table = Table("title"_a = "Saved Port Configurations", "show_header"_a = true,
                             "header_style"_a = "bold cyan");
    table.attr("add_column")("Robot ID", "style"_a = "green");
    table.attr("add_column")("Port");
    table.attr("add_column")("Description", "style"_a = "dim");
    table.attr("add_column")("Motors", "style"_a = "magenta");
    table.attr("add_column")("Status");
    py::str dash("-");
    for (auto item : configs) {
        py::object robot_id = py::reinterpret_borrow<py::object>(item.first);
        py::object entry = py::reinterpret_borrow<py::object>(item.second);
        // The row keeps the values read above: a robot found at a new path shows its old one,
        // and the file already holds the new one for the next listing.
        py::object status = get_port_for_robot(robot_id).is_none() ? py::str("[red]NOT FOUND[/red]")
                                                                    : py::str("[green]OK[/green]");
        py::object description = entry.attr("description");
        py::object motor_count = entry.attr("motor_count");
        table.attr("add_row")(plain(robot_id), plain(entry.attr("port")),
                              kx::truthy(description) ? plain(description) : py::object(dash),
                              kx::truthy(motor_count) ? py::object(py::str(motor_count)) : py::object(dash),
                              status);
    }
    say(table);
}

// ---------------------------------------------------------------------------------------------
// The dialogue behind `configure`

py::object interactive_port_selection_impl(py::object robot_id, py::object robot_type, py::object motor_type) {
    say(Panel(py::str("Configuring port for [cyan]{}[/cyan]").format(plain(robot_id)),
              "title"_a = "Port Configuration", "border_style"_a = "blue"));
    py::list ports = find_robot_ports("motor_type"_a = motor_type, "verbose"_a = true);
    if (ports.empty()) {
        say(py::str("\n[red]No USB serial ports found![/red]"));
        say(py::str("Make sure your robot is connected via USB."));
        return py::none();
    }

    py::object chosen;
    if (ports.size() == 1) {
        chosen = ports[0];
        say(py::str("\n[green]Found one port:[/green] {}").format(plain(chosen.attr("device"))));
        if (!kx::truthy(Confirm.attr("ask")("Use this port?", "default"_a = true))) return py::none();
    } else {
        say(py::str("\n[yellow]Multiple ports found. Select one:[/yellow]"));
        py::list choices;
        size_t i = 0;
        for (py::handle port : ports) {
            ++i;
            py::object ids = port.attr("motor_ids");
            py::object motor_info = kx::truthy(ids) ? py::object(py::str(" ({} motors)").format(py::len(ids)))
                                                    : py::object(py::str(""));
            say(py::str("  [{}] {} - {}{}").format(i, plain(port.attr("device")), plain(port.attr("description")),
                                                   motor_info));
            choices.append(py::str(py::int_(i)));
        }
        say(py::str("  [0] Cancel"));
        choices.append(py::str("0"));
        py::object answer = Prompt.attr("ask")("Enter number", "choices"_a = choices, "show_choices"_a = false);
        if (kx::equals(answer, "0")) return py::none();
        chosen = ports[py::int_(answer) - py::int_(1)];
    }

    py::object ids = chosen.attr("motor_ids");
    py::object record = RobotPortConfig(
        "port"_a = chosen.attr("device"), "serial_number"_a = chosen.attr("serial_number"),
        "description"_a = chosen.attr("description"),
        "motor_count"_a = kx::truthy(ids) ? py::object(py::int_(py::len(ids))) : py::object(py::none()));
    save_port_config(robot_id, record);
    say(py::str("\n[green]Saved![/green] You can now use: [cyan]uv run kestrelix capture --robot.id={}[/cyan]")
            .format(plain(robot_id)));
    return record;
}

// ---------------------------------------------------------------------------------------------
// "setup.json": the capture setup

py::object save_capture_setup_impl(py::object setup) {
    py::object path = get_setup_config_path();
    write_json(path, asdict(setup));
    say(py::str("[dim]Config saved to {}[/dim]").format(plain(path)));
    return path;
}

py::object load_capture_setup_impl() {
    py::object path = get_setup_config_path();
    if (!saved_file_exists(path)) return py::none();
    py::object data = read_json(path);
    if (!PyDict_Check(data.ptr())) wrong_value("the top level", "an object", data);
    // A missing key is a KeyError naming it; a value of the wrong type a TypeError naming its place.
    auto text = [&](const char *key) {
        py::object v = data[py::str(key)];
        check_value(place("", py::str(key)), Kind::Text, v);
        return v;
    };
    py::object robot_type = text("robot_type");
    py::object teleop_type = text("teleop_type");
    py::object leader = port_role_config_from(data[py::str("leader")], "leader");
    py::object follower = port_role_config_from(data[py::str("follower")], "follower");
    py::object cameras = checked_cameras(data.contains("cameras") ? py::object(data[py::str("cameras")])
                                                                  : py::object(py::none()));
    py::object selected = checked_selection(data.contains("selected_cameras")
                                                ? py::object(data[py::str("selected_cameras")])
                                                : py::object(py::list()));
    return CaptureSetup("robot_type"_a = robot_type, "teleop_type"_a = teleop_type, "leader"_a = leader,
                        "follower"_a = follower, "cameras"_a = cameras, "selected_cameras"_a = selected);
}

// Refresh an arm's last path when it was found somewhere else; true when it changed.
bool refresh_last_port(py::object arm, py::object found) {
    if (found.is_none() || !kx::truthy(found)) return false;
    if (kx::equals(py::str(found), py::str(arm.attr("last_port")))) return false;
    arm.attr("last_port") = found;
    return true;
}

py::tuple resolve_setup_ports_impl(py::object setup) {
    py::dict by_serial;
    for (py::handle port : list_serial_ports("filter_usb"_a = true)) {
        py::object serial_number = port.attr("serial_number");
        if (kx::truthy(serial_number)) by_serial[serial_number] = port.attr("device");  // the last one wins
    }
    py::object follower = setup.attr("follower");
    py::object leader = setup.attr("leader");
    auto lookup = [&](py::object arm) -> py::object {
        py::object key = arm.attr("serial_number");
        return by_serial.contains(key) ? py::object(by_serial[key]) : py::object(py::none());
    };
    py::object robot_port = lookup(follower);
    py::object teleop_port = lookup(leader);
    // Adapters that report the same serial number cannot tell the arms apart: one device would
    // be opened as both. Neither arm counts as found, so the hardware is discovered again.
    if (!robot_port.is_none() && !teleop_port.is_none() && kx::equals(robot_port, teleop_port))
        return py::make_tuple(py::none(), py::none());
    bool changed = refresh_last_port(follower, robot_port);
    changed = refresh_last_port(leader, teleop_port) || changed;
    if (changed) save_capture_setup(setup);
    return py::make_tuple(robot_port, teleop_port);
}


// ---------------------------------------------------------------------------------------------
// Which arm is the leader: the one the operator moves

// rich's progress display (loaded now) as a spinner with `text` on the unit's console, gone from
// the terminal when its scope ends.
py::object spinner(const char *text) {
    py::object progress = kx::import_module("rich.progress");
    return progress.attr("Progress")(progress.attr("SpinnerColumn")(), progress.attr("TextColumn")(text),
                                     "console"_a = console.get(), "transient"_a = true);
}

py::object open_bus_impl(py::object port) {
    py::object bus_class = bus_class_for(port.attr("motor_type"));
    if (bus_class.is_none())
        kx::raise(PyExc_ValueError, py::str("No motor bus for motor type {!r}").format(port.attr("motor_type")));
    py::object bus = bus_class(port.attr("device"), py::dict());
    bus.attr("_connect")("handshake"_a = false);
    // The port is open from here on: a rate it cannot take must not leave it open.
    undo_on_error([&] { bus.attr("set_baudrate")(port.attr("baudrate")); },
                  [&] { bus.attr("port_handler").attr("closePort")(); });
    return bus;
}

py::dict read_positions_impl(py::object bus, py::object ids, py::object addr, py::object size) {
    py::dict positions;
    for (py::handle id : ids) {
        // A motor that does not answer is left out of this reading.
        kx::Outcome read = kx::attempt([&] { return py::object(bus.attr("_read")(addr, size, id)[py::int_(0)]); });
        if (read) positions[id] = read.value();
    }
    return positions;
}

py::object attr_or_none(py::handle o, const char *name) { return py::getattr(o, name, py::none()); }

py::object remainder(py::object a, py::object b) {
    PyObject *r = PyNumber_Remainder(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// How far a motor moved between two raw present positions, the shorter way round its range.
// Feetech's 12-bit encoder counts 0..4095 (a negative position has bit 15 set, as sign and
// magnitude); Dynamixel's 4-byte register wraps at 2^32 (-1 is 4,294,967,295). A motor at rest
// that jitters across the end of its range has moved one tick, not the whole range.
py::object position_distance(py::handle motor_type, py::object from, py::object to) {
    const bool feetech = kx::equals(motor_type, "feetech");
    auto decoded = [&](py::object raw) -> py::object {
        if (!feetech) return raw;
        py::object magnitude = raw & py::int_(0x7FFF);
        return kx::truthy(raw & py::int_(0x8000)) ? py::object(py::int_(0) - magnitude) : magnitude;
    };
    py::object range = feetech ? py::int_(4096) : py::int_(1LL << 32);
    py::object ahead = remainder(decoded(to) - decoded(from), range);
    py::object back = range - ahead;
    return compare(back, ahead, Py_LT) ? back : ahead;
}

// Raise each id's largest displacement from its initial reading with one sample.
void track(py::dict &maxima, py::handle motor_type, py::object ids, py::dict &initial, py::dict current) {
    for (py::handle id : ids) {
        if (!initial.contains(id) || !current.contains(id)) continue;
        py::object d = position_distance(motor_type, initial[id], current[id]);
        if (compare(d, maxima[id], Py_GT)) maxima[id] = d;
    }
}

py::tuple detect_leader_by_motion_impl(py::object port_a, py::object port_b, py::object duration,
                                       py::object threshold) {
    say(py::str("\n[bold cyan]Move the LEADER arm now[/bold cyan] (the arm you control by hand).\n"
                "Keep the other arm still."));
    py::object type_a = attr_or_none(port_a, "motor_type");
    py::object type_b = attr_or_none(port_b, "motor_type");
    if (!kx::truthy(type_a) || !kx::truthy(type_b))
        kx::raise(PyExc_ValueError, py::str("Both ports must have a known motor_type before motion detection"));
    py::object registers = PRESENT_POSITION_ADDR.get();
    py::tuple reg_a = registers[type_a];
    py::tuple reg_b = registers[type_b];
    auto ids_of = [](py::handle port) {
        py::object ids = attr_or_none(port, "motor_ids");
        return kx::truthy(ids) ? ids : py::object(py::list());
    };
    py::object ids_a = ids_of(port_a);
    py::object ids_b = ids_of(port_b);

    py::object time_ = kx::import_module("time");
    // LeRobot logs each baud-rate change at info level; nothing may draw over the spinner.
    py::object logger = logging.attr("getLogger")("lerobot");
    py::object saved_level = logger.attr("level");
    logger.attr("setLevel")(logging.attr("WARNING"));

    py::object bus_a, bus_b;
    py::dict max_a, max_b;
    then_release(
        [&] {
            bus_a = open_bus(port_a);
            bus_b = open_bus(port_b);
            py::dict initial_a = read_positions(bus_a, ids_a, reg_a[0], reg_a[1]);
            py::dict initial_b = read_positions(bus_b, ids_b, reg_b[0], reg_b[1]);
            for (py::handle id : ids_a) max_a[id] = py::int_(0);
            for (py::handle id : ids_b) max_b[id] = py::int_(0);
            py::object end = time_.attr("monotonic")() + duration;

            kx::with(spinner("[cyan]Detecting motion..."), [&](py::object shown) {
                shown.attr("add_task")("detect", "total"_a = py::none());
                while (compare(time_.attr("monotonic")(), end, Py_LT)) {
                    time_.attr("sleep")(0.1);
                    py::dict current_a = read_positions(bus_a, ids_a, reg_a[0], reg_a[1]);
                    py::dict current_b = read_positions(bus_b, ids_b, reg_b[0], reg_b[1]);
                    track(max_a, type_a, ids_a, initial_a, current_a);
                    track(max_b, type_b, ids_b, initial_b, current_b);
                }
            });
        },
        [&] {
            // Arm A's port, then arm B's, then the logger, each whatever became of the others.
            kx::Outcome closed_a = kx::attempt([&] {
                if (bus_a) bus_a.attr("port_handler").attr("closePort")();
            });
            kx::Outcome closed_b = kx::attempt([&] {
                if (bus_b) bus_b.attr("port_handler").attr("closePort")();
            });
            logger.attr("setLevel")(saved_level);
            closed_a.raise_if_error();
            closed_b.raise_if_error();
        });

    py::object sum = builtin("sum");
    py::object total_a = sum(max_a.attr("values")());
    py::object total_b = sum(max_b.attr("values")());
    if (compare(total_a, threshold, Py_GT) && compare(total_a, total_b, Py_GT)) {
        say(py::str("[green]Detected leader:[/green] {}").format(plain(port_a.attr("device"))));
        return py::make_tuple(port_a, port_b);
    }
    if (compare(total_b, threshold, Py_GT) && compare(total_b, total_a, Py_GT)) {
        say(py::str("[green]Detected leader:[/green] {}").format(plain(port_b.attr("device"))));
        return py::make_tuple(port_b, port_a);
    }
    say(py::str("[yellow]Could not detect motion automatically.[/yellow]"));
    return manual_role_picker(port_a, port_b);
}

py::object manual_role_picker_impl(py::object port_a, py::object port_b) {
    say(py::str("\nWhich port is the [bold]LEADER[/bold] (the arm you move by hand)?"));
    say(py::str("  [1] {}").format(plain(port_a.attr("device"))));
    say(py::str("  [2] {}").format(plain(port_b.attr("device"))));
    py::object answer = Prompt.attr("ask")("Selection", "choices"_a = py::make_tuple("1", "2"));
    if (kx::equals(answer, "1")) return py::make_tuple(port_a, port_b);
    return py::make_tuple(port_b, port_a);
}

// ---------------------------------------------------------------------------------------------
// Cameras that OpenCV opens by index

py::list detect_cameras_impl(py::object max_index) {
    py::list found;
    kx::Outcome loaded = kx::attempt([] { return kx::import_module("cv2"); }, PyExc_ImportError);
    if (!loaded) return found;
    py::object cv2 = loaded.value();
    py::object to_int = builtin("int");
    // OpenCV warns on stderr for every index it cannot open (some 40 lines for 20 indices on a
    // machine without cameras): its log is silent (level 0) during the probe, then at its level
    // again. OpenCV 4 has the level functions at the top of cv2, OpenCV 5 in cv2.utils.logging.
    py::object log = cv2;
    if (!py::hasattr(log, "setLogLevel")) {
        kx::Outcome found = kx::attempt([&] { return kx::import_module("cv2.utils.logging"); });
        log = found ? found.value() : py::object(py::none());
    }
    const bool quiet = !log.is_none() && py::hasattr(log, "setLogLevel") && py::hasattr(log, "getLogLevel");
    py::object level = quiet ? py::object(log.attr("getLogLevel")()) : py::object(py::none());
    if (quiet) log.attr("setLogLevel")(0);
    then_release([&] { kx::with(spinner("[cyan]Scanning for cameras..."), [&](py::object shown) {
        shown.attr("add_task")("scan", "total"_a = py::none());
        for (py::handle index : builtin("range")(max_index)) {
            py::object capture = cv2.attr("VideoCapture")(index);
            // Released before the next index is opened, whatever happened to it.
            then_release(
                [&] {
                    if (!kx::truthy(capture.attr("isOpened")())) return;
                    py::tuple frame = capture.attr("read")();
                    if (!kx::truthy(frame[0])) return;
                    py::object width = to_int(capture.attr("get")(cv2.attr("CAP_PROP_FRAME_WIDTH")));
                    py::object height = to_int(capture.attr("get")(cv2.attr("CAP_PROP_FRAME_HEIGHT")));
                    py::object fps = to_int(capture.attr("get")(cv2.attr("CAP_PROP_FPS")));
                    if (kx::equals(fps, 0L)) fps = py::int_(30);
                    if (compare(fps, py::int_(10), Py_LT)) fps = py::int_(10);
                    found.append(py::make_tuple(index, width, height, fps));
                },
                [&] { capture.attr("release")(); });
        }
    }); }, [&] {
        if (quiet) log.attr("setLogLevel")(level);
    });
    return found;
}

}  // namespace

KX_UNIT_EXEC(U, m) {
    U.doc("Serial port discovery for robot arms: USB serial ports, the motor scan, and the saved\n"
          "port and capture setup files in the configuration directory.");
    U.set(console, Console());

    py::dict adapters;
    adapters[py::int_(0x1A86)] = "CH340 (Feetech/Waveshare)";
    adapters[py::int_(0x0403)] = "FTDI (Dynamixel)";
    adapters[py::int_(0x10C4)] = "CP210x (Silicon Labs)";
    adapters[py::int_(0x067B)] = "Prolific PL2303";
    adapters[py::int_(0x1546)] = "U2D2 (Dynamixel)";
    U.set(KNOWN_MOTOR_ADAPTERS, adapters);

    py::object none = py::none();
    U.set(PortInfo,
          kx::DataclassBuilder(U, "PortInfo", "Information about a discovered serial port.")
              .field("device", "str")
              .field("description", "str")
              .field("manufacturer", "Optional[str]")
              .field("vid", "Optional[int]")
              .field("pid", "Optional[int]")
              .field("serial_number", "Optional[str]")
              .field("motor_ids", "Optional[List[int]]", none)
              .field("baudrate", "Optional[int]", none)
              .field("motor_type", "Optional[str]", none)
              .classmethod("from_list_port_info", &port_info_from_list_port_info,
                           "(cls, port: ListPortInfo) -> 'PortInfo'",
                           "Create from a pyserial port record.")
              .build());
    U.set(RobotPortConfig, kx::DataclassBuilder(U, "RobotPortConfig", "Saved port configuration for a robot.")
                               .field("port", "str")
                               .field("serial_number", "Optional[str]", none)
                               .field("description", "Optional[str]", none)
                               .field("motor_count", "Optional[int]", none)
                               .build());
    U.set(PortRoleConfig,
          kx::DataclassBuilder(U, "PortRoleConfig", "Saved port-to-role mapping, keyed by USB serial number.")
              .field("serial_number", "str")
              .field("last_port", "str")
              .field("motor_type", "str")
              .field("motor_count", "Optional[int]", none)
              .build());
    U.set(CaptureSetup,
          kx::DataclassBuilder(U, "CaptureSetup", "Full capture config saved after first run for zero-arg capture.")
              .field("robot_type", "str")
              .field("teleop_type", "str")
              .field("leader", "PortRoleConfig")
              .field("follower", "PortRoleConfig")
              .field("cameras", "Optional[Dict[str, Dict[str, Any]]]", none)
              .field_factory("selected_cameras", "List[str]", builtin("list"))
              .build());

    U.set(SUPPORTED_MOTOR_TYPES, py::list(py::make_tuple("feetech", "dynamixel")));
    py::dict present;
    present["feetech"] = py::make_tuple(56, 2);
    present["dynamixel"] = py::make_tuple(132, 4);
    U.set(PRESENT_POSITION_ADDR, present);

    U.def(get_config_dir, &get_config_dir_impl, "() -> Path",
          "Directory of the saved port and capture setup files: HF_LEROBOT_HOME/kestrelix (nothing is created).");
    U.def(get_ports_config_path, [] { return config_file("ports.json"); }, "() -> Path",
          "Path of ports.json (the configuration directory is created when missing).");
    U.def(get_setup_config_path, [] { return config_file("setup.json"); }, "() -> Path",
          "Path of setup.json (the configuration directory is created when missing).");
    U.def("_check_can_save", &check_can_save_impl, "(path: Path) -> None",
          "Raise the OSError a save of `path` would meet at its folder (a file on the way, a folder\n"
          "that is not writable, a loop of links); nothing is created.");

    U.def(list_serial_ports, &list_serial_ports_impl, "(filter_usb: bool = True) -> List[PortInfo]",
          "List serial ports.\n\n"
          "Args:\n"
          "    filter_usb: Only return USB serial ports (those with a vendor id)\n\n"
          "Returns:\n"
          "    The ports, in the order the operating system lists them\n");
    U.def(scan_port_for_motors, &scan_port_for_motors_impl,
          "(port: str, motor_type: Optional[str] = None, timeout: float = 1.0)"
          " -> Tuple[Optional[Dict[int, List[int]]], Optional[str]]",
          "Scan a port for motors with LeRobot's motor buses.\n\n"
          "Args:\n"
          "    port: Device path of the serial port\n"
          "    motor_type: \"feetech\" or \"dynamixel\"; None tries each supported type in turn\n"
          "    timeout: Unused\n\n"
          "Returns:\n"
          "    ({baud rate: [motor ids]}, motor type) of the first type that found motors, or (None, None)\n");
    U.def(find_robot_ports, &find_robot_ports_impl,
          "(motor_type: Optional[str] = None, verbose: bool = True, limit: Optional[int] = None,"
          " filter_known_vids: bool = True) -> List[PortInfo]",
          "Find the USB serial ports that have motors, scanning all candidates in parallel.\n\n"
          "Args:\n"
          "    motor_type: \"feetech\" or \"dynamixel\"; None auto-detects\n"
          "    verbose: Print the progress and a table of the ports found\n"
          "    limit: Stop taking results once this many ports with motors were found\n"
          "    filter_known_vids: Scan only known servo-bus adapters when any is present\n\n"
          "Returns:\n"
          "    The ports with motors, in the order their scans completed\n");
    U.def(create_ports_table, &create_ports_table_impl,
          "(ports: List[PortInfo], title: str = 'USB Serial Ports') -> Table",
          "Create a rich table of ports.");

    U.def(save_port_config, &save_port_config_impl, "(robot_id: str, port_config: RobotPortConfig) -> Path",
          "Save the port of a robot id into ports.json and return the file's path.");
    U.def(load_port_config, &load_port_config_impl, "(robot_id: str) -> Optional[RobotPortConfig]",
          "Load the saved port of a robot id; None when there is none.");
    U.def(list_saved_configs, &list_saved_configs_impl, "() -> Dict[str, RobotPortConfig]",
          "All saved ports by robot id, in file order.");
    U.def(get_port_for_robot, &get_port_for_robot_impl, "(robot_id: str) -> Optional[str]",
          "The device path of a robot's port now.\n\n"
          "The saved path when it exists; otherwise the port whose USB serial number matches the\n"
          "saved one, which is then saved as the robot's new path; None when neither is found.\n");
    U.def("show_saved_configs", &show_saved_configs_impl, "() -> None",
          "Print the saved port configurations with their status.");
    U.def("interactive_port_selection", &interactive_port_selection_impl,
          "(robot_id: str, robot_type: str = 'follower', motor_type: Optional[str] = None)"
          " -> Optional[RobotPortConfig]",
          "Scan for ports with motors, let the user choose one, and save it for the robot id.\n\n"
          "Returns:\n"
          "    The saved configuration, or None when no port was found or the user cancelled\n");

    U.def(save_capture_setup, &save_capture_setup_impl, "(setup: CaptureSetup) -> Path",
          "Save the capture setup as setup.json and return the file's path.");
    U.def("load_capture_setup", &load_capture_setup_impl, "() -> Optional[CaptureSetup]",
          "Load the saved capture setup; None when there is none.");
    U.def("resolve_setup_ports", &resolve_setup_ports_impl,
          "(setup: CaptureSetup) -> Tuple[Optional[str], Optional[str]]",
          "Find the saved arms among the connected USB ports by serial number.\n\n"
          "A moved arm's last port is refreshed and the setup saved.\n\n"
          "Returns:\n"
          "    (robot port, teleop port): the follower's and the leader's device path, None when not found\n");

    U.def("detect_leader_by_motion", &detect_leader_by_motion_impl,
          "(port_a: PortInfo, port_b: PortInfo, duration: float = 10.0, threshold: int = 30)"
          " -> Tuple[PortInfo, PortInfo]",
          "Tell the leader arm from the follower: the user moves the leader while both are sampled.\n\n"
          "Args:\n"
          "    port_a, port_b: The two scanned ports (device, motor type, motor ids, baud rate)\n"
          "    duration: Seconds of sampling\n"
          "    threshold: The summed largest displacement (raw units) the leader must exceed\n\n"
          "Returns:\n"
          "    (leader, follower); the user picks when motion does not decide\n");
    U.def(manual_role_picker, &manual_role_picker_impl, "(port_a: PortInfo, port_b: PortInfo) -> Tuple[PortInfo, PortInfo]",
          "Ask the user which port is the leader; returns (leader, follower).");
    U.def(open_bus, &open_bus_impl, "(port: PortInfo)",
          "Open the port's motor bus without handshake, at the port's baud rate.");
    U.def(read_positions, &read_positions_impl, "(bus, ids: List[int], addr: int, size: int) -> Dict[int, int]",
          "Raw register value of each motor that answers.");
    U.def("detect_cameras", &detect_cameras_impl, "(max_index: int) -> List[Tuple[int, int, int, int]]",
          "Probe OpenCV camera indices 0 to max_index - 1.\n\n"
          "Returns:\n"
          "    (index, width, height, fps) of each camera that opened and delivered a frame\n");
}
