#include "redaction/profiles.hpp"

#include "core/agent_config/toml_tree.hpp"
#include "core/fs.hpp"
#include "redaction/rule_schema.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <system_error>

namespace vellomar::core::record {

using redaction::Profile;
using redaction::ProfileMeta;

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
        opt<redaction::RuleTableCodec, &Profile::rules>("rules"),
    };
};

}  // namespace vellomar::core::record

namespace vellomar::redaction {

namespace {

// The built-in profiles are TOML texts read like any profile file; they are written from these
// rows once, so a pattern shared by several profiles is spelled once.
struct RuleRow {
    std::string_view id;
    std::string_view category;
    int priority;
    std::string_view pattern;  // a TOML literal string: what stands between the quotes is the pattern
};

struct ProfileDef {
    std::string_view key;
    std::string_view name;
    std::string_view description;
    std::string_view restore_scope;  // inline table for every rule, or empty for the owner scope
    std::vector<RuleRow> rules;
};

constexpr std::string_view EMAIL = R"([\w.+-]+@[\w-]+\.[\w.-]+)";
constexpr std::string_view CARD = R"(\b\d{4}[\s-]?\d{4}[\s-]?\d{4}[\s-]?\d{4}\b)";
constexpr std::string_view TW_ID = R"([A-Z][12]\d{8})";
constexpr std::string_view OPENAI = "sk-[A-Za-z0-9]{20,}";
constexpr std::string_view GITHUB = "gh[pousr]_[A-Za-z0-9]{20,}";
constexpr std::string_view AWS = "AKIA[0-9A-Z]{16}";

const std::vector<ProfileDef>& builtin_defs() {
    static const std::vector<ProfileDef> defs = {
        {"general", "General", "Generic PII: email, phone, IP, URL, JWT, common API keys.", "",
         {{"email", "EMAIL", 50, EMAIL},
          {"ipv4", "IPV4", 40, R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)"},
          {"jwt", "JWT", 90, R"(eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,})"},
          {"openai_key", "OPENAI_KEY", 95, OPENAI},
          {"github_token", "GITHUB_TOKEN", 95, GITHUB},
          {"aws_access_key", "AWS_ACCESS_KEY", 95, AWS}}},
        {"taiwan_strict", "Taiwan Strict",
         "Strict Taiwan-context PII: national ID, NHI card, business ID, mobile, credit card, email.", "",
         {{"tw_national_id", "TW_ID", 100, TW_ID},
          {"tw_nhi_card", "TW_NHI", 60, R"(\b\d{12}\b)"},
          {"tw_company_id", "TW_BIZ_ID", 55, R"((?:^|[^0-9])(\d{8})(?:[^0-9]|$))"},
          {"tw_mobile", "TW_MOBILE", 80, R"(09\d{2}[-\s]?\d{3}[-\s]?\d{3})"},
          {"tw_landline", "TW_LANDLINE", 70, R"(0[2-8][-\s]?\d{3,4}[-\s]?\d{4})"},
          {"credit_card", "CREDIT_CARD", 95, CARD},
          {"email", "EMAIL", 50, EMAIL}}},
        {"taiwan_minimal", "Taiwan Minimal", "Minimum Taiwan-context PII: national ID and credit card only.", "",
         {{"tw_national_id", "TW_ID", 100, TW_ID}, {"credit_card", "CREDIT_CARD", 95, CARD}}},
        {"financial", "Financial", "Payment-card and banking identifiers (card number, IBAN, SWIFT).",
         R"({ kind = "any_scope", scope = "FinanceRead" })",
         {{"credit_card", "CREDIT_CARD", 95, CARD},
          {"iban", "IBAN", 90, R"(\b[A-Z]{2}\d{2}[A-Z0-9]{4,30}\b)"},
          {"swift_bic", "SWIFT_BIC", 80, R"(\b[A-Z]{4}[A-Z]{2}[A-Z0-9]{2}(?:[A-Z0-9]{3})?\b)"}}},
        {"developer", "Developer Secrets",
         "Common developer-machine secrets: API keys, tokens, PEM headers, .env values.", "",
         {{"openai_key", "OPENAI_KEY", 100, OPENAI},
          {"anthropic_key", "ANTHROPIC_KEY", 100, "sk-ant-[A-Za-z0-9_-]{20,}"},
          {"github_token", "GITHUB_TOKEN", 100, GITHUB},
          {"aws_access_key", "AWS_ACCESS_KEY", 100, AWS},
          {"gitlab_pat", "GITLAB_PAT", 100, "glpat-[A-Za-z0-9_-]{20,}"},
          {"slack_bot_token", "SLACK_TOKEN", 100, "xox[baprs]-[A-Za-z0-9-]{20,}"},
          {"pem_header", "PEM_PRIVATE_KEY", 100, "-----BEGIN (?:RSA |EC |OPENSSH |DSA )?PRIVATE KEY-----"}}},
    };
    return defs;
}

std::string profile_text(const ProfileDef& def) {
    std::string out = fmt::format("[meta]\nname = \"{}\"\ndescription = \"{}\"\nversion = \"1.0.0\"\n", def.name,
                                  def.description);
    for (const auto& r : def.rules) {
        out += fmt::format("\n[rules.{}]\ntype = \"regex\"\ncategory = \"{}\"\npriority = {}\n", r.id, r.category,
                           r.priority);
        if (!def.restore_scope.empty()) out += fmt::format("restore_scope = {}\n", def.restore_scope);
        out += fmt::format("pattern = '{}'\n", r.pattern);
    }
    return out;
}

// A name that could reach outside the profiles directory is never joined into a path.
bool safe_profile_name(std::string_view name) {
    return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
           name.find("..") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& builtin_profiles() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        for (const auto& def : builtin_defs()) out.push_back(profile_text(def));
        return out;
    }();
    static const std::vector<std::pair<std::string_view, std::string_view>> table = [] {
        std::vector<std::pair<std::string_view, std::string_view>> out;
        for (std::size_t i = 0; i < texts.size(); ++i) out.emplace_back(builtin_defs()[i].key, texts[i]);
        return out;
    }();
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

std::vector<redaction::RuleSpec> Profile::into_specs(Profile profile) {
    std::vector<redaction::RuleSpec> specs;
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

std::expected<std::vector<redaction::RuleSpec>, RedactionError> gather_specs(const redaction::RedactionConfig& config,
                                                                         const std::filesystem::path& profiles_dir) {
    std::vector<redaction::RuleSpec> specs;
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
        std::erase_if(specs, [&](const redaction::RuleSpec& s) { return s.id == id; });
        auto spec = configured;
        spec.id = id;
        specs.push_back(std::move(spec));
    }
    return specs;
}

}  // namespace vellomar::redaction
