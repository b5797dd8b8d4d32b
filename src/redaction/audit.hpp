// Redaction audit events and the sinks they go to. The file sink appends one JSON line per event
// to <home>/redaction/audit.jsonl, keeping one rotated generation beside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <variant>

namespace vellomar::redaction::audit {

// One channel's force_on lock broken by an operator.
struct ForceOnOverride {
    std::string operator_name;  // "operator" on the wire
    std::string channel;
    std::string severity;
};

using AuditEvent = std::variant<ForceOnOverride>;

// The event as one compact JSON object with its "event" kind and "ts", keys in ascending order.
std::string to_record(const AuditEvent& event);

// Where producers hand their events. A sink never reports failure to the producer.
class AuditSink {
public:
    virtual ~AuditSink() = default;
    virtual void emit(AuditEvent event) = 0;
};

class JsonlAuditSink final : public AuditSink {
public:
    static constexpr std::uint64_t DEFAULT_MAX_BYTES = 10'485'760;

    JsonlAuditSink(std::filesystem::path path, std::uint64_t max_bytes) : path_(std::move(path)), max_bytes_(max_bytes) {}

    // Rotates the file to "<name>.1" once it has reached max_bytes, then appends and syncs the
    // line. Failures are logged and the event is dropped.
    void emit(AuditEvent event) override;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::uint64_t max_bytes_;
    std::mutex lock_;
};

}  // namespace vellomar::redaction::audit
