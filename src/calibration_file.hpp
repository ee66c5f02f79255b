// Writing the calibration file: an atomic replace of the file the caller
// may write, as the kernel decides it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace strix {

enum class SaveResult { Ok, OpenFailed, WriteFailed };

// Writes `size` bytes as the whole content of the file at `path`.
SaveResult writeCalibrationFile(const std::string& path, const uint8_t* data, size_t size);

}  // namespace strix
