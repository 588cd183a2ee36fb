// kestrelix.auth: sign-in through the default browser and a loopback callback server.
//
// The hosted web app's login page gets a redirect URI on 127.0.0.1; after sign-in it sends the
// browser there with "username" in the query. SimpleCallbackHandler stores the name on its own
// class (the mailbox shared by every handler object and the waiting function) and answers with a
// page that moves the browser on to the web app. authenticate_with_browser serves the callback
// requests itself, one at a time, on the calling thread, for at most 300 s.
#include "core/classes.hpp"
#include "core/errors.hpp"
#include "core/unit.hpp"

KX_UNIT(U, "auth");

namespace {

const kx::Global time_ = U.import("time");
const kx::Global webbrowser = U.import("webbrowser");
const kx::Global BaseHTTPRequestHandler = U.from("http.server", "BaseHTTPRequestHandler");
const kx::Global HTTPServer = U.from("http.server", "HTTPServer");
const kx::Global parse_qs = U.from("urllib.parse", "parse_qs");
const kx::Global urlparse = U.from("urllib.parse", "urlparse");
const kx::Global Console = U.from("rich.console", "Console");
const kx::Global escape = U.from("rich.markup", "escape");
const kx::Global Panel = U.from("rich.panel", "Panel");
const kx::Global console = U.own("console");
const kx::Global SimpleCallbackHandler = U.own("SimpleCallbackHandler");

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

py::object received_username() { return SimpleCallbackHandler.attr("received_username"); }

py::object clock_now() { return time_.attr("time")(); }

void do_GET(py::object self) {
    py::object path = self.attr("path");
    if (!kx::truthy(path.attr("startswith")("/callback"))) {
        self.attr("send_error")(404);
        return;
    }
    py::object params = parse_qs(urlparse(path).attr("query"));
    if (!params.contains("username")) {
        self.attr("send_error")(400, "Missing username");
        return;
    }
    // Stored before anything is written back: a browser that goes away mid-reply still signs in.
    SimpleCallbackHandler.attr("received_username") = params["username"][py::int_(0)];

    self.attr("send_response")(200);
    self.attr("send_header")("Content-type", "text/html; charset=utf-8");
    self.attr("end_headers")();
    py::object page = py::str(kSuccessPage).format(SimpleCallbackHandler.attr("redirect_url"));
    self.attr("wfile").attr("write")(page.attr("encode")("utf-8"));
}

// The wait for the callback, under a spinner; the server is open and the browser has been asked
// to open. True when the time ran out first (the server is then closed and the line printed).
bool wait_for_username(py::object server) {
    py::object start = clock_now();
    bool timed_out = false;
    kx::with(console.attr("status")("Waiting for authentication...", py::arg("spinner") = "dots"),
             [&](py::object status) {
                 while (!kx::truthy(received_username())) {
                     server.attr("handle_request")();
                     py::object elapsed = py::int_(clock_now() - start);
                     status.attr("update")(py::str("Waiting for authentication... ({}s)").format(elapsed));
                     if (clock_now() - start > py::int_(kLimitSeconds)) {
                         // A name that came in during this very pass still counts.
                         if (kx::truthy(received_username())) break;
                         server.attr("server_close")();
                         console.attr("print")("[red]Authentication timeout[/red]");
                         timed_out = true;
                         return;
                     }
                 }
             });
    return timed_out;
}

py::object authenticate_with_browser(py::object frontend_url, py::object callback_port) {
    py::object handler = SimpleCallbackHandler;
    handler.attr("received_username") = py::none();
    py::object base = frontend_url.attr("rstrip")("/");
    handler.attr("redirect_url") = base + py::str("/quorvan");

    py::object redirect_uri = py::str("http://127.0.0.1:{}/callback").format(callback_port);
    py::object auth_url = base + py::str("/api/auth/quorvan-login?redirect_uri=") + redirect_uri;

    py::object server = HTTPServer(py::make_tuple("127.0.0.1", callback_port), handler);
    try {
        server.attr("timeout") = kPollSeconds;

        console.attr("print")();
        py::str text = py::str(
                           "Opening browser for authentication...\n\n"
                           "If browser doesn't open, visit:\n[link={0}]{0}[/link]")
                           .format(auth_url);
        console.attr("print")(Panel(text,
                                             py::arg("title") = "[bold]Authentication Required[/bold]",
                                             py::arg("border_style") = "blue"));
        // The panel shows the link already, so a browser that can't be opened needs no message.
        webbrowser.attr("open")(auth_url);

        if (wait_for_username(server)) return py::str("default");

        py::object username = received_username();
        server.attr("server_close")();
        // The name comes from the browser: it is shown as text, never read as markup.
        console.attr("print")(
            py::str("[green]Authenticated as:[/green] [cyan]{}[/cyan]\n").format(escape(username)));
        return username;
    } catch (...) {
        kx::quietly([&] { server.attr("server_close")(); });
        throw;
    }
}

}  // namespace

KX_UNIT_EXEC(U, m) {
    U.doc("Simple CLI authentication via browser callback.");
    U.set(console, Console());
    U.set(SimpleCallbackHandler,
          kx::ClassBuilder(U, "SimpleCallbackHandler", py::make_tuple(BaseHTTPRequestHandler.get()),
                           "Handles simple username callback from browser")
              .attr("received_username", py::none())
              .attr("redirect_url", py::str(""))
              .attr("timeout", py::float_(kRequestTimeoutSeconds))
              .method("do_GET", &do_GET, "(self) -> None")
              .method("log_message", [](py::object, py::object, py::tuple) {}, "(self, format: str, *args) -> None",
                      "Suppress HTTP logs")
              .build());
    U.def("authenticate_with_browser", &authenticate_with_browser,
          "(frontend_url: str = {}, callback_port: int = {}) -> str",
          "Authenticate by opening browser and receiving username via callback.\n\n"
          "Args:\n"
          "    frontend_url: Base URL of the web app that shows the login page\n"
          "    callback_port: Port of the local callback server\n\n"
          "Returns:\n"
          "    The user name from the callback, or \"default\" when none arrived in time\n",
          kx::Defaults(py::str(kDefaultFrontendUrl), py::int_(kDefaultCallbackPort)));
}
