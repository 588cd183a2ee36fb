// The package entry: runs once when `kestrelix` (or any of its units) is first imported.
#include "core/coro.hpp"
#include "core/package.hpp"
#include "core/unit.hpp"

KX_PACKAGE_EXEC(m) {
    m.doc() = "Kestrelix SDK - Python SDK for robot teleoperation and data collection.";
    kx::install_finder();
    kx::register_coroutine_type();
    m.attr("config") = kx::import_module("kestrelix.config");
    // session loads grpc_client, then webrtc_streamer, which loads auth; the hardware and
    // capture units load only when the command line imports them.
    m.attr("QuorvanSession") = kx::import_module("kestrelix.session").attr("QuorvanSession");
    m.attr("QuorvanGrpcClient") = kx::import_module("kestrelix.grpc_client").attr("QuorvanGrpcClient");
    m.attr("WebRTCStreamer") = kx::import_module("kestrelix.webrtc_streamer").attr("WebRTCStreamer");
    m.attr("authenticate_with_browser") = kx::import_module("kestrelix.auth").attr("authenticate_with_browser");
    m.attr("__all__") = py::list(py::make_tuple("config", "QuorvanSession", "QuorvanGrpcClient",
                                                "WebRTCStreamer", "authenticate_with_browser"));
}
