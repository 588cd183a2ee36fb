// Log records from C++.
//
// A unit has no Python frame of its own, so the logging module would name whichever Python code
// happened to call into it (typer's, asyncio's) as the record's file and line. These helpers log
// through the root logger with the C++ call site instead:
//
//     kx::info("Episode {} ended", ...);                  // a ready message
//     kx::info("Waiting for browser connection via %s", url);   // %-style, formatted by logging
//     kx::error(py::str("Session error"), kx::ExcInfo(error));  // with the error's cause
//
// The record's pathname is the source path from "src/" on, its line the call's line, so a
// format with %(filename)s:%(lineno)d points at the code that logged.
//
// With kx::ExcInfo the line itself carries the exception's type and text, on one line
// ("Session error: TimeoutError: no frame in 500 ms"), since some formatters (LeRobot's) drop a
// record's exc_info; the traceback follows as a debug record of its own, as text. So a message
// given with ExcInfo names what failed, never the cause again.
#pragma once

#include <pybind11/pybind11.h>

#include <source_location>
#include <utility>

namespace kx {

// A log message with the place it was logged from (taken where the message is written).
struct LogMessage {
    pybind11::object text;
    std::source_location where;

    LogMessage(const char *text, std::source_location where = std::source_location::current())
        : text(pybind11::str(text)), where(where) {}
    template <typename T>
        requires std::is_convertible_v<T, pybind11::handle>
    LogMessage(const T &text, std::source_location where = std::source_location::current())
        : text(pybind11::reinterpret_borrow<pybind11::object>(pybind11::handle(text))), where(where) {}
};

// An exception whose cause goes into the line and whose traceback follows at debug level.
struct ExcInfo {
    pybind11::object exception;
    explicit ExcInfo(pybind11::object exception) : exception(std::move(exception)) {}
};

namespace detail {
void log(int level, const LogMessage &message, pybind11::tuple args, pybind11::handle exc_info);

template <typename... Args>
void log_with(int level, const LogMessage &message, Args &&...args) {
    pybind11::handle exc_info;
    pybind11::tuple plain(0);
    if constexpr (sizeof...(Args) > 0) {
        if constexpr ((std::is_same_v<std::decay_t<Args>, ExcInfo> || ...)) {
            static_assert(sizeof...(Args) == 1, "ExcInfo goes alone, after a ready message");
            exc_info = (args.exception, ...);
        } else {
            plain = pybind11::make_tuple(std::forward<Args>(args)...);
        }
    }
    log(level, message, plain, exc_info);
}
}  // namespace detail

constexpr int kDebug = 10, kInfo = 20, kWarning = 30, kError = 40;

template <typename... Args>
void debug(LogMessage message, Args &&...args) { detail::log_with(kDebug, message, std::forward<Args>(args)...); }
template <typename... Args>
void info(LogMessage message, Args &&...args) { detail::log_with(kInfo, message, std::forward<Args>(args)...); }
template <typename... Args>
void warning(LogMessage message, Args &&...args) { detail::log_with(kWarning, message, std::forward<Args>(args)...); }
template <typename... Args>
void error(LogMessage message, Args &&...args) { detail::log_with(kError, message, std::forward<Args>(args)...); }

}  // namespace kx
