#include "redaction/profiles.hpp"

#include "core/agent_config/toml_tree.hpp"
#include "core/fs.hpp"
#include "redaction/rule_schema.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <system_error>

namespace vellomar::core::record {

using redaction::profiles::Profile;
using redaction::profiles::ProfileMeta;

template <>
struct Schema<ProfileMeta> {
    static constexpr std::string_view name = "ProfileMeta";
    static constexpr FieldInfo fields[] = {
        req<&ProfileMeta::name>("name"),
        opt<&ProfileMeta::description>("description"),
        opt<&ProfileMeta::version>("version"),
    };
};

template <>
struct Schema<Profile> {
    static constexpr std::string_view name = "Profile";
    static constexpr FieldInfo fields[] = {
        req<&Profile::meta>("meta"),
        opt<redaction::schema::RuleTableCodec, &Profile::rules>("rules"),
    };
};

}  // namespace vellomar::core::record

namespace vellomar::redaction::profiles {

namespace {

// Patterns are TOML literal strings: what stands between the quotes is the pattern.
constexpr std::string_view GENERAL = R"toml([meta]
name = "General"
description = "Generic PII: email, phone, IP, URL, JWT, common API keys."
version = "1.0.0"

[rules.email]
type = "regex"
category = "EMAIL"
priority = 50
pattern = '[\w.+-]+@[\w-]+\.[\w.-]+'

[rules.ipv4]
type = "regex"
category = "IPV4"
priority = 40
pattern = '\b(?:\d{1,3}\.){3}\d{1,3}\b'

[rules.jwt]
type = "regex"
category = "JWT"
priority = 90
restore_scope = { kind = "owner" }
pattern = 'eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}'

[rules.openai_key]
type = "regex"
category = "OPENAI_KEY"
priority = 95
pattern = 'sk-[A-Za-z0-9]{20,}'

[rules.github_token]
type = "regex"
category = "GITHUB_TOKEN"
priority = 95
pattern = 'gh[pousr]_[A-Za-z0-9]{20,}'

[rules.aws_access_key]
type = "regex"
category = "AWS_ACCESS_KEY"
priority = 95
pattern = 'AKIA[0-9A-Z]{16}'
)toml";

constexpr std::string_view TAIWAN_STRICT = R"toml([meta]
name = "Taiwan Strict"
description = "Strict Taiwan-context PII: national ID, NHI card, business ID, mobile, credit card, email."
version = "1.0.0"

[rules.tw_national_id]
type = "regex"
category = "TW_ID"
priority = 100
pattern = '[A-Z][12]\d{8}'

[rules.tw_nhi_card]
type = "regex"
category = "TW_NHI"
priority = 60
pattern = '\b\d{12}\b'

[rules.tw_company_id]
type = "regex"
category = "TW_BIZ_ID"
priority = 55
pattern = '(?:^|[^0-9])(\d{8})(?:[^0-9]|$)'

[rules.tw_mobile]
type = "regex"
category = "TW_MOBILE"
priority = 80
pattern = '09\d{2}[-\s]?\d{3}[-\s]?\d{3}'

[rules.tw_landline]
type = "regex"
category = "TW_LANDLINE"
priority = 70
pattern = '0[2-8][-\s]?\d{3,4}[-\s]?\d{4}'

[rules.credit_card]
type = "regex"
category = "CREDIT_CARD"
priority = 95
pattern = '\b\d{4}[\s-]?\d{4}[\s-]?\d{4}[\s-]?\d{4}\b'

[rules.email]
type = "regex"
category = "EMAIL"
priority = 50
pattern = '[\w.+-]+@[\w-]+\.[\w.-]+'
)toml";

constexpr std::string_view TAIWAN_MINIMAL = R"toml([meta]
name = "Taiwan Minimal"
description = "Minimum Taiwan-context PII: national ID and credit card only."
version = "1.0.0"

[rules.tw_national_id]
type = "regex"
category = "TW_ID"
priority = 100
pattern = '[A-Z][12]\d{8}'

[rules.credit_card]
type = "regex"
category = "CREDIT_CARD"
priority = 95
pattern = '\b\d{4}[\s-]?\d{4}[\s-]?\d{4}[\s-]?\d{4}\b'
)toml";

constexpr std::string_view FINANCIAL = R"toml([meta]
name = "Financial"
description = "Payment-card and banking identifiers (card number, IBAN, SWIFT)."
version = "1.0.0"

[rules.credit_card]
type = "regex"
category = "CREDIT_CARD"
priority = 95
restore_scope = { kind = "any_scope", scope = "FinanceRead" }
pattern = '\b\d{4}[\s-]?\d{4}[\s-]?\d{4}[\s-]?\d{4}\b'

[rules.iban]
type = "regex"
category = "IBAN"
priority = 90
restore_scope = { kind = "any_scope", scope = "FinanceRead" }
pattern = '\b[A-Z]{2}\d{2}[A-Z0-9]{4,30}\b'

