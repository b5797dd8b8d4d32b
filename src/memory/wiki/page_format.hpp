// The wiki page file: a front-matter block in a small YAML subset between two "---" lines, then
// a Markdown body. The readers never fail (every key has a default) because models write most
// pages; the one writer emits the fixed keys in a fixed order.
#pragma once

#include "core/error.hpp"
#include "core/time.hpp"

#include <date/date.h>

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::memory::wiki {

enum class WikiLayer : std::uint8_t { Identity, Core, Context, Deep };
enum class SourceType : std::uint8_t { Unknown, RawDialogue, ToolOutput, UserStatement, VerifiedFact };

std::string_view to_string(WikiLayer layer);
std::string_view to_string(SourceType type);
// "unknown wiki layer: '{}'" / "unknown source_type: '{}'" with the untrimmed input.
std::expected<WikiLayer, std::string> parse_wiki_layer(std::string_view text);
std::expected<SourceType, std::string> parse_source_type(std::string_view text);

// A front-matter date: an instant, or a calendar day written without a time ("2025-03-01").
// A day stays a day, so any year from 1 to 9999 reads and writes back unchanged, also those
// before 1678 and after 2261 that an instant cannot hold; its instant (midnight UTC) is held to
// the instants' range for ordering and age. Compares by instant.
class PageTime {
public:
    PageTime() = default;
    PageTime(core::Timestamp t) : instant_(t) {}  // NOLINT: an instant is a page time
    static PageTime of_day(date::year_month_day day);

    core::Timestamp instant() const { return instant_; }
    operator core::Timestamp() const { return instant_; }  // NOLINT
    const std::optional<date::year_month_day>& day() const { return day_; }

    friend bool operator==(const PageTime& a, const PageTime& b) { return a.instant_ == b.instant_; }
    friend auto operator<=>(const PageTime& a, const PageTime& b) { return a.instant_ <=> b.instant_; }

private:
    core::Timestamp instant_{};
    std::optional<date::year_month_day> day_;
};

struct WikiPage {
    std::string path;
    std::string title;
    std::string body;
    std::vector<std::string> tags;
    std::vector<std::string> related;
    std::vector<std::string> sources;
    std::optional<std::string> author;
    PageTime created{};
    PageTime updated{};
    float trust = 0.5F;
    std::optional<PageTime> last_verified;
    std::uint32_t citation_count = 0;
    std::uint32_t error_signal_count = 0;
    std::uint32_t success_signal_count = 0;
    bool do_not_inject = false;
    WikiLayer layer = WikiLayer::Deep;
    SourceType source_type = SourceType::Unknown;
    // Front-matter lines of keys this record does not know (other writers' keys), with their
    // block-list items, kept in file order so a rewrite carries them after the fixed keys.
    std::vector<std::string> extra_frontmatter;
};

struct PageMeta {
    std::string path;
    std::string title;
    std::vector<std::string> tags;
    std::optional<std::string> author;
    PageTime updated{};
    float trust = 0.5F;
    bool do_not_inject = false;
    WikiLayer layer = WikiLayer::Deep;
    SourceType source_type = SourceType::Unknown;
};

// The located block: the front-matter text (without the delimiters) and where the body starts.
struct FrontMatter {
    std::string_view block;
    std::size_t body_start = 0;
};
std::optional<FrontMatter> locate_front_matter(std::string_view text);

std::optional<std::string> extract_field(std::string_view text, std::string_view key);
std::vector<std::string> extract_string_list(std::string_view text, std::string_view key);
// An RFC 3339 date-time (none when it is outside the instants' range, never a wrapped one) or a
// date-only value kept as its calendar day.
std::optional<PageTime> extract_datetime_field(std::string_view text, std::string_view key);
std::string extract_body(std::string_view text);
std::vector<std::string> extract_body_links(std::string_view text);
std::string unquote_scalar(std::string_view value);
std::string yaml_quote(std::string_view text);
std::string yaml_quoted_list(const std::vector<std::string>& items);
SourceType derive_source_type(std::string_view page_path, float trust);

// The small readers the store, search and injection share.
float read_trust(std::string_view text);                // 0.5 when missing or unparsable
WikiLayer read_layer(std::string_view text);            // deep when missing or unparsable
bool read_do_not_inject(std::string_view text);         // "1", "yes", "true" after trim + lower
std::string read_title(std::string_view text, std::string_view page_path);
SourceType read_source_type(std::string_view text, std::string_view page_path, float trust);

// `now` stands in for missing or unreadable dates.
WikiPage parse_page(std::string_view page_path, std::string_view text, core::Timestamp now);
PageMeta parse_page_meta(std::string_view page_path, std::string_view text, core::Timestamp now);

// "2025-03-01T08:15:30.250+00:00": seconds always, a fraction of 3, 6 or 9 digits only when not 0.
std::string format_page_time(const PageTime& t);
// What readers show of a page date. A day keeps its year as written (1-9999), never the held
// instant: "2025-03-01", and as an instant "2025-03-01T00:00:00+00:00".
std::string page_date(const PageTime& t);
std::string page_time_rfc3339(const PageTime& t);
std::string serialize_page(const WikiPage& page);

}  // namespace vellomar::memory::wiki
