// The Python module strixa: enums, value classes and the BNO055 class over
// the strix driver. Each method forwards to one driver operation; the only
// logic of its own is result conversion and the bridge that lets a Python
// callable receive readings from the driver's reader threads.
//
// Lock order: a thread may wait for the bus mutex while holding the
// interpreter lock, never the reverse. Every wait for a reader thread (the
// stop methods, the destruction of a BNO055) happens with the interpreter
// lock given up, because the reader may itself be waiting for that lock to
// deliver a reading.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "strix/bno055.hpp"

namespace py = pybind11;

using strix::BNO055;

namespace strixa {
void registerSystemInfo(py::module_& m);  // bind_system.cpp
}

namespace {

// The 22 bytes of the offsets block as a Python argument: a sequence (list,
// tuple, bytes, bytearray...) of exactly 22 ints 0..255. Sets, generators and
// other unordered or one-shot iterables are refused, since the order of the
// bytes is the register order.
struct OffsetsArg {
    strix::OffsetsBlock bytes{};
};

}  // namespace

namespace pybind11::detail {

template <>
struct type_caster<OffsetsArg> {
    PYBIND11_TYPE_CASTER(OffsetsArg, io_name("collections.abc.Sequence[int]", "list[int]"));

    bool load(handle src, bool convert) {
        if (PyBytes_Check(src.ptr()) != 0) {
            // The generic array conversion refuses bytes; here they are
            // simply 22 ints, as a calibration file holds them.
            const auto raw = reinterpret_borrow<bytes>(src).operator std::string_view();
            if (raw.size() != value.bytes.size()) {
                return false;
            }
            std::copy(raw.begin(), raw.end(), value.bytes.begin());
            return true;
        }
        if (PySequence_Check(src.ptr()) == 0) {
            return false;
        }
        make_caster<strix::OffsetsBlock> block;
        if (!block.load(src, convert)) {
            return false;
        }
        value.bytes = cast_op<strix::OffsetsBlock&&>(std::move(block));
        return true;
    }

    static handle cast(const OffsetsArg& src, return_value_policy policy, handle parent) {
        return make_caster<strix::OffsetsBlock>::cast(src.bytes, policy, parent);
    }
};

}  // namespace pybind11::detail

namespace {

// ---------------------------------------------------------------------------
// Printed forms
// ---------------------------------------------------------------------------

// printf "%f" of the stored single-precision value widened to double: six
// decimals, round-half-even on the exact value, never an exponent.
std::string fmtFloat(float v) {
    char buf[64];  // FLT_MAX needs 47 characters with sign and decimals
    std::snprintf(buf, sizeof buf, "%f", static_cast<double>(v));
    return buf;
}

std::string fmtTriple(const strix::Vector3& v) {
    return "(" + fmtFloat(v.x) + "," + fmtFloat(v.y) + "," + fmtFloat(v.z) + ")";
}

std::string reprVector3(const strix::Vector3& v) {
    return "<Vector3 x=" + fmtFloat(v.x) + " y=" + fmtFloat(v.y) + " z=" + fmtFloat(v.z) + ">";
}

std::string reprQuaternion(const strix::Quaternion& q) {
    return "<Quaternion w=" + fmtFloat(q.w) + " x=" + fmtFloat(q.x) + " y=" + fmtFloat(q.y) + " z=" + fmtFloat(q.z) +
           ">";
}

std::string reprCalibrationStatus(const strix::CalibrationStatus& c) {
    return "<CalibrationStatus sys=" + std::to_string(unsigned{c.sys}) + " gyro=" + std::to_string(unsigned{c.gyro}) +
           " accel=" + std::to_string(unsigned{c.accel}) + " mag=" + std::to_string(unsigned{c.mag}) + ">";
}

std::string reprDiagnostics(const strix::Diagnostics& d) {
    return "<Diagnostics write_failures=" + std::to_string(d.write_failures) +
           " read_failures=" + std::to_string(d.read_failures) +
           " reconnect_attempts=" + std::to_string(d.reconnect_attempts) + ">";
}

std::string reprRawSensorData(const BNO055::RawSensorData& r) {
    return "<RawSensorData accel=" + fmtTriple(r.accel) + " mag=" + fmtTriple(r.mag) + " gyro=" + fmtTriple(r.gyro) +
           ">";
}

std::string reprAllData(const BNO055::AllData& a) {
    return "<AllData accel=" + fmtTriple(a.accel) + " temp=" + std::to_string(int{a.temp}) + ">";
}

// ---------------------------------------------------------------------------
// Callback bridge
// ---------------------------------------------------------------------------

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
    CallableHolder(py::object fn, const BNO055* owner, Reader reader)
        : fn_(std::move(fn)), owner_(owner), reader_(reader) {}

