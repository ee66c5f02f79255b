// Hand-written command-line parsing for strix-bno055: options may come
// before or after the command, as --name VALUE or --name=VALUE.
#include "cli.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "cmd_view.hpp"

namespace strix::tool {

namespace {

// Commands as bits, so that each option lists where it applies.
enum : unsigned {
    CMD_DETECT = 1u << 0,
    CMD_READ = 1u << 1,
    CMD_STREAM = 1u << 2,
    CMD_CALIBRATE = 1u << 3,
    CMD_SAVE = 1u << 4,
    CMD_LOAD = 1u << 5,
    CMD_DIAGNOSTICS = 1u << 6,
    CMD_SIM_UART = 1u << 7,
    CMD_HELP = 1u << 8,
    CMD_VIEW = 1u << 9,
    CMD_SENSOR = CMD_DETECT | CMD_READ | CMD_STREAM | CMD_CALIBRATE | CMD_SAVE | CMD_LOAD | CMD_DIAGNOSTICS | CMD_VIEW,
    CMD_ALL = CMD_SENSOR | CMD_SIM_UART | CMD_HELP,
};

struct CommandInfo {
    const char* name;
    unsigned bit;
    int min_args;
    int max_args;
    const char* arg_name;  // for the missing-argument message
};

constexpr CommandInfo COMMANDS[] = {
    {"detect", CMD_DETECT, 0, 0, nullptr},
    {"read", CMD_READ, 0, 0, nullptr},
    {"stream", CMD_STREAM, 0, 0, nullptr},
    {"calibrate", CMD_CALIBRATE, 0, 0, nullptr},
    {"save-calibration", CMD_SAVE, 1, 1, "FILE"},
    {"load-calibration", CMD_LOAD, 1, 1, "FILE"},
    {"diagnostics", CMD_DIAGNOSTICS, 0, 0, nullptr},
    {"sim-uart", CMD_SIM_UART, 0, 0, nullptr},
    {"help", CMD_HELP, 0, 1, nullptr},
    {"view", CMD_VIEW, 0, 0, nullptr},
};

const CommandInfo* findCommand(std::string_view name) {
    for (const CommandInfo& c : COMMANDS) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

enum class Opt : uint8_t {
    Help,
    Version,
    Verbose,
    I2c,
    Address,
    Uart,
    Baud,
    Sim,
    Mode,
    Calibration,
    NoReset,
    DetectTimeout,
    Rate,
    Count,
    Duration,
    Format,
    Save,
    Timeout,
    SimChipId,
    Listen,
};

struct OptionInfo {
    const char* name;
    char short_name;
    Opt id;
    bool takes_value;
    unsigned commands;  // where the option applies
};

constexpr OptionInfo OPTIONS[] = {
    {"--help", 'h', Opt::Help, false, CMD_ALL},
    {"--version", 0, Opt::Version, false, CMD_ALL},
    {"--verbose", 'v', Opt::Verbose, false, CMD_ALL},
    {"--i2c", 0, Opt::I2c, true, CMD_SENSOR},
    {"--address", 0, Opt::Address, true, CMD_SENSOR},
    {"--uart", 0, Opt::Uart, true, CMD_SENSOR},
    {"--baud", 0, Opt::Baud, true, CMD_SENSOR},
    {"--sim", 0, Opt::Sim, false, CMD_SENSOR},
    {"--mode", 0, Opt::Mode, true, CMD_SENSOR},
    {"--calibration", 0, Opt::Calibration, true, CMD_SENSOR},
    {"--no-reset", 0, Opt::NoReset, false, CMD_SENSOR},
    {"--detect-timeout", 0, Opt::DetectTimeout, true, CMD_SENSOR},
    {"--rate", 0, Opt::Rate, true, CMD_STREAM},
    {"--count", 0, Opt::Count, true, CMD_STREAM | CMD_DIAGNOSTICS},
    {"--duration", 0, Opt::Duration, true, CMD_STREAM},
    {"--format", 0, Opt::Format, true, CMD_STREAM},
    {"--save", 0, Opt::Save, true, CMD_CALIBRATE | CMD_VIEW},
    {"--timeout", 0, Opt::Timeout, true, CMD_CALIBRATE},
    {"--sim-chip-id", 0, Opt::SimChipId, true, CMD_SENSOR | CMD_SIM_UART},
    {"--listen", 0, Opt::Listen, true, CMD_VIEW},
};

const OptionInfo* findLong(std::string_view name) {
    for (const OptionInfo& o : OPTIONS) {
        if (name == o.name) return &o;
    }
    return nullptr;
}

const OptionInfo* findShort(char c) {
    for (const OptionInfo& o : OPTIONS) {
        if (o.short_name == c) return &o;
    }
    return nullptr;
}

struct ModeName {
    const char* name;
    OpMode mode;
};

constexpr ModeName MODES[] = {
    {"Config", OpMode::Config},     {"AccOnly", OpMode::AccOnly}, {"MagOnly", OpMode::MagOnly},
    {"GyroOnly", OpMode::GyroOnly}, {"AccMag", OpMode::AccMag},   {"AccGyro", OpMode::AccGyro},
    {"MagGyro", OpMode::MagGyro},   {"AMG", OpMode::AMG},         {"IMUPlus", OpMode::IMUPlus},
    {"Compass", OpMode::Compass},   {"M4G", OpMode::M4G},         {"NDOF_FMC_Off", OpMode::NDOF_FMC_Off},
    {"NDOF", OpMode::NDOF},
};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Decimal, or hexadecimal after 0x; the whole text must be the number.
std::optional<unsigned long> parseUnsigned(const std::string& text) {
    std::string_view digits = text;
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
    }
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    for (char c : digits) {
        const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                                   : std::isdigit(static_cast<unsigned char>(c)) != 0;
        if (!ok) return std::nullopt;
    }
    return std::strtoul(std::string(digits).c_str(), nullptr, base);
}

std::optional<double> parseNumber(const std::string& text) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (*end != '\0' || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
    return v;
}

constexpr double MAX_RATE_HZ = 1000.0;

double parseRate(const std::string& text) {
    const auto v = parseNumber(text);
    if (!v || *v <= 0.0 || *v > MAX_RATE_HZ)
        throw UsageError("invalid rate '" + text + "': expected a positive number of Hz, at most 1000");
    return *v;
}

double parseSeconds(const std::string& option, const std::string& text, bool zero_allowed) {
    const auto v = parseNumber(text);
    if (!v || *v < 0.0 || (*v == 0.0 && !zero_allowed))
        throw UsageError("invalid value '" + text + "' for " + option + ": expected a " +
                         (zero_allowed ? "non-negative" : "positive") + " number of seconds");
    return *v;
}

long parseCount(const std::string& text) {
    const auto v = text.rfind("0x", 0) == 0 ? std::nullopt : parseUnsigned(text);
    if (!v || *v == 0) throw UsageError("invalid count '" + text + "': expected a positive whole number");
    return static_cast<long>(*v);
}

Format parseFormat(const std::string& text) {
    if (text == "table") return Format::Table;
    if (text == "csv") return Format::Csv;
    if (text == "json") return Format::Json;
    throw UsageError("invalid format '" + text + "': expected table, csv or json");
}

int32_t parseBaud(const std::string& text) {
    if (text == "115200") return 115200;
    if (text == "9600") return 9600;
    throw UsageError("invalid baud rate '" + text + "': the BNO055 speaks 115200 or 9600");
}

uint8_t parseChipId(const std::string& text) {
    const auto v = parseUnsigned(text);
    if (!v || *v > 0xFF) throw UsageError("invalid chip ID '" + text + "': expected 0x00 to 0xFF");
    return static_cast<uint8_t>(*v);
}

}  // namespace

uint8_t parseAddress(const std::string& text) {
    const auto v = parseUnsigned(text);
    if (!v || *v > 0x7F)
        throw UsageError("invalid I2C address '" + text + "': expected 0x00 to 0x7F (decimal or 0x hex)");
    return static_cast<uint8_t>(*v);
}

OpMode parseMode(const std::string& text) {
    for (const ModeName& m : MODES) {
        if (equalsIgnoreCase(text, m.name)) return m.mode;
    }
    std::string names;
    for (const ModeName& m : MODES) {
        if (!names.empty()) names += ", ";
        names += m.name;
    }
    throw UsageError("unknown mode '" + text + "': expected one of " + names);
}

const char* modeName(OpMode mode) {
    for (const ModeName& m : MODES) {
        if (m.mode == mode) return m.name;
    }
    return "unknown";
}

bool isFusionMode(OpMode mode) {
    return static_cast<uint8_t>(mode) >= static_cast<uint8_t>(OpMode::IMUPlus);
}

bool isCommand(const std::string& name) {
    return findCommand(name) != nullptr;
}

namespace {

Options parseArguments(int argc, const char* const* argv);

}  // namespace

Options parseCommandLine(int argc, const char* const* argv) {
    try {
        return parseArguments(argc, argv);
    } catch (const UsageError& e) {
        if (!e.command.empty()) throw;
        // Point at the help of the command the line names, if any.
        for (int i = 1; i < argc; ++i) {
            if (findCommand(argv[i]) && std::string_view(argv[i]) != "help") throw UsageError(e.what(), argv[i]);
        }
        throw;
    }
}

namespace {

Options parseArguments(int argc, const char* const* argv) {
    Options o;
    struct Seen {
        const OptionInfo* info;
        std::string spelling;
    };
    std::vector<Seen> seen;
    bool options_done = false;
    bool bus_i2c = false, bus_uart = false, bus_sim = false, address_set = false, baud_set = false;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            if (o.command.empty()) {
                if (!findCommand(arg)) throw UsageError("unknown command '" + arg + "'");
                o.command = arg;
            } else {
                o.args.push_back(arg);
            }
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }

