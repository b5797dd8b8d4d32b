/*
 * Builds an error's display text from a prefix chosen by its kind and the stored detail. A
 * compilation error also names its rule, and for a missing key the detail is the agent id itself.
 */
#include "redaction/error.hpp"

#include <fmt/core.h>

namespace vellomar::redaction {

std::string RedactionError::to_string() const {
    switch (kind_) {
        case Kind::Vault: return fmt::format("redaction vault error: {}", detail_);
        case Kind::RuleCompilation: return fmt::format("rule '{}' compilation failed: {}", rule_id_, detail_);
        case Kind::Crypto: return fmt::format("redaction crypto error: {}", detail_);
        case Kind::MissingKey: return fmt::format("missing redaction key for agent '{}'", detail_);
        case Kind::InvalidToken: return fmt::format("invalid token: {}", detail_);
        case Kind::Config: return fmt::format("redaction config error: {}", detail_);
        case Kind::Io: return fmt::format("redaction io error: {}", detail_);
        case Kind::Sqlite: return fmt::format("redaction sqlite error: {}", detail_);
        case Kind::Identity: return fmt::format("redaction identity error: {}", detail_);
        case Kind::Toml: return fmt::format("redaction toml error: {}", detail_);
        case Kind::Json: return fmt::format("redaction json error: {}", detail_);
    }
    // Each enumerator returns above, so only a kind value outside the enumeration gets here and
    // shows its bare detail.
    return detail_;
}

}  // namespace vellomar::redaction