    CallableHolder(const CallableHolder&) = delete;
    CallableHolder& operator=(const CallableHolder&) = delete;

    ~CallableHolder() {
        if (!fn_) {
            return;
        }
        if (Py_IsInitialized() == 0) {
            // The interpreter is gone: nothing left to release into.
            fn_.release();
            return;
        }
        if (PyGILState_Check() != 0) {
            fn_ = py::object();
        } else {
            py::gil_scoped_acquire gil;
            fn_ = py::object();
        }
    }

    const py::object& callable() const { return fn_; }
    const BNO055* owner() const { return owner_; }
    Reader reader() const { return reader_; }

private:
    py::object fn_;
    const BNO055* owner_;
    Reader reader_;
};

// The reader whose callback runs on this thread right now, if any.
struct Delivery {
    const BNO055* owner;
    Reader reader;
};
thread_local const Delivery* t_delivery = nullptr;

class DeliveryMark {
public:
    explicit DeliveryMark(const Delivery* d) : prev_(t_delivery) { t_delivery = d; }
    ~DeliveryMark() { t_delivery = prev_; }
    DeliveryMark(const DeliveryMark&) = delete;
    DeliveryMark& operator=(const DeliveryMark&) = delete;

private:
    const Delivery* prev_;
};

// The driver-side callback: takes the interpreter lock for each reading,
// hands the callable a new object holding a copy of it, and swallows what
// the callable raises so that the reader goes on.
template <typename Reading>
class Adapter {
public:
    explicit Adapter(std::shared_ptr<CallableHolder> holder) : holder_(std::move(holder)) {}

    void operator()(const Reading& reading) const {
        // On a reader thread this creates a temporary thread state, cleared
        // and deleted again when `gil` goes.
        py::gil_scoped_acquire gil;
        const Delivery here{holder_->owner(), holder_->reader()};
        DeliveryMark mark(&here);
        py::object arg = py::cast(reading, py::return_value_policy::copy);
        try {
            holder_->callable()(arg);
        } catch (py::error_already_set& e) {
            // Discarded: nothing printed, the reader takes its next reading.
            e.restore();
            PyErr_Clear();
        }
    }

private:
    std::shared_ptr<CallableHolder> holder_;
};

// Runs with the interpreter lock given up (call_guard). The callable's
// reference moves into the holder; if the driver declines the adapter, the
// last holder copy goes here and its destructor takes the lock to drop it.
template <typename Reading, typename First, typename Callback>
bool startReader(BNO055& sensor, Reader reader, bool (BNO055::*start)(First, Callback), First first,
                 py::object callback) {
    auto holder = std::make_shared<CallableHolder>(std::move(callback), &sensor, reader);
    return (sensor.*start)(first, Callback(Adapter<Reading>(holder)));
}

// Runs with the interpreter lock given up (call_guard), so that a reader
// waiting for the lock to deliver can finish its cycle and be joined.
void stopReader(BNO055& sensor, Reader reader, void (BNO055::*stop)()) {
    if (t_delivery != nullptr && t_delivery->owner == &sensor && t_delivery->reader == reader) {
        // Joining the thread we run on could never end.
        throw std::runtime_error("A reader cannot be stopped from its own callback");
    }
    (sensor.*stop)();
}

// ---------------------------------------------------------------------------
// Docstrings
// ---------------------------------------------------------------------------

constexpr const char* MODULE_DOC = "Python bindings for strixkit C++ library";
constexpr const char* DOC_SET_AXIS_REMAP =
    "Set axis remapping (P0-P7 per datasheet Table 3-37). Must call in CONFIGMODE or will "
    "auto-switch.";
