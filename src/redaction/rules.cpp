#include "redaction/rules.hpp"

#include "core/json_tree.hpp"
#include "core/regex.hpp"
#include "core/toml.hpp"
#include "redaction/rule_schema.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>

namespace vellomar::core::record {

using redaction::RuleSpec;

template <>
struct Schema<RuleSpec> {
    static constexpr std::string_view name = "RuleSpec";
    static constexpr FieldInfo fields[] = {
        opt<&RuleSpec::id>("id"),
        req<&RuleSpec::category>("category"),
        opt<redaction::RestoreScopeCodec, &RuleSpec::restore_scope>("restore_scope"),
        opt<&RuleSpec::priority>("priority"),
        opt<&RuleSpec::cross_session_stable>("cross_session_stable"),
        opt<&RuleSpec::apply_to_system_prompt>("apply_to_system_prompt"),
    };
};

template <>
struct Schema<redaction::RegexKind> {
    using S = redaction::RegexKind;
    static constexpr std::string_view name = "struct variant RuleKind::Regex";
    static constexpr FieldInfo fields[] = {req<&S::pattern>("pattern")};
};

template <>
struct Schema<redaction::IdentityKind> {
    using S = redaction::IdentityKind;
    static constexpr std::string_view name = "struct variant RuleKind::Identity";
    static constexpr FieldInfo fields[] = {req<&S::source>("source")};
};

template <>
struct Schema<redaction::KeywordKind> {
    using S = redaction::KeywordKind;
    static constexpr std::string_view name = "struct variant RuleKind::Keyword";
    static constexpr FieldInfo fields[] = {req<&S::values>("values"), opt<&S::case_sensitive>("case_sensitive")};
};

template <>
struct Schema<redaction::JsonPathKind> {
    using S = redaction::JsonPathKind;
    static constexpr std::string_view name = "struct variant RuleKind::JsonPath";
    static constexpr FieldInfo fields[] = {req<&S::paths>("paths"), opt<&S::match_tool>("match_tool")};
};

}  // namespace vellomar::core::record

namespace vellomar::redaction {

namespace {

// The tag of an internally tagged table: its position among `names`, or the failure.
std::expected<std::size_t, std::string> read_tag(const Node& n, std::string_view tag, std::string_view enum_name,
                                                 std::span<const std::string_view> names, const KeyPath& at) {
    if (n.kind != Node::Kind::Table) return std::unexpected(core::record::invalid_type(n, enum_name, at));
    const Node* value = core::record::find(n, tag);
    if (value == nullptr) return std::unexpected(core::record::missing_field(tag, n, at));
    const KeyPath here{&at, tag};
    if (value->kind != Node::Kind::String) return std::unexpected(core::record::invalid_type(*value, "a string", here));
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == value->text) return i;
    return std::unexpected(core::record::unknown_variant(*value, names, here));
}

template <class Kind>
Failure read_kind(const Node& n, redaction::RuleKind& out, const KeyPath& at) {
    Kind kind{};
    if (auto f = core::record::read_record(core::record::record_info<Kind>(), n, &kind, at)) return f;
    out = std::move(kind);
    return {};
}

constexpr std::array<std::string_view, 3> SCOPE_NAMES = {"owner", "any_scope", "all_scopes"};
constexpr std::array<std::string_view, 4> KIND_NAMES = {"regex", "identity", "keyword", "json_path"};

}  // namespace

Failure RestoreScopeCodec::read(const Node& n, redaction::RestoreScope& out, const KeyPath& at) {
    auto tag = read_tag(n, "kind", "internally tagged enum RestoreScope", SCOPE_NAMES, at);
    if (!tag) return std::move(tag.error());
    redaction::RestoreScope scope;
    if (*tag == 1) {
        const Node* s = core::record::find(n, "scope");
        if (s == nullptr) return core::record::missing_field("scope", n, at);
        if (auto f = core::record::read_text(*s, scope.scope, KeyPath{&at, "scope"})) return f;
        scope.kind = redaction::RestoreScope::Kind::AnyScope;
    } else if (*tag == 2) {
        const Node* s = core::record::find(n, "scopes");
        if (s == nullptr) return core::record::missing_field("scopes", n, at);
        if (auto f = core::record::read_text_list(*s, scope.scopes, KeyPath{&at, "scopes"})) return f;
        scope.kind = redaction::RestoreScope::Kind::AllScopes;
    }
    out = std::move(scope);
    return {};
}

