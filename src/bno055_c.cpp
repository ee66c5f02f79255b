// The C interface: each function forwards to one driver operation and copies
// its result into the C records. A handle is the driver object itself.

#include "strix/bno055_c.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "strix/bno055.hpp"

namespace {

using strix::BNO055;

BNO055* driver(bno055_handle* handle) {
    return reinterpret_cast<BNO055*>(handle);
}

bno055_handle* toHandle(BNO055* sensor) {
    return reinterpret_cast<bno055_handle*>(sensor);
}

strix::OpMode toMode(int mode) {
    return static_cast<strix::OpMode>(static_cast<uint8_t>(mode));
}

// C callers cannot handle exceptions, so every driver call that may throw
// (IMUError, a mutex or thread that cannot be had, memory) runs through here
// and turns the exception into the function's failure value. glibc's thread
// cancellation unwinds as an exception that must keep going, so it is let
// through.
template <typename R, typename F>
R guarded(R failure, F&& call) {
    try {
        return call();
    }
#if defined(__GLIBCXX__)
    catch (abi::__forced_unwind&) {
        throw;
    }
#endif
    catch (...) {
        return failure;
    }
}

template <typename F>
void guardedVoid(F&& call) {
    guarded(false, [&] {
        call();
        return true;
    });
}

void copyOut(const strix::Vector3& v, bno055_vector3* out) {
    out->x = v.x;
    out->y = v.y;
    out->z = v.z;
}

void copyOut(const strix::Quaternion& q, bno055_quaternion* out) {
    out->w = q.w;
    out->x = q.x;
    out->y = q.y;
    out->z = q.z;
}

void copyOut(const BNO055::RawSensorData& d, bno055_raw_sensor_data* out) {
    copyOut(d.accel, &out->accel);
    copyOut(d.mag, &out->mag);
    copyOut(d.gyro, &out->gyro);
}

void copyOut(int8_t t, int8_t* out) {
    *out = t;
}

// The optional forms of the readings are noexcept: nothing to catch here.
template <typename Out, typename Value>
bool reading(bno055_handle* handle, Out* out, std::optional<Value> (BNO055::*read)() noexcept) {
    if (handle == nullptr || out == nullptr) {
        return false;
    }
    const std::optional<Value> value = (driver(handle)->*read)();
    if (!value) {
        return false;
    }
    copyOut(*value, out);
    return true;
}

// Holds the C function pointer and its user data in the driver's callback
// slot; two words, so std::function keeps it without allocating.
struct RawCallbackAdapter {
    bno055_raw_callback callback;
    void* user_data;

    void operator()(const BNO055::RawSensorData& data) const {
        bno055_raw_sensor_data copy;
        copyOut(data, &copy);
        callback(&copy, user_data);
    }
};

}  // namespace

