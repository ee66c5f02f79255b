// Driver log messages into Python: each BNO055 routes its messages to the
// `logging` logger "strixa" or to a callable given to set_logger.
//
// The driver logs from reader threads and while it holds its bus mutex,
// and a Python thread may hold the interpreter lock while it waits for
// that mutex; so a message never takes the interpreter lock where it is
// logged. It joins one queue, in order, and is handed to Python by whoever
// drains the queue with the interpreter lock held: the calling thread at
// the end of each BNO055 method (DrainLogs), or a drain thread of the
// module for messages of reader threads. One drainer emits at a time, in
// queue order, so no message is lost or overtaken.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "binding.hpp"

namespace strixa {

class CallableHolder;

// Where the messages of one sensor go: the callable of set_logger, or the
// `logging` module when there is none.
class LogRoute {
public:
    void setTarget(py::object logger);
    std::shared_ptr<CallableHolder> target() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<CallableHolder> target_;
};

// Installs the driver logger that queues every message for `route`.
void installLogRoute(strix::BNO055& driver, std::shared_ptr<LogRoute> route);

// Queues a message of the binding itself on the sensor's route, after the
// driver's messages queued before it.
void queueLog(const LogRoute& route, strix::LogLevel level, std::string_view message);

}  // namespace strixa
