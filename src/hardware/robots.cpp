// kestrelix.robots: which LeRobot robot and teleoperator types a capture uses, inferred from the
// motor type a scan found, or asked.
#include "core/errors.hpp"
#include "core/unit.hpp"

using namespace pybind11::literals;

KX_UNIT(U, "robots");

namespace {

// The unit's imports and its own attributes, reached through U; console and _MOTOR_TYPE_TO_ROBOT
// are given values in the exec block below.
const kx::Global typer = U.import("typer");
const kx::Global Console = U.from("rich.console", "Console");
const kx::Global console = U.own("console");
const kx::Global MOTOR_TYPE_TO_ROBOT = U.own("_MOTOR_TYPE_TO_ROBOT");

void say(py::object text) { console.attr("print")(text); }

// Rows are (display name, robot type, teleop type), and this keeps the last two. For example,
// ("SO-101", "so101_follower", "so101_leader") gives ("so101_follower", "so101_leader").
py::object pair_of(py::handle row) { return py::make_tuple(row[py::int_(1)], row[py::int_(2)]); }

// The first port whose motor_type is set and is a key of the table decides the result. A port
// without the attribute reads as None and is skipped, and if no port matches the result is None.
py::object infer_robot_type(py::object ports) {
    py::object table = MOTOR_TYPE_TO_ROBOT.get();
    for (py::handle port : ports) {
        py::object motor_type = py::getattr(port, "motor_type", py::none());
        if (!kx::truthy(motor_type) || !table.contains(motor_type)) continue;
        py::object row = table[motor_type];
        say(py::str("[green]Detected robot type:[/green] ") + py::str(row[py::int_(0)]));
        return pair_of(row);
    }
    return py::none();
}

py::object prompt_robot_type() {
    py::list presets;
    presets.append(py::make_tuple("SO-101", "so101_follower", "so101_leader"));
    presets.append(py::make_tuple("SO-100", "so100_follower", "so100_leader"));
    presets.append(py::make_tuple("Koch v1.1", "koch_follower", "koch_leader"));

    say(py::str("\n[bold cyan]Select your robot type:[/bold cyan]"));
    long number = 0;
    // Numbers start at 1, so the typed choice minus one indexes presets; 0 is kept for manual
    // entry.
    for (py::handle preset : presets) say(py::str("  [{}] {}").format(++number, preset[py::int_(0)]));
    say(py::str("  [0] Other (enter manually)"));

    // An empty answer takes the default "1", which is SO-101. A non-integer such as "abc" raises
    // ValueError, which is caught and read as 0, so it falls to manual entry, as an out-of-range
    // number like 7 does.
    py::object answer = typer.attr("prompt")("Selection", "default"_a = "1");
    kx::Outcome parsed = kx::attempt([&] { return kx::import_module("builtins").attr("int")(answer); },
                                     PyExc_ValueError);
    py::object choice = parsed ? parsed.value() : py::object(py::int_(0));
    py::object count = py::int_(presets.size());
    if (py::int_(1) <= choice && choice <= count) {
        // For example, "2" gives presets[1], which is SO-100.
        py::object preset = presets[choice - py::int_(1)];
        say(py::str("  Using [green]") + py::str(preset[py::int_(0)]) + py::str("[/green]"));
        return pair_of(preset);
    }
    py::object robot_type = typer.attr("prompt")("Robot type (e.g., so101_follower)");
    py::object teleop_type = typer.attr("prompt")("Teleop type (e.g., so101_leader)");
    return py::make_tuple(robot_type, teleop_type);
}

}  // namespace

KX_UNIT_EXEC(U, m) {
    U.doc("Robot type selection: inferred from the scanned motor type, or chosen by the user.");
    // The console and the motor table are set as unit attributes before the functions that read
    // them are defined.
    U.set(console, Console());
    py::dict table;
    table["feetech"] = py::make_tuple("SO-101", "so101_follower", "so101_leader");
    table["dynamixel"] = py::make_tuple("Koch v1.1", "koch_follower", "koch_leader");
    U.set(MOTOR_TYPE_TO_ROBOT, table);
    U.def("infer_robot_type", &infer_robot_type, "(ports: list) -> Optional[Tuple[str, str]]",
          "Infer (robot type, teleop type) from the first port whose motor type is known; None otherwise.");
    U.def("prompt_robot_type", &prompt_robot_type, "() -> Tuple[str, str]",
          "Ask the user for the robot type; returns (robot type, teleop type).");
}
