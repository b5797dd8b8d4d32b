// The force-override flag: a file recording that an operator broke the channels' force_on
// redaction lock, and why. It stays in force until someone deletes it by hand.
#pragma once

#include "redaction/audit.hpp"
#include "redaction/error.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace vellomar::redaction::toggle {

class ForceOverrideFlag {
public:
    explicit ForceOverrideFlag(std::filesystem::path path) : path_(std::move(path)) {}

    // Writes the record {started_at, operator, channels, reason} over any earlier flag, then
    // audits one CRITICAL force_on_override event per channel. Nothing is audited when the flag
    // cannot be written.
    std::expected<void, RedactionError> activate(std::string operator_name, const std::vector<std::string>& channels,
                                                 const std::string& reason, audit::AuditSink& sink) const;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace vellomar::redaction::toggle
