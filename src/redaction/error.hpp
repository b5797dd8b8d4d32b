// The one error of the redaction subsystem: a kind and its display text ("redaction io error: …").
// Wrapped layer errors (I/O, SQLite, TOML, JSON, identity) keep their own text as the payload.
#pragma once

#include <string>

namespace vellomar::redaction {

// Values are created through the named factories, as the constructor is private; each factory
// fixes the kind that belongs to its payload. The prefix is added only by to_string, so detail()
// gives the payload alone.
class RedactionError {
public:
    // A new kind also needs a case in to_string, or its text will have no prefix.
    enum class Kind { Vault, RuleCompilation, Crypto, MissingKey, InvalidToken, Config, Io, Sqlite, Identity, Toml, Json };

    static RedactionError vault(std::string d) { return {Kind::Vault, std::move(d)}; }
    // The rule id comes first here but last in the constructor; the message becomes the detail.
    static RedactionError rule_compilation(std::string rule_id, std::string message) {
        return {Kind::RuleCompilation, std::move(message), std::move(rule_id)};
    }
    static RedactionError crypto(std::string d) { return {Kind::Crypto, std::move(d)}; }
    static RedactionError missing_key(std::string agent_id) { return {Kind::MissingKey, std::move(agent_id)}; }
    static RedactionError invalid_token(std::string d) { return {Kind::InvalidToken, std::move(d)}; }
    static RedactionError config(std::string d) { return {Kind::Config, std::move(d)}; }
    static RedactionError io(std::string d) { return {Kind::Io, std::move(d)}; }
    static RedactionError sqlite(std::string d) { return {Kind::Sqlite, std::move(d)}; }
    static RedactionError identity(std::string d) { return {Kind::Identity, std::move(d)}; }
    static RedactionError toml(std::string d) { return {Kind::Toml, std::move(d)}; }
    static RedactionError json(std::string d) { return {Kind::Json, std::move(d)}; }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    std::string to_string() const;

    // Compares kind, detail and rule id, so two errors of one kind with different texts are
    // unequal.
    friend bool operator==(const RedactionError&, const RedactionError&) = default;

private:
    RedactionError(Kind kind, std::string detail, std::string rule_id = {})
        : kind_(kind), detail_(std::move(detail)), rule_id_(std::move(rule_id)) {}

    Kind kind_;
    std::string detail_;
    // Stays empty for every factory except rule_compilation.
    std::string rule_id_;
};

}  // namespace vellomar::redaction