        const OptionInfo* info = nullptr;
        std::string spelling = arg;
        std::optional<std::string> value;
        if (arg[1] == '-') {
            const size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                spelling = arg.substr(0, eq);
                value = arg.substr(eq + 1);
            }
            info = findLong(spelling);
        } else if (arg.size() == 2) {
            info = findShort(arg[1]);
        }
        if (!info) throw UsageError("unknown option '" + spelling + "'");
        if (!info->takes_value && value) throw UsageError("option '" + spelling + "' takes no value");
        if (info->takes_value && !value) {
            if (i + 1 >= argc) throw UsageError("option '" + spelling + "' needs a value");
            value = argv[++i];
        }
        seen.push_back({info, spelling});

        const std::string& v = value ? *value : spelling;
        switch (info->id) {
            case Opt::Help:
                o.help = true;
                break;
            case Opt::Version:
                o.version = true;
                break;
            case Opt::Verbose:
                o.verbose = true;
                break;
            case Opt::I2c:
                bus_i2c = true;
                o.bus = Bus::I2C;
                o.device = v;
                break;
            case Opt::Address:
                address_set = true;
                o.address = parseAddress(v);
                break;
            case Opt::Uart:
                bus_uart = true;
                o.bus = Bus::UART;
                o.device = v;
                break;
            case Opt::Baud:
                baud_set = true;
                o.baud = parseBaud(v);
                break;
            case Opt::Sim:
                bus_sim = true;
                o.bus = Bus::Sim;
                break;
            case Opt::Mode:
                o.mode = parseMode(v);
                break;
            case Opt::Calibration:
                o.calibration = v;
                break;
            case Opt::NoReset:
                o.no_reset = true;
                break;
            case Opt::DetectTimeout:
                o.detect_timeout = parseSeconds(spelling, v, true);
                break;
            case Opt::Rate:
                o.rate = parseRate(v);
                break;
            case Opt::Count:
                o.count = parseCount(v);
                break;
            case Opt::Duration:
                o.duration = parseSeconds(spelling, v, false);
                break;
            case Opt::Format:
                o.format = parseFormat(v);
                break;
            case Opt::Save:
                o.save = v;
                o.save_given = true;
                break;
            case Opt::Timeout:
                o.timeout = parseSeconds(spelling, v, false);
                break;
            case Opt::SimChipId:
                o.sim_chip_id = parseChipId(v);
                break;
            case Opt::Listen:
                parseListen(v);
                o.listen = v;
                break;
        }
    }

    if (o.help || o.version) return o;
    if (o.command.empty()) throw UsageError("no command given");

    const CommandInfo& cmd = *findCommand(o.command);
    for (const Seen& s : seen) {
        if (!(s.info->commands & cmd.bit))
            throw UsageError("option '" + s.spelling + "' does not apply to '" + o.command + "'", o.command);
    }
    if (static_cast<int>(o.args.size()) < cmd.min_args)
        throw UsageError("'" + o.command + "' needs a " + cmd.arg_name + " argument", o.command);
    if (static_cast<int>(o.args.size()) > cmd.max_args)
        throw UsageError("unexpected argument '" + o.args[static_cast<size_t>(cmd.max_args)] + "'", o.command);
    if (o.command == "help" && !o.args.empty() && !findCommand(o.args[0]))
        throw UsageError("unknown command '" + o.args[0] + "'");

    if (int(bus_i2c) + int(bus_uart) + int(bus_sim) > 1)
        throw UsageError("choose one of --i2c, --uart and --sim", o.command);
    if (address_set && o.bus != Bus::I2C) throw UsageError("--address applies to I2C only", o.command);
    if (baud_set && o.bus != Bus::UART) throw UsageError("--baud applies to --uart only", o.command);
    if (o.sim_chip_id && o.command != "sim-uart" && o.bus != Bus::Sim)
        throw UsageError("--sim-chip-id applies to --sim and sim-uart only", o.command);
    return o;
}

}  // namespace

