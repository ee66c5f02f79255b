// Log lines: to the caller's logger, or one line on standard error.
#include <cstdio>
#include <string>

#include "bno055_impl.hpp"

namespace strix {

namespace {

const char* levelTag(LogLevel level) {
    switch (level) {
        case LogLevel::Info:
            return "[INFO]";
        case LogLevel::Warning:
            return "[WARNING]";
        case LogLevel::Error:
            return "[ERROR]";
    }
    return "[ERROR]";
}

}  // namespace

void BNO055::Impl::log(LogLevel level, std::string_view message) const {
    if (logger) {
        logger(level, message);
        return;
    }
    std::string line = "[strix::BNO055] ";
    line += levelTag(level);
    line += ' ';
    line += message;
    line += '\n';
    // One write so that lines of different threads do not interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace strix
