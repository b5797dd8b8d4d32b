/*
 * Reads compiled time zone files and answers which UT offset holds at an instant, and which
 * instant or instants a wall time means. load_zone finds the file, ZoneInfo::parse turns its bytes
 * into a sorted list of changes plus an optional rule parsed by PosixTz, and lookups go through
 * period, which searches the list and falls back to the rule after its last entry. resolve_local
 * walks those periods around a wall time. Parsing stops at the first thing it rejects, and
 * load_zone then returns null. Loaded zones stay in a cache guarded by a mutex.
 */
#include "core/tzif.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "core/time.hpp"

namespace vellomar::core {

namespace {

constexpr std::int64_t MIN_TIME = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t MAX_TIME = std::numeric_limits<std::int64_t>::max();
// The bounds RFC 8536 sets on a UT offset (-25:59:59 to 25:59:59); resolving a local time relies
// on them to know how far from it a change can matter.
constexpr std::int32_t MIN_OFFSET = -93'599;
constexpr std::int32_t MAX_OFFSET = 93'599;
// One second more than the largest offset, so the UTC instant of a wall time w lies strictly
// between w - OFFSET_REACH and w + OFFSET_REACH.
constexpr std::int64_t OFFSET_REACH = 26 * 3600;
constexpr std::int64_t LOCAL_LIMIT = std::int64_t{1} << 60;
// The footer rule's changes are listed up to this year, so the years schedules use cost a binary
// search; later instants compute them from the rule.
constexpr std::int64_t EXPANDED_UNTIL_YEAR = 2200;
// Real TZif files are a few kilobytes.
constexpr std::size_t MAX_FILE_SIZE = std::size_t{1} << 20;
constexpr std::size_t MAX_ZONE_NAME = 255;

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// Rounds down where plain division rounds towards zero, so instants before 1970 land on the right
// day: -1 / 86400 gives day -1, not day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

std::int64_t year_of(std::int64_t utc) {
    std::int64_t y;
    unsigned m, d;
    civil_from_days(floor_div(utc, SECONDS_PER_DAY), y, m, d);
    return y;
}

// Days since the epoch of the day a rule names in the year.
std::int64_t day_of(std::int64_t year, const PosixTz::When& w) {
    const std::int64_t jan1 = days_from_civil(year, 1, 1);
    switch (w.kind) {
        case PosixTz::When::Kind::JulianNoLeap:
            // Day 60 is 1 March in every year, so in a leap year it and the days after it move one
            // further, past 29 February.
            return jan1 + w.day - 1 + (is_leap(year) && w.day >= 60 ? 1 : 0);
        case PosixTz::When::Kind::JulianZero:
            return jan1 + w.day;
        case PosixTz::When::Kind::MonthWeekDay:
            break;
    }
    const auto month = static_cast<unsigned>(w.month);
    const std::int64_t first = days_from_civil(year, month, 1);
    // Sunday is 0. The 11 is 4 for that Thursday plus 7, which keeps the sum positive when first
    // is before 1970 and first % 7 is negative.
    const std::int64_t first_weekday = (first % 7 + 11) % 7;  // 1970-01-01 was a Thursday
    // Moves on to the first such weekday of the month, then by whole weeks. For M3.2.0 in 2024, 1
    // March is a Friday (5), so (0 - 5 + 7) % 7 = 2 gives Sunday the 3rd, and one week more the
    // 10th.
    std::int64_t day = first + (w.weekday - first_weekday + 7) % 7 + (w.week - 1) * 7;
    while (day >= first + days_in_month(year, month)) day -= 7;  // week 5 is the last one
    return day;
}

// ---- the POSIX TZ string ------------------------------------------------------------------

class TzText {
public:
    explicit TzText(std::string_view s) : s_(s) {}
    bool done() const { return i_ == s_.size(); }
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    bool eat(char c) {
        if (peek() != c) return false;
        ++i_;
        return true;
    }

    // Up to four digits: more are out of every range the string allows.
    std::optional<int> number() {
        int v = 0, digits = 0;
        while (peek() >= '0' && peek() <= '9') {
            if (++digits > 4) return std::nullopt;
            v = v * 10 + (s_[i_++] - '0');
        }
        if (digits == 0) return std::nullopt;
        return v;
    }

