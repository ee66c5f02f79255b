// strix-bno055 stream: readings at a fixed rate as a table, CSV or JSON lines.
#include <atomic>
#include <cerrno>
#include <cstring>

#include "core.hpp"
#include "format.hpp"

namespace strix::tool {

namespace {

using namespace std::chrono_literals;

constexpr auto STREAM_POLL = 50ms;

int cmdStream(const Options& o, ToolLog& log) {
    Sensor s = openSensor(o, log);
    const Format format = o.format.value_or(stdoutIsTerminal() ? Format::Table : Format::Csv);
    StreamWriter writer(format, stdout, format == Format::Table ? terminalColumns() : 0);
    if (!writer.header()) throw Failure(std::string("cannot write to standard output: ") + std::strerror(errno));

    std::atomic<bool> done{false};
    std::atomic<int> write_error{0};
    long rows = 0;        // touched by the reader thread only, until it is joined
    SignalWatch signals;  // before the reader starts, so that it inherits the mask
    const auto start = Clock::now();
    const bool started = s.imu->startAsyncReading(o.rate, [&](const BNO055::AllData& d) {
        if (done.load()) return;
        const double t = std::chrono::duration<double>(Clock::now() - start).count();
        if (o.duration > 0 && t >= o.duration) {
            done.store(true);  // the main thread may notice a little later
            return;
        }
        if (!writer.row(t, d)) {
            write_error.store(errno != 0 ? errno : EIO);
            done.store(true);
            return;
        }
        if (o.count > 0 && ++rows >= o.count) done.store(true);
    });
    if (!started) throw Failure("could not start reading");

    const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
    while (!done.load()) {
        if (signals.wait(STREAM_POLL)) break;
        if (o.duration > 0 && Clock::now() >= until) break;
    }
    // Stopped here, never from the callback: stop joins the reader thread.
    s.imu->stopAsyncReading();
    const int err = write_error.load();
    if (err != 0 && err != EPIPE) throw Failure(std::string("cannot write to standard output: ") + std::strerror(err));
    return EXIT_OK;
}

}  // namespace

extern const Command stream_command = {
    "stream",
    "stream",
    "print readings at a fixed rate (table, CSV or JSON lines)",
    true,
    0,
    0,
    nullptr,
    {"--rate", "--count", "--duration", "--format"},
    R"(Usage: strix-bno055 [SENSOR OPTIONS] stream [OPTIONS]

Print readings at a fixed rate until --count or --duration is reached, or
until Ctrl-C (which stops cleanly, exit status 0). A stop waits for the end of
the current period; a second Ctrl-C ends the tool at once.

Options:
  --rate HZ              readings per second, up to 1000 (default 10); the
                         fused outputs change at most 100 times a second
  --count N              stop after N readings
  --duration S           stop after S seconds
  --format FORMAT        table, csv or json (default: table on a terminal,
                         csv otherwise)

CSV has a header line; JSON has one object per line with the same names:
  time_s                        seconds since the stream started
  accel_x, accel_y, accel_z     acceleration, m/s²
  mag_x, mag_y, mag_z           magnetic field, µT
  gyro_x, gyro_y, gyro_z        angular rate, rad/s
  roll_deg, pitch_deg, heading_deg   Euler angles, degrees
  quat_w, quat_x, quat_y, quat_z     orientation quaternion
  linear_accel_x, _y, _z        acceleration without gravity, m/s²
  gravity_x, gravity_y, gravity_z    gravity vector, m/s²
  temp_c                        temperature, °C
The table shows time, Euler angles (yaw is the heading), acceleration, angular
rate, magnetic field (when the terminal is wide enough) and temperature.
)",
    cmdStream,
};

}  // namespace strix::tool
