// The extension module strixa.sim: the virtual BNO055 of the test bench for
// Python users' own tests. Its own extension, linked with the test bench and
// never part of the driver library; the BNO055 objects it hands out are the
// core module's, built around the chip's in-process transport.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "sim_docstrings.hpp"
#include "strix/sim/virtual_chip.hpp"

namespace py = pybind11;

namespace {

using strix::sim::VirtualChip;
using Nanos = std::chrono::nanoseconds;

// Turns a Python float into nanoseconds. The isfinite test comes first and rejects NaN and
// infinity, which have no meaningful duration; zero is accepted. The argument's name goes into the
// ValueError text, so one helper serves every caller.
Nanos seconds(double s, const char* what) {
    if (!std::isfinite(s) || s < 0.0) {
        throw py::value_error(std::string(what) + " must be a finite number of seconds >= 0");
    }
    // The cast truncates toward zero: 0.65 s becomes 650000000 ns, and a positive value under one
    // nanosecond becomes 0, which for the calibration rise means no rise at all.
    return std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(s));
}

// The range is checked on the int, before narrowing: cast first, 256 would turn into a
// valid-looking 0.
uint8_t level(int v) {
    if (v < 0 || v > 3) throw py::value_error("calibration levels are 0..3, got " + std::to_string(v));
    return static_cast<uint8_t>(v);
}

// The test is negated as a whole so that NaN fails too: both comparisons with NaN are false, and
// the negation then throws. Both ends, 0 and 1, are accepted.
void checkRate(double rate, const char* what) {
    if (!(rate >= 0.0 && rate <= 1.0)) throw py::value_error(std::string(what) + " must be a probability 0..1");
}

// Takes int rather than uint8_t so that an out-of-range value gets this ValueError with its name
// and number. Without the check, -1 would narrow to 255 and 256 to 0.
uint8_t byteArg(int v, const char* what) {
    if (v < 0 || v > 255) throw py::value_error(std::string(what) + " must be 0..255, got " + std::to_string(v));
    return static_cast<uint8_t>(v);
}

// The core module's BNO055, named so in signatures (not `object`).
class SensorObject : public py::object {
public:
    // Moves the reference in, so the reference count stays as it was. The Python type of the
    // object is not checked here.
    explicit SensorObject(py::object o) : py::object(std::move(o)) {}
};

}  // namespace

// pybind11 reads this name when it builds the signature of a function returning SensorObject, so
// the specialization has to come before the binding of Chip.sensor. It must also stand outside the
// unnamed namespace, which is why that is closed here and reopened below.
template <>
struct pybind11::detail::handle_type_name<SensorObject> {
    static constexpr auto name = const_name("strixa.BNO055");
};

namespace {

// Hands a transport to the core module's BNO055 (see sensor.cpp there).
SensorObject sensorFor(const std::shared_ptr<VirtualChip>& chip) {
    using Box = std::unique_ptr<strix::Transport>;
    // A capsule carries one raw pointer, so the owning unique_ptr is itself placed on the heap and
    // its address handed over. Whoever opens the capsule can move the transport out of the box and
    // leave an empty unique_ptr behind.
    auto box = std::make_unique<Box>(strix::sim::makeTransport(chip));
    // The destructor deletes the box and with it any transport still inside; an emptied box is
    // deleted just the same. The name given here and the one passed to PyCapsule_GetPointer must
    // be equal, or the lookup fails.
    py::capsule capsule(box.get(), "strixa.Transport",
                        [](PyObject* o) { delete static_cast<Box*>(PyCapsule_GetPointer(o, "strixa.Transport")); });
    // Ownership passes only now that the capsule exists. Releasing earlier would leak the box if
    // the capsule's constructor threw; not releasing would delete it twice.
    box.release();
    // If the import or the call raises, the capsule is destroyed during unwinding and frees the
    // transport.
    return SensorObject(py::module_::import("strixa._strixa").attr("BNO055").attr("_from_transport")(capsule));
}

// A null pty_ means closed: path() then raises ValueError, while close() can be called again
// without effect.
class UartPort {
public:
    explicit UartPort(std::shared_ptr<VirtualChip> chip) : pty_(std::make_unique<strix::sim::PtyChip>(chip)) {}
    std::string path() const {
        if (!pty_) throw py::value_error("the UART port is closed");
        return pty_->path();
    }
    void close() {
        // Emptied while the GIL is still held, so another Python thread that runs during the
        // teardown already finds the port closed.
        auto gone = std::move(pty_);
        py::gil_scoped_release nogil;
        // The explicit reset matters: locals are destroyed in reverse order, so without it nogil
        // would take the GIL back first and the port would be torn down while holding it.
        gone.reset();
    }

private:
    std::unique_ptr<strix::sim::PtyChip> pty_;
};

}  // namespace

