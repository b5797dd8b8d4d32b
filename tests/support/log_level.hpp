// Lowers the log filter to info for one test so that information lines can be asserted on.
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

}  // namespace vellomar::test
