// Single readings and the burst: brings a BNO055 up, reads outputs one by
// one in the three forms the driver offers (throwing, optional, default),
// then every output at once in one 45-byte burst.
//
//   bno055_readings [DEVICE [ADDRESS]]    I2C (default /dev/i2c-1 0x28)
//   bno055_readings --uart DEVICE         UART at 115200 baud
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <strix/bno055.hpp>

int main(int argc, char** argv) {
    std::unique_ptr<strix::BNO055> imu;
    if (argc == 3 && std::strcmp(argv[1], "--uart") == 0) {
        strix::BNO055::UARTConfig uart;
        uart.device = argv[2];
        imu = std::make_unique<strix::BNO055>(uart);
    } else if (argc <= 3 && (argc < 2 || argv[1][0] != '-')) {
        const char* device = argc > 1 ? argv[1] : "/dev/i2c-1";
        const unsigned long address = argc > 2 ? std::strtoul(argv[2], nullptr, 0) : 0x28;
        imu = std::make_unique<strix::BNO055>(static_cast<uint8_t>(address), device);
    } else {
        std::fprintf(stderr, "usage: %s [DEVICE [ADDRESS]] | --uart DEVICE\n", argv[0]);
        return 2;
    }

    // begin resets the chip and selects the fusion mode; it logs why it fails.
    if (!imu->begin(strix::OpMode::NDOF)) return 1;

    // Throwing form: an IMUError when the transfer fails after all retries.
    try {
        const strix::Vector3 a = imu->getAccelerometer();
        std::printf("acceleration   %8.2f %8.2f %8.2f m/s^2\n", a.x, a.y, a.z);
    } catch (const strix::IMUError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }

    // Optional form: empty on failure, no exception. These are the chip's
    // own Euler registers (heading clockwise, roll and pitch as the datasheet
    // defines them), not the aerospace angles of toEulerDegrees below.
    if (const auto euler = imu->getEulerAnglesNoexcept()) {
        std::printf("chip euler (rad)  roll %.3f  pitch %.3f  heading %.3f  (chip's Euler registers)\n", euler->x,
                    euler->y, euler->z);
    }

    // Default form: a neutral value on failure (here 0 degrees).
    std::printf("temperature    %d C\n", imu->getTemperatureOrDefault());

    // The burst: every output from one instant, in one transfer.
    const auto all = imu->getAllDataNoexcept();
    if (!all) {
        std::fprintf(stderr, "burst read failed\n");
        return 1;
    }
    const strix::Vector3 deg = strix::toEulerDegrees(all->quat);
    std::printf("quaternion     w %.4f  x %.4f  y %.4f  z %.4f\n", all->quat.w, all->quat.x, all->quat.y, all->quat.z);
    std::printf("orientation    roll %.1f  pitch %.1f  yaw %.1f degrees  (toEulerDegrees, aerospace)\n", deg.x, deg.y,
                deg.z);
    std::printf("gravity        %8.2f %8.2f %8.2f m/s^2\n", all->gravity.x, all->gravity.y, all->gravity.z);
    std::printf("linear accel   %8.2f %8.2f %8.2f m/s^2\n", all->linear_accel.x, all->linear_accel.y,
                all->linear_accel.z);
    std::printf("magnetic field %8.2f %8.2f %8.2f uT\n", all->mag.x, all->mag.y, all->mag.z);
    std::printf("angular rate   %8.3f %8.3f %8.3f rad/s\n", all->gyro.x, all->gyro.y, all->gyro.z);
    return 0;
}
