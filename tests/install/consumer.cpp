// Builds against the installed headers and library; prints the Euler angles
// of a quaternion (no sensor needed).
#include <cstdio>

#include <strix/bno055.hpp>

int main() {
    const strix::Vector3 e = strix::toEulerDegrees(strix::Quaternion{0.70710677f, 0, 0, -0.70710677f});
    std::printf("yaw %.1f\n", static_cast<double>(e.z));
    strix::BNO055 imu(0x28, "/nonexistent/i2c-1");
    imu.setLogger([](strix::LogLevel, std::string_view) {});
    return imu.begin() ? 1 : 0;  // no such device: begin must fail cleanly
}
