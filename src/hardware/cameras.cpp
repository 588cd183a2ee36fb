// kestrelix.cameras: the cameras that OpenCV opens by index, named and described as camera
// configuration records (the form "setup.json" keeps them in).
#include "core/unit.hpp"

using namespace pybind11::literals;

// Turns the ports unit's camera probe into named OpenCV camera records and prints a one-line
// summary on the unit's rich console. The ports unit is imported only when detection runs, and the
// console is created when this unit executes, before the function can be called.
KX_UNIT(U, "cameras");

namespace {

const kx::Global Console = U.from("rich.console", "Console");
const kx::Global console = U.own("console");

py::object detect_camera_configs(py::object max_index) {
    // The probe lives in the ports unit, which loads only now.
    py::list found = kx::import_module("kestrelix.ports").attr("detect_cameras")("max_index"_a = max_index);
    // An empty probe gives None, not an empty dict.
    if (found.empty()) return py::none();
    py::dict configs;
    py::list shown;
    // Names depend on the total count: a single camera is "front", but two become cam_0 and cam_1,
    // so adding a camera renames the first one.
    const bool alone = found.size() == 1;
    size_t position = 0;
    for (py::handle camera : found) {
        py::object index = camera[py::int_(0)], width = camera[py::int_(1)], height = camera[py::int_(2)],
                   fps = camera[py::int_(3)];
        py::object name = alone ? py::str("front") : py::str("cam_{}").format(position);
        ++position;
        py::dict record;
        record["type"] = "opencv";
        record["index_or_path"] = index;
        record["width"] = width;
        record["height"] = height;
        record["fps"] = fps;
        configs[name] = record;
        shown.append(py::str("idx={} ({}x{})").format(index, width, height));
    }
    // For example, "Detected 2 camera(s): idx=0 (640x480), idx=2 (1280x720)".
    console.attr("print")(py::str("[green]Detected {} camera(s):[/green] ").format(found.size()) +
                          py::str(", ").attr("join")(shown));
    return configs;
}

}  // namespace

KX_UNIT_EXEC(U, m) {
    U.doc("Camera detection: the OpenCV cameras as camera configuration records.");
    U.set(console, Console());
    U.def("detect_camera_configs", &detect_camera_configs,
          "(max_index: int = 20) -> Optional[Dict[str, Dict[str, Any]]]",
          "Detect the cameras and describe each as a camera configuration.\n\n"
          "Returns:\n"
          "    {name: {\"type\", \"index_or_path\", \"width\", \"height\", \"fps\"}}, named \"front\" for a\n"
          "    single camera and cam_0, cam_1, ... otherwise; None when no camera was found\n");
}
