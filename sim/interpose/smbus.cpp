#include "smbus.hpp"

#include <cerrno>
#include <cstring>

namespace strix::interpose {

namespace {

int fail(int err) {
    errno = err;
    return -1;
}

}  // namespace

int smbusOverI2c(uint16_t address, const i2c_smbus_ioctl_data* req,
                 const std::function<int(const i2c_rdwr_ioctl_data*)>& transfer) noexcept {
    if (req == nullptr) return fail(EFAULT);
    if (req->read_write != I2C_SMBUS_READ && req->read_write != I2C_SMBUS_WRITE) return fail(EINVAL);
    const bool read = req->read_write == I2C_SMBUS_READ;
    i2c_smbus_data* d = req->data;
    const bool needs_data = req->size != I2C_SMBUS_QUICK && !(req->size == I2C_SMBUS_BYTE && !read);
    if (needs_data && d == nullptr) return fail(EFAULT);

    // At most: the command and a block out, a block back.
    uint8_t out[I2C_SMBUS_BLOCK_MAX + 2] = {req->command};
    uint8_t in[I2C_SMBUS_BLOCK_MAX] = {};
    i2c_msg msgs[2] = {{address, 0, 1, out}, {address, I2C_M_RD, 0, in}};
    uint32_t count = 2;  // the usual form: [write command][read]
    switch (req->size) {
        case I2C_SMBUS_QUICK:
            // The address alone; the read/write bit is the data.
            msgs[0] = {address, uint16_t(read ? I2C_M_RD : 0), 0, out};
            count = 1;
            break;
        case I2C_SMBUS_BYTE:
            if (read) {
                msgs[0] = msgs[1];
                msgs[0].len = 1;
            }
            count = 1;
            break;
        case I2C_SMBUS_BYTE_DATA:
            if (read) {
                msgs[1].len = 1;
            } else {
                out[1] = d->byte;
                msgs[0].len = 2;
                count = 1;
            }
            break;
        case I2C_SMBUS_WORD_DATA:
            if (read) {
                msgs[1].len = 2;
            } else {
                out[1] = uint8_t(d->word & 0xFF);
                out[2] = uint8_t(d->word >> 8);
                msgs[0].len = 3;
                count = 1;
            }
            break;
        case I2C_SMBUS_PROC_CALL:
            out[1] = uint8_t(d->word & 0xFF);
            out[2] = uint8_t(d->word >> 8);
            msgs[0].len = 3;
            msgs[1].len = 2;
            break;
        case I2C_SMBUS_BLOCK_DATA:
            if (read) return fail(EOPNOTSUPP);
            if (d->block[0] == 0 || d->block[0] > I2C_SMBUS_BLOCK_MAX) return fail(EINVAL);
            std::memcpy(out + 1, d->block, d->block[0] + 1u);  // the count byte, then the data
            msgs[0].len = uint16_t(d->block[0] + 2);
            count = 1;
            break;
        case I2C_SMBUS_I2C_BLOCK_BROKEN:
        case I2C_SMBUS_I2C_BLOCK_DATA: {
            // The older form reads 32 bytes whatever the count says.
            const size_t len = read && req->size == I2C_SMBUS_I2C_BLOCK_BROKEN ? I2C_SMBUS_BLOCK_MAX : d->block[0];
            if (len == 0 || len > I2C_SMBUS_BLOCK_MAX) return fail(EINVAL);
            if (read) {
                msgs[1].len = uint16_t(len);
            } else {
                std::memcpy(out + 1, d->block + 1, len);
                msgs[0].len = uint16_t(len + 1);
                count = 1;
            }
            break;
        }
        default:
            return fail(EINVAL);
    }
    i2c_rdwr_ioctl_data rdwr{msgs, count};
    if (transfer(&rdwr) < 0) return -1;
    if (!read && req->size != I2C_SMBUS_PROC_CALL) return 0;
    switch (req->size) {
        case I2C_SMBUS_BYTE:
        case I2C_SMBUS_BYTE_DATA:
            d->byte = in[0];
            break;
        case I2C_SMBUS_WORD_DATA:
        case I2C_SMBUS_PROC_CALL:
            d->word = uint16_t(in[0] | in[1] << 8);
            break;
        case I2C_SMBUS_I2C_BLOCK_BROKEN:
        case I2C_SMBUS_I2C_BLOCK_DATA:
            d->block[0] = uint8_t(msgs[1].len);
            std::memcpy(d->block + 1, in, msgs[1].len);
            break;
        default:
            break;
    }
    return 0;
}

}  // namespace strix::interpose
