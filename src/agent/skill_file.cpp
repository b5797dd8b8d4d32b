/*
 * Splits a skill's text into YAML metadata and a body, and stores such a text on disk.
 * parse_skill_text finds the hyphen markers, hands what lies between them to read_meta and falls
 * back to default metadata when that returns an error. read_meta puts each known key through a
 * typed reader, and the first refusal ends it. install_skill_text parses first, because the
 * resulting name decides where the text is written. Nothing is kept between calls.
 */
#include "agent/skill_file.hpp"

#include "agent/text_io.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>
#include <array>
#include <cctype>

namespace vellomar::agent {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view SKILL_FILE_TARGET = "vellomar_agent::skill_file";

using YamlError = std::string;

// YAML 1.2 core schema: an untagged plain scalar that reads as null, a boolean or a number is
// not a text, as a typed reader would see it.
std::string_view plain_scalar_type(const std::string& v) {
    // An empty result means the scalar is a text. Spelling counts: `TRUE` is a boolean, while
    // `tRUE` and `yes` are texts.
    static const std::set<std::string, std::less<>> nulls{"", "~", "null", "Null", "NULL"};
    static const std::set<std::string, std::less<>> bools{"true", "True", "TRUE", "false", "False", "FALSE"};
    if (nulls.contains(v)) return "unit value";
    if (bools.contains(v)) return "boolean";
    std::string_view s = v;
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return "floating point";
    // Only s loses the sign, v keeps it. So -5 is an integer and -.inf a float, but -0x1F fails
    // the prefix tests on v and stays a text.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    if (s == ".inf" || s == ".Inf" || s == ".INF") return "floating point";
    auto all = [](std::string_view t, auto pred) { return !t.empty() && std::all_of(t.begin(), t.end(), pred); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (v.starts_with("0x") && all(std::string_view(v).substr(2), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
        return "integer";
    if (v.starts_with("0o") && all(std::string_view(v).substr(2), [](char c) { return c >= '0' && c <= '7'; }))
        return "integer";
    if (all(s, digit)) return "integer";
    // [0-9]+(\.[0-9]*)? | \.[0-9]+ , then an optional exponent
    std::size_t i = 0;
    // Digits are counted on both sides of the dot because one side may be empty but not both: `5.`
    // and `.5` are numbers, a lone `.` or `-` is a text. `1.5e3` is consumed whole and is a
    // number; `1.2.3` stops at the second dot, with i at 3 of 5, and is a text.
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < s.size() && digit(s[i])) ++i, ++int_digits;
    bool dot = i < s.size() && s[i] == '.';
    if (dot) {
        ++i;
        while (i < s.size() && digit(s[i])) ++i, ++frac_digits;
    }
    if (int_digits == 0 && frac_digits == 0) return {};
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        // An exponent mark needs at least one digit after it, so `1e` and `2E+` remain texts.
        std::size_t exp_digits = 0;
        while (i < s.size() && digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return {};
    }
    return i == s.size() ? std::string_view("floating point") : std::string_view{};
}

std::string_view node_type(const YAML::Node& n) {
    switch (n.Type()) {
        case YAML::NodeType::Null: return "unit value";
        case YAML::NodeType::Sequence: return "sequence";
        case YAML::NodeType::Map: return "map";
        default: return "string";
    }
}

// An unquoted number is refused rather than converted: `version: 1.0` is an error, while the same
// value in quotes gives the text 1.0.
std::expected<std::string, YamlError> as_text(std::string_view key, const YAML::Node& n) {
    if (!n.IsScalar()) return std::unexpected(fmt::format("{}: invalid type: {}, expected a string", key, node_type(n)));
    const auto& value = n.Scalar();
    // yaml-cpp tags an untagged plain scalar `?` and a quoted one `!`, so quoting a value is what
    // exempts it from the type test.
    if (n.Tag() == "?") {
        if (auto t = plain_scalar_type(value); !t.empty())
            return std::unexpected(fmt::format("{}: invalid type: {} `{}`, expected a string", key, t, value));
    }
    return value;
}

// All or nothing: the 3 in `[git, 3]` refuses the whole list. A single word where a list belongs
// is refused too; an empty list is accepted.
std::expected<std::vector<std::string>, YamlError> as_list(std::string_view key, const YAML::Node& n) {
    if (!n.IsSequence()) return std::unexpected(fmt::format("{}: invalid type: {}, expected a sequence", key, node_type(n)));
    std::vector<std::string> out;
    for (const auto& item : n) {
        auto t = as_text(key, item);
        if (!t) return std::unexpected(t.error());
        out.push_back(std::move(*t));
    }
    return out;
}

// Matching is case-sensitive, so `Atomic` is an unknown variant.
template <class E, std::size_t N>
std::expected<E, YamlError> as_word(std::string_view key, const YAML::Node& n,
                                    const std::array<std::pair<std::string_view, E>, N>& words) {
    auto t = as_text(key, n);
    if (!t) return std::unexpected(t.error());
    for (const auto& [word, value] : words)
        if (*t == word) return value;
    // Three words are joined as `atomic`, `functional` or `planning`: a comma before the middle
    // one, "or" before the last.
    std::string expected;
    for (std::size_t i = 0; i < N; ++i) expected += fmt::format("{}`{}`", i == 0 ? "" : i + 1 == N ? " or " : ", ", words[i].first);
    return std::unexpected(fmt::format("{}: unknown variant `{}`, expected one of {}", key, *t, expected));
}

// Each table serves both directions, as_word from word to value and as_str back again, so a new
// enumerator needs a row here and a larger array size.
constexpr std::array<std::pair<std::string_view, SkillType>, 3> SKILL_TYPES{
    {{"atomic", SkillType::Atomic}, {"functional", SkillType::Functional}, {"planning", SkillType::Planning}}};
constexpr std::array<std::pair<std::string_view, ComposeMode>, 3> COMPOSE_MODES{
    {{"parallel", ComposeMode::Parallel}, {"sequential", ComposeMode::Sequential}, {"conditional", ComposeMode::Conditional}}};

// Gives complete metadata or an error, never a half-filled struct. Absent keys keep their defaults
// and unknown keys pass with any value. Empty front matter loads as null rather than a map, so it
// is an error as well.
std::expected<SkillMeta, YamlError> read_meta(const std::string& front) {
    YAML::Node doc;
    try {
        doc = YAML::Load(front);
    } catch (const YAML::Exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!doc.IsMap()) return std::unexpected(fmt::format("invalid type: {}, expected struct RawMeta", node_type(doc)));

    SkillMeta meta;
    std::set<std::string> keys;
    for (const auto& kv : doc) {
        if (!kv.first.IsScalar()) continue;
        const std::string key = kv.first.Scalar();
        // Tested before the key is matched, so an unknown key given twice is refused too.
        if (!keys.insert(key).second) return std::unexpected(fmt::format("duplicate field `{}`", key));
        const YAML::Node& v = kv.second;
        auto set_text = [&](std::string& field) -> std::expected<void, YamlError> {
            auto t = as_text(key, v);
            if (!t) return std::unexpected(t.error());
            field = std::move(*t);
            return {};
        };
        auto set_list = [&](std::vector<std::string>& field) -> std::expected<void, YamlError> {
            auto l = as_list(key, v);
            if (!l) return std::unexpected(l.error());
            field = std::move(*l);
            return {};
        };
        // Starts as a success and stays one when no branch assigns it, which is how unknown keys
        // and accepted words get through.
        std::expected<void, YamlError> r;
        if (key == "name") r = set_text(meta.name);
        else if (key == "description") r = set_text(meta.description);
        else if (key == "trigger") r = set_text(meta.trigger);
        else if (key == "tools") r = set_list(meta.tools);
        else if (key == "tags") r = set_list(meta.tags);
        else if (key == "author") r = set_text(meta.author);
        else if (key == "version") r = set_text(meta.version);
        else if (key == "requires") r = set_list(meta.requires_list);
        else if (key == "skill_type") {
            auto w = as_word(key, v, SKILL_TYPES);
            if (w) meta.skill_type = *w;
            else r = std::unexpected(w.error());
        } else if (key == "compose_mode") {
            auto w = as_word(key, v, COMPOSE_MODES);
            if (w) meta.compose_mode = *w;
            else r = std::unexpected(w.error());
        }
        if (!r) return std::unexpected(r.error());
    }
    return meta;
}

// Accepts one path component only. A name like `../x` would lead out of the folder it is joined
// to, and a zero byte would cut the path short in the system call.
bool usable_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

std::string_view as_str(SkillType t) {
    for (const auto& [word, value] : SKILL_TYPES)
        if (value == t) return word;
    // Reached only by a value with no row in the table; the word is that of SkillMeta's default.
    return "atomic";
}

std::string_view as_str(ComposeMode m) {
    for (const auto& [word, value] : COMPOSE_MODES)
        if (value == m) return word;
    return "parallel";
}

std::expected<ParsedSkill, std::string> parse_skill_text(std::string raw, std::string_view fallback_name,
                                                         std::string_view origin) {
    ParsedSkill out;
    // This is a view into raw, so raw may be moved from only on the branch that has finished with
    // the view.
    std::string_view rest = core::utf8::trim_start(raw);
    if (!rest.starts_with("---")) {
        out.meta.name = std::string(fallback_name);
        out.body = std::move(raw);
    } else {
        rest.remove_prefix(3);
        while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) rest.remove_prefix(1);
        // For "---\nname: a\n---\nText" rest now begins at "name: a", close is 7, the front matter
        // is those 7 characters, and the body starts after the 4 characters of the marker, giving
        // "Text" once trimmed.
        auto close = rest.find("\n---");
        if (close == std::string_view::npos) return std::unexpected(std::string("No closing --- for frontmatter"));
        const std::string front(rest.substr(0, close));
        out.body = std::string(core::utf8::trim_start(rest.substr(close + 4)));
        // Metadata is taken whole or not at all: one refused value also discards a valid name, and
        // the fallback name steps in below. The body is kept either way.
        if (auto meta = read_meta(front)) {
            out.meta = std::move(*meta);
        } else {
            log::warn(SKILL_FILE_TARGET, "YAML parse error in {}: {} — falling back to defaults", origin, meta.error());
        }
        if (out.meta.name.empty()) out.meta.name = std::string(fallback_name);
    }
    return out;
}

std::expected<ParsedSkill, std::string> install_skill_text(std::string_view text, std::string_view fallback_name,
                                                           const std::filesystem::path& skills_dir,
                                                           const std::filesystem::path& quarantine_dir) {
    auto parsed = parse_skill_text(std::string(text), fallback_name, fallback_name);
    if (!parsed) return parsed;
    // The name can come from the very text being installed, so it has to pass the test below
    // before it becomes part of a path.
    const auto& name = parsed->meta.name;
    // Checked before any directory is made, so a refused name leaves nothing behind.
    if (!usable_file_name(name) || name.find('\\') != std::string::npos)
        return std::unexpected(fmt::format("Invalid skill name: {}", name));
    std::error_code ec;
    // Folders that already exist are no error. The quarantine folder is only created, nothing is
    // put into it here. Folders made before a later step fails are left in place.
    fs::create_directories(skills_dir, ec);
    if (ec) return std::unexpected(fmt::format("Failed to create skills dir: {}", ec.message()));
    fs::create_directories(quarantine_dir, ec);
    if (ec) return std::unexpected(fmt::format("Failed to create quarantine dir: {}", ec.message()));
    // The given text is written rather than one rebuilt from the metadata, so keys that read_meta
    // ignores are preserved.
    const auto dest = skills_dir / fmt::format("{}.md", name);
    if (auto w = core::atomic_write(dest, text); !w)
        return std::unexpected(fmt::format("Failed to write skill: {}", w.error().detail()));
    log::emit(log::Level::Info, SKILL_FILE_TARGET, "Skill installed", {{"name", name}, {"dest", dest.string()}});
    return parsed;
}

}  // namespace vellomar::agent
