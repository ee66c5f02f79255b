// The log queue between the driver's threads and Python (logging.hpp).

#include "logging.hpp"

#include <pythread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "callbacks.hpp"

namespace strixa {

namespace {

using strix::LogLevel;

struct Record {
    std::shared_ptr<CallableHolder> target;  // null: the `logging` module
    LogLevel level;
    std::string message;
    unsigned long thread;  // threading.get_ident() of the thread that logged
};

const char* levelTag(LogLevel level) {
    switch (level) {
        case LogLevel::Info:
            return "[INFO]";
        case LogLevel::Warning:
            return "[WARNING]";
        case LogLevel::Error:
            break;
    }
    return "[ERROR]";
}

int pythonLevel(LogLevel level) {
    switch (level) {
        case LogLevel::Info:
            return 20;  // logging.INFO
        case LogLevel::Warning:
            return 30;  // logging.WARNING
        case LogLevel::Error:
            break;
    }
    return 40;  // logging.ERROR
}

thread_local bool t_emitting = false;

// One per process, never destroyed: driver threads may still log while the
// interpreter shuts down.
class LogQueue {
public:
    static LogQueue& instance() {
        static LogQueue* q = new LogQueue();
        return *q;
    }

    // Any thread, any locks held; never touches the interpreter.
    void push(std::shared_ptr<CallableHolder> target, LogLevel level, std::string_view message) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (shut_) {
            // After the interpreter's exit handlers: standard error, as the
            // driver itself would write it.
            lock.unlock();
            const std::string line =
                std::string("[strix::BNO055] ") + levelTag(level) + " " + std::string(message) + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
            // The target is dropped here without the interpreter lock only
            // when it is not the last reference (the route still holds it).
            return;
        }
        queue_.push_back(Record{std::move(target), level, std::string(message), PyThread_get_thread_ident()});
        pending_.store(true);
        work_.notify_one();
    }

    // With the interpreter lock held and no driver lock. Returns once every
    // message queued before the call has been emitted, by this thread or by
    // the one emitting when it came.
    void drain() {
        // A logger that calls a method of its sensor: its messages join the
        // batch being emitted on this very thread.
        if (!pending_.load() || t_emitting) return;
        const py::error_scope keep_pending_error;
        for (;;) {
            std::deque<Record> batch;
            if (!take(batch)) return;
            t_emitting = true;
            emit(batch);
            t_emitting = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                emitting_ = false;
                if (queue_.empty()) pending_.store(false);
            }
            idle_.notify_all();
        }
    }

    void start() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (thread_ != nullptr || shut_) return;
        thread_ = new std::thread([this] { run(); });
    }

    // In the child of a fork: only the forking thread lives on, so the
    // drain thread is gone and the locks may be held by threads that are
    // gone too. Start afresh; what the parent had queued is the parent's.
    void afterForkInChild() {
        new (&mutex_) std::mutex();
        new (&work_) std::condition_variable();
        new (&idle_) std::condition_variable();
        new (&queue_) std::deque<Record>();  // the parent's records are leaked, not dropped
        pending_.store(false);
        emitting_ = false;
        t_emitting = false;
        thread_ = nullptr;  // a handle of the parent's thread: leaked
        start();
    }

    // At interpreter exit, with the interpreter lock held: emit what is
    // queued, end the drain thread, and write later messages to stderr.
    void shutdown() {
        drain();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            shut_ = true;
        }
        work_.notify_all();
        py::gil_scoped_release nogil;
        if (thread_ != nullptr && thread_->joinable()) thread_->join();
    }

private:
    LogQueue() = default;

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return shut_ || !queue_.empty(); });
            if (shut_) return;  // shutdown() drained what was queued before
            lock.unlock();
            {
                py::gil_scoped_acquire gil;
                drain();
            }
            lock.lock();
        }
    }

    // Takes the whole queue once no other thread is emitting; waits for
    // that with the interpreter lock given up, since the emitter needs it.
    bool take(std::deque<Record>& batch) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (emitting_) {
            lock.unlock();
            {
                py::gil_scoped_release nogil;
                std::unique_lock<std::mutex> wait(mutex_);
                idle_.wait(wait, [this] { return !emitting_; });
            }
            lock.lock();
        }
        if (queue_.empty()) {
            pending_.store(false);
            return false;
        }
        batch.swap(queue_);
        emitting_ = true;
        return true;
    }

    void emit(std::deque<Record>& batch) {
        py::dict names;  // thread names of the Python threads that logged
        try {
            for (py::handle t : py::module_::import("threading").attr("enumerate")()) {
                names[t.attr("ident")] = t.attr("name");
            }
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("strixa log messages");
        }
        for (Record& r : batch) {
            try {
                if (r.target) {
                    if (!r.target->callable().is_none()) {
                        r.target->callable()(r.level, r.message);
                    }
                } else {
                    emitToLogging(r, names);
                }
            } catch (py::error_already_set& e) {
                e.discard_as_unraisable(r.target ? r.target->callable() : py::str("strixa log messages"));
            }
        }
        batch.clear();  // drops the targets with the lock held
    }

    static void emitToLogging(const Record& r, const py::dict& names) {
        static py::object* logger = new py::object(py::module_::import("logging").attr("getLogger")("strixa"));
        const int level = pythonLevel(r.level);
        if (!(*logger).attr("isEnabledFor")(level).cast<bool>()) return;
        py::object record =
            (*logger).attr("makeRecord")((*logger).attr("name"), level, "strix", 0, r.message, py::tuple(), py::none());
        // The thread that logged, not the one that drains.
        py::int_ ident(r.thread);
        record.attr("thread") = ident;
        record.attr("threadName") = names.contains(ident) ? py::object(names[ident]) : py::str("strix-reader");
        (*logger).attr("handle")(record);
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    std::deque<Record> queue_;
    // Messages queued or being emitted: drain() has work or must wait.
    std::atomic<bool> pending_{false};
    bool emitting_ = false;
    bool shut_ = false;
    std::thread* thread_ = nullptr;  // never destroyed: see afterForkInChild
};

}  // namespace

void LogRoute::setTarget(py::object logger) {
    std::shared_ptr<CallableHolder> target;
    if (!logger.is_none()) {
        target = std::make_shared<CallableHolder>(std::move(logger), nullptr, Reader::Async);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    target_.swap(target);
    // The old target goes here, with the interpreter lock held.
}

std::shared_ptr<CallableHolder> LogRoute::target() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return target_;
}

void installLogRoute(strix::BNO055& driver, std::shared_ptr<LogRoute> route) {
    driver.setLogger([route = std::move(route)](LogLevel level, std::string_view message) {
        LogQueue::instance().push(route->target(), level, message);
    });
}

void queueLog(const LogRoute& route, LogLevel level, std::string_view message) {
    LogQueue::instance().push(route.target(), level, message);
}

DrainLogs::~DrainLogs() {
    try {
        LogQueue::instance().drain();
    } catch (...) {
        // Never let a log message turn a call's result into an error.
    }
}

void registerLogging(py::module_& m) {
    LogQueue::instance().start();
    m.def("_shutdown_logging", [] { LogQueue::instance().shutdown(); });
    py::module_::import("atexit").attr("register")(m.attr("_shutdown_logging"));
    m.def("_logging_after_fork", [] { LogQueue::instance().afterForkInChild(); });
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = m.attr("_logging_after_fork"));
}

}  // namespace strixa
