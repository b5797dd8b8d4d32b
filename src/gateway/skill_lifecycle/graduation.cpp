/*
 * Promotes a proven skill from one agent's directory to the global one and keeps a log of
 * promotions with one JSON object per line. check_graduation filters on the statistics,
 * graduate_to_global reads the file, adds metadata and writes the copy, and append_graduation_log
 * stores the record it returns; none of them calls the next, so the caller chains them. Nothing is
 * written until the name, the path and the text have been checked, and the agent's own file is
 * left as it is. load_graduation_log reads the log back and skips lines it can't parse.
 */
#include "gateway/skill_lifecycle/graduation.hpp"

#include "core/fs.hpp"
#include "core/jsonl.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "memory/wiki/page_format.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <set>

namespace vellomar::gateway::skill_lifecycle {

namespace {

constexpr std::string_view GRADUATION_TARGET = "vellomar_gateway::skill_lifecycle::graduation";
constexpr std::uint64_t MIN_SAMPLES_PER_ARM = 10;
constexpr std::uint64_t GRADUATION_MIN_SAMPLES = 20;
constexpr double GRADUATION_MAX_STDDEV = 0.1;
constexpr std::size_t AGENT_TEXT_CHARS = 64;

// Asks for twice the samples of the plain gate, so a skill with 15 samples in the with arm can
// pass check_graduation's minimum and still count as unstable.
bool meets_stability(const GraduationStats& s) {
    return s.with_count >= GRADUATION_MIN_SAMPLES && s.with_skill_stddev < GRADUATION_MAX_STDDEV;
}

std::string graduation_read_error(const core::ReadError& error) { return error.message(); }

}  // namespace

std::optional<GraduationCandidate> check_graduation(const GraduationStats& tracker, const GraduationCriteria& criteria) {
    if (tracker.load_count < GRADUATION_MIN_LOADS) return std::nullopt;
    if (tracker.with_count < MIN_SAMPLES_PER_ARM || tracker.without_count < MIN_SAMPLES_PER_ARM) return std::nullopt;
    // Written as a negation so that a NaN lift is rejected too; a test for lift < min_lift would
    // let it through.
    if (!(tracker.lift >= criteria.min_lift)) return std::nullopt;
    const bool stable = meets_stability(tracker);
    // Stability is recorded on the candidate even when the criteria don't require it.
    if (criteria.require_stable && !stable) return std::nullopt;
    return GraduationCandidate{tracker.skill_name, tracker.agent_id, tracker.lift, tracker.load_count,
                               tracker.created_at, stable};
}

// Rejects a name that contains ".." anywhere, even "a..b", and a backslash on every platform.
// Single dots inside a name, as in "v1.2", are allowed.
bool is_single_path_component(std::string_view name) {
    if (name.empty() || core::has_control_char(name)) return false;
    if (name.find_first_of("/\\") != std::string_view::npos) return false;
    return name.find("..") == std::string_view::npos && name != ".";
}

std::string inject_graduation_metadata(std::string_view content, std::string_view agent, double lift,
                                       core::Timestamp now) {
    const auto agent_text = core::utf8::first_chars(agent, AGENT_TEXT_CHARS);
    const auto lines = fmt::format("graduated_from: {}\ngraduated_at: \"{}\"\nvalidated_lift: {:.3f}\n",
                                   memory::wiki::yaml_quote(agent_text), core::to_rfc3339(now), lift);
    const auto trimmed = core::utf8::trim(content);
    // Without front matter, a new block goes in front of the content, which keeps its original
    // white space.
    if (!trimmed.starts_with("---")) return fmt::format("---\n{}---\n\n{}", lines, content);
    auto rest = trimmed.substr(3);
    while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) rest.remove_prefix(1);
    const auto close = rest.find("\n---");
    // An opening without a closing line returns the text unchanged, without metadata.
    if (close == std::string_view::npos) return std::string(content);
    // The new keys follow the existing ones. For "---\nname: x\n---\nBody", rest starts at "name",
    // close is 7, and close + 4 skips the newline and the dashes, so "\nBody" follows the closing
    // dashes written here.
    return fmt::format("---\n{}\n{}---{}", rest.substr(0, close), lines, rest.substr(close + 4));
}