constexpr const char* DOC_SET_AXIS_SIGN = "Set axis sign remapping (P0-P7 per datasheet Table 3-37).";
constexpr const char* DOC_GET_ALL_DATA =
    "Single 45-byte burst read returning all sensor outputs atomically. 8x fewer I2C "
    "transactions vs reading sensors individually.";
constexpr const char* DOC_TO_EULER_DEGREES = "Convert Quaternion to Euler angles in degrees";
constexpr const char* DOC_START_ASYNC =
    "Start background async polling at rate_hz Hz. Callback(AllData) called from C++ thread "
    "with GIL held.";
constexpr const char* DOC_STOP_ASYNC = "Stop the background async reading thread.";
constexpr const char* DOC_START_RAW =
    "Start background raw burst async reading at rate_hz Hz. Callback(RawSensorData) called "
    "from C++ thread.";
constexpr const char* DOC_STOP_RAW = "Stop the background raw async reading thread.";
constexpr const char* DOC_START_IRQ =
    "Start GPIO IRQ-driven reading on gpio_pin (libgpiod). Callback(RawSensorData) fires on "
    "rising edge.";
constexpr const char* DOC_STOP_IRQ = "Stop the GPIO IRQ-driven reading thread.";

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

void registerEnums(py::module_& m) {
    using strix::OpMode;
    py::enum_<OpMode>(m, "OpMode")
        .value("Config", OpMode::Config)
        .value("AccOnly", OpMode::AccOnly)
        .value("MagOnly", OpMode::MagOnly)
        .value("GyroOnly", OpMode::GyroOnly)
        .value("AccMag", OpMode::AccMag)
        .value("AccGyro", OpMode::AccGyro)
        .value("MagGyro", OpMode::MagGyro)
        .value("AMG", OpMode::AMG)
        .value("IMUPlus", OpMode::IMUPlus)
        .value("Compass", OpMode::Compass)
        .value("M4G", OpMode::M4G)
        .value("NDOF_FMC_Off", OpMode::NDOF_FMC_Off)
        .value("NDOF", OpMode::NDOF)
        .export_values();

    // Exported before AxisMapSign, so that the module attributes P0..P7 end
    // up being the AxisMapSign members.
    using strix::AxisMapConfig;
    py::enum_<AxisMapConfig>(m, "AxisMapConfig")
        .value("P0", AxisMapConfig::P0)
        .value("P1", AxisMapConfig::P1)
        .value("P2", AxisMapConfig::P2)
        .value("P3", AxisMapConfig::P3)
        .value("P4", AxisMapConfig::P4)
        .value("P5", AxisMapConfig::P5)
        .value("P6", AxisMapConfig::P6)
        .value("P7", AxisMapConfig::P7)
        .export_values();

    using strix::AxisMapSign;
    py::enum_<AxisMapSign>(m, "AxisMapSign")
        .value("P0", AxisMapSign::P0)
        .value("P1", AxisMapSign::P1)
        .value("P2", AxisMapSign::P2)
        .value("P3", AxisMapSign::P3)
        .value("P4", AxisMapSign::P4)
        .value("P5", AxisMapSign::P5)
        .value("P6", AxisMapSign::P6)
        .value("P7", AxisMapSign::P7)
        .export_values();
}

