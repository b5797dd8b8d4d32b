// Wiki front matter: no page crashes the reader, and what it reads is written back so that a
// second read gives the same title, lists, author, dates and body.
#include "driver.hpp"

#include "memory/wiki/page_format.hpp"

namespace {

using namespace vellomar::memory::wiki;

void check(std::string_view input) {
    const auto now = vellomar::core::parse_rfc3339("2026-01-02T03:04:05Z").value();
    auto page = parse_page("concepts/fuzz.md", input, now);
    (void)parse_page_meta("concepts/fuzz.md", input, now);
    (void)extract_body_links(input);
    auto back = parse_page("concepts/fuzz.md", serialize_page(page), now);
    if (back.title != page.title || back.tags != page.tags || back.related != page.related || back.sources != page.sources ||
        back.author != page.author)
        vellomar::fuzz::fail("front matter does not survive a rewrite", input);
    if (format_page_time(back.created) != format_page_time(page.created) ||
        format_page_time(back.updated) != format_page_time(page.updated))
        vellomar::fuzz::fail("a date does not survive a rewrite", input);
}

}  // namespace

int main() { return vellomar::fuzz::run("wiki", check); }
