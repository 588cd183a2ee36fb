// The package entry: runs once when `kestrelix` (or any of its units) is first imported.
#include "core/package.hpp"
#include "core/unit.hpp"

KX_PACKAGE_EXEC(m) {
    m.doc() = "Kestrelix SDK - Python SDK for robot teleoperation and data collection.";
    kx::install_finder();
    m.attr("config") = kx::import_module("kestrelix.config");
    kx::import_module("kestrelix.grpc_client");
    m.attr("__all__") = py::list(py::make_tuple("config"));
}