void registerValueClasses(py::module_& m) {
    using strix::CalibrationStatus;
    using strix::Diagnostics;
    using strix::Quaternion;
    using strix::Vector3;

    py::class_<Vector3>(m, "Vector3")
        .def(py::init<float, float, float>(), py::arg("x") = 0.0, py::arg("y") = 0.0, py::arg("z") = 0.0)
        .def_readwrite("x", &Vector3::x)
        .def_readwrite("y", &Vector3::y)
        .def_readwrite("z", &Vector3::z)
        .def("__repr__", &reprVector3);

    py::class_<Quaternion>(m, "Quaternion")
        .def(py::init<float, float, float, float>(), py::arg("w") = 1.0, py::arg("x") = 0.0, py::arg("y") = 0.0,
             py::arg("z") = 0.0)
        .def_readwrite("w", &Quaternion::w)
        .def_readwrite("x", &Quaternion::x)
        .def_readwrite("y", &Quaternion::y)
        .def_readwrite("z", &Quaternion::z)
        .def("__repr__", &reprQuaternion);

    py::class_<CalibrationStatus>(m, "CalibrationStatus")
        .def_readwrite("sys", &CalibrationStatus::sys)
        .def_readwrite("gyro", &CalibrationStatus::gyro)
        .def_readwrite("accel", &CalibrationStatus::accel)
        .def_readwrite("mag", &CalibrationStatus::mag)
        .def("is_fully_calibrated", &CalibrationStatus::isFullyCalibrated)
        .def("__repr__", &reprCalibrationStatus);

    py::class_<Diagnostics>(m, "Diagnostics")
        .def_readwrite("write_failures", &Diagnostics::write_failures)
        .def_readwrite("read_failures", &Diagnostics::read_failures)
        .def_readwrite("reconnect_attempts", &Diagnostics::reconnect_attempts)
        .def("__repr__", &reprDiagnostics);

    // Vector and quaternion members are returned as views into the parent
    // (def_readwrite keeps the parent alive); assigning one copies it in.
    using Raw = BNO055::RawSensorData;
    py::class_<Raw>(m, "RawSensorData")
        .def_readwrite("accel", &Raw::accel)
        .def_readwrite("mag", &Raw::mag)
        .def_readwrite("gyro", &Raw::gyro)
        .def("__repr__", &reprRawSensorData);

    using All = BNO055::AllData;
    py::class_<All>(m, "AllData")
        .def(py::init<>())
        .def_readwrite("accel", &All::accel)
        .def_readwrite("mag", &All::mag)
        .def_readwrite("gyro", &All::gyro)
        .def_readwrite("euler", &All::euler)
        .def_readwrite("linear_accel", &All::linear_accel)
        .def_readwrite("gravity", &All::gravity)
        .def_readwrite("quat", &All::quat)
        .def_readwrite("temp", &All::temp)
        .def("__repr__", &reprAllData);
}