std::expected<GraduationRecord, std::string> graduate_to_global(const GraduationCandidate& candidate,
                                                                const std::filesystem::path& source_dir,
                                                                const std::filesystem::path& global_dir) {
    namespace fs = std::filesystem;
    // Must come before the file name is built, since that one name is joined to both the source
    // and the global directory.
    if (!is_single_path_component(candidate.skill_name)) {
        return std::unexpected(fmt::format("Invalid skill name {}: must be a single path component",
                                           core::utf8::debug_quoted(candidate.skill_name)));
    }
    const auto file_name = fmt::format("{}.md", candidate.skill_name);
    const auto source_path = source_dir / file_name;
    // The file is read through this resolved path; source_path serves only the error messages.
    const auto joined = core::checked_join(source_dir, file_name);
    if (!joined) {
        const auto reason = joined.error() == core::JoinError::Unresolvable
                                ? std::string("No such file or directory")
                                : std::string("the skill file resolves outside the agent's skills directory");
        return std::unexpected(fmt::format("Failed to read skill {}: {}", source_path.string(), reason));
    }
    auto content = core::read_bytes(*joined, core::AGENT_FILE_READ_LIMIT);
    if (!content) {
        return std::unexpected(
            fmt::format("Failed to read skill {}: {}", source_path.string(), graduation_read_error(content.error())));
    }
    // Checked on the whole file before any of it is edited or written, so a bad file leaves the
    // global copy alone.
    if (!core::is_valid_utf8(*content)) {
        return std::unexpected(
            fmt::format("Failed to read skill {}: stream did not contain valid UTF-8", source_path.string()));
    }
    const auto text = inject_graduation_metadata(*content, candidate.agent_id, candidate.lift);

    if (auto made = core::create_dirs(global_dir); !made) {
        return std::unexpected(fmt::format("Failed to create global skills dir: {}", made.error().detail()));
    }
    // The skill name alone decides the destination, so a skill of the same name from another agent
    // replaces the earlier global copy.
    const auto destination = global_dir / file_name;
    // Readers (every agent's prompt) may load the global copy at any moment, and a killed
    // graduation must leave the previous copy whole: write aside, then rename over it.
    if (auto written = core::atomic_write(destination, text, {.mode = 0644}); !written) {
        return std::unexpected(fmt::format("Failed to write global skill: {}", written.error().detail()));
    }

    GraduationRecord record{candidate.skill_name, candidate.agent_id, core::now_utc(), candidate.lift,
                            candidate.load_count};
    // Skips the formatting when Info is off. The lift is a fraction: 0.05 is logged as 5.0%.
    if (log::enabled(log::Level::Info, GRADUATION_TARGET)) {
        log::emit(log::Level::Info, GRADUATION_TARGET, "Skill graduated to global scope",
                  {{"skill", record.skill_name},
                   {"source", record.source_agent},
                   {"lift", fmt::format("{:.1f}%", record.lift * 100.0)},
                   {"dest", destination.string()}});
    }
    return record;
}

// Reports nothing to its caller: a failed append is only logged, and the graduated file stays in
// place.
void append_graduation_log(const GraduationRecord& record, const std::filesystem::path& home_dir) {
    nlohmann::ordered_json line;
    line["skill_name"] = record.skill_name;
    line["source_agent"] = record.source_agent;
    line["graduated_at"] = core::to_rfc3339(record.graduated_at, core::SecondsFormat::AutoSi, true);
    line["lift"] = record.lift;
    line["load_count"] = record.load_count;
    std::string text;
    try {
        // An indent of -1 keeps the record on one line, which load_graduation_log needs; line
        // breaks inside strings are escaped. Invalid UTF-8 becomes the replacement character
        // instead of throwing.
        text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        return;
    }
    const auto path = home_dir / GRADUATION_LOG_FILE;
    if (auto appended = core::append_line(path, text, {.mode = 0644, .create_parent = false}); !appended) {
        log::warn(GRADUATION_TARGET, "Failed to write graduation log: {}", appended.error().detail());
    }
}

namespace {

std::optional<GraduationRecord> parse_graduation_line(std::string_view line) {
    static constexpr std::array<std::string_view, 5> KEYS = {"skill_name", "source_agent", "graduated_at", "lift",
                                                             "load_count"};
    std::set<std::string> seen;
    bool repeated = false;
    // The parser would silently keep the last of two equal keys, so {"lift":0.1,"lift":0.9} would
    // read as 0.9. Depth 1 is the record's own level, and returning true keeps every parsed value.
    const nlohmann::json::parser_callback_t note_repeats = [&](int depth, nlohmann::json::parse_event_t event,
                                                               nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second) {
            repeated = true;
        }
        return true;
    };
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(line, note_repeats);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (repeated || !value.is_object()) return std::nullopt;
    // Needed before the lookups below, as operator[] on a non-const object adds a null for an
    // absent key. Extra keys are accepted.
    for (const auto key : KEYS) {
        if (!value.contains(key)) return std::nullopt;
    }
    const auto& name = value["skill_name"];
    const auto& agent = value["source_agent"];
    const auto& at = value["graduated_at"];
    const auto& lift = value["lift"];
    const auto& loads = value["load_count"];
    // A load_count of -1 or 3.0 is refused, while lift may be written as a whole number.
    if (!name.is_string() || !agent.is_string() || !at.is_string() || !lift.is_number() || !loads.is_number_unsigned()) {
        return std::nullopt;
    }
    const auto when = core::parse_rfc3339(at.get<std::string>());
    if (!when) return std::nullopt;
    return GraduationRecord{name.get<std::string>(), agent.get<std::string>(), *when, lift.get<double>(),
                            loads.get<std::uint64_t>()};
}

}  // namespace

std::vector<GraduationRecord> load_graduation_log(const std::filesystem::path& home_dir) {
    std::vector<GraduationRecord> records;
    const auto text = core::read_bytes(home_dir / GRADUATION_LOG_FILE);
    // An absent or unreadable log counts as an empty one.
    if (!text) return records;
    std::string_view rest(*text);
    while (!rest.empty()) {
        // A last line without a newline is still read: substr with npos takes the remainder, and
        // rest then becomes empty and ends the loop.
        const auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // A damaged or blank line is dropped alone; the records around it keep their file order.
        if (auto record = parse_graduation_line(line)) records.push_back(std::move(*record));
    }
    return records;
}

}  // namespace vellomar::gateway::skill_lifecycle