[rules.swift_bic]
type = "regex"
category = "SWIFT_BIC"
priority = 80
restore_scope = { kind = "any_scope", scope = "FinanceRead" }
pattern = '\b[A-Z]{4}[A-Z]{2}[A-Z0-9]{2}(?:[A-Z0-9]{3})?\b'
)toml";

constexpr std::string_view DEVELOPER = R"toml([meta]
name = "Developer Secrets"
description = "Common developer-machine secrets: API keys, tokens, PEM headers, .env values."
version = "1.0.0"

[rules.openai_key]
type = "regex"
category = "OPENAI_KEY"
priority = 100
pattern = 'sk-[A-Za-z0-9]{20,}'

[rules.anthropic_key]
type = "regex"
category = "ANTHROPIC_KEY"
priority = 100
pattern = 'sk-ant-[A-Za-z0-9_-]{20,}'

[rules.github_token]
type = "regex"
category = "GITHUB_TOKEN"
priority = 100
pattern = 'gh[pousr]_[A-Za-z0-9]{20,}'

[rules.aws_access_key]
type = "regex"
category = "AWS_ACCESS_KEY"
priority = 100
pattern = 'AKIA[0-9A-Z]{16}'

[rules.gitlab_pat]
type = "regex"
category = "GITLAB_PAT"
priority = 100
pattern = 'glpat-[A-Za-z0-9_-]{20,}'

[rules.slack_bot_token]
type = "regex"
category = "SLACK_TOKEN"
priority = 100
pattern = 'xox[baprs]-[A-Za-z0-9-]{20,}'

[rules.pem_header]
type = "regex"
category = "PEM_PRIVATE_KEY"
priority = 100
pattern = '-----BEGIN (?:RSA |EC |OPENSSH |DSA )?PRIVATE KEY-----'
)toml";

// A name that could reach outside the profiles directory is never joined into a path.
bool safe_profile_name(std::string_view name) {
    return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
           name.find("..") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& builtin_profiles() {
    static const std::vector<std::pair<std::string_view, std::string_view>> table = {
        {"general", GENERAL},     {"taiwan_strict", TAIWAN_STRICT}, {"taiwan_minimal", TAIWAN_MINIMAL},
        {"financial", FINANCIAL}, {"developer", DEVELOPER},
    };
    return table;
}

std::expected<Profile, RedactionError> Profile::parse(std::string_view toml_text) {
    auto doc = core::toml_tree::parse(toml_text);
    if (!doc) return std::unexpected(RedactionError::toml(doc.error().detail()));
    auto profile = core::record::read<Profile>(*doc);
    if (!profile) return std::unexpected(RedactionError::toml(std::move(profile.error())));
    return std::move(*profile);
}

std::expected<Profile, RedactionError> Profile::from_path(const std::filesystem::path& path) {
    auto text = core::read_file(path);
    if (!text) return std::unexpected(RedactionError::io(text.error().detail()));
    return parse(*text);
}

std::vector<rules::RuleSpec> Profile::into_specs(Profile profile) {
    std::vector<rules::RuleSpec> specs;
    specs.reserve(profile.rules.size());
    for (auto& [id, spec] : profile.rules) {
        spec.id = id;
        specs.push_back(std::move(spec));
    }
    return specs;
}

std::optional<std::expected<Profile, RedactionError>> load_builtin(std::string_view name) {
    for (const auto& [builtin, text] : builtin_profiles())
        if (builtin == name) return Profile::parse(text);
    return std::nullopt;
}

std::expected<std::vector<rules::RuleSpec>, RedactionError> gather_specs(const config::RedactionConfig& config,
                                                                         const std::filesystem::path& profiles_dir) {
    std::vector<rules::RuleSpec> specs;
    const auto append = [&](std::expected<Profile, RedactionError> profile) -> std::expected<void, RedactionError> {
        if (!profile) return std::unexpected(std::move(profile.error()));
        for (auto& spec : Profile::into_specs(std::move(*profile))) specs.push_back(std::move(spec));
        return {};
    };
    for (const auto& name : config.profiles) {
        if (auto builtin = load_builtin(name)) {
            if (auto ok = append(std::move(*builtin)); !ok) return std::unexpected(std::move(ok.error()));
            continue;
        }
        const auto path = profiles_dir / fmt::format("{}.toml", name);
        std::error_code ec;
        if (!safe_profile_name(name) || !std::filesystem::exists(path, ec) || ec)
            return std::unexpected(RedactionError::config(fmt::format(
                "redaction profile '{}' not found (neither built-in nor at {})", name, path.string())));
        if (auto ok = append(Profile::from_path(path)); !ok) return std::unexpected(std::move(ok.error()));
    }
    for (const auto& [id, configured] : config.rules) {
        std::erase_if(specs, [&](const rules::RuleSpec& s) { return s.id == id; });
        auto spec = configured;
        spec.id = id;
        specs.push_back(std::move(spec));
    }
    return specs;
}

}  // namespace vellomar::redaction::profiles
