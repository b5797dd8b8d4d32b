/*
 * Turns a cron expression into bit masks and searches them for the next firing time.
 * CronSchedule::parse splits the text into seven fields, has FieldParser turn each into Bits, and
 * reshapes those into masks whose bit numbers suit the search. next_after changes the instant to
 * local wall time, asks next_wall for the first matching wall time, and maps that back through the
 * zone, searching again when the wall time is skipped or already past. The search changes nothing
 * in the schedule.
 */
#include "core/cron.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <span>

#include <fmt/core.h>

#include "core/tzif.hpp"

namespace vellomar::core {

namespace {

enum class Names { None, Months, Weekdays };

// The limits and spelling rules of one field. `min` is also the offset of the field's bits, so a
// reader of the bits must use the same `min` as the parser did.
struct Field {
    std::string_view name;
    int min;
    int max;
    Names names = Names::None;
    bool allows_question = false;
};

// The bits of one field, indexed by value minus `Field::min` (years need more than 64).
using Bits = std::array<std::uint64_t, 3>;

void set_bit(Bits& bits, int index) { bits[index / 64] |= std::uint64_t{1} << (index % 64); }
bool has_bit(const Bits& bits, int index) { return (bits[index / 64] >> (index % 64)) & 1; }

// 1-based position in `names` of the three-letter or full name, or 0.
int find_name(std::string_view token, std::span<const std::string_view> names) {
    // Only the full name or exactly its first three letters match: "Sep" and "September" give 9,
    // "Sept" gives 0.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (utf8::iequals_ascii(token, names[i]) || utf8::iequals_ascii(token, names[i].substr(0, 3)))
            return static_cast<int>(i) + 1;
    }
    return 0;
}

constexpr std::string_view MONTH_NAMES[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
constexpr std::string_view WEEKDAY_NAMES[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool all_letters(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

// Digits beyond this many are out of every range anyway; stopping keeps the number from overflowing.
long long to_number(std::string_view digits) {
    long long v = 0;
    for (char c : digits) {
        v = v * 10 + (c - '0');
        if (v > 1'000'000) break;
    }
    return v;
}

// Parses the comma list of one field and joins the values of its items into one set. It keeps a
// reference to the Field, which must outlive the parser.
class FieldParser {
public:
    FieldParser(const Field& field, WeekdayNumbering weekdays) : f_(field), weekdays_(weekdays) {}

    std::expected<Bits, std::string> parse(std::string_view text) {
        Bits bits{};
        std::size_t start = 0;
        for (;;) {
            // "1,,2" and "1," both produce an empty item, which parse_item rejects; an item named
            // twice only sets the same bits again.
            const auto comma = text.find(',', start);
            const auto item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
            if (auto r = parse_item(item, bits); !r) return std::unexpected(std::move(r.error()));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        return bits;
    }

private:
    std::expected<void, std::string> parse_item(std::string_view item, Bits& bits) {
        if (item.empty()) return fail_with(fmt::format("The '{}' field has an empty list item.", f_.name));
        // The whole range is the default, which "*" and "?" leave as it is; the other forms narrow
        // it below.
        int first = f_.min, last = f_.max, step = 1;
        auto base = item;
        const auto slash = item.find('/');
        if (slash != std::string_view::npos) {
            base = item.substr(0, slash);
            const auto step_text = item.substr(slash + 1);
            if (!all_digits(step_text))
                return fail_with(fmt::format("Invalid step in the '{}' field. ('{}' specified.)", f_.name, item));
            const auto n = to_number(step_text);
            if (n < 1)
                return fail_with(fmt::format("The step in the '{}' field must be at least 1. ('{}' specified.)", f_.name, item));
            // The cap changes no result, since 1000 is already wider than every field: a larger
            // step also leaves just the first value.
            step = static_cast<int>(std::min<long long>(n, 1000));
        }
        if (base == "*") {
            // whole range
        } else if (base == "?") {
            if (!f_.allows_question)
                return fail_with(fmt::format("The '{}' field does not support '?'. ('{}' specified.)", f_.name, item));
            if (slash != std::string_view::npos)
                return fail_with(fmt::format("'?' takes no step. ('{}' specified.)", item));
        } else {
            // Only the first dash splits the item. "1-2-3" has "2-3" as its end and "5-" has an
            // empty one, and value() rejects both.
            const auto dash = base.find('-');
            auto lo = value(base.substr(0, dash));
            if (!lo) return std::unexpected(std::move(lo.error()));
            first = *lo;
            if (dash != std::string_view::npos) {
                auto hi = value(base.substr(dash + 1));
                if (!hi) return std::unexpected(std::move(hi.error()));
                last = *hi;
                // "MON-SUN" in the 0-7 numbering ends on Sunday as 7; "SUN-SUN" and "0-0" stay
                // Sunday alone.
                if (f_.names == Names::Weekdays && weekdays_ == WeekdayNumbering::SundayIsZero && last == 0 &&
                    first > 0)
                    last = 7;
                // Ranges do not wrap: "22-2" in the hours is an error. With Sunday as 1, "FRI-SUN"
                // reads as 6-1 and fails here too, whereas with Sunday as 0 the end has become 7
                // and the range is 5-7.
                if (first > last)
                    return fail_with(fmt::format("The range in the '{}' field starts after it ends. ('{}' specified.)",
                                                 f_.name, item));
            } else if (slash == std::string_view::npos) {
                // A lone value stands for itself only without a step. With one it runs to the
                // field's maximum: "5/15" in the minutes gives 5, 20, 35 and 50.
                last = first;
            }
        }
        // Bits count from the field's minimum, so day 1 of the month is bit 0 here. "10-20/5" in
        // the seconds sets bits 10, 15 and 20.
        for (int v = first; v <= last; v += step) set_bit(bits, v - f_.min);
        return {};
    }

    std::expected<int, std::string> value(std::string_view token) {
        if (all_digits(token)) {
            const auto v = to_number(token);
            if (v < f_.min)
                return fail_with(fmt::format("{} must be greater than or equal to {}. ('{}' specified.)", f_.name, f_.min, token));
            if (v > f_.max)
                return fail_with(fmt::format("{} must be less than {}. ('{}' specified.)", f_.name, f_.max + 1, token));
            return static_cast<int>(v);
        }
        if (!all_letters(token))
            return fail_with(fmt::format("Invalid value in the '{}' field. ('{}' specified.)", f_.name, token));
        switch (f_.names) {
            case Names::Months:
                if (int m = find_name(token, MONTH_NAMES)) return m;
                return fail_with(fmt::format("'{}' is not a valid month name.", token));
            case Names::Weekdays:
                // find_name counts from 1, so Sunday is 1 and Saturday 7. That already is the
                // SundayIsOne numbering; the other one needs one less.
                if (int d = find_name(token, WEEKDAY_NAMES)) return weekdays_ == WeekdayNumbering::SundayIsOne ? d : d - 1;
                return fail_with(fmt::format("'{}' is not a valid day of the week.", token));
            case Names::None:
                break;
        }
        return fail_with(fmt::format("The '{}' field does not support using names. '{}' specified.", f_.name, token));
    }

    static std::unexpected<std::string> fail_with(std::string message) { return std::unexpected(std::move(message)); }

    const Field& f_;
    WeekdayNumbering weekdays_;
};

// Gives six-field text, or an empty view for an unknown name, which the caller turns into an
// error. The weekly entry names SUN instead of a number, so it means Sunday in both numberings.
std::string_view shorthand(std::string_view text) {
    struct Entry { std::string_view name, expression; };
    static constexpr Entry table[] = {
        {"@yearly", "0 0 0 1 1 *"}, {"@annually", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"},
        {"@weekly", "0 0 0 * * SUN"}, {"@daily", "0 0 0 * * *"},  {"@midnight", "0 0 0 * * *"},
        {"@hourly", "0 0 * * * *"},
    };
    for (const auto& e : table)
        if (utf8::iequals_ascii(text, e.name)) return e.expression;
    return {};
}

std::uint64_t low_word(const Bits& bits) { return bits[0]; }

// The lowest set bit at or above `from`, or -1. With bits 0, 15, 30 and 45 set, 20 gives 30 and 46
// gives -1. The first check is needed because shifting a 64-bit value by 64 or more is undefined.
int next_bit(std::uint64_t mask, int from) {
    if (from >= 64) return -1;
    const std::uint64_t rest = mask & (~std::uint64_t{0} << from);
    return rest ? std::countr_zero(rest) : -1;
}

// Bits 1..n.
constexpr std::uint32_t first_days(unsigned n) { return static_cast<std::uint32_t>((std::uint64_t{1} << (n + 1)) - 2); }


}  // namespace

std::string_view TimeZone::name() const {
    if (!zone_) return "UTC";
    return zone_->name();
}

std::expected<CronSchedule, std::string> CronSchedule::parse(std::string_view expression, WeekdayNumbering weekdays) {
    std::array<std::string_view, 8> parts{};
    const auto words = utf8::split_white_space(expression);
    const std::size_t count = words.size();
    // At most eight words are copied, but `count` keeps the true number, so the error below can
    // report it for longer input.
    std::copy_n(words.begin(), std::min(count, parts.size()), parts.begin());
    if (count == 1 && parts[0].starts_with('@')) {
        const auto expanded = shorthand(parts[0]);
        if (expanded.empty()) return std::unexpected(fmt::format("'{}' is not a known shorthand.", parts[0]));
        // Goes one level deep, because the expansions have six fields and do not start with "@".
        return parse(expanded, weekdays);
    }
    if (count < 5 || count > 7)
        return std::unexpected(fmt::format("Expected 5, 6 or 7 fields, found {}.", count));

    // Five fields have no seconds: they fire at second 0.
    std::array<std::string_view, 7> text{"0"};
    // Five fields are moved up by one place, so that the first of them lands on the minutes: "30 9
    // * * MON" becomes second 0, minute 30, hour 9.
    std::copy_n(parts.begin(), count, text.begin() + (count == 5 ? 1 : 0));
    if (count < 7) text[6] = "*";

    const bool zero_sunday = weekdays == WeekdayNumbering::SundayIsZero;
    // The order must match both the order of the text and the indexes used on `bits` below.
    // Weekdays go up to 7 in both numberings: with Sunday as 0, both 0 and 7 mean Sunday.
    const Field fields[7] = {
        {"Seconds", 0, 59},
        {"Minutes", 0, 59},
        {"Hours", 0, 23},
        {"Days of Month", 1, 31, Names::None, true},
        {"Months", 1, 12, Names::Months},
        {"Days of Week", zero_sunday ? 0 : 1, 7, Names::Weekdays, true},
        {"Years", MIN_YEAR, MAX_YEAR},
    };
    std::array<Bits, 7> bits{};
    for (int i = 0; i < 7; ++i) {
        auto parsed = FieldParser(fields[i], weekdays).parse(text[i]);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        bits[i] = *parsed;
    }

    CronSchedule s;
    s.seconds_ = low_word(bits[0]);
    s.minutes_ = low_word(bits[1]);
    s.hours_ = static_cast<std::uint32_t>(low_word(bits[2]));
    // Shifting by one makes the bit number equal to the day, so the 1st moves from bit 0 to bit 1.
    // The months are shifted likewise, and next_wall relies on this when it searches from a real
    // day or month.
    s.days_of_month_ = static_cast<std::uint32_t>(low_word(bits[3]) << 1);
    s.months_ = static_cast<std::uint16_t>(low_word(bits[4]) << 1);
    s.years_ = bits[6];
    // Weekdays as 0 = Sunday .. 6 = Saturday.
    unsigned weekday_bits = 0;
    for (int v = fields[5].min; v <= 7; ++v) {
        if (!has_bit(bits[5], v - fields[5].min)) continue;
        // With Sunday as 0, `v % 7` folds 7 onto 0; with Sunday as 1, Sunday becomes 0 and
        // Saturday 6.
        weekday_bits |= 1u << (zero_sunday ? v % 7 : v - 1);
    }
    // For each weekday a month may begin on, precomputes the days that fall on a chosen weekday.
    // For Monday (1) and a month beginning on Thursday (4), day 5 matches because (4 + 5 - 1) % 7
    // is 1, and so do 12, 19 and 26.
    for (unsigned first = 0; first < 7; ++first) {
        for (unsigned d = 1; d <= 31; ++d)
            if (weekday_bits & (1u << ((first + d - 1) % 7))) s.weekday_days_[first] |= 1u << d;
    }
    s.dom_restricted_ = s.days_of_month_ != first_days(31);
    s.dow_restricted_ = weekday_bits != 0x7F;
    // With weekdays restricted too, they supply days of their own, so an impossible day of the
    // month does not empty the schedule. February counts as 29 days; a 29 February limited to
    // years without a leap year passes here, and next_wall finds nothing when it runs out of
    // years.
    if (s.dom_restricted_ && !s.dow_restricted_) {
        // "30 2" or "31 4,6": no chosen month is long enough for a chosen day.
        static constexpr unsigned longest[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        s.never_ = true;
        for (unsigned m = 1; m <= 12; ++m)
            if ((s.months_ >> m & 1) && (s.days_of_month_ & first_days(longest[m - 1]))) s.never_ = false;
    }
    return s;
}

// The first chosen year at or after `year`, or -1 when there is none up to MAX_YEAR. A year before
// MIN_YEAR is raised to it, which keeps the index from going negative.
int CronSchedule::next_year(int year) const {
    for (int y = std::max(year, MIN_YEAR); y <= MAX_YEAR;) {
        const int i = y - MIN_YEAR;
        const std::uint64_t rest = years_[i / 64] & (~std::uint64_t{0} << (i % 64));
        if (rest) return MIN_YEAR + i / 64 * 64 + std::countr_zero(rest);
        // Nothing is left in this 64-year word, so go to the start of the next: from index 10 the
        // search continues at index 64.
        y = MIN_YEAR + (i / 64 + 1) * 64;
    }
    return -1;
}

// The days of this month on which the schedule fires, with bit d for day d. The final mask cuts
// off days the month lacks, so day 31 drops out in April.
std::uint32_t CronSchedule::day_mask(int year, unsigned month) const {
    const std::uint32_t valid = first_days(days_in_month(year, month));
    if (!dom_restricted_ && !dow_restricted_) return valid;
    // The remainder may be negative before 1970; adding 11, which is 4 for Thursday plus 7, keeps
    // the sum positive. 1970-02-01 is day 31: 31 % 7 is 3, and 14 % 7 is 0, a Sunday.
    const auto first_weekday = static_cast<unsigned>((days_from_civil(year, month, 1) % 7 + 11) % 7);  // 1970-01-01 was a Thursday
    const std::uint32_t by_weekday = weekday_days_[first_weekday];
    // When both fields are restricted, either one is enough: "0 0 13 * FRI" fires on every 13th
    // and on every Friday.
    if (dom_restricted_ && dow_restricted_) return (days_of_month_ | by_weekday) & valid;
    return (dom_restricted_ ? days_of_month_ : by_weekday) & valid;
}

// The first matching wall time at or after `from`, both in seconds since 1970 on the local clock
// without an offset. Since `from` itself may match, callers add one second to get a strictly later
// time.
std::optional<std::int64_t> CronSchedule::next_wall(std::int64_t from) const {
    std::int64_t year64;
    unsigned month_u, day_u;
    std::int64_t days = from / SECONDS_PER_DAY;
    std::int64_t secs = from % SECONDS_PER_DAY;
    // Division rounds toward zero, so -1 gives day 0 and second -1; this makes it second 86399 of
    // day -1.
    if (secs < 0) { secs += SECONDS_PER_DAY; --days; }
    civil_from_days(days, year64, month_u, day_u);
    if (year64 > MAX_YEAR) return std::nullopt;
    int y = static_cast<int>(year64), mo = static_cast<int>(month_u), d = static_cast<int>(day_u);
    int h = static_cast<int>(secs / 3600), mi = static_cast<int>(secs / 60 % 60), s = static_cast<int>(secs % 60);
    if (y < MIN_YEAR) { y = MIN_YEAR; mo = 1; d = 1; h = mi = s = 0; }

    // Each step either settles a field or carries into the next larger one and starts over from
    // the year; every carry moves forward, so the loop ends within the year range.
    for (;;) {
        const int ny = next_year(y);
        if (ny < 0) return std::nullopt;
        // Whenever a field moves forward, the smaller ones return to their lowest value; keeping
        // them would skip earlier matches in the new period.
        if (ny != y) { y = ny; mo = 1; d = 1; h = mi = s = 0; }
        const int nmo = next_bit(months_, mo);
        if (nmo < 0) { ++y; mo = 1; d = 1; h = mi = s = 0; continue; }
        if (nmo != mo) { mo = nmo; d = 1; h = mi = s = 0; }
        const int nd = next_bit(day_mask(y, static_cast<unsigned>(mo)), d);
        // A carry may leave a value past its end, such as month 13, day 32 or hour 24. The next
        // look-up then finds no bit and carries on upwards. For a daily midnight schedule asked
        // from 31 December 10:00, the hour carries to day 32, that to month 13, and that to 1
        // January 00:00:00 of the next year.
        if (nd < 0) { ++mo; d = 1; h = mi = s = 0; continue; }
        if (nd != d) { d = nd; h = mi = s = 0; }
        const int nh = next_bit(hours_, h);
        if (nh < 0) { ++d; h = mi = s = 0; continue; }
        if (nh != h) { h = nh; mi = s = 0; }
        const int nmi = next_bit(minutes_, mi);
        if (nmi < 0) { ++h; mi = s = 0; continue; }
        if (nmi != mi) { mi = nmi; s = 0; }
        const int ns = next_bit(seconds_, s);
        if (ns < 0) { ++mi; s = 0; continue; }
        return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * SECONDS_PER_DAY +
               h * 3600 + mi * 60 + ns;
    }
}

// The first firing time strictly later than `after`, or none when the schedule is exhausted. A
// wall time skipped by the zone does not fire, and one that occurs twice fires only the first
// time.
std::optional<Timestamp> CronSchedule::next_after(Timestamp after, TimeZone zone) const {
    using std::chrono::seconds;
    // Outside these bounds no zone can bring a firing time of 1970-2100 across `after`.
    static const std::int64_t low = days_from_civil(MIN_YEAR - 1, 12, 30) * SECONDS_PER_DAY;
    static const std::int64_t high = days_from_civil(MAX_YEAR + 1, 1, 2) * SECONDS_PER_DAY;
    if (never_) return std::nullopt;
    // Rounding down keeps the next whole second in reach: from 10:00:00.5 the search starts at
    // 10:00:01. Truncation would round up for times before 1970.
    std::int64_t t = std::chrono::floor<seconds>(after).time_since_epoch().count();
    if (t >= high) return std::nullopt;
    t = std::max(t, low);
    auto instant = [](std::int64_t s) { return Timestamp{seconds{s}}; };

    // Without a zone the wall time is UTC, so the result needs no mapping back.
    const ZoneInfo* tz = zone.zone();
    if (!tz) {
        auto w = next_wall(t + 1);
        if (!w) return std::nullopt;
        return instant(*w);
    }

    // Moves to the zone's wall clock with the offset in force at `t`, then one second on.
    std::int64_t from = t + tz->offset_at(t) + 1;
    // Each pass that does not return jumps over one gap or overlap of the zone, so a few passes
    // suffice; the cap only guards against a database that makes no sense.
    for (int pass = 0; pass < 1000; ++pass) {
        const auto w = next_wall(from);
        if (!w) return std::nullopt;
        const auto local = tz->resolve_local(*w);
        switch (local.kind) {
            case LocalTimeResolution::Kind::Unique: {
                const std::int64_t at = *w - local.first_offset;
                if (at > t) return instant(at);
                from = *w + 1;
                break;
            }
            case LocalTimeResolution::Kind::Skipped:
                // Continue where the gap ends on the new offset. If clocks jump from 02:00 to
                // 03:00, a 02:30 match is dropped and the search goes on from 03:00. The max makes
                // sure that it advances.
                from = std::max(*w + 1, local.change + local.second_offset);
                break;
            case LocalTimeResolution::Kind::Repeated: {
                // The first offset gives the earlier of the two instants. If `t` is already in the
                // second pass, this instant lies behind it, and the search leaves the repeated
                // stretch.
                const std::int64_t earliest = *w - local.first_offset;
                if (earliest > t) return instant(earliest);
                // Already fired in the first pass through the repeated hour: go past its end.
                from = std::max(*w + 1, local.change + local.first_offset);
                break;
            }
        }
    }
    return std::nullopt;
}

}  // namespace vellomar::core