    // "EST", or "<+0530>" / "<-03>" in angle brackets; three characters at least.
    std::optional<std::string> name() {
        const bool quoted = eat('<');
        const std::size_t begin = i_;
        // Digits and signs count only inside brackets; unquoted, the name has to end where the
        // offset begins, as in EST5.
        auto allowed = [quoted](char c) {
            const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
            return alpha || (quoted && ((c >= '0' && c <= '9') || c == '+' || c == '-'));
        };
        while (i_ < s_.size() && allowed(s_[i_])) ++i_;
        const auto text = s_.substr(begin, i_ - begin);
        if (quoted && !eat('>')) return std::nullopt;
        if (text.size() < 3) return std::nullopt;
        return std::string(text);
    }

    // [+-]hh[:mm[:ss]] in seconds.
    std::optional<std::int32_t> hms(int max_hours) {
        int sign = 1;
        if (eat('-')) sign = -1;
        else eat('+');
        const auto h = number();
        if (!h || *h > max_hours) return std::nullopt;
        int m = 0, s = 0;
        if (eat(':')) {
            const auto mm = number();
            if (!mm || *mm > 59) return std::nullopt;
            m = *mm;
            if (eat(':')) {
                const auto ss = number();
                if (!ss || *ss > 59) return std::nullopt;
                s = *ss;
            }
        }
        // The sign covers minutes and seconds too: "-3:30" gives -(3 * 3600 + 30 * 60) = -12600.
        return sign * (*h * 3600 + m * 60 + s);
    }

