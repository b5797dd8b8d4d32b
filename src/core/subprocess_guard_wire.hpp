// What the child guard and the process it guards say to each other (core/subprocess_guard.cpp
// and core/subprocess_guard_process.cpp alone include this). Notes on the control socket
// (sequenced packets, descriptors attached) go to the guard; what concerns one child goes on that
// child's own channel, a stream socket whose other end came with the request and is kept by the
// child's holder (the guard's process between the starter and the child).
#pragma once

#include <cstdint>

#include <sys/types.h>

namespace vellomar::core::child_guard::wire {

enum Op : std::int32_t {
    // To the guard. START: a child to start; descriptors: its channel and its three standard
    // streams; the channel then carries `length` bytes: the program's file, the working folder
    // (empty: the guard's), `argc` arguments and `envc` environment entries, each ended by a NUL.
    START = 1,
    // A child this process started itself (or an earlier guard did): killed with the rest;
    // descriptor: its process descriptor, when there is one.
    WATCH = 2,
    // That child is about to be reaped: its id may be handed out again.
    FORGET = 3,
    // On a child's channel, to its holder: the child is stopped; it and everything it started go.
    KILL = 4,
    // On a child's channel, to its holder: `value`, a signal, to the child alone, or to its process
    // group (else to it alone); nothing once the holder has reaped it, so never to an id reused.
    SIGNAL = 5,
    SIGNAL_GROUP = 6,
    // From the guard on the control socket, when its starter (the process that takes these
    // notes) runs, the first and each that replaces one: `value` is CONTAINED_BY_*.
    READY = 10,
    // On a child's channel: started (`value` its id; descriptor: its process descriptor), could
    // not be started (`value` the error number), ended (`value` its wait status).
    STARTED = 11,
    FAILED = 12,
    ENDED = 13,
};

// How the guard holds its children: a control group it empties at the end, or only as the
// subreaper that every orphan of theirs comes back to.
inline constexpr std::int32_t CONTAINED_BY_CGROUP = 1;
inline constexpr std::int32_t CONTAINED_BY_SUBREAPER = 2;

enum Session : std::int32_t { OWN_GROUP = 0, OWN_TERMINAL = 1 };

struct Note {
    std::int32_t op = 0;
    std::int32_t value = 0;  // a process id, an error number or a wait status
    std::int32_t pid = 0;    // READY: the starter's process id
    // START only.
    std::int32_t session = OWN_GROUP;
    std::int32_t nice = 0;  // the starting thread's, which a low-priority pool raised
    std::uint32_t argc = 0;
    std::uint32_t envc = 0;
    std::uint64_t length = 0;
};

// Far more than any command line the system builds; a larger request is refused.
inline constexpr std::uint64_t MAX_REQUEST = 64u << 20;
inline constexpr std::uint32_t MAX_STRINGS = 1u << 20;

}  // namespace vellomar::core::child_guard::wire
