/*
 * Turns the process's log lines into JSON and publishes them on one broadcast channel. A tap on
 * the logger cuts the prefix off a line, masks secret values in the message that is left and
 * publishes the result. The tap and direct pushes share the channel, and both skip the formatting
 * while it has no subscriber.
 */
#include "gateway/server/log_broadcast.hpp"

#include "core/log.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

namespace vellomar::gateway::server {

namespace {

bool ends_value(std::string_view text, std::size_t i, std::size_t& len) {
    auto d = core::utf8::decode_at(text, i);
    len = d.length;
    if (d.c == '"' || d.c == '\'' || d.c == ',' || d.c == '}' || d.c == ']') return true;
    return core::utf8::is_white_space(d.c);
}

// The logger hands taps the whole line: "<time> <level> <target>: <message>[ fields]".
std::string_view message_of(std::string_view line, std::string_view target) {
    // With target "net", the line "12:00 INFO net: up" gives "up". A line without the target gives
    // an empty view, which the tap drops.
    auto at = line.find(std::string(target) + ": ");
    if (at == std::string_view::npos) return {};
    return line.substr(at + target.size() + 2);
}

std::string_view lower_level(log::Level level) {
    switch (level) {
        case log::Level::Error: return "error";
        case log::Level::Warn: return "warn";
        case log::Level::Info: return "info";
        case log::Level::Debug: return "debug";
        default: return "trace";
    }
}

}  // namespace

std::string scrub_sensitive(std::string_view input) {
    static constexpr std::array<std::string_view, 8> MARKERS{"api_key=", "token=",  "secret=", "password=",
                                                             "credential=", "Bearer ", "Bot ",   "ANTHROPIC_API_KEY="};
    std::string text(input);
    for (auto marker : MARKERS) {
        std::size_t from = 0;
        for (;;) {
            auto at = text.find(marker, from);
            if (at == std::string::npos) break;
            std::size_t start = at + marker.size();
            std::size_t end = start;
            while (end < text.size()) {
                // Steps by whole code points, so multi-byte white space also ends a value.
                std::size_t len = 1;
                if (ends_value(text, end, len)) break;
                end += len;
            }
            // Nothing to mask, as in "token=,": moving past the marker keeps the search from
            // finding it again forever.
            if (end == start) {
                from = start;
                continue;
            }
            // "token=abc, x" has start 6 and end 9 and becomes "token=****, x"; the search resumes
            // at 10, behind the mask.
            text.replace(start, end - start, "****");
            from = start + 4;
        }
    }
    return text;
}

std::string log_line_json(std::string_view level, std::string_view target, std::string_view message) {
    nlohmann::ordered_json j;
    j["level"] = level;
    j["message"] = message;
    j["target"] = target;
    j["timestamp"] = core::to_rfc3339(core::now_utc());
    // Invalid UTF-8 in a message is replaced; the default handler would throw instead.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

LogFeed::LogFeed() : channel_(Broadcast::create()) {
    // The logger removes a tap only between lines, so the channel outlives every call of it.
    tap_id_ = log::add_tap([tx = channel_.get()](log::Level level, std::string_view target, std::string_view line) {
        if (tx->subscriber_count() == 0) return;
        auto message = message_of(line, target);
        if (message.empty()) return;
        tx->publish(log_line_json(lower_level(level), target, scrub_sensitive(message)));
    });
}

// Runs before channel_ is released, so the tap's raw pointer stays valid until the tap is gone.
LogFeed::~LogFeed() { log::remove_tap(tap_id_); }

void LogFeed::push(std::string_view level, std::string_view target, std::string_view message) const {
    if (channel_->subscriber_count() == 0) return;
    channel_->publish(log_line_json(level, target, message));
}

}  // namespace vellomar::gateway::server
