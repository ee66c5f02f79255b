// Arguments that need more than pybind11's stock conversions: the 7-bit I2C
// address and the 22-byte offsets block. A wrong value raises ValueError and
// a wrong type TypeError, both saying what is expected, before the driver is
// called. pybind11's first pass over overloads loads without conversion;
// there a mismatch only declines, so that another overload can match.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "strix/bno055.hpp"

namespace strixa {

struct AddressArg {
    uint8_t value = 0;
};

// A list, tuple, bytes or other sequence of exactly 22 ints 0..255. Sets,
// generators and other unordered or one-shot iterables are refused, since
// the order of the bytes is the register order.
struct OffsetsArg {
    strix::OffsetsBlock bytes{};
};

constexpr long MAX_I2C_ADDRESS = 0x7F;

inline std::string typeName(pybind11::handle h) {
    return pybind11::str(pybind11::type::handle_of(h).attr("__name__")).cast<std::string>();
}

}  // namespace strixa

namespace pybind11::detail {

template <>
struct type_caster<strixa::AddressArg> {
    PYBIND11_TYPE_CASTER(strixa::AddressArg, io_name("int", "int"));

    bool load(handle src, bool convert) {
        const bool is_int = PyLong_Check(src.ptr()) != 0 && PyBool_Check(src.ptr()) == 0;
        if (!is_int) {
            if (!convert) return false;
            throw type_error("address must be an int (a 7-bit I2C address such as 0x28), not " + strixa::typeName(src));
        }
        int overflow = 0;
        const long v = PyLong_AsLongAndOverflow(src.ptr(), &overflow);
        if (overflow != 0 || v < 0 || v > strixa::MAX_I2C_ADDRESS) {
            if (!convert) return false;
            throw value_error("address " + str(module_::import("builtins").attr("hex")(src)).cast<std::string>() +
                              " is out of range: a 7-bit I2C address is 0x00..0x7F");
        }
        value.value = static_cast<uint8_t>(v);
        return true;
    }

    static handle cast(const strixa::AddressArg& src, return_value_policy, handle) {
        return PyLong_FromLong(src.value);
    }
};

template <>
struct type_caster<strixa::OffsetsArg> {
    PYBIND11_TYPE_CASTER(strixa::OffsetsArg, io_name("collections.abc.Sequence[int]", "list[int]"));

    bool load(handle src, bool convert) {
        constexpr size_t N = std::tuple_size<strix::OffsetsBlock>::value;
        const bool is_bytes = PyBytes_Check(src.ptr()) != 0 || PyByteArray_Check(src.ptr()) != 0;
        if (!is_bytes && (PySequence_Check(src.ptr()) == 0 || PyUnicode_Check(src.ptr()) != 0)) {
            if (!convert) return false;
            throw type_error("data must be a sequence of 22 ints 0..255 in register order (list, tuple, bytes), not " +
                             strixa::typeName(src));
        }
        const ssize_t n = PySequence_Size(src.ptr());
        if (n < 0) throw error_already_set();
        if (static_cast<size_t>(n) != N) {
            if (!convert) return false;
            throw value_error("data must hold exactly 22 offset bytes, got " + std::to_string(n));
        }
        for (size_t i = 0; i < N; ++i) {
            object item = reinterpret_steal<object>(PySequence_GetItem(src.ptr(), static_cast<ssize_t>(i)));
            if (!item) throw error_already_set();
            if (PyLong_Check(item.ptr()) == 0 || PyBool_Check(item.ptr()) != 0) {
                if (!convert) return false;
                throw type_error("data[" + std::to_string(i) + "] must be an int 0..255, not " +
                                 strixa::typeName(item));
            }
            int overflow = 0;
            const long v = PyLong_AsLongAndOverflow(item.ptr(), &overflow);
            if (overflow != 0 || v < 0 || v > 255) {
                if (!convert) return false;
                throw value_error("data[" + std::to_string(i) + "] = " + str(item).cast<std::string>() +
                                  " is out of range 0..255");
            }
            value.bytes[i] = static_cast<uint8_t>(v);
        }
        return true;
    }

    static handle cast(const strixa::OffsetsArg& src, return_value_policy policy, handle parent) {
        return make_caster<strix::OffsetsBlock>::cast(src.bytes, policy, parent);
    }
};

}  // namespace pybind11::detail
