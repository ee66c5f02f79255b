// The on-disk copy of the MQTT queue (--mqtt-spool FILE), so that a restart
// of the tool sends what the last run could not.
//
// The file is a ring of fixed-size slots, one reading each, at the slot of
// its sequence number modulo the queue size: it never grows, and a new
// reading takes the slot of the one that is `slots` older, which is exactly
// the reading a full queue drops. Each slot carries a CRC, so a slot torn by
// a crash or a power cut is not taken for a reading. A mark (two copies
// written in turn, each with a counter and a CRC) records the first sequence
// number not yet delivered; readings before it are done.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "strix/bno055.hpp"

namespace strix::tool {

struct QueuedReading {
    uint64_t seq = 0;
    double time_s = 0.0;
    BNO055::AllData data;
};

class Spool {
public:
    // Opens FILE (creating it) and takes an exclusive lock on it; throws
    // Failure. A file written with another queue size is rewritten for this
    // one, keeping the newest readings.
    Spool(const std::string& path, size_t slots);
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // What the file held: the readings not yet delivered (oldest first), the
    // next sequence number, and how many waiting readings did not fit.
    std::vector<QueuedReading> pending;
    uint64_t next_seq = 0;
    long dropped_on_load = 0;

    // Stores one reading in its slot (one pwrite; safe beside markDone()).
    // False when the write failed.
    bool append(const QueuedReading& r);
    // Every reading before `seq` was delivered or dropped.
    bool markDone(uint64_t seq);
    // Asks the disk to keep what was written (for a power cut; a crash of
    // the tool alone loses nothing written).
    void sync();

    // Slot layout, exposed for the benchmark and the tests.
    static constexpr size_t SLOT_SIZE = 128;
    static constexpr size_t DATA_OFFSET = 128;

private:
    void load(size_t file_slots, uint64_t mark);
    void create(const std::string& path, size_t slots);

    std::string path_;
    int fd_ = -1;
    size_t slots_;
    uint64_t mark_counter_ = 0;
};

}  // namespace strix::tool