PYBIND11_MODULE(sim, m) {
    namespace doc = strixa::simdoc;
    m.doc() = doc::module_;
    // OpMode and BNO055 are the core module's types.
    py::module_::import("strixa._strixa");

    // Both classes are registered before any method, so that signatures name
    // them as Python sees them (strixa.sim.UartPort), not by their C++ names.
    using Chip = std::shared_ptr<VirtualChip>;
    py::class_<UartPort> port(m, "UartPort", doc::UartPort);
    // The shared_ptr holder lets sensor and serve_uart receive the chip as a Chip and pass on
    // shared ownership, which a plain reference could not give.
    py::class_<VirtualChip, Chip>(m, "Chip", doc::Chip)
        .def(py::init([](double boot_time, bool booted, std::array<int, 4> calibration,
                         std::optional<double> calibration_rise, std::array<float, 3> euler_degrees,
                         std::array<float, 3> angular_rate_dps, int temperature, int chip_id, uint64_t seed,
                         double corruption) {
                 checkRate(corruption, "corruption");
                 // Checked as int because the cast to int8_t below would wrap: 200 would become
                 // -56.
                 if (temperature < -128 || temperature > 127) {
                     throw py::value_error("temperature must be -128..127 °C");
                 }
                 auto b = strix::sim::makeChip();
                 b.bootTime(seconds(boot_time, "boot_time"))
                     .powerOnBooted(booted)
                     .calibration(
                         {level(calibration[0]), level(calibration[1]), level(calibration[2]), level(calibration[3])})
                     .eulerDegrees(euler_degrees[0], euler_degrees[1], euler_degrees[2])
                     .angularRateDps(angular_rate_dps[0], angular_rate_dps[1], angular_rate_dps[2])
                     .temperature(static_cast<int8_t>(temperature))
                     .chipId(byteArg(chip_id, "chip_id"))
                     .seed(seed)
                     .corruption(corruption);
                 // None leaves the builder's own setting for the rise untouched.
                 if (calibration_rise) b.calibrationRise(seconds(*calibration_rise, "calibration_rise"));
                 return b.build();
             }),
             py::kw_only(), py::arg("boot_time") = 0.65, py::arg("booted") = true,
             py::arg("calibration") = std::array<int, 4>{0, 0, 0, 0}, py::arg("calibration_rise") = py::none(),
             py::arg("euler_degrees") = std::array<float, 3>{0, 0, 0},
             py::arg("angular_rate_dps") = std::array<float, 3>{0, 0, 0}, py::arg("temperature") = 25,
             py::arg("chip_id") = 0xA0, py::arg("seed") = 1, py::arg("corruption") = 0.0)
        .def(
            "sensor", [](const Chip& c) { return sensorFor(c); }, doc::Chip_sensor)
        .def(
            "serve_uart", [](const Chip& c) { return std::make_unique<UartPort>(c); }, doc::Chip_serve_uart)
        .def("set_euler_degrees", &VirtualChip::setEulerDegrees, py::arg("heading"), py::arg("roll"), py::arg("pitch"),
             doc::Chip_set_euler_degrees)
        .def("set_angular_rate_dps", &VirtualChip::setAngularRateDps, py::arg("x"), py::arg("y"), py::arg("z"),
             doc::Chip_set_angular_rate_dps)
        .def("set_temperature", &VirtualChip::setTemperature, py::arg("celsius"), doc::Chip_set_temperature)
        .def(
            "set_calibration",
            [](VirtualChip& c, int sys, int gyro, int accel, int mag) {
                // All four levels are checked before the call, so one bad level raises and leaves
                // the chip as it was.
                c.setCalibration({level(sys), level(gyro), level(accel), level(mag)});
            },
            py::arg("sys"), py::arg("gyro"), py::arg("accel"), py::arg("mag"), doc::Chip_set_calibration)
        .def(
            "set_calibration_rise",
            [](VirtualChip& c, std::optional<double> s) {
                // None clears the step, which stops the rise; 0 has the same effect in
                // advanceCalibration. The conversion to optional gives both branches a common
                // type.
                c.setCalibrationRise(s ? std::optional<Nanos>(seconds(*s, "seconds_per_level")) : std::nullopt);
            },
            py::arg("seconds_per_level"), doc::Chip_set_calibration_rise)
        .def("fail_next", &VirtualChip::failNext, py::arg("transfers"), doc::Chip_fail_next)
        .def(
            "set_failure_probability",
            [](VirtualChip& c, double p) {
                // Negated like checkRate, so NaN is refused here as well.
                if (!(p >= 0.0 && p <= 1.0)) throw py::value_error("p must be a probability 0..1");
                c.setFailureProbability(p);
            },
            py::arg("p"), doc::Chip_set_failure_probability)
        .def(
            "set_corruption",
            [](VirtualChip& c, double rate) {
                checkRate(rate, "rate");
                c.setCorruptionRate(rate);
            },
            py::arg("rate"), doc::Chip_set_corruption)
        .def_property_readonly("corrupted_bytes", &VirtualChip::corruptedBytes, doc::Chip_corrupted_bytes)
        .def("unplug", &VirtualChip::unplug, doc::Chip_unplug)
        .def("replug", &VirtualChip::replug, doc::Chip_replug)
        .def("reset_now", &VirtualChip::resetNow, doc::Chip_reset_now)
        .def(
            "peek",
            [](const VirtualChip& c, int reg, int page) { return c.peek(byteArg(page, "page"), byteArg(reg, "reg")); },
            py::arg("reg"), py::arg("page") = 0, doc::Chip_peek)
        .def(
            "poke",
            [](VirtualChip& c, int reg, int value, int page) {
                // The C++ call takes the page first, while Python takes reg first and page last,
                // with 0 as its default.
                c.poke(byteArg(page, "page"), byteArg(reg, "reg"), byteArg(value, "value"));
            },
            py::arg("reg"), py::arg("value"), py::arg("page") = 0, doc::Chip_poke)
        .def_property_readonly("mode", &VirtualChip::mode, doc::Chip_mode)
        .def_property_readonly("booting", &VirtualChip::booting, doc::Chip_booting)
        .def_property_readonly("reset_count", &VirtualChip::resetCount, doc::Chip_reset_count)
        .def_property_readonly("transfer_count", &VirtualChip::transferCount, doc::Chip_transfer_count)
        .def_property_readonly("offsets", &VirtualChip::offsets, doc::Chip_offsets);

    // The with statement gets the port itself from __enter__. __exit__ ignores the exception
    // arguments, closes the port and returns None, so an exception raised in the block still
    // propagates. Calling close inside the block beforehand does no harm.
    port.def_property_readonly("path", &UartPort::path, doc::UartPort_path)
        .def("close", &UartPort::close, doc::UartPort_close)
        .def(
            "__enter__", [](py::object self) { return self; }, doc::UartPort___enter__)
        .def(
            "__exit__", [](UartPort& p, const py::args&) { p.close(); }, doc::UartPort___exit__);
}
