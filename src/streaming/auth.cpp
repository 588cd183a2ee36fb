// kestrelix.auth: sign-in through the default browser and a loopback callback server.
//
// The hosted web app's login page gets a redirect URI on 127.0.0.1; after sign-in it sends the
// browser there with "username" in the query. SimpleCallbackHandler stores the name on its own
// class (the mailbox shared by every handler object and the waiting function) and answers with a
// page that moves the browser on to the web app. authenticate_with_browser serves the callback
// requests itself, one at a time, on the calling thread, for at most 300 s.
#include "core/classes.hpp"
#include "core/unit.hpp"

KX_UNIT(U, "auth");

namespace {

constexpr const char *kDefaultFrontendUrl = "http://localhost:8787";
constexpr int kDefaultCallbackPort = 8765;
constexpr double kPollSeconds = 1.0;  // one handle_request waits at most this long
constexpr int kLimitSeconds = 300;
// Read/write time-out of each accepted connection, so that a client that connects and then
// stays silent cannot hold handle_request (and with it the whole wait) open.
constexpr double kRequestTimeoutSeconds = 5.0;

constexpr const char *kSuccessPage = R"(<!DOCTYPE html>
<html>
<head><meta charset="utf-8"></head>
<body style="font-family: sans-serif; text-align: center; padding: 50px;">
    <h1>✅ Authentication Successful!</h1>
    <p>Redirecting to quorvan...</p>
    <script>
        window.location.href = '{}';
    </script>
</body>
</html>
)";

py::object handler_class() { return U.g("SimpleCallbackHandler"); }

py::object received_username() { return handler_class().attr("received_username"); }

py::object console() { return U.g("console"); }

py::object clock_now() { return U.g("time").attr("time")(); }

// Cleanup on the way out of an error: the error being propagated is the one the caller sees.
template <typename F>
void quietly(F &&f) {
    try {
        f();
    } catch (py::error_already_set &) {
    }
}

void do_GET(py::object self) {
    py::object path = self.attr("path");
    if (!kx::truthy(path.attr("startswith")("/callback"))) {
        self.attr("send_error")(404);
        return;
    }
    py::object params = U.g("parse_qs")(U.g("urlparse")(path).attr("query"));
    if (!params.contains("username")) {
        self.attr("send_error")(400, "Missing username");
        return;
    }
    // Stored before anything is written back: a browser that goes away mid-reply still signs in.
    handler_class().attr("received_username") = params["username"][py::int_(0)];

    self.attr("send_response")(200);
    self.attr("send_header")("Content-type", "text/html; charset=utf-8");
    self.attr("end_headers")();
    py::object page = py::str(kSuccessPage).format(handler_class().attr("redirect_url"));
    self.attr("wfile").attr("write")(page.attr("encode")("utf-8"));
}

// The wait for the callback; the server is open and the browser has been asked to open.
py::object wait_for_username(py::object server) {
    py::object start = clock_now();
    py::object status =
        console().attr("status")("Waiting for authentication...", py::arg("spinner") = "dots");
    status.attr("start")();
    try {
        while (!kx::truthy(received_username())) {
            server.attr("handle_request")();
            py::object elapsed = py::int_(clock_now() - start);
            status.attr("update")(py::str("Waiting for authentication... ({}s)").format(elapsed));
            if (clock_now() - start > py::int_(kLimitSeconds)) {
                // A name that came in during this very pass still counts.
                if (kx::truthy(received_username())) break;
                server.attr("server_close")();
                console().attr("print")("[red]Authentication timeout[/red]");
                status.attr("stop")();
                return py::str("default");
            }
        }
    } catch (...) {
        quietly([&] { status.attr("stop")(); });
        throw;
    }
    status.attr("stop")();
    return py::none();
}

py::object authenticate_with_browser(py::object frontend_url, py::object callback_port) {
    py::object handler = handler_class();
    handler.attr("received_username") = py::none();
    py::object base = frontend_url.attr("rstrip")("/");
    handler.attr("redirect_url") = base + py::str("/quorvan");

    py::object redirect_uri = py::str("http://127.0.0.1:{}/callback").format(callback_port);
    py::object auth_url = base + py::str("/api/auth/quorvan-login?redirect_uri=") + redirect_uri;

    py::object server = U.g("HTTPServer")(py::make_tuple("127.0.0.1", callback_port), handler);
    try {
        server.attr("timeout") = kPollSeconds;

        console().attr("print")();
        py::str text = py::str(
                           "Opening browser for authentication...\n\n"
                           "If browser doesn't open, visit:\n[link={0}]{0}[/link]")
                           .format(auth_url);
        console().attr("print")(U.g("Panel")(text,
                                             py::arg("title") = "[bold]Authentication Required[/bold]",
                                             py::arg("border_style") = "blue"));
        // The panel shows the link already, so a browser that can't be opened needs no message.
        U.g("webbrowser").attr("open")(auth_url);

        py::object timed_out = wait_for_username(server);
        if (!timed_out.is_none()) return timed_out;

        py::object username = received_username();
        server.attr("server_close")();
        // The name comes from the browser: it is shown as text, never read as markup.
        console().attr("print")(
            py::str("[green]Authenticated as:[/green] [cyan]{}[/cyan]\n").format(U.g("escape")(username)));
        return username;
    } catch (...) {
        quietly([&] { server.attr("server_close")(); });
        throw;
    }
}

}  // namespace

KX_UNIT_EXEC(U, m) {
    m.doc() = "Simple CLI authentication via browser callback.";
    U.import("time");
    U.import("webbrowser");
    U.from("http.server", {"BaseHTTPRequestHandler", "HTTPServer"});
    U.from("urllib.parse", {"parse_qs", "urlparse"});
    U.from("rich.console", {"Console"});
    U.from("rich.markup", {"escape"});
    U.from("rich.panel", {"Panel"});

    m.attr("console") = U.g("Console")();

    m.attr("SimpleCallbackHandler") =
        kx::ClassBuilder(U, "SimpleCallbackHandler", py::make_tuple(U.g("BaseHTTPRequestHandler")),
                         "Handles simple username callback from browser")
            .attr("received_username", py::none())
            .attr("redirect_url", py::str(""))
            .attr("timeout", py::float_(kRequestTimeoutSeconds))
            .method("do_GET", &do_GET, py::arg("self"))
            .method(
                "log_message", [](py::object, py::object, py::args) {}, py::arg("self"),
                py::arg("format"), "Suppress HTTP logs")
            .build();

    m.def("authenticate_with_browser", &authenticate_with_browser,
          "Authenticate by opening browser and receiving username via callback.\n\n"
          "Args:\n"
          "    frontend_url: Base URL of the web app that shows the login page\n"
          "    callback_port: Port of the local callback server\n\n"
          "Returns:\n"
          "    The user name from the callback, or \"default\" when none arrived in time\n",
          py::arg("frontend_url") = kDefaultFrontendUrl,
          py::arg("callback_port") = kDefaultCallbackPort);
}
