// The motion interrupts of BNO055: the configuration record, the event
// record, the constants of the sources and the methods that configure,
// read, clear and watch them (the reader through the bridge of
// callbacks.hpp).
#include <pybind11/stl.h>

#include "callbacks.hpp"
#include "docstrings.hpp"

namespace strixa {

// Adds to the module the records a caller fills in, then to the existing class the methods that
// take them, so it must run after registerSensor. The part records are registered before
// InterruptConfig, which lets pybind11 show their Python names in the signatures of its
// properties.
void registerInterrupts(py::module_& m, SensorClass& cls) {
    using strix::BNO055;
    using strix::InterruptConfig;
    // These become ordinary module attributes, converted once at import; rebinding one in Python
    // leaves the C++ constant unchanged.
    m.attr("INT_GYR_ANY_MOTION") = strix::irq::GYR_ANY_MOTION;
    m.attr("INT_GYR_HIGH_RATE") = strix::irq::GYR_HIGH_RATE;
    m.attr("INT_ACC_HIGH_G") = strix::irq::ACC_HIGH_G;
    m.attr("INT_ACC_ANY_MOTION") = strix::irq::ACC_ANY_MOTION;
    m.attr("INT_ACC_NO_MOTION") = strix::irq::ACC_NO_MOTION;

    // Shared by the five source records as their `axes` field. The constructor takes no arguments,
    // so InterruptAxes(x=True) raises a TypeError and the fields are set afterwards.
    py::class_<strix::InterruptAxes>(m, "InterruptAxes", doc::InterruptAxes)
        .def(py::init<>())
        .def_readwrite("x", &strix::InterruptAxes::x)
        .def_readwrite("y", &strix::InterruptAxes::y)
        .def_readwrite("z", &strix::InterruptAxes::z);

    using AM = InterruptConfig::AccAnyMotion;
    py::class_<AM>(m, "AccAnyMotion", doc::AccAnyMotion)
        .def(py::init<>())
        .def_readwrite("enabled", &AM::enabled)
        .def_readwrite("to_pin", &AM::to_pin)
        .def_readwrite("threshold_mg", &AM::threshold_mg)
        .def_readwrite("samples", &AM::samples)
        .def_readwrite("axes", &AM::axes);
    using NM = InterruptConfig::AccNoMotion;
    // Carries both duration_ms and samples beside the slow_motion flag. The setters store each
    // value without checking it against the others; the driver gets them all together in
    // configure_interrupts.
    py::class_<NM>(m, "AccNoMotion", doc::AccNoMotion)
        .def(py::init<>())
        .def_readwrite("enabled", &NM::enabled)
        .def_readwrite("to_pin", &NM::to_pin)
        .def_readwrite("slow_motion", &NM::slow_motion)
        .def_readwrite("threshold_mg", &NM::threshold_mg)
        .def_readwrite("duration_ms", &NM::duration_ms)
        .def_readwrite("samples", &NM::samples)
        .def_readwrite("axes", &NM::axes);
    using HG = InterruptConfig::AccHighG;
    // The acceleration records have threshold_mg, the gyroscope ones threshold_dps. Without
    // dynamic attributes, setting threshold_dps here raises an AttributeError instead of being
    // silently ignored.
    py::class_<HG>(m, "AccHighG", doc::AccHighG)
        .def(py::init<>())
        .def_readwrite("enabled", &HG::enabled)
        .def_readwrite("to_pin", &HG::to_pin)
        .def_readwrite("threshold_mg", &HG::threshold_mg)
        .def_readwrite("duration_ms", &HG::duration_ms)
        .def_readwrite("axes", &HG::axes);
    using GAM = InterruptConfig::GyrAnyMotion;
    py::class_<GAM>(m, "GyrAnyMotion", doc::GyrAnyMotion)
        .def(py::init<>())
        .def_readwrite("enabled", &GAM::enabled)
        .def_readwrite("to_pin", &GAM::to_pin)
        .def_readwrite("threshold_dps", &GAM::threshold_dps)
        .def_readwrite("samples", &GAM::samples)
        .def_readwrite("awake_samples", &GAM::awake_samples)
        .def_readwrite("filtered", &GAM::filtered)
        .def_readwrite("axes", &GAM::axes);
    using GHR = InterruptConfig::GyrHighRate;
    py::class_<GHR>(m, "GyrHighRate", doc::GyrHighRate)
        .def(py::init<>())
        .def_readwrite("enabled", &GHR::enabled)
        .def_readwrite("to_pin", &GHR::to_pin)
        .def_readwrite("threshold_dps", &GHR::threshold_dps)
        .def_readwrite("duration_ms", &GHR::duration_ms)
        .def_readwrite("filtered", &GHR::filtered)
        .def_readwrite("axes", &GHR::axes);
    // Reading a nested record gives a reference into this object, so config.acc_high_g.enabled =
    // True changes the config itself. Assigning a whole record copies it, and later changes to the
    // source object do not show here.
    py::class_<InterruptConfig>(m, "InterruptConfig", doc::InterruptConfig)
        .def(py::init<>())
        .def_readwrite("acc_any_motion", &InterruptConfig::acc_any_motion)
        .def_readwrite("acc_no_motion", &InterruptConfig::acc_no_motion)
        .def_readwrite("acc_high_g", &InterruptConfig::acc_high_g)
        .def_readwrite("gyr_any_motion", &InterruptConfig::gyr_any_motion)
        .def_readwrite("gyr_high_rate", &InterruptConfig::gyr_high_rate);

    using Event = BNO055::InterruptEvent;
    // No constructor is bound, so Python code receives events but cannot create them. Adapter
    // casts by copy, so a callback may keep its event after returning. That cast also needs this
    // registration.
    py::class_<Event>(m, "InterruptEvent", doc::InterruptEvent)
        .def_readonly("timestamp_ns", &Event::timestamp_ns)
        .def_readonly("sources", &Event::sources)
        .def_readonly("data", &Event::data);

    cls.def(
           "configure_interrupts",
           [](Sensor& self, const InterruptConfig& config) {
               // A copy: another thread may change the Python object meanwhile.
               const InterruptConfig c = config;
               // The lambda refers to the local copy, which lives until the driver call has
               // returned.
               return withoutGil(self, [&](BNO055& driver) { return driver.configureInterrupts(c); });
           },
           py::arg("config").none(false), Call(), doc::BNO055_configure_interrupts)
        .def(
            "read_interrupt_status",
            [](Sensor& self) { return withoutGil(self, [&](BNO055& driver) { return driver.readInterruptStatus(); }); },
            Call(), doc::BNO055_read_interrupt_status)
        .def(
            "clear_interrupt",
            [](Sensor& self) { return withoutGil(self, [&](BNO055& driver) { return driver.clearInterrupt(); }); },
            Call(), doc::BNO055_clear_interrupt)
        .def(
            "start_interrupt_event_reading",
            [](Sensor& self, std::string chip_path, unsigned line, py::object callback) {
                // Checked before a holder exists or the driver is reached, so a path with a null
                // character raises a ValueError and starts nothing.
                chip_path = checkedPath(std::move(chip_path), "chip_path");
                return withoutGil(self, [&](BNO055& driver) {
                    // Repeats the steps of startReader, whose member pointer type allows one
                    // argument before the callback while this start takes two. The holder is
                    // registered before the start, so that a close() can find the callable even if
                    // the reader delivers before this call returns.
                    auto holder = std::make_shared<CallableHolder>(std::move(callback), &driver, Reader::Interrupt);
                    registerCallable(holder);
                    return driver.startInterruptEventReading(chip_path, line,
                                                             BNO055::InterruptCallback(Adapter<Event>(holder)));
                });
            },
            py::arg("chip_path"), py::arg("line"), py::arg("callback"), Call(),
            doc::BNO055_start_interrupt_event_reading);
}

}  // namespace strixa
