/*
 * Checks the reading of time zone files and the lookups made on them against two references: the C
 * library's own answers, and small TZif files built in memory whose answers are worked out by
 * hand. Built files go from make_tzif to ZoneInfo::parse, while load_zone takes a name and looks
 * in the zone database on disk. Instants are passed as seconds since 1970 in UTC. TZ and TZDIR
 * belong to the whole process, so code that changes them puts the old value back, and no other
 * thread may use the environment during the change.
 */
#include "core/tzif.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "core/time.hpp"

using namespace vellomar::core;

namespace {

// Rounds down to whole seconds, also before 1970. Text that does not parse is recorded as a
// failure and gives 0, so the caller still has a number to go on with.
std::int64_t epoch_seconds(std::string_view rfc3339) {
    const auto t = parse_rfc3339(rfc3339);
    EXPECT_TRUE(t) << rfc3339;
    return t ? std::chrono::floor<std::chrono::seconds>(*t).time_since_epoch().count() : 0;
}

// Local wall time as seconds of the local calendar, from "YYYY-MM-DDTHH:MM:SS".
std::int64_t wall(std::string_view text) { return epoch_seconds(std::string(text) + "Z"); }

// The C library's view of an instant under TZ=<tz>: glibc reads the same zone files, footer
// included, and parses POSIX TZ strings itself.
class CLibraryZone {
public:
    // The old value is copied into a string before setenv, which may invalidate the pointer from
    // getenv. tzset makes the C library take up the new TZ; localtime_r is not required to look at
    // the variable itself.
    explicit CLibraryZone(const std::string& tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", tz.c_str(), 1);
        ::tzset();
    }
    // An unset TZ is restored by unsetting it, since an empty TZ is a different setting.
    ~CLibraryZone() {
        if (saved_) ::setenv("TZ", saved_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    // Static, so it answers for whatever TZ is in force; a CLibraryZone must be alive for the
    // answer to belong to the wanted zone.
    static LocalTimeType at(std::int64_t utc) {
        const std::time_t t = utc;
        std::tm tm{};
        ::localtime_r(&t, &tm);
        // tm_gmtoff counts seconds east of UTC. A negative tm_isdst means unknown and is taken as
        // standard time, and a null tm_zone becomes an empty name.
        return {static_cast<std::int32_t>(tm.tm_gmtoff), tm.tm_isdst > 0, tm.tm_zone ? tm.tm_zone : ""};
    }

private:
    // Holds no value if TZ was unset when the object was made.
    std::optional<std::string> saved_;
};

std::string describe(const LocalTimeType& t) {
    return t.abbreviation + " " + std::to_string(t.offset) + (t.is_dst ? " dst" : "");
}

// Compares every instant of a sweep from 1970 to 2100, and both sides of each change the C
// library sees (found by bisection between sweep points). Returns the number of mismatches.
int compare_with_c_library(const ZoneInfo& zone, const std::string& tz, std::int64_t step) {
    // Must live until the return: the calls to CLibraryZone::at below read the TZ that it sets.
    CLibraryZone c_zone(tz);
    int mismatches = 0;
    auto check = [&](std::int64_t t) {
        const auto want = CLibraryZone::at(t);
        const auto& got = zone.type_at(t);
        if (got == want) return;
        // Mismatches are all counted but at most five are printed, as a wrong rule could fail at
        // thousands of instants.
        if (++mismatches <= 5) {
            ADD_FAILURE() << tz << " at " << to_rfc3339(Timestamp{std::chrono::seconds{t}}) << ": got "
                          << describe(got) << ", the C library " << describe(want);
        }
    };
    const std::int64_t end = epoch_seconds("2100-12-31T23:59:59Z");
    auto previous = CLibraryZone::at(0);
    for (std::int64_t t = 0; t <= end; t += step) {
        check(t);
        const auto now = CLibraryZone::at(t);
        // A change is noticed when two neighbouring sweep points differ, so `step` must be shorter
        // than the time between two changes; a switch there and back within one step would go
        // unseen.
        if (now == previous) continue;
        // At `lo` the C library still gives the previous type and at `hi` it does not. Each
        // halving keeps that true, so the loop ends with `hi` as the first second after the change
        // and `hi - 1` as the last before it. A step of 90061 seconds takes at most 17 halvings.
        // At t = 0 nothing has changed yet, so `lo` is never negative.
        std::int64_t lo = t - step, hi = t;  // the change lies in (lo, hi]
        while (hi - lo > 1) {
            const auto mid = lo + (hi - lo) / 2;
            (CLibraryZone::at(mid) == previous ? lo : hi) = mid;
        }
        check(hi - 1);
        check(hi);
        previous = now;
    }
    return mismatches;
}

// Writes the low `bytes` bytes of `v`, highest first, as TZif stores its numbers: be(258, 4) gives
// 00 00 01 02. Negative numbers are cast to unsigned by the caller and come out in two's
// complement, so -18000 in four bytes is FF FF B9 B0.
std::string be(std::uint64_t v, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

// One local time type for make_tzif, with the offset in seconds east of UTC. Its place in the list
// is the index that the changes refer to.
struct FileType {
    std::int32_t offset;
    bool dst;
    std::string_view abbreviation;
};

// A TZif file of the given version ('\0' for version 1) with these changes and types.
std::string make_tzif(char version, const std::vector<std::pair<std::int64_t, std::uint8_t>>& changes,
                      const std::vector<FileType>& types, std::string_view footer) {
    std::string chars;
    std::string infos;
    for (const auto& t : types) {
        // Each record has six bytes: four of offset, the daylight-saving flag, and the place of
        // the abbreviation in `chars`. The place is taken before the name is added, so for AAA and
        // BBB the values are 0 and 4, the NUL included.
        infos += be(static_cast<std::uint32_t>(t.offset), 4) + static_cast<char>(t.dst) + static_cast<char>(chars.size());
        chars += std::string(t.abbreviation) + '\0';
    }
    auto block = [&](int time_size) {
        std::string out = "TZif";
        out += version;
        out += std::string(15, '\0');
        // The header's six counts in their fixed order. The first three, for the UT and
        // standard-time indicators and the leap seconds, are zero because those parts are left out
        // of the block.
        for (std::size_t n : {std::size_t{0}, std::size_t{0}, std::size_t{0}, changes.size(), types.size(), chars.size()})
            out += be(n, 4);
        // The times form one run and the type indexes a second one after it; the two are not
        // stored as pairs.
        for (const auto& c : changes) out += be(static_cast<std::uint64_t>(c.first), time_size);
        for (const auto& c : changes) out += static_cast<char>(c.second);
        return out + infos + chars;
    };
    // From version 2 on, a file repeats the block with 8-byte times, and the footer follows
    // between two line breaks. The first block, with 4-byte times, is there in each version.
    std::string file = block(4);
    if (version != '\0') file += block(8) + "\n" + std::string(footer) + "\n";
    return file;
}

// A file that cannot be opened gives an empty string, so callers should check the size.
std::string read_zone_file(std::string_view name) {
    std::ifstream in(std::string("/usr/share/zoneinfo/") + std::string(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

// The zones cover both hemispheres, a half-hour daylight-saving step, an offset with 45 minutes
// and zones without daylight-saving time today.
TEST(Tzif, OffsetsMatchTheCLibraryFrom1970To2100) {
    for (const std::string name : {"Asia/Taipei", "America/New_York", "Europe/London", "Australia/Lord_Howe",
                                   "America/Santiago", "Pacific/Chatham", "UTC"}) {
        const auto* zone = load_zone(name);
        ASSERT_NE(zone, nullptr) << name;
        EXPECT_EQ(zone->name(), name);
        // About a day and an hour, so the sweep meets every hour of the day over the years.
        EXPECT_EQ(compare_with_c_library(*zone, name, 90'061), 0) << name;
    }
}

// New York and Lord Howe are asked in both seasons, so a reader that stayed at its last listed
// offset would get one of the two wrong. In Lord Howe, January is the summer half.
TEST(Tzif, DaylightSavingTimeGoesOnAfter2037) {
    struct Case { std::string_view zone, at; std::int32_t offset; std::string_view abbreviation; };
    for (auto [name, at, offset, abbreviation] : {
             Case{"America/New_York", "2040-07-01T12:00:00Z", -4 * 3600, "EDT"},
             {"America/New_York", "2040-01-15T12:00:00Z", -5 * 3600, "EST"},
             {"America/New_York", "2099-07-01T12:00:00Z", -4 * 3600, "EDT"},
             {"Europe/London", "2050-07-01T12:00:00Z", 3600, "BST"},
             {"Australia/Lord_Howe", "2060-01-01T00:00:00Z", 11 * 3600, "+11"},
             {"Australia/Lord_Howe", "2060-07-01T00:00:00Z", 10 * 3600 + 1800, "+1030"},
             // Far past the listed years, the rule is computed rather than looked up.
             {"America/New_York", "2250-07-01T12:00:00Z", -4 * 3600, "EDT"},
             {"America/New_York", "2250-12-01T12:00:00Z", -5 * 3600, "EST"},
         }) {
        const auto* zone = load_zone(name);
        ASSERT_NE(zone, nullptr) << name;
        const auto& type = zone->type_at(epoch_seconds(at));
        EXPECT_EQ(type.offset, offset) << name << " " << at;
        EXPECT_EQ(type.abbreviation, abbreviation) << name << " " << at;
    }
}

TEST(Tzif, FooterRulesMatchTheCLibrary) {
    // Zone files holding nothing but a footer, so the rule decides every instant. None of the
    // names is a file of the tz database, so the C library parses each string itself.
    for (const std::string rule : {
             "XST5XDT,M3.2.0,M11.1.0",
             "<+08>-8",
             "<-0330>3:30",
             "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
             "<-04>4<-03>,M9.1.6/24,M4.1.6/24",              // hour 24
             "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45",
             "XST-1YST0,M10.5.0,M3.5.0/1",                  // daylight-saving time in winter
             "<-02>2<-01>,M3.5.0/-1,M10.5.0/0",             // a negative hour
             "<-03>3<-02>,M3.5.0/-2:30:15,M10.5.0/-1:00:01",
             "AST3ADT,J60/2,J300/2",                        // Jn never counts February 29
             "CST-2CDT,59/2,299/3",                         // n counts it
             "<+0545>-5:45:30<+0645>-6:45:30,M3.5.5/100,M10.1.1/-100",
         }) {
        // A file needs at least one type, so XXX at offset 0 fills that place. If it ever showed
        // through in place of the footer's rule, the comparison would fail.
        auto zone = ZoneInfo::parse("rule", make_tzif('3', {}, {{0, false, "XXX"}}, rule));
        ASSERT_TRUE(zone) << rule << ": " << zone.error();
        // The step is a week, an hour and a second. The changes in these rules lie months apart,
        // so none is stepped over, and the extra hour and second move the time of day along.
        EXPECT_EQ(compare_with_c_library(*zone, rule, 86'400 * 7 + 3'601), 0) << rule;
    }
}

TEST(Tzif, DaylightSavingTimeAllYear) {
    // "0/0,J365/25": on at the start of every year, off only as the next one starts, so never.
    // (The C library reads the first hours of each UTC year as standard time here.)
    auto zone = ZoneInfo::parse("all year", make_tzif('3', {}, {{0, false, "XXX"}}, "<-03>3<-02>,0/0,J365/25"));
    ASSERT_TRUE(zone) << zone.error();
    // Both ends of the rule fall on the same second. Day 365 at 25:00 daylight time is 01:00 on
    // January 1 at -2, which is 03:00 UTC; the next start, 00:00 standard time at -3, is 03:00 UTC
    // as well. The instants lie on both sides of that second and inside the year.
    for (auto at : {"2030-01-01T02:00:00Z", "2030-01-01T03:00:00Z", "2030-06-01T00:00:00Z", "2030-12-31T23:00:00Z",
                    "2031-01-01T02:59:59Z", "2100-03-01T00:00:00Z"}) {
        EXPECT_EQ(zone->offset_at(epoch_seconds(at)), -2 * 3600) << at;
        EXPECT_TRUE(zone->type_at(epoch_seconds(at)).is_dst) << at;
    }
}

TEST(Tzif, ListedChangesThenTheFooter) {
    // Two listed changes into a new standard offset, then a footer with daylight-saving time
    // from the next year on.
    const auto file = make_tzif('2', {{epoch_seconds("2000-01-01T00:00:00Z"), 1}, {epoch_seconds("2010-01-01T00:00:00Z"), 2}},
                                {{3600, false, "AAA"}, {7200, false, "BBB"}, {-5 * 3600, false, "EST"}},
                                "EST5EDT,M3.2.0,M11.1.0");
    auto zone = ZoneInfo::parse("listed", file);
    ASSERT_TRUE(zone) << zone.error();
    struct Case { std::string_view at; std::string_view abbreviation; };
    // Before the first change type 0 holds, and the second of a change already has the new type.
    // After the last listed change the footer decides: in 2010 its daylight-saving time ends on
    // November 7 at 02:00 EDT, which is 06:00:00 UTC, so 05:59:59 is still EDT.
    for (auto [at, abbreviation] : {Case{"1990-06-01T00:00:00Z", "AAA"}, {"2000-01-01T00:00:00Z", "BBB"},
                                    {"2009-12-31T23:59:59Z", "BBB"}, {"2010-01-01T00:00:00Z", "EST"},
                                    {"2010-07-01T00:00:00Z", "EDT"}, {"2010-11-07T05:59:59Z", "EDT"},
                                    {"2010-11-07T06:00:00Z", "EST"}, {"2250-07-01T00:00:00Z", "EDT"}}) {
        EXPECT_EQ(zone->type_at(epoch_seconds(at)).abbreviation, abbreviation) << at;
    }
    // Version 1 files have no footer: the last listed type holds for ever.
    auto v1 = ZoneInfo::parse("v1", make_tzif('\0', {{epoch_seconds("2000-01-01T00:00:00Z"), 1}},
                                              {{3600, false, "AAA"}, {7200, true, "BBB"}}, ""));
    ASSERT_TRUE(v1) << v1.error();
    EXPECT_EQ(v1->type_at(epoch_seconds("1999-12-31T23:59:59Z")).abbreviation, "AAA");
    // BBB is marked as daylight-saving time, and still nothing ends it.
    EXPECT_EQ(v1->type_at(epoch_seconds("2090-01-01T00:00:00Z")).abbreviation, "BBB");
}

TEST(Tzif, ResolvesLocalWallTimes) {
    using Kind = LocalTimeResolution::Kind;
    struct Case {
        std::string_view zone, wall;
        Kind kind;
        // The offsets before and after the change; for a Unique time both are the one offset in
        // force.
        std::int32_t first, second;
        std::string_view change;  // empty for Unique
    };
    const std::int32_t h = 3600;
    // In March the clock jumps at 07:00 UTC from 02:00 to 03:00, so 02:00:00 to 02:59:59 are
    // skipped and 03:00:00 is unique. In November it goes back at 06:00 UTC from 02:00 to 01:00,
    // so 01:00:00 to 01:59:59 come twice and 02:00:00 once. Lord Howe moves by half an hour: 15:30
    // UTC is 02:00 at +10:30 and becomes 02:30 at +11, which skips 02:15.
    for (const auto& c : {
             Case{"America/New_York", "2024-03-10T01:59:59", Kind::Unique, -5 * h, -5 * h, ""},
             Case{"America/New_York", "2024-03-10T02:00:00", Kind::Skipped, -5 * h, -4 * h, "2024-03-10T07:00:00Z"},
             Case{"America/New_York", "2024-03-10T02:59:59", Kind::Skipped, -5 * h, -4 * h, "2024-03-10T07:00:00Z"},
             Case{"America/New_York", "2024-03-10T03:00:00", Kind::Unique, -4 * h, -4 * h, ""},
             Case{"America/New_York", "2024-11-03T00:59:59", Kind::Unique, -4 * h, -4 * h, ""},
             Case{"America/New_York", "2024-11-03T01:00:00", Kind::Repeated, -4 * h, -5 * h, "2024-11-03T06:00:00Z"},
             Case{"America/New_York", "2024-11-03T01:59:59", Kind::Repeated, -4 * h, -5 * h, "2024-11-03T06:00:00Z"},
             Case{"America/New_York", "2024-11-03T02:00:00", Kind::Unique, -5 * h, -5 * h, ""},
             // After the last listed change: the footer's rule.
             Case{"America/New_York", "2045-03-12T02:30:00", Kind::Skipped, -5 * h, -4 * h, "2045-03-12T07:00:00Z"},
             Case{"America/New_York", "2045-11-05T01:30:00", Kind::Repeated, -4 * h, -5 * h, "2045-11-05T06:00:00Z"},
             // Half an hour of daylight saving, at 02:00 local.
             Case{"Australia/Lord_Howe", "2024-10-06T02:15:00", Kind::Skipped, 10 * h + 1800, 11 * h,
                  "2024-10-05T15:30:00Z"},
             Case{"Australia/Lord_Howe", "2025-04-06T01:45:00", Kind::Repeated, 11 * h, 10 * h + 1800,
                  "2025-04-05T15:00:00Z"},
             Case{"Pacific/Chatham", "2024-09-29T03:00:00", Kind::Skipped, 12 * h + 2700, 13 * h + 2700,
                  "2024-09-28T14:00:00Z"},
             // Santiago changes at 24:00 of a Saturday: midnight is skipped.
             Case{"America/Santiago", "2024-09-08T00:30:00", Kind::Skipped, -4 * h, -3 * h, "2024-09-08T04:00:00Z"},
             Case{"Asia/Taipei", "2024-03-10T02:30:00", Kind::Unique, 8 * h, 8 * h, ""},
             Case{"UTC", "2024-03-10T02:30:00", Kind::Unique, 0, 0, ""},
         }) {
        const auto* zone = load_zone(c.zone);
        ASSERT_NE(zone, nullptr) << c.zone;
        const auto r = zone->resolve_local(wall(c.wall));
        const auto where = std::string(c.zone) + " " + std::string(c.wall);
        EXPECT_EQ(r.kind, c.kind) << where;
        EXPECT_EQ(r.first_offset, c.first) << where;
        EXPECT_EQ(r.second_offset, c.second) << where;
        // A Unique case names no change, so that field is left unchecked there.
        if (!c.change.empty()) {
            EXPECT_EQ(r.change, epoch_seconds(c.change)) << where;
        }
    }
}

TEST(Tzif, RefusesMalformedFiles) {
    const std::vector<FileType> one{{3600, false, "AAA"}};
    const auto good = make_tzif('2', {{100, 0}}, one, "<+01>-1");
    // The altered copies below prove something just if the file they start from is accepted.
    ASSERT_TRUE(ZoneInfo::parse("good", good));
    // Takes the string by value, so `good` itself stays as it is for the next case.
    auto with_byte = [](std::string s, std::size_t at, char c) {
        s[at] = c;
        return s;
    };
    struct Case { std::string name, bytes, error; };
    // The expected text shows which check refused the file. Two changes at the same second count
    // as out of order, so the times must rise strictly. Dropping the last byte of `good` removes
    // the line break that closes the footer, and hour 168 in a rule is refused where 100 was
    // accepted above.
    for (const auto& c : {
             Case{"empty", "", "truncated header"},
             Case{"magic", with_byte(good, 0, 'X'), "not a TZif file"},
             Case{"version", with_byte(good, 4, '1'), "unknown TZif version"},
             Case{"no types", make_tzif('2', {}, {}, ""), "bad count of local time types"},
             Case{"type index", make_tzif('2', {{100, 1}}, one, ""), "transition names a missing local time type"},
             Case{"order", make_tzif('2', {{100, 0}, {100, 0}}, one, ""), "transition times out of order"},
             Case{"offset", make_tzif('2', {}, {{26 * 3600, false, "AAA"}}, ""), "UT offset out of range"},
             Case{"missing footer", good.substr(0, good.size() - 1), "missing footer"},
             Case{"footer", make_tzif('2', {}, one, "A1"), "bad footer: bad standard time name"},
             Case{"footer rule", make_tzif('2', {}, one, "AAA1BBB,M13.1.0,M1.1.0"),
                  "bad footer: bad start of daylight-saving time"},
             Case{"footer hours", make_tzif('2', {}, one, "AAA25"), "bad footer: bad standard time offset"},
             Case{"footer rule hours", make_tzif('2', {}, one, "AAA1BBB,M3.1.0/168,M10.1.0"),
                  "bad footer: bad start of daylight-saving time"},
             Case{"footer tail", make_tzif('2', {}, one, "AAA1BBB,M3.1.0,M10.1.0x"),
                  "bad footer: bad end of daylight-saving time"},
         }) {
        auto zone = ZoneInfo::parse(c.name, c.bytes);
        ASSERT_FALSE(zone) << c.name;
        EXPECT_EQ(zone.error(), c.error) << c.name;
    }
    // Every cut of a real file is refused rather than read past its end.
    const auto real = read_zone_file("America/New_York");
    // A missing zone file would read as an empty string and the loop below would check nothing, so
    // the size is tested first.
    ASSERT_GT(real.size(), 1000u);
    ASSERT_TRUE(ZoneInfo::parse("America/New_York", real));
    // The cuts run from the empty string to the file without its last byte.
    for (std::size_t n = 0; n < real.size(); ++n) EXPECT_FALSE(ZoneInfo::parse("cut", real.substr(0, n))) << n;
}

TEST(Tzif, ZoneNamesStayInsideTheDatabase) {
    for (auto name : {"UTC", "Asia/Taipei", "Etc/GMT+5", "Etc/GMT-14", "America/Argentina/Buenos_Aires",
                      "America/Port-au-Prince"}) {
        EXPECT_TRUE(is_valid_zone_name(name)) << name;
        EXPECT_NE(load_zone(name), nullptr) << name;
    }
    using namespace std::literals;
    // The sv suffix keeps the full length of the last name. As a plain C string it would end at
    // the NUL and look like the valid Asia/Taipei.
    for (auto name : {""sv, "/etc/passwd"sv, "../../etc/passwd"sv, "Asia/../../../etc/passwd"sv, "Asia//Taipei"sv,
                      "Asia/"sv, "./UTC"sv, "Asia/.hidden"sv, "Asia/Taipei\n"sv, "Asia/Taipei "sv, "Asia\\Taipei"sv,
                      "Asia/Taipei\0x"sv}) {
        EXPECT_FALSE(is_valid_zone_name(name)) << name;
        EXPECT_EQ(load_zone(name), nullptr) << name;
    }
    EXPECT_FALSE(is_valid_zone_name(std::string(256, 'A')));
    // Valid names that are no zone: a directory, a table of the database, a missing file.
    for (auto name : {"America", "zone.tab", "Nowhere/City"}) EXPECT_EQ(load_zone(name), nullptr) << name;
}

TEST(Tzif, ReadsTzdirAndKeepsEachZoneOnce) {
    // The process id in the name keeps runs at the same time from sharing a directory.
    const auto dir = std::filesystem::temp_directory_path() / ("tzif-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "Test");
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before a thread loads it.
    std::ofstream(dir / "Test/Zone", std::ios::binary) << make_tzif('2', {}, {{3 * 3600, false, "TTT"}}, "TTT-3");
    const char* old = std::getenv("TZDIR");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TZDIR", dir.c_str(), 1);

    std::vector<const ZoneInfo*> seen(8);
    std::vector<std::thread> threads;
    // `i` is captured by value because the loop goes on changing it. Each thread writes its own
    // slot of a vector that no longer grows, so no lock is needed, and the slots are read after
    // the joins.
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = load_zone("Test/Zone"); });
    for (auto& t : threads) t.join();
    // The result is kept and checked later, since an ASSERT that failed here would return with
    // TZDIR still changed and the directory left behind. An earlier test in the same process may
    // have loaded Asia/Taipei, yet it must not be found while TZDIR points elsewhere.
    const bool system_zone_hidden = load_zone("Asia/Taipei") == nullptr;

    if (saved) ::setenv("TZDIR", saved->c_str(), 1);
    else ::unsetenv("TZDIR");
    std::filesystem::remove_all(dir);

    ASSERT_NE(seen[0], nullptr);
    // A set of one pointer means that all eight threads got the same object, even when they asked
    // at once.
    EXPECT_EQ(std::set<const ZoneInfo*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(seen[0]->offset_at(0), 3 * 3600);
    EXPECT_TRUE(system_zone_hidden);
    // Still kept after the file is gone.
    ::setenv("TZDIR", dir.c_str(), 1);
    // TZDIR names the removed directory again, so the zone can come from nothing but what was kept
    // in memory, and it must be the same object.
    EXPECT_EQ(load_zone("Test/Zone"), seen[0]);
    if (saved) ::setenv("TZDIR", saved->c_str(), 1);
    else ::unsetenv("TZDIR");
}
