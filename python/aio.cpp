// The asyncio forms of BNO055: readings(), raw_readings() and
// interrupt_events() (async iterators over the readers), begin_async() and
// `async with`. They are written in Python (strixa/_aio.py) and bound here
// so that they show beside the other methods, with the stub's docstrings.

#include <string>

#include "binding.hpp"
#include "docstrings.hpp"
#include "logging.hpp"

namespace strixa {

namespace {

py::object aio(const char* name) {
    return py::module_::import("strixa._aio").attr(name);
}

using py::detail::const_name;
struct AllDataStream {
    static constexpr auto name = const_name("strixa.ReadingStream[strixa.AllData]");
};
struct RawStream {
    static constexpr auto name = const_name("strixa.ReadingStream[strixa.RawSensorData]");
};
struct EventStream {
    static constexpr auto name = const_name("strixa.ReadingStream[strixa.InterruptEvent]");
};
struct BoolCoroutine {
    static constexpr auto name = const_name("collections.abc.Coroutine[typing.Any, typing.Any, bool]");
};
struct SelfCoroutine {
    static constexpr auto name = const_name("collections.abc.Coroutine[typing.Any, typing.Any, strixa.BNO055]");
};
struct NoneCoroutine {
    static constexpr auto name = const_name("collections.abc.Coroutine[typing.Any, typing.Any, None]");
};

// The Python object of a sensor (signatures then name `self` as
// strixa.BNO055, not `object`).
py::object self(Sensor& s) {
    return py::cast(s, py::return_value_policy::reference);
}

}  // namespace

void registerAsyncio(py::module_& m, SensorClass& cls) {
    // Docstrings of the Python classes and functions of the package, which
    // take them from here (one source: the stub).
    py::dict docs;
    docs["ReadingStream"] = doc::ReadingStream;
    docs["ReadingStream_dropped"] = doc::ReadingStream_dropped;
    docs["ReadingStream_maxsize"] = doc::ReadingStream_maxsize;
    docs["ReadingStream_aclose"] = doc::ReadingStream_aclose;
    m.attr("_docs") = docs;

    cls.def(
           "readings",
           [](Sensor& s, double rate_hz, int maxsize) {
               return Typed<AllDataStream>(aio("readings")(self(s), rate_hz, maxsize));
           },
           py::arg("rate_hz"), py::arg("maxsize") = 16, doc::BNO055_readings)
        .def(
            "raw_readings",
            [](Sensor& s, double rate_hz, int maxsize) {
                return Typed<RawStream>(aio("raw_readings")(self(s), rate_hz, maxsize));
            },
            py::arg("rate_hz"), py::arg("maxsize") = 16, doc::BNO055_raw_readings)
        .def(
            "interrupt_events",
            [](Sensor& s, const std::string& chip_path, unsigned line, int maxsize) {
                return Typed<EventStream>(
                    aio("interrupt_events")(self(s), checkedPath(chip_path, "chip_path"), line, maxsize));
            },
            py::arg("chip_path"), py::arg("line"), py::arg("maxsize") = 16, doc::BNO055_interrupt_events)
        .def(
            "begin_async",
            [](Sensor& s, strix::OpMode mode) { return Typed<BoolCoroutine>(aio("begin_async")(self(s), mode)); },
            py::arg("mode") = strix::OpMode::NDOF, doc::BNO055_begin_async)
        .def(
            "__aenter__", [](Sensor& s) { return Typed<SelfCoroutine>(aio("aenter")(self(s))); },
            doc::BNO055___aenter__)
        .def(
            "__aexit__", [](Sensor& s, const py::args&) { return Typed<NoneCoroutine>(aio("aexit")(self(s))); },
            doc::BNO055___aexit__)
        .def(
            "_log",
            [](const Sensor& s, strix::LogLevel level, const std::string& message) {
                queueLog(s.logRoute(), level, message);
            },
            py::arg("level"), py::arg("message"), Call());
}

}  // namespace strixa
