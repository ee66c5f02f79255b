// The libc entry points this library stands in for. Each hands emulated
// paths and descriptors to the emulation and everything else to libc.
// fclose needs no hook: an emulated FILE is a cookie stream whose close
// callback ends the emulated descriptor.

// Our definitions must match the plain libc symbols, not fortified or
// 64-bit-offset aliases.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "emulation.hpp"
#include "gpio_cdev.hpp"
#include "real_libc.hpp"

namespace ip = strix::interpose;

// Fortified forms, declared by libc's headers only under _FORTIFY_SOURCE.
extern "C" {
// Stands in front of libc: an entry point asks the emulation first and calls the real function,
// reached through STRIX_REAL, when the emulation declines. The open family runs through openPath,
// openatPath and fopenPath, which also clear any emulated record of a number the system has just
// handed out. Calls on a descriptor look it up with findNode, while ioctl and close also consult
// the GPIO chip hooks. The checked variants test their sizes or flags and then join the same
// paths.
[[noreturn]] void __chk_fail(void);
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);
ssize_t __read_chk(int fd, void* buf, size_t n, size_t buflen);
int __poll_chk(struct pollfd* fds, nfds_t n, int timeout, size_t fdslen);
}

namespace {

bool needsMode(int flags) {
    // O_TMPFILE contains the O_DIRECTORY bit, so the whole mask is compared. A plain bit test
    // would take O_DIRECTORY alone for a call with a mode and read an argument that was not
    // passed.
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// A descriptor number from the real system cannot still be an emulated one.
int fromSystem(int fd) {
    // A number can be freed by a route without a hook here, such as a raw system call, which
    // leaves an old record behind. A failed open has no number to clear.
    if (fd >= 0) ip::forgetStale(fd);
    if (fd >= 0) ip::forgetGpioChip(fd);
    return fd;
}

template <typename RealOpen>
int openPath(RealOpen real_open, const char* path, int flags, mode_t mode) {
    // The true result and the descriptor are separate answers: an emulated path that refuses the
    // open yields true with -1, and the real file system must not be tried then.
    int fd = -1;
    if (ip::openEmulated(path, flags, &fd) || ip::openGpioChip(path, flags, &fd)) return fd;
    return fromSystem(real_open(path, flags, mode));
}

template <typename RealOpenat>
int openatPath(RealOpenat real_openat, int dirfd, const char* path, int flags, mode_t mode) {
    int fd = -1;
    // Emulated paths are matched as given; a path relative to another
    // directory is never one of them.
    if ((dirfd == AT_FDCWD || (path != nullptr && path[0] == '/')) &&
        (ip::openEmulated(path, flags, &fd) || ip::openGpioChip(path, flags, &fd)))
        return fd;
    return fromSystem(real_openat(dirfd, path, flags, mode));
}

template <typename RealFopen>
FILE* fopenPath(RealFopen real_fopen, const char* path, const char* mode) {
    // Tells an emulated open that failed, where f is null and handled is true, from a path that is
    // not emulated.
    bool handled = false;
    FILE* f = ip::fopenEmulated(path, mode, &handled);
    if (handled) return f;
    f = real_fopen(path, mode);
    if (f != nullptr) fromSystem(STRIX_REAL(fileno)(f));
    return f;
}

template <typename RealLseek, typename Off>
Off seekFd(RealLseek real_lseek, int fd, Off offset, int whence) {
    if (auto node = ip::findNode(fd)) {
        const off64_t r = ip::nodeSeek(*node, offset, whence);
        // Matters where off_t has 32 bits: a position of 3000000000 exceeds 2147483647 and cannot
        // be returned. The node has already moved by then. An error result of -1 passes through
        // with its errno.
        if (r > off64_t(std::numeric_limits<Off>::max())) {
            errno = EOVERFLOW;
            return -1;
        }
        return Off(r);
    }
    return real_lseek(fd, offset, whence);
}

}  // namespace

#pragma GCC visibility push(default)

extern "C" {

// A macro because va_start works only inside the function that has the ellipsis. The mode is
// fetched only when the flags call for it, as reading an absent argument is undefined.
#define STRIX_MODE_ARG(flags)           \
    mode_t mode = 0;                    \
    if (needsMode(flags)) {             \
        va_list ap;                     \
        va_start(ap, flags);            \
        mode = mode_t(va_arg(ap, int)); \
        va_end(ap);                     \
    }

int open(const char* path, int flags, ...) {
    STRIX_MODE_ARG(flags)
    return openPath(STRIX_REAL(open), path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    // Passes the real open64, not open, so that on a 32-bit system real files keep large-file
    // support.
    STRIX_MODE_ARG(flags)
    return openPath(STRIX_REAL(open64), path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    STRIX_MODE_ARG(flags)
    return openatPath(STRIX_REAL(openat), dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    STRIX_MODE_ARG(flags)
    return openatPath(STRIX_REAL(openat64), dirfd, path, flags, mode);
}

#undef STRIX_MODE_ARG

// The fortified forms check that no mode was needed; libc's own aborts
// with its message when one was.
int __open_2(const char* path, int flags) {
    if (needsMode(flags)) return STRIX_REAL(__open_2)(path, flags);
    // openPath calls with three arguments, which __open_2 does not take, so plain open is used.
    // The mode of 0 is ignored, since these flags create nothing.
    return openPath(STRIX_REAL(open), path, flags, 0);
}

int __open64_2(const char* path, int flags) {
    if (needsMode(flags)) return STRIX_REAL(__open64_2)(path, flags);
    return openPath(STRIX_REAL(open64), path, flags, 0);
}

int __openat_2(int dirfd, const char* path, int flags) {
    if (needsMode(flags)) return STRIX_REAL(__openat_2)(dirfd, path, flags);
    return openatPath(STRIX_REAL(openat), dirfd, path, flags, 0);
}

int __openat64_2(int dirfd, const char* path, int flags) {
    if (needsMode(flags)) return STRIX_REAL(__openat64_2)(dirfd, path, flags);
    return openatPath(STRIX_REAL(openat64), dirfd, path, flags, 0);
}

FILE* fopen(const char* path, const char* mode) {
    return fopenPath(STRIX_REAL(fopen), path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    return fopenPath(STRIX_REAL(fopen64), path, mode);
}

// std::fstream writes through the descriptor of its FILE.
int fileno(FILE* f) noexcept {
    int fd = -1;
    if (ip::filenoEmulated(f, &fd)) return fd;
    return STRIX_REAL(fileno)(f);
}

int fileno_unlocked(FILE* f) noexcept {
    int fd = -1;
    if (ip::filenoEmulated(f, &fd)) return fd;
    return STRIX_REAL(fileno_unlocked)(f);
}

int close(int fd) {
    int rc = 0;
    if (ip::closeEmulated(fd, &rc)) return rc;
    // Must come before the real close: once that returns, another thread may be given the same
    // number, and forgetting it then would hit the new owner.
    ip::forgetGpioChip(fd);
    return STRIX_REAL(close)(fd);
}

ssize_t read(int fd, void* buf, size_t n) {
    if (auto node = ip::findNode(fd)) return ip::nodeRead(*node, buf, n);
    return STRIX_REAL(read)(fd, buf, n);
}

ssize_t __read_chk(int fd, void* buf, size_t n, size_t buflen) {
    if (n > buflen) __chk_fail();
    // Calls the hook above and not libc, so that emulated descriptors are served for fortified
    // callers too.
    return read(fd, buf, n);
}

ssize_t write(int fd, const void* buf, size_t n) {
    if (auto node = ip::findNode(fd)) return ip::nodeWrite(*node, buf, n);
    return STRIX_REAL(write)(fd, buf, n);
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
    if (auto node = ip::findNode(fd)) return ip::nodeWritev(*node, iov, iovcnt);
    return STRIX_REAL(writev)(fd, iov, iovcnt);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list ap;
    va_start(ap, request);
    // Taken as a pointer whatever the request. I2C_SLAVE passes a plain number in it, for example
    // 0x28, which i2cIoctl casts back to an integer.
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (auto node = ip::findNode(fd)) return ip::nodeIoctl(*node, request, arg);
    int rc = 0;
    // A descriptor may belong to a chip or to a line request; the first hook that claims it fills
    // rc and the second is then not asked.
    if (ip::gpioChipIoctl(fd, request, arg, &rc) || ip::gpioRequestIoctl(fd, request, arg, &rc)) return rc;
    return STRIX_REAL(ioctl)(fd, request, arg);
}

#if defined(__GLIBC__) && __TIMESIZE == 32 && __GLIBC_PREREQ(2, 34)
// ioctl as callers built with 64-bit time_t on a 32-bit system reach it.
int __ioctl_time64(int fd, unsigned long request, ...) noexcept;
int __ioctl_time64(int fd, unsigned long request, ...) noexcept {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (auto node = ip::findNode(fd)) return ip::nodeIoctl(*node, request, arg);
    int rc = 0;
    if (ip::gpioChipIoctl(fd, request, arg, &rc) || ip::gpioRequestIoctl(fd, request, arg, &rc)) return rc;
    // Must forward to the 64-bit-time entry point, because the caller's structures may hold 64-bit
    // times that plain ioctl would take for the 32-bit layout.
    return STRIX_REAL(__ioctl_time64)(fd, request, arg);
}
#endif

off_t lseek(int fd, off_t offset, int whence) noexcept {
    return seekFd(STRIX_REAL(lseek), fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) noexcept {
    return seekFd(STRIX_REAL(lseek64), fd, offset, whence);
}

int poll(struct pollfd* fds, nfds_t n, int timeout) {
    // One candidate is enough to send the whole array to pollMixed, as a single wait has to cover
    // real and emulated descriptors together. With n of 0 the loop does nothing and libc simply
    // waits out the timeout.
    for (nfds_t i = 0; i < n; ++i)
        if (ip::mayBeEmulated(fds[i].fd)) return ip::pollMixed(fds, n, timeout);
    return STRIX_REAL(poll)(fds, n, timeout);
}

int __poll_chk(struct pollfd* fds, nfds_t n, int timeout, size_t fdslen) {
    // Divides instead of multiplying n by the size, which could overflow for a huge n. With 8-byte
    // entries, 16 bytes hold 2, so n of 3 aborts.
    if (fdslen / sizeof(*fds) < n) __chk_fail();
    return poll(fds, n, timeout);
}

}  // extern "C"

#pragma GCC visibility pop
