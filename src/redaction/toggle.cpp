/*
 * Turns the override flag file into a record and back. force_disable_from_cli checks the
 * environment value first, then has ForceOverrideFlag::activate write the JSON record and emit the
 * audit events. override_banner goes the other way: it calls read, which parses the file and maps
 * it through the Schema specialization, and formats the result as one line. The file at path_ is
 * the only state these functions share, and its mere presence counts as active, so a malformed
 * record is still an active flag although read returns an error.
 */
#include "redaction/toggle.hpp"

#include "core/fs.hpp"
#include "core/json_tree.hpp"
#include "core/record_io.hpp"
#include "core/time.hpp"
#include "redaction/rules.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdio>

namespace vellomar::core::record {

using redaction::ForceOverrideRecord;

// Tells core::record::read which JSON name fills which member. It has to stand above
// ForceOverrideFlag::read, because a specialization must be declared before the first use that
// would instantiate the template.
template <>
struct Schema<ForceOverrideRecord> {
    static constexpr std::string_view name = "ForceOverrideRecord";
    // The names must match the keys activate writes. Their order matters too: in the array form
    // element 0 is started_at and element 3 is reason.
    static constexpr FieldInfo fields[] = {
        req<&ForceOverrideRecord::started_at>("started_at"),
        req<&ForceOverrideRecord::operator_name>("operator"),
        req<&ForceOverrideRecord::channels>("channels"),
        req<&ForceOverrideRecord::reason>("reason"),
    };
};

}  // namespace vellomar::core::record

namespace vellomar::redaction {

// Works in the order directory, text, file, events, and returns at the first failure. An empty
// channel list still writes the flag but emits no event.
std::expected<void, RedactionError> ForceOverrideFlag::activate(std::string operator_name,
                                                                const std::vector<std::string>& channels,
                                                                const std::string& reason,
                                                                redaction::AuditSink& sink) const {
    if (auto made = core::create_dirs(path_.parent_path(), 0700); !made)
        return std::unexpected(RedactionError::io(made.error().detail()));

    // The ordered JSON type keeps the keys as listed here, in the same order as the Schema fields.
    nlohmann::ordered_json record = {{"started_at", core::to_rfc3339(core::now_utc())},
                                     {"operator", operator_name},
                                     {"channels", channels},
                                     {"reason", reason}};
    std::string text;
    // dump throws when a string is not valid UTF-8, which an operator name or reason could be.
    // Catching it here gives a Json error before the flag file is touched.
    try {
        text = record.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(RedactionError::json(e.what()));
    }
    // Replaced through a temp file and a rename, so a dashboard reading the flag meanwhile never
    // sees half a record.
    if (auto written = core::atomic_write(path_, text); !written)
        return std::unexpected(RedactionError::io(written.error().detail()));

    // Emitted only once the file is in place, so an event stands for a flag that was really
    // written.
    for (const auto& channel : channels)
        sink.emit(redaction::ForceOnOverride{.operator_name = operator_name, .channel = channel, .severity = "CRITICAL"});
    return {};
}

bool ForceOverrideFlag::active() const {
    // The overload taking an error code does not throw; a path that cannot be examined gives
    // false.
    std::error_code ec;
    return std::filesystem::exists(path_, ec);
}

std::expected<std::optional<ForceOverrideRecord>, RedactionError> ForceOverrideFlag::read() const {
    // No flag is a normal result, not an error. If the file is deleted between this check and the
    // read below, the caller gets an Io error instead.
    if (!active()) return std::nullopt;
    auto text = core::read_file(path_);
    if (!text) return std::unexpected(RedactionError::io(text.error().detail()));
    // The JSON reader refuses a repeated key, as the record must.
    auto tree = core::json_tree::parse(*text);
    if (!tree) return std::unexpected(RedactionError::json(tree.error().detail()));
    // A lone value such as 42 is valid JSON but can't hold the four fields, so it is turned away
    // before the record reader sees it.
    if (tree->kind != core::tree::Node::Kind::Table && tree->kind != core::tree::Node::Kind::Array)
        return std::unexpected(RedactionError::json("expected a JSON object or array"));
    auto record = core::record::read<ForceOverrideRecord>(*tree);
    if (!record) return std::unexpected(RedactionError::json(std::move(record.error())));
    return std::move(*record);
}

std::expected<std::optional<std::string>, RedactionError> override_banner(const ForceOverrideFlag& flag) {
    auto record = flag.read();
    if (!record) return std::unexpected(std::move(record.error()));
    // The outer layer carries a failure and the inner one the absence of a flag, so both are
    // unwrapped before the record is used.
    if (!*record) return std::nullopt;
    const auto& r = **record;
    return fmt::format("通道強制保護已被覆寫 — operator: {} · since: {} · channels: {} · reason: {}", r.operator_name,
                       r.started_at, redaction::join_texts(r.channels, ", "), r.reason);
}

bool redaction_switched_off(const std::optional<std::string>& value) {
    // An unset variable does not count as switched off, and neither does an empty one, which
    // matches none of the words below.
    if (!value) return false;
    // Full Unicode lower-casing maps no other character onto these ASCII words, so ASCII is enough.
    std::string lower = *value;
    // For example 'F' is 70, and 70 - 65 + 97 gives 102, which is 'f'; digits and other bytes stay
    // as they are.
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower == "off" || lower == "false" || lower == "0";
}

ForceDisableOutcome force_disable_from_cli(const std::filesystem::path& home,
                                           const std::optional<std::string>& redaction_variable,
                                           std::string operator_name) {
    // Tested before the sink and the flag are constructed, so a refusal never reaches activate.
    if (!redaction_switched_off(redaction_variable)) {
        std::fputs("[redaction] --force-disable-redaction requires VELLOMAR_REDACTION=off in the environment. "
                   "Refusing.\n",
                   stderr);
        return ForceDisableOutcome::Refused;
    }
    const auto dir = home / "redaction";
    redaction::JsonlAuditSink sink(dir / "audit.jsonl", redaction::JsonlAuditSink::DEFAULT_MAX_BYTES);
    ForceOverrideFlag flag(dir / "override.flag");
    // The single "*" entry yields one audit event, and the banner later shows it as "channels: *".
    auto activated = flag.activate(std::move(operator_name), {"*"}, "CLI --force-disable-redaction invoked", sink);
    if (!activated) {
        fmt::print(stderr, "[redaction] failed to write override flag: {}\n", activated.error().to_string());
        return ForceDisableOutcome::Failed;
    }
    std::fputs("\u26A0\uFE0F  [redaction] CHANNEL FORCE_ON OVERRIDDEN. Banner active until the override flag is "
               "removed by hand.\n",
               stderr);
    return ForceDisableOutcome::Activated;
}

}  // namespace vellomar::redaction
