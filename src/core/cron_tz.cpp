#include "core/cron_tz.hpp"

#include "core/tzif.hpp"

namespace vellomar::core {

namespace {

// The White_Space property of Unicode.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The code point starting at `pos` and its length in bytes; a malformed sequence reads as one
// byte that is not white space.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || pos + len > s.size()) return {0xFFFD, 1};
    char32_t c = len == 1 ? b0 : b0 & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
        c = (c << 6) | (b & 0x3F);
    }
    return {c, len};
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const auto [c, len] = decode_at(s, begin);
        if (!is_white_space(c)) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        const auto [c, len] = decode_at(s, start);
        if (start + len != end || !is_white_space(c)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

}  // namespace

std::optional<TimeZone> parse_timezone(std::string_view name) {
    const auto wanted = trim_white_space(name);
    if (wanted.empty()) return std::nullopt;
    const ZoneInfo* zone = load_zone(wanted);
    if (!zone) return std::nullopt;
    return TimeZone(zone);
}

bool should_fire_in_tz(const CronSchedule& schedule, std::optional<Timestamp> last_check, Timestamp now,
                       std::optional<TimeZone> zone) {
    const Timestamp start = last_check ? *last_check : now - std::chrono::hours(1);
    const auto next = schedule.next_after(start, zone.value_or(TimeZone::utc()));
    return next && *next <= now;
}

}  // namespace vellomar::core
