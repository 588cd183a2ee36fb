// kestrelix.config: the settings, read once from the environment when the unit loads.
#include "core/unit.hpp"
#include "package/settings.hpp"

KX_UNIT(U, "config");

namespace {

// Deployment defaults of the hosted endpoints; a deployment sets the environment variables.
constexpr const char *kDefaultHttpServer = "https://api.quorvan.example";
constexpr const char *kDefaultGrpcServer = "grpc://203.0.113.10:50051";
constexpr const char *kDefaultVeldraUrl = "https://app.veldra.example";

}  // namespace

KX_UNIT_EXEC(U, m) {
    namespace s = kx::settings;
    U.doc("\nCentralized configuration for Kestrelix SDK.\n\n"
          "All configuration values are defined here with their production defaults.\n"
          "These can be overridden by setting the corresponding environment variables.\n");
    // The unit's namespace holds the settings alone, so the modules it reads stay local.
    py::object environ = kx::import_module("os").attr("environ");
    py::object Path = kx::import_module("pathlib").attr("Path");
    auto env = [&](const kx::SettingName &key, py::object fallback) {
        U.set(key.name, environ.attr("get")(key.name, fallback));
    };

    env(s::QUORVAN_HTTP_SERVER, py::str(kDefaultHttpServer));
    env(s::QUORVAN_GRPC_SERVER, py::str(kDefaultGrpcServer));
    env(s::VELDRA_URL, py::str(kDefaultVeldraUrl));
    env(s::TURN_USERNAME, py::none());
    env(s::TURN_CREDENTIAL, py::none());
    // The home directory is resolved even when HF_HOME is set, as the platform's Path does it.
    py::object hf_default = py::str(Path.attr("home")() / py::str(".cache") / py::str("huggingface"));
    env(s::HF_HOME, hf_default);
    py::object hf_home = m.attr(s::HF_HOME.name);
    env(s::HF_LEROBOT_HOME, py::str(Path(hf_home) / py::str("lerobot")));
}
