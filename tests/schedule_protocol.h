// What a process of the tool under the schedule explorer and the explorer
// say to each other at each scheduling point: one fixed-size request (the
// call about to be made) and one fixed-size answer (go, with the virtual
// clock). Both ends run on the same machine: the structs cross as they are.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr char SCHEDULE_FD_VARIABLE[] = "VRXPORT_SCHEDULE_FD";
constexpr char SCHEDULE_REALTIME_VARIABLE[] = "VRXPORT_SCHEDULE_REALTIME";
constexpr char SCHEDULE_FAULT_VARIABLE[] = "VRXPORT_SCHEDULE_FAULT";
constexpr char SCHEDULE_STAMPS_VARIABLE[] = "VRXPORT_SCHEDULE_STAMPS_FD";
constexpr char SCHEDULE_TICK_VARIABLE[] = "VRXPORT_SCHEDULE_TICK";

constexpr std::int64_t NANOSECONDS = 1000000000;
constexpr std::int64_t MONOTONIC_START = 1000 * NANOSECONDS; // the virtual monotonic clock at 0
constexpr std::size_t POINT_CALL_SIZE = 16;
constexpr std::size_t POINT_NAME_SIZE = 64;

struct Point {
    char call[POINT_CALL_SIZE];  // "openat", "rename", "nanosleep"...
    char name[POINT_NAME_SIZE];  // the name the call is about, or ""
    char name2[POINT_NAME_SIZE]; // a rename's or link's new name, or ""
    std::int32_t fd;             // the descriptor it is about (or the directory of the name)
    std::int32_t last_errno;     // errno of the call after the previous point, or 0
    std::int64_t last_result;    // what that call returned
    std::int64_t sleep_ns;       // for a sleep, how long; otherwise -1
};

struct Go {
    std::int64_t virtual_ns; // the virtual clock (CLOCK_MONOTONIC) from now on
};

// The file system's time as the explorer keeps it, for scenarios with a
// tick: the virtual time at which each file (by inode) was last modified and
// last changed, set by the explorer from the calls each step made, in a file
// both ends map. A stat call reports those times, as virtual realtime
// rounded down to the tick, in place of the kernel's, so that two changes in
// one tick look alike whatever the real clock did; a file not in the table
// was made by the step under way.
constexpr std::size_t STAMP_TABLE_SIZE = 1024;

struct StampEntry {
    std::uint64_t inode;
    std::int64_t modified_ns; // virtual
    std::int64_t changed_ns;
};

struct StampTable {
    std::int64_t count;
    StampEntry entries[STAMP_TABLE_SIZE];
};
