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

constexpr std::int64_t NANOSECONDS = 1000000000;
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
