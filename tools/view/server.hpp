// The viewer's HTTP server: the page and its files, and /events, a stream
// of frames as Server-Sent Events. Read-only: nothing it serves changes the
// sensor.
#pragma once

#include <memory>
#include <string>

#include "view/hub.hpp"

namespace strix::tool::view {

struct ServerLimits {
    size_t max_viewers = 8;        // event streams at once; more get 503
    int write_timeout_s = 2;       // a viewer that takes no data for this long is dropped
    int read_timeout_s = 5;        // for a request to arrive in full
    int keep_alive_timeout_s = 2;  // idle connections hold a thread: keep it short
};

class Server {
public:
    Server(FrameHub& hub, ServerLimits limits = {});
    ~Server();  // stops and joins
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and starts serving on a thread of its own; false with `error`
    // set when the address cannot be bound. Port 0 picks a free port.
    bool start(const std::string& host, int port, std::string& error);
    int port() const;
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace strix::tool::view
