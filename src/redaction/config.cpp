/*
 * Describes how the redaction table of config.toml maps onto RedactionConfig, and reads it. The
 * Schema and EnumTexts specialisations are the tables the generic record reader works from, so
 * they have to stand before the read that instantiates them. A whole text is parsed to a tree
 * first and then takes the same path as a tree handed in. Reading does not call validate: a value
 * of the right type but out of range is returned and refused only there. asks_for_redaction goes
 * round the schemas and looks at a single key.
 */
#include "redaction/config.hpp"

#include "core/agent_config/toml_tree.hpp"
#include "core/config_file.hpp"
#include "core/fs.hpp"
#include "redaction/rule_schema.hpp"

#include <fmt/core.h>

#include <array>

namespace vellomar::core::record {

using redaction::EgressMode;
using redaction::RedactionConfig;
using redaction::SourceMode;
using redaction::SourcePolicy;
using redaction::ToolEgressRule;

// The two arrays run in parallel, and as_str also indexes names by the enumerator's number. A new
// mode has to take the same position in both arrays and in the enum.
template <>
struct EnumTexts<SourceMode> {
    static constexpr std::array<std::string_view, 4> names = {"on", "off", "selective", "inherit"};
    static constexpr std::array<SourceMode, 4> values = {SourceMode::On, SourceMode::Off, SourceMode::Selective,
                                                         SourceMode::Inherit};
};

// restore_args takes a boolean or one of a few words; anything else makes the settings unreadable.
struct EgressModeCodec : redaction::ReadOnly {
    using value_type = EgressMode;
    static constexpr Shape shape = Shape::Plain;
    // The boolean true and the words "true" and "restore" all give Restore; false, "false" and
    // "passthrough" give Passthrough. Deny can be written only as a word. Matching is exact, so
    // "Deny" is an error, and out is left unchanged on failure.
    static Failure read(const Node& n, EgressMode& out, const KeyPath& at) {
        if (n.kind == Node::Kind::Boolean) {
            out = n.boolean ? EgressMode::Restore : EgressMode::Passthrough;
            return {};
        }
        if (n.kind != Node::Kind::String) return invalid_type(n, "a boolean or a string", at);
        if (n.text == "true" || n.text == "restore") {
            out = EgressMode::Restore;
        } else if (n.text == "false" || n.text == "passthrough") {
            out = EgressMode::Passthrough;
        } else if (n.text == "deny") {
            out = EgressMode::Deny;
        } else {
            return fmt::format("unknown restore_args value: {}", n.text);
        }
        return {};
    }
};

template <>
struct Schema<SourcePolicy> {
    static constexpr std::string_view name = "SourcePolicy";
    static constexpr FieldInfo fields[] = {
        opt<&SourcePolicy::user_input>("user_input"),     opt<&SourcePolicy::tool_results>("tool_results"),
        opt<&SourcePolicy::system_prompt>("system_prompt"), opt<&SourcePolicy::sub_agent>("sub_agent"),
        opt<&SourcePolicy::cron_context>("cron_context"),
    };
};

template <>
struct Schema<ToolEgressRule> {
    static constexpr std::string_view name = "ToolEgressRule";
    static constexpr FieldInfo fields[] = {
        opt<EgressModeCodec, &ToolEgressRule::restore_args>("restore_args"),
        opt<&ToolEgressRule::audit_reveal>("audit_reveal"),
    };
};

// The keys of tool_egress and rules are chosen by whoever writes the file (tool names, rule ids),
// so these two name their own codecs instead of a fixed set of fields.
template <>
struct Schema<RedactionConfig> {
    using S = RedactionConfig;
    static constexpr std::string_view name = "RedactionConfig";
    static constexpr FieldInfo fields[] = {
        opt<&S::enabled>("enabled"),
        opt<&S::vault_ttl_hours>("vault_ttl_hours"),
        opt<&S::purge_after_expire_days>("purge_after_expire_days"),
        opt<&S::fail_mode>("fail_mode"),
        opt<&S::profiles>("profiles"),
        opt<&S::sources>("sources"),
        opt<redaction::KeyedCodec<RecordCodec<ToolEgressRule>>, &S::tool_egress>("tool_egress"),
        opt<redaction::RuleTableCodec, &S::rules>("rules"),
    };
};

// config.toml as far as redaction is concerned: one key, every other table ignored.
struct RedactionDocument {
    RedactionConfig redaction;
};

template <>
struct Schema<RedactionDocument> {
    static constexpr std::string_view name = "RedactionDocument";
    static constexpr FieldInfo fields[] = {opt<&RedactionDocument::redaction>("redaction")};
};

}  // namespace vellomar::core::record

namespace vellomar::redaction {

// Selective is 2 and gives names[2], "selective". Only the four declared enumerators are valid
// here; the index is not checked.
std::string_view as_str(SourceMode mode) {
    return core::record::EnumTexts<SourceMode>::names[static_cast<std::size_t>(mode)];
}

// Stops at the first failure, so a wrong fail_mode hides a wrong lifetime. The hours are signed,
// so 0 and negative values reach the check and are refused; 1 passes.
std::expected<void, RedactionError> RedactionConfig::validate() const {
    if (fail_mode != "closed")
        return std::unexpected(RedactionError::config(fmt::format("fail_mode must be 'closed' in MVP, got '{}'", fail_mode)));
    if (vault_ttl_hours < 1)
        return std::unexpected(
            RedactionError::config(fmt::format("vault_ttl_hours must be positive, got {}", vault_ttl_hours)));
    return {};
}

std::expected<RedactionConfig, std::string> read_config(const core::tree::Node& config) {
    // The document wrapper lets the reader start at the root of the file; only its one member is
    // handed on.
    auto read = core::record::read<core::record::RedactionDocument>(config);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::move(read->redaction);
}

// Does not run the record reader, so an unknown restore_args word elsewhere in the table, which
// makes read_config fail, does not hide enabled = true. No value found counts as false.
bool asks_for_redaction(const core::tree::Node& config) {
    return core::config_bool(config, "redaction", "enabled").value_or(false);
}

std::expected<RedactionConfig, std::string> read_config(std::string_view config_toml) {
    auto doc = core::toml_tree::parse(config_toml);
    if (!doc) return std::unexpected(doc.error().detail());
    return read_config(*doc);
}

}  // namespace vellomar::redaction
