// Lowers the log filter to info (or debug) for one test so that those lines can be asserted on.
#pragma once

#include "core/log.hpp"

namespace vellomar::test {

class InfoLogs {
public:
    InfoLogs() { log::set_filter(*log::Filter::parse("info")); }
    ~InfoLogs() { log::set_filter(log::Filter{}); }
    InfoLogs(const InfoLogs&) = delete;
    InfoLogs& operator=(const InfoLogs&) = delete;
};

// The same down to debug, for lines kept off a user's terminal that a test still asserts on.
class DebugLogs {
public:
    DebugLogs() { log::set_filter(*log::Filter::parse("debug")); }
    ~DebugLogs() { log::set_filter(log::Filter{}); }
    DebugLogs(const DebugLogs&) = delete;
    DebugLogs& operator=(const DebugLogs&) = delete;
};

}  // namespace vellomar::test
