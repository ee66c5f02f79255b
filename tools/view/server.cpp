#include "view/server.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstring>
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

bool isLoopback(const std::string& host) {
    return host == "127.0.0.1" || host == "::1" || host == "localhost" || host.rfind("127.", 0) == 0;
}

// The Host header's name without the port.
std::string hostName(const std::string& header) {
    if (!header.empty() && header[0] == '[') {
        const size_t close = header.find(']');
        return close == std::string::npos ? header : header.substr(1, close - 1);
    }
    return header.substr(0, header.find(':'));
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
        if (loopback_only && !isLoopback(hostName(req.get_header_value("Host")))) {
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