extern "C" {

bno055_handle* bno055_create_i2c(uint8_t address, const char* device) {
    return guarded<bno055_handle*>(nullptr, [&] {
        const std::string_view path = device != nullptr ? device : "/dev/i2c-1";
        return toHandle(new BNO055(address, path));
    });
}

bno055_handle* bno055_create_uart(const char* device, int baud) {
    return guarded<bno055_handle*>(nullptr, [&] {
        BNO055::UARTConfig config;
        config.device = device != nullptr ? device : "/dev/ttyUSB0";
        config.baud = baud;
        config.timeout = 0.1;
        config.low_latency = false;
        return toHandle(new BNO055(config));
    });
}

void bno055_destroy(bno055_handle* handle) {
    delete driver(handle);
}

bool bno055_begin(bno055_handle* handle, int mode) {
    if (handle == nullptr) {
        return false;
    }
    return guarded(false, [&] { return driver(handle)->begin(toMode(mode)); });
}

bool bno055_reset(bno055_handle* handle) {
    if (handle == nullptr) {
        return false;
    }
    return guarded(false, [&] { return driver(handle)->reset(); });
}

void bno055_set_mode(bno055_handle* handle, int mode) {
    if (handle != nullptr) {
        guardedVoid([&] { driver(handle)->setMode(toMode(mode)); });
    }
}

int bno055_get_mode(bno055_handle* handle) {
    if (handle == nullptr) {
        return 0;
    }
    return guarded(0, [&] { return static_cast<int>(static_cast<uint8_t>(driver(handle)->getMode())); });
}

void bno055_set_ext_crystal_use(bno055_handle* handle, bool use_xtal) {
    if (handle != nullptr) {
        guardedVoid([&] { driver(handle)->setExtCrystalUse(use_xtal); });
    }
}

void bno055_enter_suspend_mode(bno055_handle* handle) {
    if (handle != nullptr) {
        guardedVoid([&] { driver(handle)->enterSuspendMode(); });
    }
}

void bno055_enter_normal_mode(bno055_handle* handle) {
    if (handle != nullptr) {
        guardedVoid([&] { driver(handle)->enterNormalMode(); });
    }
}

bool bno055_get_accelerometer(bno055_handle* handle, bno055_vector3* out) {
    return reading(handle, out, &BNO055::getAccelerometerNoexcept);
}

bool bno055_get_magnetometer(bno055_handle* handle, bno055_vector3* out) {
    return reading(handle, out, &BNO055::getMagnetometerNoexcept);
}

bool bno055_get_gyroscope(bno055_handle* handle, bno055_vector3* out) {
    return reading(handle, out, &BNO055::getGyroscopeNoexcept);
}

bool bno055_get_euler_angles(bno055_handle* handle, bno055_vector3* out) {
    return reading(handle, out, &BNO055::getEulerAnglesNoexcept);
}

bool bno055_get_linear_acceleration(bno055_handle* handle, bno055_vector3* out) {
    return reading(handle, out, &BNO055::getLinearAccelerationNoexcept);
}

bool bno055_get_gravity(bno055_handle* handle, bno055_vector3* out) {
    return reading(handle, out, &BNO055::getGravityNoexcept);
}

bool bno055_get_quaternion(bno055_handle* handle, bno055_quaternion* out) {
    return reading(handle, out, &BNO055::getQuaternionNoexcept);
}

bool bno055_get_temperature(bno055_handle* handle, int8_t* out) {
    return reading(handle, out, &BNO055::getTemperatureNoexcept);
}

bool bno055_get_raw_sensor_data(bno055_handle* handle, bno055_raw_sensor_data* out) {
    return reading(handle, out, &BNO055::getRawSensorDataNoexcept);
}

bool bno055_get_calibration_status(bno055_handle* handle, bno055_calibration_status* out) {
    if (handle == nullptr || out == nullptr) {
        return false;
    }
    return guarded(false, [&] {
        const strix::CalibrationStatus status = driver(handle)->getCalibrationStatus();
        out->sys = status.sys;
        out->gyro = status.gyro;
        out->accel = status.accel;
        out->mag = status.mag;
        return true;
    });
}

bool bno055_is_fully_calibrated(bno055_handle* handle) {
    if (handle == nullptr) {
        return false;
    }
    return guarded(false, [&] { return driver(handle)->getCalibrationStatus().isFullyCalibrated(); });
}

bool bno055_get_diagnostics(bno055_handle* handle, bno055_diagnostics* out) {
    if (handle == nullptr || out == nullptr) {
        return false;
    }
    return guarded(false, [&] {
        const strix::Diagnostics counters = driver(handle)->getDiagnostics();
        out->write_failures = counters.write_failures;
        out->read_failures = counters.read_failures;
        out->reconnect_attempts = counters.reconnect_attempts;
        return true;
    });
}

bool bno055_get_system_info(bno055_handle* handle, bno055_system_info* out) {
    if (handle == nullptr || out == nullptr) {
        return false;
    }
    return guarded(false, [&] {
        const std::optional<strix::SystemInfo> info = driver(handle)->getSystemInfoNoexcept();
        if (!info) {
            return false;
        }
        out->chip_id = info->chip_id;
        out->acc_id = info->acc_id;
        out->mag_id = info->mag_id;
        out->gyr_id = info->gyr_id;
        out->sw_rev = info->sw_rev;
        out->bl_rev = info->bl_rev;
        out->st_result = info->st_result;
        out->sys_status = info->sys_status;
        out->sys_err = info->sys_err;
        return true;
    });
}

const char* bno055_system_status_name(uint8_t sys_status) {
    return strix::systemStatusName(sys_status);
}

const char* bno055_system_error_name(uint8_t sys_err) {
    return strix::systemErrorName(sys_err);
}

bool bno055_save_calibration_file(bno055_handle* handle, const char* filepath) {
    if (handle == nullptr || filepath == nullptr) {
        return false;
    }
    return guarded(false, [&] { return driver(handle)->saveCalibrationFile(filepath); });
}

bool bno055_load_calibration_file(bno055_handle* handle, const char* filepath) {
    if (handle == nullptr || filepath == nullptr) {
        return false;
    }
    return guarded(false, [&] { return driver(handle)->loadCalibrationFile(filepath); });
}

void bno055_enable_auto_calibration(bno055_handle* handle, const char* filepath) {
    if (handle != nullptr && filepath != nullptr) {
        guardedVoid([&] { driver(handle)->enableAutoCalibration(filepath); });
    }
}

void bno055_disable_auto_calibration(bno055_handle* handle) {
    if (handle != nullptr) {
        guardedVoid([&] { driver(handle)->disableAutoCalibration(); });
    }
}

bool bno055_start_interrupt_driven_reading(bno055_handle* handle, int gpio_pin, bno055_raw_callback callback,
                                           void* user_data) {
    if (handle == nullptr || callback == nullptr) {
        return false;
    }
    return guarded(false, [&] {
        return driver(handle)->startInterruptDrivenReading(gpio_pin, RawCallbackAdapter{callback, user_data});
    });
}

void bno055_stop_interrupt_driven_reading(bno055_handle* handle) {
    if (handle != nullptr) {
        guardedVoid([&] { driver(handle)->stopInterruptDrivenReading(); });
    }
}

bno055_vector3 bno055_to_euler_degrees(const bno055_quaternion* q) {
    bno055_vector3 degrees = {0.0f, 0.0f, 0.0f};
    if (q != nullptr) {
        strix::Quaternion copy;
        copy.w = q->w;
        copy.x = q->x;
        copy.y = q->y;
        copy.z = q->z;
        guardedVoid([&] { copyOut(strix::toEulerDegrees(copy), &degrees); });
    }
    return degrees;
}

}  // extern "C"
