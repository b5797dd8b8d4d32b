/*
 * Gathers signals from files under the home directory into an ExternalContext and renders that as
 * prompt text. collect_external_factors runs the collectors one after another, each filling its
 * own field, and to_prompt turns the filled fields into sections. Sources that cannot be read and
 * malformed entries are left out without an error, so a gap looks the same as having no signals; a
 * failed shortening of the feedback log is the case that leaves a warning. Audit details and
 * business data are cut to a fixed length while being collected, not while being rendered.
 */
#include "gateway/prompt/external_factors.hpp"

#include "core/agent_config/agent_config.hpp"
#include "core/fs.hpp"
#include "core/jsonl.hpp"
#include "core/log.hpp"
#include "stores/feedback_log.hpp"
#include "core/utf8.hpp"
#include "security/audit.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <limits>

namespace vellomar::gateway::prompt {

namespace feedback_log = stores::feedback_log;

namespace {

constexpr std::string_view EXTERNAL_FACTORS_TARGET = "vellomar_gateway::external_factors";
// How far back from now a business event may lie and still be collected.
constexpr auto DAY = std::chrono::seconds(86400);
// Reading an oversized log whose shortening failed must still work.
constexpr std::size_t SIGNAL_FILE_READ_LIMIT = std::size_t{64} << 20;

using nlohmann::json;

// Replaces invalid UTF-8 instead of throwing, which dump does by default, so one bad byte in an
// event cannot abort the collection.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string first_chars(std::string_view text, std::size_t n) { return std::string(core::utf8::first_chars(text, n)); }

// A member that is missing and one that is not a string are treated alike: both give the fallback.
std::string text_member(const json& object, std::string_view key, std::string_view fallback = "") {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::string(fallback);
    return it->get<std::string>();
}

std::vector<std::string_view> lines_of(std::string_view text) { return core::utf8::split_lines(text); }

std::string severity_name(security::Severity s) {
    switch (s) {
        case security::Severity::Info: return "Info";
        case security::Severity::Warning: return "Warning";
        case security::Severity::Critical: return "Critical";
    }
    // Reached only for a value outside the listed severities, so that the function still returns a
    // name.
    return "Info";
}

// The read limit applies before the agent filter, so events of other agents use it up too and
// fewer than 20, or none, may remain.
std::vector<SecurityEvent> collect_security_events(const std::filesystem::path& home, std::string_view agent_id) {
    std::vector<SecurityEvent> out;
    for (auto& e : security::read_recent_events(home, SECURITY_EVENTS_READ)) {
        // Events recorded under "*" are kept for every agent.
        if (e.agent_id != agent_id && e.agent_id != "*") continue;
        out.push_back({std::move(e.event_type), severity_name(e.severity), first_chars(e.details_json, SIGNAL_DATA_CHARS),
                       std::move(e.timestamp)});
    }
    return out;
}

// A missing file, invalid JSON and wrong members all give nullopt; the message from from_json is
// dropped here.
std::optional<ChannelMetrics> read_channel_metrics(const std::filesystem::path& home) {
    auto text = core::read_file(home / CHANNEL_METRICS_FILE);
    if (!text) return std::nullopt;
    auto doc = json::parse(*text, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    auto metrics = ChannelMetrics::from_json(doc);
    if (!metrics) return std::nullopt;
    return *metrics;
}

std::vector<BusinessSignal> collect_business_signals(const std::filesystem::path& home, std::string_view cutoff) {
    std::vector<BusinessSignal> out;
    auto text = core::read_file(home / BUS_QUEUE_FILE, SIGNAL_FILE_READ_LIMIT);
    if (!text) return out;
    for (auto line : lines_of(*text)) {
        auto doc = json::parse(line, nullptr, false);
        // Skips just this line, so a broken or half-written record does not hide those after it.
        if (doc.is_discarded() || !doc.is_object()) continue;
        if (text_member(doc, "type") != "odoo_event") continue;
        auto timestamp = text_member(doc, "timestamp");
        // Compares text, which follows time order only while both sides use the same RFC 3339 form
        // and offset. A record without a timestamp yields empty text, which is never greater, so
        // it is dropped, as is one exactly at the cutoff.
        if (!(timestamp > cutoff)) continue;
        auto data = doc.find("data");
        // An absent "data" is shown as "null", just like an explicit null. The cut is made on the
        // serialized text, so a long value may end in the middle of its JSON.
        out.push_back({"odoo", text_member(doc, "event_type"),
                       first_chars(data == doc.end() ? std::string("null") : compact(*data), SIGNAL_DATA_CHARS),
                       std::move(timestamp)});
    }
    return out;
}

// Unknown types get '?', including the "unknown" that collect_user_feedback fills in for a record
// without a type.
char feedback_mark(std::string_view type) {
    if (type == "positive") return '+';
    if (type == "negative") return '-';
    if (type == "correction") return '~';
    return '?';
}

template <class T>
std::expected<T, std::string> unsigned_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    // A parsed non-negative integer is already unsigned; the second test admits signed values from
    // documents built in code. Negative numbers and fractions such as 3.0 fall through to the
    // error.
    if (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
        const auto v = it->get<std::uint64_t>();
        // The range is checked in 64 bits before narrowing: for a 32-bit member 4294967295 passes,
        // and 4294967296 is refused instead of wrapping to 0.
        if (v <= std::numeric_limits<T>::max()) return static_cast<T>(v);
    }
    return std::unexpected(fmt::format("invalid value for `{}`, expected an unsigned integer", key));
}

}  // namespace

// Checks the members one at a time and returns the first problem found. The fields are assigned
// only after all four have passed.
std::expected<ChannelMetrics, std::string> ChannelMetrics::from_json(const json& value) {
    if (!value.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected struct ChannelMetrics", value.type_name()));
    ChannelMetrics m;
    auto handled = unsigned_member<std::uint64_t>(value, "messages_handled");
    if (!handled) return std::unexpected(handled.error());
    auto avg = unsigned_member<std::uint64_t>(value, "avg_response_time_ms");
    if (!avg) return std::unexpected(avg.error());
    auto channels = unsigned_member<std::uint32_t>(value, "active_channels");
    if (!channels) return std::unexpected(channels.error());
    auto rate = value.find("error_rate_pct");
    if (rate == value.end()) return std::unexpected(std::string("missing field `error_rate_pct`"));
    // Integers are accepted here as well as fractions, and no range is enforced.
    if (!rate->is_number()) return std::unexpected(std::string("invalid value for `error_rate_pct`, expected a number"));
    m.messages_handled = *handled;
    m.avg_response_time_ms = *avg;
    m.error_rate_pct = rate->get<double>();
    m.active_channels = *channels;
    return m;
}

// Channel metrics count as content once they were read, even if all their values are zero.
bool ExternalContext::empty() const {
    return !channel_metrics && user_feedback.empty() && security_events.empty() && business_signals.empty() &&
           peer_signals.empty();
}

// Builds each section separately and joins them at the end, so a missing source leaves neither a
// heading nor a gap. The order of the blocks below is the order in the prompt and differs from
// that of the fields.
std::string ExternalContext::to_prompt() const {
    if (empty()) return {};
    std::vector<std::string> sections;
    if (!user_feedback.empty()) {
        std::string s = "## User Feedback Signals";
        for (const auto& f : user_feedback) s += fmt::format("\n[{}] {}: {}", feedback_mark(f.signal_type), f.channel, f.detail);
        sections.push_back(std::move(s));
    }
    if (!security_events.empty()) {
        std::string s = "## Security Events";
        for (const auto& e : security_events) s += fmt::format("\n[{}] {}: {}", e.event_type, e.severity, e.details);
        sections.push_back(std::move(s));
    }
    if (channel_metrics) {
        const auto& m = *channel_metrics;
        // The average is stored in milliseconds and shown in seconds, so 1534 appears as "1.5s".
        // The error rate is not scaled: 2.5 appears as "2.5%".
        sections.push_back(fmt::format(
            "## Channel Metrics\nMessages handled: {}\nAvg response time: {:.1f}s\nError rate: {:.1f}%\nActive channels: {}",
            m.messages_handled, static_cast<double>(m.avg_response_time_ms) / 1000.0, m.error_rate_pct, m.active_channels));
    }
    if (!business_signals.empty()) {
        std::string s = "## Business Context";
        for (const auto& b : business_signals) s += fmt::format("\n[{}] {}: {}", b.source, b.event_type, b.data);
        sections.push_back(std::move(s));
    }
    if (!peer_signals.empty()) {
        std::string s = "## Peer Agent Observations";
        // The success rate is a fraction here, unlike the channel error rate, hence the factor of
        // 100: 0.75 is shown as "75%".
        for (const auto& p : peer_signals)
            s += fmt::format("\n{} ({}): {} tasks, {:.0f}% success", p.agent_id, p.role, p.task_count, p.success_rate * 100.0);
        sections.push_back(std::move(s));
    }
    std::string body;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (i) body += "\n\n";
        body += sections[i];
    }
    return "\n---\n# External Context\n" + body;
}

std::vector<FeedbackSignal> collect_user_feedback(const std::filesystem::path& home, std::string_view agent_id,
                                                  core::Timestamp now) {
    // The cut shares the appenders' lock, so a record appended while it runs is never lost.
    if (auto trimmed = feedback_log::truncate_if_oversized(home); !trimmed)
        log::warn(EXTERNAL_FACTORS_TARGET, "feedback.jsonl could not be shortened: {}", trimmed.error().to_string());
    std::vector<FeedbackSignal> out;
    // Runs even if the shortening failed, so that failure costs a warning and not the signals.
    for (const auto& doc : feedback_log::recent_for_agent(home, agent_id, now))
        out.push_back({text_member(doc, "type", "unknown"), text_member(doc, "channel"), text_member(doc, "detail"),
                       text_member(doc, "timestamp")});
    return out;
}

std::vector<PeerSignal> collect_peer_signals(const std::filesystem::path& home, std::string_view agent_id) {
    std::vector<PeerSignal> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(home / "agents", ec), end;
    // The error code form does not throw: without an "agents" directory the loop never starts, and
    // an error while advancing ends it with the peers found so far.
    for (; !ec && it != end; it.increment(ec)) {
        // A separate code for the type check, so that one entry whose type cannot be read is
        // skipped without ending the walk through ec.
        std::error_code type_ec;
        if (!it->is_directory(type_ec)) continue;
        const auto name = it->path().filename().string();
        if (name == agent_id || name.starts_with('_')) continue;
        auto text = core::read_file(it->path() / "agent.toml");
        if (!text) continue;
        auto config = core::AgentConfig::parse(*text);
        if (!config) continue;
        out.push_back({name, std::string(core::debug_name(config->agent.role)), 0.0, 0});
    }
    return out;
}

// A source that is switched off is not read at all, and its field stays empty just as if nothing
// had been found.
ExternalContext collect_external_factors(const std::filesystem::path& home, std::string_view agent_id,
                                         const core::ExternalFactorsConfig& switches, core::Timestamp now) {
    ExternalContext ctx;
    const auto cutoff = core::to_rfc3339(now - DAY);
    if (switches.user_feedback) ctx.user_feedback = collect_user_feedback(home, agent_id, now);
    if (switches.security_events) ctx.security_events = collect_security_events(home, agent_id);
    if (switches.channel_metrics) ctx.channel_metrics = read_channel_metrics(home);
    if (switches.business_context) ctx.business_signals = collect_business_signals(home, cutoff);
    if (switches.peer_signals) ctx.peer_signals = collect_peer_signals(home, agent_id);
    // Logs only when something was collected, so quiet runs leave no entry.
    if (!ctx.empty())
        log::emit(log::Level::Info, EXTERNAL_FACTORS_TARGET, "External factors collected for reflection",
                  {{"agent", std::string(agent_id)}});
    return ctx;
}

}  // namespace vellomar::gateway::prompt
