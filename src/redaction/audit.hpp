// Redaction audit events and the sinks they go to. The file sink appends one JSON line per event
// to <home>/redaction/audit.jsonl, keeping one rotated generation beside it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace vellomar::redaction {

// A span of text replaced by a token.
struct Redact {
    std::string agent_id;
    std::optional<std::string> session_id;
    std::string source_category;
    std::optional<std::string> source_detail;
    std::string rule_id;
    std::string category;
    std::string token;
};

// A token put back (target ending "#expired" when the original had expired).
struct RestoreOk {
    std::string agent_id;
    std::string caller;
    std::string target;
    std::string token;
};

// A token left in place because its restore scope does not cover the caller.
struct RestoreDenied {
    std::string agent_id;
    std::string caller;
    std::string target;
    std::string token;
    std::string required_scope;
};

// A token with no vault entry visible to this agent and session.
struct RestoreMiss {
    std::string agent_id;
    std::string caller;
    std::string target;
    std::string token;
};

struct EgressDeny {
    std::string agent_id;
    std::string tool;
    std::string reason;
    std::uint64_t tokens_seen = 0;
};

struct EgressAllow {
    std::string agent_id;
    std::string tool;
    std::uint64_t tokens_restored = 0;
};

// One garbage-collection pass: each pass reports only its own count.
struct VaultGc {
    std::uint64_t expired_marked = 0;
    std::uint64_t purged = 0;
};

// One channel's force_on lock broken by an operator.
struct ForceOnOverride {
    std::string operator_name;  // "operator" on the wire
    std::string channel;
    std::string severity;
};

using AuditEvent =
    std::variant<Redact, RestoreOk, RestoreDenied, RestoreMiss, EgressDeny, EgressAllow, VaultGc, ForceOnOverride>;

// The event as one compact JSON object with its "event" kind and "ts", keys in ascending order;
// an error text when a field is not UTF-8.
std::expected<std::string, std::string> to_record(const AuditEvent& event);

// Where producers hand their events. A sink never reports failure to the producer.
class AuditSink {
public:
    virtual ~AuditSink() = default;
    virtual void emit(AuditEvent event) = 0;
};

class NullAuditSink final : public AuditSink {
public:
    void emit(AuditEvent) override {}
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

}  // namespace vellomar::redaction