Failure RuleSpecCodec::read(const Node& n, redaction::RuleSpec& out, const KeyPath& at) {
    if (n.kind != Node::Kind::Table) return core::record::invalid_type(n, "struct RuleSpec", at);
    redaction::RuleSpec spec;
    if (auto f = core::record::read_record(core::record::record_info<redaction::RuleSpec>(), n, &spec, at)) return f;
    auto tag = read_tag(n, "type", "internally tagged enum RuleKind", KIND_NAMES, at);
    if (!tag) return std::move(tag.error());
    Failure f;
    switch (*tag) {
        case 0: f = read_kind<redaction::RegexKind>(n, spec.kind, at); break;
        case 1: f = read_kind<redaction::IdentityKind>(n, spec.kind, at); break;
        case 2: f = read_kind<redaction::KeywordKind>(n, spec.kind, at); break;
        default: f = read_kind<redaction::JsonPathKind>(n, spec.kind, at); break;
    }
    if (f) return f;
    out = std::move(spec);
    return {};
}

bool RestoreScope::allows(const Caller& caller) const {
    const auto holds = [&](std::string_view s) {
        return std::find(caller.scopes.begin(), caller.scopes.end(), s) != caller.scopes.end();
    };
    if (holds(REDACTION_ADMIN_SCOPE)) return true;
    switch (kind) {
        case Kind::Owner: return caller.is_owner;
        case Kind::AnyScope: return holds(scope);
        case Kind::AllScopes: return std::all_of(scopes.begin(), scopes.end(), holds);
    }
    return false;
}

std::string join_texts(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

std::string RestoreScope::wire() const {
    switch (kind) {
        case Kind::Owner: return "owner";
        case Kind::AnyScope: return "any:" + scope;
        case Kind::AllScopes: return "all:" + join_texts(scopes, ",");
    }
    return "owner";
}

// Strings are written as TOML basic strings: their escapes (\", \\, \n, \uXXXX) are JSON's too.
std::string RestoreScope::to_json() const {
    std::string out = "{\"kind\":";
    switch (kind) {
        case Kind::Owner: out += "\"owner\""; break;
        case Kind::AnyScope:
            out += "\"any_scope\",\"scope\":";
            core::toml::append_string(out, scope);
            break;
        case Kind::AllScopes:
            out += "\"all_scopes\",\"scopes\":[";
            for (std::size_t i = 0; i < scopes.size(); ++i) {
                if (i > 0) out += ',';
                core::toml::append_string(out, scopes[i]);
            }
            out += ']';
            break;
    }
    out += '}';
    return out;
}

std::expected<RestoreScope, RedactionError> RestoreScope::from_json(std::string_view text) {
    auto tree = core::json_tree::parse(text);
    if (!tree) return std::unexpected(RedactionError::json(tree.error().detail()));
    RestoreScope scope;
    if (auto f = redaction::RestoreScopeCodec::read(*tree, scope, redaction::KeyPath{}))
        return std::unexpected(RedactionError::json(*f));
    return scope;
}

std::string_view kind_name(const RuleKind& kind) {
    constexpr std::array<std::string_view, 4> names = {"Regex", "Identity", "Keyword", "JsonPath"};
    return names[kind.index()];
}

RegexRule::RegexRule(RuleSpec spec, std::unique_ptr<core::Regex> compiled)
    : spec_(std::move(spec)), compiled_(std::move(compiled)) {}
RegexRule::~RegexRule() = default;

std::expected<std::shared_ptr<RegexRule>, RedactionError> RegexRule::compile(RuleSpec spec) {
    const auto* regex = std::get_if<RegexKind>(&spec.kind);
    if (regex == nullptr)
        return std::unexpected(
            RedactionError::rule_compilation(spec.id, fmt::format("expected Regex kind, got {}", kind_name(spec.kind))));
    if (regex->pattern.size() > MAX_PATTERN_BYTES)
        return std::unexpected(RedactionError::rule_compilation(
            spec.id, fmt::format("pattern too long ({} > {})", regex->pattern.size(), MAX_PATTERN_BYTES)));
    auto compiled = core::Regex::compile_restricted(regex->pattern);
    if (!compiled) return std::unexpected(RedactionError::rule_compilation(spec.id, compiled.error().to_string()));
    auto owned = std::make_unique<core::Regex>(std::move(*compiled));
    return std::make_shared<RegexRule>(std::move(spec), std::move(owned));
}

std::expected<std::vector<Match>, RedactionError> RegexRule::match_text(std::string_view text) const {
    std::vector<Match> out;
    std::size_t pos = 0;
    std::optional<std::size_t> previous_end;
    while (pos <= text.size()) {
        auto found = compiled_->find(text, pos);
        if (!found)
            return std::unexpected(RedactionError::config(
                fmt::format("rule '{}' could not scan the text: {}", spec_.id, found.error().to_string())));
        if (!*found) break;
        const auto m = **found;
        const bool empty = m.begin == m.end;
        if (!(empty && previous_end == m.begin)) {
            out.push_back(Match{m.begin, m.end, std::string(text.substr(m.begin, m.end - m.begin))});
            previous_end = m.end;
        }
        if (!empty) {
            pos = m.end;
        } else if (m.end >= text.size()) {
            break;
        } else {
            // One character on: never inside a UTF-8 sequence.
            pos = m.end + 1;
            while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
        }
    }
    return out;
}

}  // namespace vellomar::redaction