void registerSensor(py::module_& m) {
    using strix::OpMode;
    using Raw = BNO055::RawSensorData;
    using All = BNO055::AllData;
    using GilRelease = py::call_guard<py::gil_scoped_release>;

    // The destructor stops and joins the readers; it runs with the
    // interpreter lock given up so that a reader blocked on the lock for a
    // delivery can end. The callable holders take the lock back to drop
    // their references.
    py::class_<BNO055>(m, "BNO055", py::release_gil_before_calling_cpp_dtor())
        .def(py::init(
                 [](uint8_t address, const std::string& device) { return std::make_unique<BNO055>(address, device); }),
             py::arg("address") = 40, py::arg("device") = "/dev/i2c-1")
        // 1-7: bring-up and configuration
        .def("begin", &BNO055::begin, py::arg("mode") = OpMode::NDOF)
        .def("reset", &BNO055::reset)
        .def("set_mode", &BNO055::setMode, py::arg("mode"))
        .def("get_mode", &BNO055::getMode)
        .def("set_ext_crystal_use", &BNO055::setExtCrystalUse, py::arg("use_xtal"))
        .def("set_axis_remap", &BNO055::setAxisRemap, py::arg("config"), DOC_SET_AXIS_REMAP)
        .def("set_axis_sign", &BNO055::setAxisSign, py::arg("sign"), DOC_SET_AXIS_SIGN)
        // 8-17: readings; a failed transfer gives None
        .def("get_accelerometer", &BNO055::getAccelerometerNoexcept)
        .def("get_magnetometer", &BNO055::getMagnetometerNoexcept)
        .def("get_gyroscope", &BNO055::getGyroscopeNoexcept)
        .def("get_euler_angles", &BNO055::getEulerAnglesNoexcept)
        .def("get_linear_acceleration", &BNO055::getLinearAccelerationNoexcept)
        .def("get_gravity", &BNO055::getGravityNoexcept)
        .def("get_quaternion", &BNO055::getQuaternionNoexcept)
        .def("get_temperature", &BNO055::getTemperatureNoexcept)
        .def("get_raw_sensor_data", &BNO055::getRawSensorDataNoexcept)
        .def("get_all_data", &BNO055::getAllDataNoexcept, DOC_GET_ALL_DATA)
        // 18-25: calibration and diagnostics
        .def("get_calibration_status",
             [](BNO055& self) -> std::optional<strix::CalibrationStatus> {
                 try {
                     return self.getCalibrationStatus();
                 } catch (...) {
                     return std::nullopt;
                 }
             })
        .def("get_diagnostics", &BNO055::getDiagnostics)
        .def(
            "save_calibration_file",
            [](BNO055& self, const std::string& filepath) { return self.saveCalibrationFile(filepath); },
            py::arg("filepath"))
        .def(
            "load_calibration_file",
            [](BNO055& self, const std::string& filepath) { return self.loadCalibrationFile(filepath); },
            py::arg("filepath"))
        .def(
            "enable_auto_calibration",
            [](BNO055& self, const std::string& filepath) { self.enableAutoCalibration(filepath); },
            py::arg("filepath"))
        .def("disable_auto_calibration", &BNO055::disableAutoCalibration)
        .def("get_sensor_offsets",
             [](BNO055& self) {
                 strix::OffsetsBlock block{};
                 if (!self.getSensorOffsets(block)) {
                     throw std::runtime_error("Failed to get sensor offsets");
                 }
                 return block;
             })
        .def(
            "set_sensor_offsets", [](BNO055& self, const OffsetsArg& data) { self.setSensorOffsets(data.bytes); },
            py::arg("data"))
        // 26-27: power modes; never raise
        .def("enter_suspend_mode",
             [](BNO055& self) {
                 try {
                     self.enterSuspendMode();
                 } catch (...) {
                 }
             })
        .def("enter_normal_mode",
             [](BNO055& self) {
                 try {
                     self.enterNormalMode();
                 } catch (...) {
                 }
             })
        // 28-33: background readers
        .def(
            "start_async_reading",
            [](BNO055& self, double rate_hz, py::object callback) {
                return startReader<All>(self, Reader::Async, &BNO055::startAsyncReading, rate_hz, std::move(callback));
            },
            py::arg("rate_hz"), py::arg("callback"), GilRelease(), DOC_START_ASYNC)
        .def(
            "stop_async_reading", [](BNO055& self) { stopReader(self, Reader::Async, &BNO055::stopAsyncReading); },
            GilRelease(), DOC_STOP_ASYNC)
        .def(
            "start_raw_async_reading",
            [](BNO055& self, double rate_hz, py::object callback) {
                return startReader<Raw>(self, Reader::Raw, &BNO055::startRawAsyncReading, rate_hz, std::move(callback));
            },
            py::arg("rate_hz"), py::arg("callback"), GilRelease(), DOC_START_RAW)
        .def(
            "stop_raw_async_reading", [](BNO055& self) { stopReader(self, Reader::Raw, &BNO055::stopRawAsyncReading); },
            GilRelease(), DOC_STOP_RAW)
        .def(
            "start_interrupt_driven_reading",
            [](BNO055& self, int gpio_pin, py::object callback) {
                return startReader<Raw>(self, Reader::Interrupt, &BNO055::startInterruptDrivenReading, gpio_pin,
                                        std::move(callback));
            },
            py::arg("gpio_pin"), py::arg("callback"), GilRelease(), DOC_START_IRQ)
        .def(
            "stop_interrupt_driven_reading",
            [](BNO055& self) { stopReader(self, Reader::Interrupt, &BNO055::stopInterruptDrivenReading); },
            GilRelease(), DOC_STOP_IRQ);
}

}  // namespace

PYBIND11_MODULE(strixa, m) {
    m.doc() = MODULE_DOC;
    registerEnums(m);
    registerValueClasses(m);
    registerSensor(m);
    strixa::registerSystemInfo(m);
    m.def("to_euler_degrees", &strix::toEulerDegrees, py::arg("q").none(false), DOC_TO_EULER_DEGREES);
}
