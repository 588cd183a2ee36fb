// kestrelix.config: the settings, read once from the environment when the unit loads.
#include "core/unit.hpp"

KX_UNIT(U, "config");

namespace {

// Deployment defaults of the hosted endpoints; a deployment sets the environment variables.
constexpr const char *kDefaultHttpServer = "https://api.quorvan.example";
constexpr const char *kDefaultGrpcServer = "grpc://203.0.113.10:50051";
constexpr const char *kDefaultVeldraUrl = "https://app.veldra.example";

}  // namespace

KX_UNIT_EXEC(U, m) {
    m.doc() =
        "\nCentralized configuration for Kestrelix SDK.\n\n"
        "All configuration values are defined here with their production defaults.\n"
        "These can be overridden by setting the corresponding environment variables.\n";
    py::object environ = kx::import_module("os").attr("environ");
    py::object Path = kx::import_module("pathlib").attr("Path");
    auto env = [&](const char *key, py::object fallback) { return environ.attr("get")(key, fallback); };

    m.attr("QUORVAN_HTTP_SERVER") = env("QUORVAN_HTTP_SERVER", py::str(kDefaultHttpServer));
    m.attr("QUORVAN_GRPC_SERVER") = env("QUORVAN_GRPC_SERVER", py::str(kDefaultGrpcServer));
    m.attr("VELDRA_URL") = env("VELDRA_URL", py::str(kDefaultVeldraUrl));
    m.attr("TURN_USERNAME") = env("TURN_USERNAME", py::none());
    m.attr("TURN_CREDENTIAL") = env("TURN_CREDENTIAL", py::none());
    // The home directory is resolved even when HF_HOME is set, as the platform's Path does it.
    py::object hf_default = py::str(Path.attr("home")() / py::str(".cache") / py::str("huggingface"));
    py::object hf_home = env("HF_HOME", hf_default);
    m.attr("HF_HOME") = hf_home;
    m.attr("HF_LEROBOT_HOME") = env("HF_LEROBOT_HOME", py::str(Path(hf_home) / py::str("lerobot")));
}
