/*
 * Converts between nanosecond instants and RFC 3339 text with integer arithmetic on the Gregorian
 * calendar. Writing splits an instant into days and seconds of the day, rounding towards the past,
 * and turns the day number into a date; reading checks every field at its fixed place, then goes
 * the other way and subtracts the offset. Both day conversions count years from March, which puts
 * a leap day at the end of its year. Only local_time_text depends on the machine's time zone.
 */
#include "core/time.hpp"

#include <ctime>

#include <fmt/core.h>

#include <limits>

namespace vellomar::core {

namespace {

// Bounds are checked first, so a caller may probe a text that is too short; `out` is written only
// when all n characters are digits.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

}  // namespace

Timestamp now_utc() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Worked through for 1970-01-01: January counts with 1969, so era 4, yoe 369, doy 306, doe 135080,
// and 4 * 146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Division truncates towards zero; taking off 399 first makes it round down, so year -1 falls
    // in era -1 with yoe 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out leap days before dividing. The last day of an era, 146096, gives
    // 145999 / 365 = 399; without the final term it would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

std::string to_rfc3339(Timestamp t, SecondsFormat format, bool use_z) {
    using namespace std::chrono;
    const auto ns_total = t.time_since_epoch().count();
    std::int64_t secs = ns_total / 1'000'000'000;
    std::int64_t nanos = ns_total % 1'000'000'000;
    // Before 1970 the remainders are negative. One nanosecond before the epoch becomes second -1
    // with 999'999'999 nanoseconds, then day -1 with second 86399: 1969-12-31T23:59:59.
    if (nanos < 0) {
        nanos += 1'000'000'000;
        secs -= 1;
    }
    std::int64_t days = secs / 86400;
    std::int64_t sod = secs % 86400;
    if (sod < 0) {
        sod += 86400;
        days -= 1;
    }
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, sod / 3600, (sod / 60) % 60, sod % 60);
    int frac = 0;
    switch (format) {
        case SecondsFormat::Secs: frac = 0; break;
        case SecondsFormat::Millis: frac = 3; break;
        case SecondsFormat::Micros: frac = 6; break;
        case SecondsFormat::Nanos: frac = 9; break;
        case SecondsFormat::AutoSi:
            frac = nanos == 0 ? 0 : nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
            break;
    }
    // Shorter forms cut off rather than round: 999'999'999 nanoseconds in Millis print as .999.
    if (frac == 3) out += fmt::format(".{:03}", nanos / 1'000'000);
    if (frac == 6) out += fmt::format(".{:06}", nanos / 1'000);
    if (frac == 9) out += fmt::format(".{:09}", nanos);
    out += use_z ? "Z" : "+00:00";
    return out;
}

std::optional<Timestamp> parse_rfc3339(std::string_view s) {
    int y, mo, d, h, mi, se;
    // The length test comes before the first direct index, and 19 characters cover all fixed
    // positions up to the seconds.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d))
        return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
        return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > days_in_month(y, static_cast<unsigned>(mo)) ||
        h > 23 || mi > 59 || se > 60)
        return std::nullopt;
    size_t pos = 19;
    std::int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits after the ninth are read but dropped. For ".5" the loop gives 5, and eight
            // multiplications below make it 500'000'000.
            if (pos - start < 9) nanos = nanos * 10 + (s[pos] - '0');
            ++pos;
        }
        const size_t n = pos - start;
        if (n == 0) return std::nullopt;
        for (size_t i = n; i < 9; ++i) nanos *= 10;
    }
    if (pos >= s.size()) return std::nullopt;
    std::int64_t offset = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
            return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        // The text shows UTC plus the offset, hence the subtraction below: 09:00+02:00 is 07:00
        // UTC.
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    if (se == 60) se = 59, nanos = 999'999'999;  // a leap second folds into the last instant of its minute
    const std::int64_t secs = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                              h * 3600 + mi * 60 + se - offset;
    // Nanoseconds since 1970 in 64 bits reach the years 1677 to 2262; a time outside them has no
    // value here rather than a wrapped one.
    constexpr std::int64_t LIMIT = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    // LIMIT stays a whole second inside the range, so adding the nanoseconds to the product cannot
    // overflow.
    if (secs > LIMIT || secs < -LIMIT) return std::nullopt;
    return Timestamp(std::chrono::nanoseconds(secs * 1'000'000'000 + nanos));
}

// The date is the first ten characters because every instant that fits has a four-digit year.
std::string utc_date(Timestamp t) { return to_rfc3339(t, SecondsFormat::Secs).substr(0, 10); }

std::string local_time_text(Timestamp t, Timestamp now) {
    auto local = [](Timestamp at) {
        const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(at));
        std::tm parts{};
        ::localtime_r(&secs, &parts);
        return parts;
    };
    const auto when = local(t);
    const auto today = local(now);
    char text[32];
    if (when.tm_year == today.tm_year && when.tm_yday == today.tm_yday)
        std::strftime(text, sizeof text, "%H:%M:%S", &when);
    else
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &when);
    return text;
}

}  // namespace vellomar::core
