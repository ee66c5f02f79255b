#include "view/server.hpp"

#include <httplib.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "view/assets.hpp"

namespace strix::tool::view {

namespace {

using namespace std::chrono_literals;

// A viewer that waits this long without a frame (device lost, sensor loop
// busy) still gets a comment line, so that a closed connection is noticed.
constexpr auto HEARTBEAT = 1000ms;

const WebAsset* findAsset(std::string_view path) {
    if (path == "/") path = "/index.html";
    for (size_t i = 0; i < WEB_ASSET_COUNT; ++i) {
        if (path == WEB_ASSETS[i].path) return &WEB_ASSETS[i];
    }
    return nullptr;
}

// The listen address: a loopback listener answers only to loopback names.
bool isLoopback(const std::string& host) {
    return host == "127.0.0.1" || host == "::1" || host == "localhost" || host.rfind("127.", 0) == 0;
}

bool allDigits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A dotted quad of 127.0.0.0/8, each part a decimal number up to 255.
bool isLoopbackQuad(std::string_view s) {
    int parts = 0;
    for (;;) {
        const size_t dot = s.find('.');
        const std::string_view part = s.substr(0, dot);
        if (!allDigits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
        if (parts == 0 && part != "127") return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return parts == 4;
}

// A Host header that names this machine's loopback: localhost, a literal
// address of 127.0.0.0/8 or [::1], each with an optional port. A name that
// only begins like one (127.evil.example) is a DNS name an attacker owns.
bool isLoopbackHostHeader(std::string_view host) {
    std::string_view name = host;
    if (!name.empty() && name.front() == '[') {
        const size_t close = name.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view rest = name.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !allDigits(rest.substr(1)))) return false;
        return name.substr(1, close - 1) == "::1";
    }
    const size_t colon = name.find(':');
    if (colon != std::string_view::npos) {
        if (!allDigits(name.substr(colon + 1))) return false;
        name = name.substr(0, colon);
    }
    if (name.size() == 9) {
        std::string lower(name);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "localhost") return true;
    }
    return isLoopbackQuad(name);
}

// Without SO_REUSEPORT (which the library sets by default), a second view on
// a port in use fails to bind instead of sharing the connections.
void listenSocketOptions(socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void plain(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text + "\n", "text/plain; charset=utf-8");
}

}  // namespace

struct Server::Impl {
    Impl(FrameHub& h, ServerLimits l) : hub(h), limits(l) {}

    FrameHub& hub;
    ServerLimits limits;
    httplib::Server http;
    std::thread thread;
    int port = 0;
    bool loopback_only = false;
    std::atomic<bool> stopped{false};

    void routes();
};

void Server::Impl::routes() {
    // One thread per connection: every event stream holds one, and a few
    // more serve the page's files.
    const size_t threads = limits.max_viewers + 4;
    http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    http.set_read_timeout(limits.read_timeout_s, 0);
    http.set_write_timeout(limits.write_timeout_s, 0);
    http.set_keep_alive_timeout(limits.keep_alive_timeout_s);
    http.set_socket_options(listenSocketOptions);
    http.set_payload_max_length(1024);  // nothing to upload here
    http.set_default_headers({{"Cache-Control", "no-store"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Content-Security-Policy", "default-src 'self'"}});

    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (req.method != "GET" && req.method != "HEAD") {
            res.set_header("Allow", "GET, HEAD");
            plain(res, 405, "read-only: only GET and HEAD are served");
            return httplib::Server::HandlerResponse::Handled;
        }
        // Served on loopback, the page answers only to loopback names, so
        // that a web site cannot rebind its own name to this port and read
        // the sensor.
        if (loopback_only && !isLoopbackHostHeader(req.get_header_value("Host"))) {
            plain(res, 403, "forbidden host");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    http.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
        if (!hub.join()) {
            res.set_header("Retry-After", "5");
            plain(res, 503, "too many viewers: at most " + std::to_string(limits.max_viewers));
            return;
        }
        auto seq = std::make_shared<uint64_t>(0);
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, seq](size_t, httplib::DataSink& sink) {
                std::string frame;
                if (!hub.next(*seq, frame, HEARTBEAT)) return false;  // shutting down
                if (frame.empty()) return sink.write(": idle\n\n", 8);
                frame.insert(0, "data: ");
                frame += "\n\n";
                return sink.write(frame.data(), frame.size());
            },
            [this](bool) { hub.leave(); });
    });

    http.Get(R"(/[^/]*)", [](const httplib::Request& req, httplib::Response& res) {
        const WebAsset* asset = findAsset(req.path);
        if (!asset) {
            plain(res, 404, "not found");
            return;
        }
        res.set_content(reinterpret_cast<const char*>(asset->data), asset->size, asset->type);
    });

    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) plain(res, res.status, "HTTP error " + std::to_string(res.status));
    });
}

Server::Server(FrameHub& hub, ServerLimits limits) : impl_(std::make_unique<Impl>(hub, limits)) {
    impl_->routes();
}

Server::~Server() {
    stop();
}

bool Server::start(const std::string& host, int port, std::string& error) {
    impl_->loopback_only = isLoopback(host);
    if (port == 0) {
        impl_->port = impl_->http.bind_to_any_port(host);
    } else {
        impl_->port = impl_->http.bind_to_port(host, port) ? port : -1;
    }
    if (impl_->port <= 0) {
        const int err = errno;
        error = "cannot listen on " + host + ":" + std::to_string(port) +
                (err != 0 ? std::string(": ") + std::strerror(err) : std::string());
        return false;
    }
    impl_->thread = std::thread([this] { impl_->http.listen_after_bind(); });
    return true;
}

int Server::port() const {
    return impl_->port;
}

void Server::stop() {
    if (impl_->stopped.exchange(true)) return;
    impl_->hub.close();  // ends the event streams
    impl_->http.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace strix::tool::view
