// The force-override flag: a file recording that an operator broke the channels' force_on
// redaction lock, and why. It stays in force until someone deletes it by hand. The command
// line's --force-disable-redaction switch is its only writer; the dashboard reads it.
#pragma once

#include "redaction/audit.hpp"
#include "redaction/error.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vellomar::redaction {

struct ForceOverrideRecord {
    std::string started_at;
    std::string operator_name;  // "operator" in the file
    std::vector<std::string> channels;
    std::string reason;

    friend bool operator==(const ForceOverrideRecord&, const ForceOverrideRecord&) = default;
};

class ForceOverrideFlag {
public:
    explicit ForceOverrideFlag(std::filesystem::path path) : path_(std::move(path)) {}

    // Writes the record {started_at, operator, channels, reason} over any earlier flag, then
    // audits one CRITICAL force_on_override event per channel. Nothing is audited when the flag
    // cannot be written.
    std::expected<void, RedactionError> activate(std::string operator_name, const std::vector<std::string>& channels,
                                                 const std::string& reason, redaction::AuditSink& sink) const;

    // None when there is no flag file. The pretty and compact object forms and a four-element
    // array read alike; a malformed file is a Json error.
    std::expected<std::optional<ForceOverrideRecord>, RedactionError> read() const;
    bool active() const;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// "通道強制保護已被覆寫 — operator: … · since: … · channels: … · reason: …", or none without a flag.
std::expected<std::optional<std::string>, RedactionError> override_banner(const ForceOverrideFlag& flag);

// VELLOMAR_REDACTION must read off, false or 0 (any case, untrimmed) for
// --force-disable-redaction to be honoured.
bool redaction_switched_off(const std::optional<std::string>& value);

enum class ForceDisableOutcome { Refused, Activated, Failed };

// The --force-disable-redaction switch: refused (with a line on standard error) unless the
// redaction variable reads off; otherwise writes <home>/redaction/override.flag for every channel
// ("*") and its CRITICAL audit line, and says on standard error what happened. A failed write is
// reported but does not stop the command.
ForceDisableOutcome force_disable_from_cli(const std::filesystem::path& home,
                                           const std::optional<std::string>& redaction_variable,
                                           std::string operator_name);

}  // namespace vellomar::redaction
