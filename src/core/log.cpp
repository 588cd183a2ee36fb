#include "core/log.hpp"

#include "core/errors.hpp"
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

// "Type: text" of an exception, on one line: the lines of a text that has several are joined
// with " | ", so that no outside text can start a line of its own in the log.
py::str cause_of(py::handle exception) {
    py::str type = py::type::of(exception).attr("__name__");
    Outcome text = attempt([&] { return py::str(exception); });
    if (!text) return py::str("{} (its text could not be made: {})").format(type, py::type::of(text.exception()).attr("__name__"));
    py::list parts;
    for (py::handle line : text.value().attr("splitlines")()) {
        py::object stripped = line.attr("strip")();
        if (truthy(stripped)) parts.append(stripped);
    }
    if (py::len(parts) == 0) return type;
    return py::str("{}: {}").format(type, py::str(" | ").attr("join")(parts));
}

void emit(py::object &logger, int level, const LogMessage &message, py::object text, py::tuple args) {
    py::object record = logger.attr("makeRecord")(logger.attr("name"), level, source_path(message.where.file_name()),
                                                  message.where.line(), text, args, py::none());
    logger.attr("handle")(record);
}
}  // namespace

void log(int level, const LogMessage &message, py::tuple args, py::handle exc_info) {
    py::object logging = import_module("logging");
    py::object logger = logging.attr("getLogger")();
    // As logging.info() and its siblings do: a root logger without handlers gets the basic ones.
    if (py::len(logger.attr("handlers")) == 0) logging.attr("basicConfig")();
    if (!exc_info || exc_info.is_none()) {
        if (truthy(logger.attr("isEnabledFor")(level))) emit(logger, level, message, message.text, args);
        return;
    }
    // An error with its exception: the cause goes into the line itself, so that it shows whatever
    // formatter is installed (some drop exc_info), and the traceback follows at debug level, as
    // text for the same reason.
    if (truthy(logger.attr("isEnabledFor")(level)))
        emit(logger, level, message, py::str("{}: {}").format(message.text, cause_of(exc_info)), args);
    if (truthy(logger.attr("isEnabledFor")(kDebug))) {
        // Indented, so that no line of it (the exception's own text among them) starts a record.
        py::object lines = import_module("traceback").attr("format_exception")(
            py::type::of(exc_info), exc_info, exc_info.attr("__traceback__"));
        py::list indented;
        for (py::handle line : py::str("").attr("join")(lines).attr("rstrip")().attr("splitlines")())
            indented.append(py::str("    ") + py::str(line));
        emit(logger, kDebug, message,
             py::str("{}, traceback:\n{}").format(message.text, py::str("\n").attr("join")(indented)), args);
    }
}

}  // namespace kx::detail