// ---------------------------------------------------------------------------
// Help
// ---------------------------------------------------------------------------

std::string toolHelp() {
    return R"(Usage: strix-bno055 [OPTIONS] COMMAND [ARGS]

Check, watch and calibrate a Bosch BNO055 orientation sensor.

Commands:
  detect                 bring the chip up and say whether it was found
  read                   read every output once, with units
  stream                 print readings at a fixed rate (table, CSV or JSON lines)
  calibrate              show the calibration levels live and save the offsets
  save-calibration FILE  save the chip's calibration offsets to FILE
  load-calibration FILE  write the offsets saved in FILE to the chip
  diagnostics            exercise the bus and show the driver's failure counters
  sim-uart               serve a virtual BNO055 on a pseudo-terminal
  view                   show the sensor live in a web browser
  help [COMMAND]         show this help, or the help of COMMAND

Choosing the sensor (one of --i2c, --uart and --sim; I2C by default):
  --i2c DEVICE           I2C bus device (default /dev/i2c-1)
  --address ADDR         7-bit I2C address, decimal or 0x hex (default 0x28;
                         0x29 on boards that pull the COM3 pin high)
  --uart DEVICE          serial device of a chip strapped for UART
                         (PS1 high, PS0 low), e.g. /dev/ttyUSB0
  --baud RATE            UART speed: 115200 (default) or 9600
  --sim                  a virtual BNO055 inside this process: it turns slowly
                         and its calibration rises over a few seconds
  --mode MODE            operation mode (default NDOF): Config, AccOnly,
                         MagOnly, GyroOnly, AccMag, AccGyro, MagGyro, AMG,
                         IMUPlus, Compass, M4G, NDOF_FMC_Off, NDOF
  --calibration FILE     load the offsets in FILE right after bring-up
  --no-reset             attach to a chip that is already running instead of
                         resetting it, so that it keeps its calibration; the
                         mode is left as the chip has it unless --mode is given
  --detect-timeout S     give up when bring-up has not finished after S
                         seconds (default 15; 0 waits as long as the driver
                         retries, which is minutes on a silent device)

Other options:
  -v, --verbose          show the driver's information lines, and its warnings
                         and errors during bring-up as they happen
  -h, --help             show help (after a command: that command's help)
  --version              show the version

Bring-up resets the chip and takes about 0.7 s; "Detecting BNO055 on ..." is
shown on a terminal while it runs. The driver's warnings and errors appear on
standard error as "strix: warning: ..." lines, except during bring-up and
single operations, where they are held back and the reason of a failure is
reported once.

Exit status: 0 on success, 1 when the device, the chip or a file fails,
2 for a bad command line, 130 when calibrate is interrupted.
)";
}

