// SMBus transfers (the I2C_SMBUS request of i2c-dev) carried over plain I2C
// messages, as the kernel does for an adapter without SMBus support of its
// own (i2c_smbus_xfer_emulated).
#pragma once

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cstdint>
#include <functional>

namespace strix::interpose {

// Builds the messages of `req` for `address` and hands them to `transfer`
// in one combined transaction (I2C_RDWR: the message count, or -1 with
// errno). Returns 0, or -1 with errno (EINVAL for a bad request, EFAULT
// for a missing buffer, EOPNOTSUPP for an SMBus block read, which needs the
// adapter's own support).
int smbusOverI2c(uint16_t address, const i2c_smbus_ioctl_data* req,
                 const std::function<int(const i2c_rdwr_ioctl_data*)>& transfer) noexcept;

}  // namespace strix::interpose
