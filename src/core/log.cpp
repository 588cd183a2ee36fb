#include "core/log.hpp"

#include "core/unit.hpp"

#include <string_view>

namespace py = pybind11;

namespace kx::detail {

namespace {
// The source path from its "src/" folder on (the build machine's prefix says nothing).
const char *source_path(const char *file) {
    std::string_view path(file);
    size_t at = path.rfind("/src/");
    return at == std::string_view::npos ? file : file + at + 1;
}
}  // namespace

void log(int level, const LogMessage &message, py::tuple args, py::handle exc_info) {
    py::object logging = import_module("logging");
    py::object logger = logging.attr("getLogger")();
    // As logging.info() and its siblings do: a root logger without handlers gets the basic ones.
    if (py::len(logger.attr("handlers")) == 0) logging.attr("basicConfig")();
    if (!py::cast<bool>(logger.attr("isEnabledFor")(level))) return;
    py::object exc = py::none();
    if (exc_info && !exc_info.is_none())
        exc = py::make_tuple(py::type::of(exc_info), exc_info, exc_info.attr("__traceback__"));
    py::object record = logger.attr("makeRecord")(logger.attr("name"), level, source_path(message.where.file_name()),
                                                  message.where.line(), message.text, args, exc);
    logger.attr("handle")(record);
}

}  // namespace kx::detail