std::string commandHelp(const std::string& command) {
    if (command == "detect") {
        return R"(Usage: strix-bno055 [SENSOR OPTIONS] detect

Bring the chip up (reset, base configuration, the requested mode) and report
whether a BNO055 was found, with the reason when it was not. With --no-reset,
checks only that the chip answers, and reports its mode.
)";
    }
    if (command == "read") {
        return R"(Usage: strix-bno055 [SENSOR OPTIONS] read

Bring the chip up and read every output once, in one 45-byte burst:
acceleration, linear acceleration and gravity (m/s²), magnetic field (µT),
angular rate (rad/s), Euler angles (radians and degrees), quaternion,
temperature (°C), and the four calibration levels.
)";
    }
    if (command == "stream") {
        return R"(Usage: strix-bno055 [SENSOR OPTIONS] stream [OPTIONS]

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
)";
    }
    if (command == "calibrate") {
        return R"(Usage: strix-bno055 [SENSOR OPTIONS] calibrate [OPTIONS]

Show the four calibration levels (system, gyroscope, accelerometer,
magnetometer; 0 to 3) as bars that update in place (one line per change when
the output is not a terminal), and save the offsets once all four reach 3.
Keep the sensor still for the gyroscope, rest it in several orientations for
the accelerometer and move it in a figure eight for the magnetometer.

Press Enter to save the offsets as they are now; Ctrl-C quits without saving
(exit status 130).

Options:
  --save FILE            where to save the offsets (default
                         ./bno055_calibration.bin; exactly 22 bytes)
  --timeout S            stop after S seconds and save the offsets as they are
                         then, with a warning when not fully calibrated

Calibration is lost when the chip resets: use the file with --calibration or
load-calibration, and --no-reset for later commands.
)";
    }
    if (command == "save-calibration") {
        return R"(Usage: strix-bno055 [SENSOR OPTIONS] save-calibration FILE

Read the chip's 22 bytes of calibration offsets and write them to FILE.
Bring-up resets the chip and with it the calibration: use --no-reset to save
the offsets of a chip that calibrated while running.
)";
    }
    if (command == "load-calibration") {
        return R"(Usage: strix-bno055 [SENSOR OPTIONS] load-calibration FILE

Write the offsets saved in FILE (exactly 22 bytes, as written by calibrate or
save-calibration) to the chip. The chip keeps them until it is reset: run
later commands with --no-reset, or give --calibration FILE to any command.
)";
    }
    if (command == "diagnostics") {
        return R"(Usage: strix-bno055 [SENSOR OPTIONS] diagnostics [OPTIONS]

Bring the chip up, read back its mode and calibration levels, run a series of
45-byte burst reads as fast as the bus allows, and show how many succeeded,
their average time, and the driver's counters of failed writes, failed reads
and reconnection attempts.

Options:
  --count N              number of burst reads (default 100)
)";
    }
    if (command == "sim-uart") {
        return R"(Usage: strix-bno055 sim-uart

Start a virtual BNO055 on a pseudo-terminal, print the terminal's path on one
line on standard output, and serve the chip's UART protocol until Ctrl-C or
SIGTERM, or until standard input closes when it is a pipe. Any program can
then talk to it as to a real chip, for instance:
  strix-bno055 --uart /dev/pts/3 stream

The virtual chip turns slowly, and its calibration levels rise over a few
seconds after each reset. It keeps its state between connections.

Testing aid (also valid with --sim):
  --sim-chip-id ID       answer ID instead of 0xA0 to CHIP_ID, to see how a
                         wrong chip is reported
)";
    }
    if (command == "view") return viewHelp();
    if (command == "help") {
        return R"(Usage: strix-bno055 help [COMMAND]

Show the tool's help, or the help of COMMAND.
)";
    }
    return {};
}

}  // namespace strix::tool
