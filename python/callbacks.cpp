// The reader methods of BNO055: start and stop of the three readers, with
// the callback bridge of callbacks.hpp.

#include "callbacks.hpp"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "docstrings.hpp"

namespace strixa {

namespace {
// The Delivery on the stack of the Adapter call now running on this thread, or null outside a
// callback. DeliveryMark sets and restores it; stopReader reads it to refuse a stop that would
// join its own thread.
thread_local const Delivery* t_delivery = nullptr;
}  // namespace

namespace {

bool interpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Guards g_holders. registerCallable does not take the interpreter lock while it holds this mutex,
// so dropCallables can wait for it with that lock held.
std::mutex g_holders_mutex;
std::vector<std::weak_ptr<CallableHolder>> g_holders;

// In the child of a fork only the forking thread lives on: a thread of the
// parent may have held the mutex at that instant.
void holdersAfterForkInChild() {
    // Builds an unlocked mutex over the old one without destroying it, since destroying a locked
    // mutex is undefined behaviour.
    new (&g_holders_mutex) std::mutex();
}

}  // namespace

// Keeps weak references, so the list does not prolong a callable's life. Expired entries go first:
// a list of three with two expired shrinks to one and ends at two.
void registerCallable(const std::shared_ptr<CallableHolder>& holder) {
    std::lock_guard<std::mutex> lock(g_holders_mutex);
    g_holders.erase(std::remove_if(g_holders.begin(), g_holders.end(),
                                   [](const std::weak_ptr<CallableHolder>& w) { return w.expired(); }),
                    g_holders.end());
    g_holders.push_back(holder);
}

// The interpreter lock must be held. An adapter the driver still keeps afterwards finds its holder
// empty and returns without delivering.
void dropCallables(const strix::BNO055* owner) {
    std::vector<std::shared_ptr<CallableHolder>> found;
    {
        std::lock_guard<std::mutex> lock(g_holders_mutex);
        // erase() returns the next position, so the iterator advances by hand only past a kept
        // entry. Expired entries are cleared on the way.
        for (auto it = g_holders.begin(); it != g_holders.end();) {
            std::shared_ptr<CallableHolder> h = it->lock();
            if (!h || h->owner() == owner) {
                if (h) found.push_back(std::move(h));
                it = g_holders.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Runs after the mutex is released: dropping a callable can run Python finalizers, and one
    // that starts a reader would lock the same non-recursive mutex again in registerCallable.
    for (const auto& h : found) h->drop();
}

CallableHolder::~CallableHolder() {
    if (!fn_) {
        return;
    }
    if (Py_IsInitialized() == 0 || interpreterFinalizing()) {
        // The interpreter is gone or going: a thread without the lock could
        // no longer take it, so the reference is left to the process's end.
        fn_.release();
        return;
    }
    if (PyGILState_Check() != 0) {
        fn_ = py::object();
    } else {
        py::gil_scoped_acquire gil;
        // Emptied here because the member's own destructor runs only after `gil` has given the
        // lock up again.
        fn_ = py::object();
    }
}

const Delivery* currentDelivery() {
    return t_delivery;
}

// Saves the outer mark so that nested ones unwind in order: null, A, B, then A and null again. The
// Delivery is not copied and must outlive the mark.
DeliveryMark::DeliveryMark(const Delivery* d) : prev_(t_delivery) {
    t_delivery = d;
}

DeliveryMark::~DeliveryMark() {
    t_delivery = prev_;
}

void reportCallbackError(py::error_already_set& e, const py::object& callable) {
    e.discard_as_unraisable(callable);
}

void registerReaders(SensorClass& cls) {
    using strix::BNO055;
    using All = BNO055::AllData;
    using Raw = BNO055::RawSensorData;

    py::cpp_function after_fork([] { holdersAfterForkInChild(); });
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = after_fork);

    // The start methods keep the driver alive across a close() from another
    // thread while the lock is given up.
    cls.def(
           "start_async_reading",
           [](Sensor& self, double rate_hz, py::object callback) {
               return withoutGil(self, [&](BNO055& driver) {
                   return startReader<All>(driver, Reader::Async, &BNO055::startAsyncReading, rate_hz,
                                           std::move(callback));
               });
           },
           py::arg("rate_hz"), py::arg("callback"), Call(), doc::BNO055_start_async_reading)
        .def(
            "stop_async_reading",
            [](Sensor& self) {
                if (self.closed()) return;
                return withoutGil(
                    self, [&](BNO055& driver) { return stopReader(driver, Reader::Async, &BNO055::stopAsyncReading); });
            },
            Call(), doc::BNO055_stop_async_reading)
        .def(
            "start_raw_async_reading",
            [](Sensor& self, double rate_hz, py::object callback) {
                return withoutGil(self, [&](BNO055& driver) {
                    return startReader<Raw>(driver, Reader::Raw, &BNO055::startRawAsyncReading, rate_hz,
                                            std::move(callback));
                });
            },
            py::arg("rate_hz"), py::arg("callback"), Call(), doc::BNO055_start_raw_async_reading)
        .def(
            "stop_raw_async_reading",
            [](Sensor& self) {
                if (self.closed()) return;
                return withoutGil(self, [&](BNO055& driver) {
                    return stopReader(driver, Reader::Raw, &BNO055::stopRawAsyncReading);
                });
            },
            Call(), doc::BNO055_stop_raw_async_reading)
        .def(
            "start_interrupt_driven_reading",
            [](Sensor& self, int gpio_pin, py::object callback) {
                return withoutGil(self, [&](BNO055& driver) {
                    // Delivers the same type as the raw reader but under Reader::Interrupt, the
                    // identity start_interrupt_event_reading also uses, so
                    // stop_interrupt_driven_reading is refused inside the callbacks of both.
                    return startReader<Raw>(driver, Reader::Interrupt, &BNO055::startInterruptDrivenReading, gpio_pin,
                                            std::move(callback));
                });
            },
            py::arg("gpio_pin"), py::arg("callback"), Call(), doc::BNO055_start_interrupt_driven_reading)
        .def(
            "stop_interrupt_driven_reading",
            [](Sensor& self) {
                if (self.closed()) return;
                return withoutGil(self, [&](BNO055& driver) {
                    return stopReader(driver, Reader::Interrupt, &BNO055::stopInterruptDrivenReading);
                });
            },
            Call(), doc::BNO055_stop_interrupt_driven_reading);
}

}  // namespace strixa
