// Appending one JSON-lines record so that concurrent writers, even in other processes, never
// interleave: one write() of the whole line on an O_APPEND descriptor.
#pragma once

#include "core/error.hpp"

#include <filesystem>
#include <string_view>

namespace vellomar::core {

struct AppendOptions {
    // Take an exclusive flock for the write, for logs whose readers take the shared lock.
    bool lock = false;
    // Mode when the file is created; audit logs are 0600.
    unsigned mode = 0644;
    bool create_parent = true;
};

// Appends `record` plus a line feed (the record must not contain one).
Result<void> append_line(const std::filesystem::path& path, std::string_view record, AppendOptions options = {});

}  // namespace vellomar::core