    // Reads one side of the rule, choosing the form by its first character: "J60", "M3.2.0" or a
    // bare day number counted from 0. An optional "/time" follows; "M3.2.0/2" is the second Sunday
    // of March with time 7200. Text after that is left to the caller.
    std::optional<PosixTz::When> when() {
        using Kind = PosixTz::When::Kind;
        PosixTz::When w;
        if (eat('J')) {
            const auto n = number();
            if (!n || *n < 1 || *n > 365) return std::nullopt;
            w.kind = Kind::JulianNoLeap;
            w.day = *n;
        } else if (eat('M')) {
            const auto m = number();
            if (!m || *m < 1 || *m > 12 || !eat('.')) return std::nullopt;
            const auto week = number();
            if (!week || *week < 1 || *week > 5 || !eat('.')) return std::nullopt;
            const auto d = number();
            if (!d || *d > 6) return std::nullopt;
            w.kind = Kind::MonthWeekDay;
            w.month = *m;
            w.week = *week;
            w.weekday = *d;
        } else {
            const auto n = number();
            if (!n || *n > 365) return std::nullopt;
            w.kind = Kind::JulianZero;
            w.day = *n;
        }
        if (eat('/')) {
            // TZif files may name times from -167 to 167 hours (RFC 8536, version 3).
            const auto t = hms(167);
            if (!t) return std::nullopt;
            w.time = *t;
        }
        return w;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

// ---- the TZif file ------------------------------------------------------------------------

class Bytes {
public:
    explicit Bytes(std::string_view s) : s_(s) {}
    bool has(std::uint64_t n) const { return n <= s_.size() - pos_; }
    // Never moves past the end: a short read gives fewer bytes, and `has` and `rest` stay in range.
    std::string_view take(std::size_t n) {
        const auto r = s_.substr(pos_, n);
        pos_ += r.size();
        return r;
    }
    std::uint64_t unsigned_be(std::size_t width) {
        std::uint64_t v = 0;
        for (const char c : take(width)) v = v << 8 | static_cast<unsigned char>(c);
        return v;
    }
    std::int64_t signed_be(std::size_t width) {
        const std::uint64_t v = unsigned_be(width);
        if (width == 8) return static_cast<std::int64_t>(v);
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    }
    std::string_view rest() const { return s_.substr(pos_); }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

struct Header {
    char version;
    std::uint32_t isut, isstd, leap, time, type, chars;
};

std::expected<Header, std::string> read_header(Bytes& in) {
    if (!in.has(44)) return fail("truncated header");
    if (in.take(4) != "TZif") return fail("not a TZif file");
    Header h{};
    h.version = in.take(1)[0];
    if (h.version != '\0' && (h.version < '2' || h.version > '9')) return fail("unknown TZif version");
    in.take(15);
    h.isut = static_cast<std::uint32_t>(in.unsigned_be(4));
    h.isstd = static_cast<std::uint32_t>(in.unsigned_be(4));
    h.leap = static_cast<std::uint32_t>(in.unsigned_be(4));
    h.time = static_cast<std::uint32_t>(in.unsigned_be(4));
    h.type = static_cast<std::uint32_t>(in.unsigned_be(4));
    h.chars = static_cast<std::uint32_t>(in.unsigned_be(4));
    if (h.type == 0 || h.type > 256) return fail("bad count of local time types");
    if (h.chars == 0) return fail("no time zone designations");
    if ((h.isut != 0 && h.isut != h.type) || (h.isstd != 0 && h.isstd != h.type))
        return fail("bad count of standard/UT indicators");
    // Files with leap seconds ("right/" zones) count seconds differently from the clock.
    if (h.leap != 0) return fail("leap-second records are not supported");
    return h;
}

struct Block {
    std::vector<std::int64_t> times;
    std::vector<std::uint16_t> type_of;
    std::vector<LocalTimeType> types;
};

std::expected<Block, std::string> read_block(Bytes& in, const Header& h, std::size_t time_size) {
    // Worked out in 64 bits and checked before any memory is reserved, so counts too big for the
    // data are refused before they can cause a large allocation.
    const std::uint64_t size = std::uint64_t{h.time} * (time_size + 1) + std::uint64_t{h.type} * 6 + h.chars +
                               std::uint64_t{h.leap} * (time_size + 4) + h.isstd + h.isut;
    if (!in.has(size)) return fail("truncated data block");
    Block b;
    b.times.reserve(h.time);
    for (std::uint32_t i = 0; i < h.time; ++i) {
        b.times.push_back(in.signed_be(time_size));
        // The binary search in period needs strictly rising times, so equal ones are refused as
        // well.
        if (i > 0 && b.times[i] <= b.times[i - 1]) return fail("transition times out of order");
    }
    b.type_of.reserve(h.time);
    for (std::uint32_t i = 0; i < h.time; ++i) {
        const auto index = static_cast<std::uint16_t>(in.unsigned_be(1));
        if (index >= h.type) return fail("transition names a missing local time type");
        b.type_of.push_back(index);
    }
    struct RawType { std::int64_t offset; std::uint64_t dst, designation; };
    std::vector<RawType> raw(h.type);
    for (auto& t : raw) {
        t.offset = in.signed_be(4);
        t.dst = in.unsigned_be(1);
        t.designation = in.unsigned_be(1);
    }
    const auto designations = in.take(h.chars);
    // Steps over the indicators at the end, which are not used but must be passed to reach the
    // next header or the footer.
    in.take(static_cast<std::size_t>(size - (std::uint64_t{h.time} * (time_size + 1) + std::uint64_t{h.type} * 6 + h.chars)));
    for (const auto& t : raw) {
        if (t.offset < MIN_OFFSET || t.offset > MAX_OFFSET) return fail("UT offset out of range");
        if (t.dst > 1) return fail("bad daylight-saving indicator");
        if (t.designation >= designations.size()) return fail("designation index out of range");
        // The index names a starting byte and the text runs to the next NUL, so types can share
        // characters: in "LMT\0EST\0", index 4 gives EST.
        const auto end = designations.find('\0', t.designation);
        if (end == std::string_view::npos) return fail("unterminated designation");
        b.types.push_back({static_cast<std::int32_t>(t.offset), t.dst == 1,
                           std::string(designations.substr(t.designation, end - t.designation))});
    }
    return b;
}

// Gives the whole content of a regular file of at most MAX_FILE_SIZE, or nothing. The size is
// taken once: a file that shrinks while it is read ends in nothing instead of a string padded with
// NULs.
std::optional<std::string> read_small_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= MAX_FILE_SIZE) {
        std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t got = 0;
        while (got < bytes.size()) {
            const auto n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got == bytes.size()) out = std::move(bytes);
    }
    ::close(fd);
    return out;
}

}  // namespace

// ---- PosixTz --------------------------------------------------------------------------------

std::expected<PosixTz, std::string> PosixTz::parse(std::string_view text) {
    TzText in(text);
    PosixTz tz;
    auto std_name = in.name();
    if (!std_name) return fail("bad standard time name");
    const auto std_west = in.hms(24);
    if (!std_west) return fail("bad standard time offset");
    // The string counts hours west of Greenwich as positive, the opposite of a UT offset: EST5
    // becomes -18000.
    tz.standard = {-*std_west, false, std::move(*std_name)};
    if (in.done()) return tz;

    auto dst_name = in.name();
    if (!dst_name) return fail("bad daylight-saving time name");
    // Without an offset of its own, daylight-saving time is an hour ahead of standard time:
    // EST5EDT gives -18000 + 3600 = -14400.
    std::int32_t dst_offset = tz.standard.offset + 3600;
    if (const char c = in.peek(); c == '+' || c == '-' || (c >= '0' && c <= '9')) {
        const auto dst_west = in.hms(24);
        if (!dst_west) return fail("bad daylight-saving time offset");
        dst_offset = -*dst_west;
    }
    tz.daylight = LocalTimeType{dst_offset, true, std::move(*dst_name)};
    if (in.done()) {
        // No rule given: the United States' rule, as the C library assumes.
        tz.start = {When::Kind::MonthWeekDay, 0, 3, 2, 0, 2 * 3600};
        tz.end = {When::Kind::MonthWeekDay, 0, 11, 1, 0, 2 * 3600};
        return tz;
    }
    if (!in.eat(',')) return fail("expected ',' before the rule");
    const auto start = in.when();
    if (!start || !in.eat(',')) return fail("bad start of daylight-saving time");
    const auto end = in.when();
    if (!end || !in.done()) return fail("bad end of daylight-saving time");
    tz.start = *start;
    tz.end = *end;
    return tz;
}

// The rule gives the start in wall time still on standard time, so that offset is taken away. For
// EST5EDT in 2024, 10 March 02:00 minus -18000 seconds is 07:00 UTC.
std::int64_t PosixTz::start_in(std::int64_t year) const {
    return day_of(year, start) * SECONDS_PER_DAY + start.time - standard.offset;
}

// The end is given in daylight-saving wall time: for EST5EDT in 2024, 3 November 02:00 minus
// -14400 seconds is 06:00 UTC.
std::int64_t PosixTz::end_in(std::int64_t year) const {
    return day_of(year, end) * SECONDS_PER_DAY + end.time - (daylight ? daylight->offset : standard.offset);
}

// ---- ZoneInfo ---------------------------------------------------------------------------------

std::expected<ZoneInfo, std::string> ZoneInfo::parse(std::string name, std::string_view bytes) {
    Bytes in(bytes);
    auto header = read_header(in);
    if (!header) return std::unexpected(std::move(header.error()));
    // The 32-bit block is parsed even in newer files: it has to be read to find where the second
    // header starts, and an error in it fails the whole file.
    auto block = read_block(in, *header, 4);
    if (!block) return std::unexpected(std::move(block.error()));
    std::string_view footer;
    if (header->version != '\0') {
        // Version 2 and later repeat the data with 64-bit times, then add the footer.
        header = read_header(in);
        if (!header) return std::unexpected(std::move(header.error()));
        block = read_block(in, *header, 8);
        if (!block) return std::unexpected(std::move(block.error()));
        const auto rest = in.rest();
        // Searching from 1 skips the footer's opening newline. An empty footer, two newlines in a
        // row, is accepted and means no rule.
        const auto newline = rest.find('\n', 1);
        if (rest.empty() || rest[0] != '\n' || newline == std::string_view::npos) return fail("missing footer");
        footer = rest.substr(1, newline - 1);
    }

    ZoneInfo z;
    z.name_ = std::move(name);
    z.types_ = std::move(block->types);
    z.changes_ = std::move(block->times);
    z.change_types_ = std::move(block->type_of);
    if (footer.empty()) return z;
    auto rule = PosixTz::parse(footer);
    if (!rule) return fail("bad footer: " + rule.error());
    if (!rule->daylight) {
        // The last listed type should already be the footer's; only without any change does
        // the footer name the zone's one type.
        if (z.changes_.empty()) z.initial_type_ = z.type_index(rule->standard);
        return z;
    }
    z.rule_standard_ = z.type_index(rule->standard);
    z.rule_daylight_ = z.type_index(*rule->daylight);
    z.rule_ = std::move(*rule);
    z.expand_rule();
    return z;
}

// Reuses an equal type, otherwise appends one. The file has at most 256 types and a footer adds at
// most two, so the index fits 16 bits.
std::uint16_t ZoneInfo::type_index(const LocalTimeType& type) {
    const auto it = std::find(types_.begin(), types_.end(), type);
    if (it != types_.end()) return static_cast<std::uint16_t>(it - types_.begin());
    types_.push_back(type);
    return static_cast<std::uint16_t>(types_.size() - 1);
}

namespace {

struct Change {
    std::int64_t at;
    std::uint16_t type;
    bool into_dst;
};

// The rule's changes of the years around `year`, in order; where a year's end meets the next
// year's start (daylight-saving time all year) the start comes last, so it holds.
std::array<Change, 6> changes_around(const PosixTz& rule, std::int64_t year, std::uint16_t standard,
                                     std::uint16_t daylight) {
    // Three years are needed because offsets, and change times as far out as 167 hours, can push a
    // change into the UTC year before or after the one the rule names.
    std::array<Change, 6> all{};
    for (int i = 0; i < 3; ++i) {
        all[static_cast<std::size_t>(2 * i)] = {rule.start_in(year - 1 + i), daylight, true};
        all[static_cast<std::size_t>(2 * i + 1)] = {rule.end_in(year - 1 + i), standard, false};
    }
    // Sorting is needed where the end comes earlier in the year than the start, as in southern
    // zones.
    std::sort(all.begin(), all.end(),
              [](const Change& a, const Change& b) { return a.at != b.at ? a.at < b.at : !a.into_dst && b.into_dst; });
    return all;
}

}  // namespace

void ZoneInfo::expand_rule() {
    if (changes_.empty()) return;  // the rule decides every instant
    // Each call covers year - 1 to year + 1, so steps of 3 leave no year out and repeat none.
    for (std::int64_t year = year_of(changes_.back()); year <= EXPANDED_UNTIL_YEAR + 1; year += 3) {
        for (const auto& c : changes_around(*rule_, year, rule_standard_, rule_daylight_)) {
            if (c.at <= changes_.back() || types_[c.type] == types_[change_types_.back()]) continue;
            changes_.push_back(c.at);
            change_types_.push_back(c.type);
        }
    }
}

// The period the rule gives for an instant after the listed changes, or for any instant when none
// are listed. Its begin never goes back before the last listed change.
ZoneInfo::Period ZoneInfo::rule_period(std::int64_t utc) const {
    Period p{changes_.empty() ? MIN_TIME : changes_.back(), MAX_TIME, rule_standard_};
    // The rule's change times are computed in seconds: far beyond any calendar (2^60 s is some
    // 36 billion years) they would overflow, and there the instant is taken as at that bound.
    const std::int64_t at = std::clamp(utc, -LOCAL_LIMIT, LOCAL_LIMIT);
    for (const auto& c : changes_around(*rule_, year_of(at), rule_standard_, rule_daylight_)) {
        if (c.at > at) {
            p.end = c.at;
            break;
        }
        p.begin = std::max(p.begin, c.at);
        p.type = c.type;
    }
    return p;
}

ZoneInfo::Period ZoneInfo::period(std::int64_t utc) const {
    // Finds the first change after utc, so a change counts from its own second. With changes at
    // 100 and 200, utc = 100 finds 200 and the period is [100, 200) with the first change's type;
    // utc = 99 falls in the open period with initial_type_.
    const auto next = std::upper_bound(changes_.begin(), changes_.end(), utc);
    if (next == changes_.end() && rule_) return rule_period(utc);
    const auto i = static_cast<std::size_t>(next - changes_.begin());
    return {i == 0 ? MIN_TIME : changes_[i - 1], next == changes_.end() ? MAX_TIME : *next,
            i == 0 ? initial_type_ : change_types_[i - 1]};
}

const LocalTimeType& ZoneInfo::type_at(std::int64_t utc) const { return types_[period(utc).type]; }

// Tries the offset of each nearby period on the wall time and keeps the periods whose own range
// holds the result: one means Unique, two Repeated, none but a jump over it Skipped. New York, 3
// November 2024 01:30: with -4 hours it is 05:30 UTC, before the change at 06:00; with -5 hours it
// is 06:30, after it. Both fit, so it is Repeated.
LocalTimeResolution ZoneInfo::resolve_local(std::int64_t local) const {
    const std::int64_t w = std::clamp(local, -LOCAL_LIMIT, LOCAL_LIMIT);
    // Offsets stay within ±26 hours, so only the periods that overlap that much time around the
    // wall time can hold it. Usually one or two.
    std::array<std::optional<Period>, 2> found;
    std::optional<LocalTimeResolution> gap;
    std::optional<Period> previous;
    Period p = period(w - OFFSET_REACH);
    for (int step = 0; step < 64; ++step) {
        const std::int64_t u = w - types_[p.type].offset;
        if (u >= p.begin && u < p.end) {
            (found[0] ? found[1] : found[0]) = p;
        } else if (previous && u < p.begin && w - types_[previous->type].offset >= previous->end && !gap) {
            // Too late for the period before and too early for this one, so the clock jumped over
            // it. New York, 10 March 2024 02:30: -5 hours gives 07:30 UTC, past the change at
            // 07:00; -4 hours gives 06:30, before it.
            gap = LocalTimeResolution{LocalTimeResolution::Kind::Skipped, types_[previous->type].offset,
                                      types_[p.type].offset, p.begin};
        }
        // A period starting after w + OFFSET_REACH cannot hold the wall time under any allowed
        // offset, and two matches settle the answer.
        if (p.end == MAX_TIME || p.end > w + OFFSET_REACH || found[1]) break;
        previous = p;
        p = period(p.end);
    }
    if (found[1]) {
        return {LocalTimeResolution::Kind::Repeated, types_[found[0]->type].offset, types_[found[1]->type].offset,
                found[0]->end};
    }
    if (found[0]) {
        const auto offset = types_[found[0]->type].offset;
        return {LocalTimeResolution::Kind::Unique, offset, offset, 0};
    }
    if (gap) return *gap;
    const auto offset = type_at(w).offset;  // not reached with offsets within their bounds
    return {LocalTimeResolution::Kind::Unique, offset, offset, 0};
}

// ---- loading --------------------------------------------------------------------------------

bool is_valid_zone_name(std::string_view name) {
    if (name.empty() || name.size() > MAX_ZONE_NAME) return false;
    std::size_t start = 0;
    for (;;) {
        // Takes one part between slashes at a time. load_zone appends the name to a directory, and
        // a part such as ".." would lead out of it.
        const auto slash = name.find('/', start);
        const auto part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // No empty part (absolute paths, "a//b", a trailing '/'), no "." or ".." or hidden file.
        if (part.empty() || part.front() == '.') return false;
        for (const char c : part) {
            const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                            c == '-' || c == '+' || c == '.';
            if (!ok) return false;
        }
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// Gives null for a bad name, an unreadable file or content that does not parse. Failures are not
// remembered, so the next call tries again; a zone once loaded from a path is not read again, even
// if its file changes.
const ZoneInfo* load_zone(std::string_view name) {
    if (!is_valid_zone_name(name)) return nullptr;
    const char* dir = std::getenv("TZDIR");
    std::string path = dir && *dir ? dir : "/usr/share/zoneinfo";
    path += '/';
    path += name;

    // Zones live as long as the process: handles to them are copied freely, also into threads
    // that may still run while static objects are destroyed.
    struct Cache {
        std::mutex mutex;
        std::map<std::string, std::unique_ptr<const ZoneInfo>, std::less<>> zones;
    };
    static Cache& cache = *new Cache;
    // Held while the file is read too, so two threads asking for the same new zone get one entry.
    std::lock_guard lock(cache.mutex);
    if (const auto it = cache.zones.find(path); it != cache.zones.end()) return it->second.get();
    const auto bytes = read_small_file(path);
    if (!bytes) return nullptr;
    auto zone = ZoneInfo::parse(std::string(name), *bytes);
    if (!zone) return nullptr;
    // The map owns each zone through a pointer and no entry is removed, so the address given out
    // stays good.
    return cache.zones.emplace(std::move(path), std::make_unique<const ZoneInfo>(std::move(*zone))).first->second.get();
}

}  // namespace vellomar::core
