// The emulated i2c-dev face of the C shim (needs the interposing library).
#include <string>

#include "strix_interpose.h"
#include "test_bench.h"
#include "test_bench.hpp"

extern "C" {

int bench_attach_i2c(const char* path, int address) {
    auto chip = benchNewChip();
    strix::sim::attachI2c(path, address, chip);
    benchSetCurrent(std::move(chip));
    return 0;
}

void bench_detach_i2c(const char* path) {
    strix::sim::detachI2c(path);
}

}  // extern "C"
