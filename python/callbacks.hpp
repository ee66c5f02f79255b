// The bridge that lets a Python callable receive readings from the driver's
// reader threads, for the reader methods of BNO055 (callbacks.cpp) and for
// any binding that starts a reader of its own.
#pragma once

#include <memory>
#include <stdexcept>
#include <utility>

#include "binding.hpp"

namespace strixa {

enum class Reader { Async, Raw, Interrupt };

// Owns the one strong reference to a Python callable handed to a start
// method; copies (through shared_ptr) share it. The last copy can go on a
// thread that has given up the interpreter lock (inside a start call, or in
// the destruction of a BNO055), so dropping the reference takes the lock
// when this thread does not hold it.
//
// `owner` and `reader` only identify which reader delivers through this
// holder, so that a callback stopping its own reader can be refused; the
// pointer is compared, never followed.
class CallableHolder {
public:
    CallableHolder(py::object fn, const strix::BNO055* owner, Reader reader)
        : fn_(std::move(fn)), owner_(owner), reader_(reader) {}
    ~CallableHolder();
    CallableHolder(const CallableHolder&) = delete;
    CallableHolder& operator=(const CallableHolder&) = delete;

    const py::object& callable() const { return fn_; }
    // Lets go of the callable; the interpreter lock must be held.
    void drop() { fn_ = py::object(); }
    const strix::BNO055* owner() const { return owner_; }
    Reader reader() const { return reader_; }

private:
    py::object fn_;
    const strix::BNO055* owner_;
    Reader reader_;
};

// The reader whose callback runs on this thread right now, if any.
struct Delivery {
    const strix::BNO055* owner;
    Reader reader;
};
const Delivery* currentDelivery();

class DeliveryMark {
public:
    explicit DeliveryMark(const Delivery* d);
    ~DeliveryMark();
    DeliveryMark(const DeliveryMark&) = delete;
    DeliveryMark& operator=(const DeliveryMark&) = delete;

private:
    const Delivery* prev_;
};

// Reports an exception raised by a callback the way Python reports what it
// cannot propagate: through sys.unraisablehook, with the callable as the
// object it was ignored in.
void reportCallbackError(py::error_already_set& e, const py::object& callable);

// The callables handed to the driver for one sensor, so that closing it can
// let go of them while the interpreter lock is held (dropCallables). The
// driver may free its callbacks later on a reader thread (a callback that
// closed its own sensor), possibly once the interpreter is finalizing and
// that thread can no longer take the lock.
void registerCallable(const std::shared_ptr<CallableHolder>& holder);
void dropCallables(const strix::BNO055* owner);

// The driver-side callback: takes the interpreter lock for each reading,
// hands the callable a new object holding a copy of it, and reports what
// the callable raises so that the reader goes on. None as the callable
// means no delivery at all.
template <typename Reading>
class Adapter {
public:
    explicit Adapter(std::shared_ptr<CallableHolder> holder) : holder_(std::move(holder)) {}

    void operator()(const Reading& reading) const {
        // On a reader thread this creates a temporary thread state, cleared
        // and deleted again when `gil` goes.
        py::gil_scoped_acquire gil;
        // Local references: the callable may drop the last reference to its
        // sensor, and with it this adapter, before it returns.
        const std::shared_ptr<CallableHolder> holder = holder_;
        const py::object fn = holder->callable();
        if (!fn || fn.is_none()) {
            return;
        }
        const Delivery here{holder->owner(), holder->reader()};
        DeliveryMark mark(&here);
        try {
            fn(py::cast(reading, py::return_value_policy::copy));
        } catch (py::error_already_set& e) {
            reportCallbackError(e, fn);
        }
    }

private:
    std::shared_ptr<CallableHolder> holder_;
};

// Runs with the interpreter lock given up (call guard). The callable's
// reference moves into the holder; if the driver declines the adapter, the
// last holder copy goes here and its destructor takes the lock to drop it.
template <typename Reading, typename First, typename Callback>
bool startReader(strix::BNO055& sensor, Reader reader, bool (strix::BNO055::*start)(First, Callback), First first,
                 py::object callback) {
    auto holder = std::make_shared<CallableHolder>(std::move(callback), &sensor, reader);
    registerCallable(holder);
    return (sensor.*start)(first, Callback(Adapter<Reading>(holder)));
}

// Runs with the interpreter lock given up (call guard), so that a reader
// waiting for the lock to deliver can finish its cycle and be joined.
inline void stopReader(strix::BNO055& sensor, Reader reader, void (strix::BNO055::*stop)()) {
    const Delivery* d = currentDelivery();
    if (d != nullptr && d->owner == &sensor && d->reader == reader) {
        // Joining the thread we run on could never end.
        throw std::runtime_error("A reader cannot be stopped from its own callback");
    }
    (sensor.*stop)();
}

}  // namespace strixa
