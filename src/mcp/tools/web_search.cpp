/*
 * Turns a search query into a short numbered list of result texts taken from an HTML page.
 * web_search checks the query, search_web fetches the page, decode_page brings the body to UTF-8,
 * and extract_search_results parses it and tries the selectors in turn. Decoding has to come
 * before parsing, because Gumbo reads its input as UTF-8. Nothing is kept between calls.
 */
#include "mcp/tools/web_search.hpp"

#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "mcp/context.hpp"
#include "net/base_address.hpp"
#include "net/http.hpp"
#include "net/http_client.hpp"

#include <fmt/core.h>
#include <gumbo.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace vellomar::mcp::tools {

namespace {

namespace utf8 = core::utf8;

constexpr std::string_view SEARCH_USER_AGENT = "Vellomar/0.6";
// Tested while the texts are collected, so the walk over the page ends as soon as the cap is
// reached.
constexpr std::size_t MOST_RESULTS = 5;
// Counted in bytes after trimming: "Next page" has 9 and is dropped, "Result page" has 11 and is
// kept.
constexpr std::size_t SHORTEST_KEPT = 11;

// ---- the page's text encoding -----------------------------------------------------------------

// windows-1252's 0x80-0x9F; the rest of the range is Latin-1. Unassigned bytes map to themselves,
// as browsers decode them.
constexpr std::array<char16_t, 32> CP1252_HIGH = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Each byte becomes one code point: 0x80 is looked up as U+20AC, while 0xE9 stays U+00E9. The
// reserved size is only a starting point, since bytes from 0x80 up take two or three bytes in
// UTF-8.
std::string from_cp1252(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char b : bytes) {
        // A plain char may be signed. Without the cast, 0x80 could be negative, missing the range
        // test and spoiling the table index.
        const auto c = static_cast<unsigned char>(b);
        utf8::append(out, c >= 0x80 && c < 0xA0 ? CP1252_HIGH[c - 0x80] : char32_t{c});
    }
    return out;
}

// Reads two bytes at a time in the given order and joins surrogate pairs. A surrogate without its
// partner, and a single byte left at the end, each become U+FFFD.
std::string from_utf16(std::string_view bytes, bool big_endian) {
    // Reads bytes i and i + 1, so both must lie inside the body; the loop conditions and the i + 3
    // test below see to that.
    auto unit = [&](std::size_t i) -> char32_t {
        const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        return big_endian ? (a << 8 | b) : (b << 8 | a);
    };
    std::string out;
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        const char32_t u = unit(i);
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
            const char32_t low = unit(i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                // The units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra
                // step of 2 skips the low half. When the second unit is not a low half, only the
                // first is replaced and the second is read again on its own.
                utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        utf8::append(out, u >= 0xD800 && u < 0xE000 ? char32_t{0xFFFD} : u);
    }
    if (i < bytes.size()) utf8::append(out, 0xFFFD);
    return out;
}

// The charset parameter of a Content-Type, lower-cased and unquoted.
std::string charset_of(std::string_view content_type) {
    // Lower-casing comes first, so the parameter's name and its value both match in any case:
    // `text/html; Charset="ISO-8859-1"; x=1` gives iso-8859-1.
    const auto lower = utf8::ascii_lower(content_type);
    const auto at = lower.find("charset=");
    if (at == std::string::npos) return {};
    auto value = std::string_view(lower).substr(at + 8);
    value = value.substr(0, value.find(';'));
    value = utf8::trim(value);
    // The length test keeps a lone quote from being taken as both the opening and the closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return std::string(value);
}

// The body as UTF-8: a byte-order mark first, then the named charset, else UTF-8; invalid
// sequences become U+FFFD.
std::string decode_page(std::string_view body, std::optional<std::string_view> content_type) {
    // The mark outranks the header. It is cut off before decoding, or it would stay in the text as
    // U+FEFF.
    if (body.starts_with("\xEF\xBB\xBF")) return core::utf8_lossy(body.substr(3));
    if (body.starts_with("\xFF\xFE")) return from_utf16(body.substr(2), false);
    if (body.starts_with("\xFE\xFF")) return from_utf16(body.substr(2), true);
    const auto charset = charset_of(content_type.value_or(""));
    if (charset == "utf-16be") return from_utf16(body, true);
    // A bare "utf-16" names no byte order; without a mark it is read as little-endian, as browsers
    // do.
    if (charset == "utf-16" || charset == "utf-16le") return from_utf16(body, false);
    // The ASCII and Latin-1 names are decoded as windows-1252 too, as browsers do, because pages
    // labelled that way often carry its quotes and dashes in 0x80-0x9F.
    for (auto latin : {"iso-8859-1", "latin1", "l1", "us-ascii", "ascii", "windows-1252", "cp1252", "iso8859-1"})
        if (charset == latin) return from_cp1252(body);
    return core::utf8_lossy(body);
}

// ---- the class selectors ----------------------------------------------------------------------

// ".cls", or ".cls tag" (a `tag` element anywhere below an element of that class).
struct ClassSelector {
    std::string_view cls;
    // GUMBO_TAG_UNKNOWN stands for a selector without a tag part, where the element with the class
    // is itself the match.
    GumboTag descendant = GUMBO_TAG_UNKNOWN;
};

// The order is the preference. The first entry that keeps a text supplies the whole answer, so
// moving an entry changes what a page yields.
constexpr ClassSelector RESULT_SELECTORS[] = {
    {"result__snippet"},
    {"result__a"},
    {"links_main", GUMBO_TAG_A},
};

// Compares whole words of the class attribute: "x result__a" has the class result__a, while
// "result__a_more" does not.
bool has_class(const GumboElement& e, std::string_view cls) {
    const GumboAttribute* attr = gumbo_get_attribute(&e.attributes, "class");
    if (!attr) return false;
    std::string_view list = attr->value;
    constexpr std::string_view SPACE = " \t\n\f\r";
    for (std::size_t i = list.find_first_not_of(SPACE); i != std::string_view::npos; i = list.find_first_not_of(SPACE, i)) {
        // The last word has no blank after it; min turns the npos into the end of the list, so the
        // word's length comes out right.
        const auto end = std::min(list.find_first_of(SPACE, i), list.size());
        if (list.substr(i, end - i) == cls) return true;
        i = end;
    }
    return false;
}

// Every text node below the element in document order, joined by one space, then trimmed.
// Walked with a stack of its own: the page is outside input and may nest deeply.
std::string element_text(const GumboNode* root) {
    std::string out;
    bool first = true;
    std::vector<const GumboNode*> stack{root};
    while (!stack.empty()) {
        const GumboNode* n = stack.back();
        stack.pop_back();
        switch (n->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
            if (!first) out += ' ';
            out += n->v.text.text;
            first = false;
            break;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE:
        case GUMBO_NODE_DOCUMENT: {
            // The node's data is a union, so the child list must be taken from the member that
            // fits the node type.
            const GumboVector& kids = n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
            // Pushed from last to first, so the first child is popped next and the texts come out
            // in document order.
            for (unsigned i = kids.length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(kids.data[i]));
            break;
        }
        default: break;
        }
    }
    return std::string(utf8::trim(out));
}

// The kept texts of one selector, in document order, at most MOST_RESULTS.
std::vector<std::string> select_texts(const GumboNode* document, const ClassSelector& sel) {
    std::vector<std::string> kept;
    // (node, inside an element of the class)
    std::vector<std::pair<const GumboNode*, bool>> stack{{document, false}};
    while (!stack.empty() && kept.size() < MOST_RESULTS) {
        // A copy, because pop_back destroys the stack's entry before the values are used.
        auto [n, inside] = stack.back();
        stack.pop_back();
        if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE && n->type != GUMBO_NODE_DOCUMENT) continue;
        const GumboVector* kids = &n->v.document.children;
        if (n->type != GUMBO_NODE_DOCUMENT) {
            const auto& e = n->v.element;
            kids = &e.children;
            const bool classed = has_class(e, sel.cls);
            // At this point `inside` speaks of ancestors only, as the element's own class is added
            // further down. A link that carries the class itself therefore does not match ".cls
            // tag" unless an ancestor has the class too.
            const bool match = sel.descendant == GUMBO_TAG_UNKNOWN ? classed : inside && e.tag == sel.descendant;
            if (match) {
                if (auto text = element_text(n); text.size() >= SHORTEST_KEPT) kept.push_back(std::move(text));
            }
            inside = inside || classed;
        }
        // The children are visited even after a match, so a matching element nested in another one
        // is tested as well.
        for (unsigned i = kids->length; i-- > 0;) stack.emplace_back(static_cast<const GumboNode*>(kids->data[i]), inside);
    }
    return kept;
}

}  // namespace

std::string extract_search_results(std::string_view html) {
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;  // the page's parse errors are of no use here
    // The deleter frees the tree on whichever return is taken. The kept texts are copies, so they
    // do not depend on it.
    std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> doc(
        gumbo_parse_with_options(&options, html.data(), html.size()),
        [](GumboOutput* out) { gumbo_destroy_output(&kGumboDefaultOptions, out); });
    if (!doc) return "No results found.";
    for (const auto& sel : RESULT_SELECTORS) {
        const auto kept = select_texts(doc->document, sel);
        if (kept.empty()) continue;
        std::string out;
        // The separator goes in front of all entries but the first: "1. first text\n\n2. second
        // text".
        for (std::size_t i = 0; i < kept.size(); ++i) out += fmt::format("{}{}. {}", i ? "\n\n" : "", i + 1, kept[i]);
        return out;
    }
    return "No results found.";
}

// Blocks the calling thread until the request has ended. A failure becomes readable text in the
// place where the results would stand, so the caller needs no error path.
std::string search_web(McpContext& mcp, std::string_view query, std::chrono::milliseconds limit) {
    auto base = net::env_base(WEB_SEARCH_BASE_VARIABLE, WEB_SEARCH_DEFAULT_BASE);
    if (!base) return fmt::format("Error performing search: {}", base.error());
    // The query is encoded so that characters such as & and # stay part of `q` and do not end it.
    net::ClientRequest request("GET", fmt::format("{}/html/?q={}", *base, net::percent_encode(query)));
    request.headers.emplace_back("User-Agent", SEARCH_USER_AGENT);
    request.connect_timeout = limit;
    request.timeout = limit;
    auto response = mcp.runtime().block_on(mcp.http().request(std::move(request)));
    if (!response) {
        // A timeout is recognised by how the error text ends, so rewording that text in the HTTP
        // client would send timeouts to the general message below.
        if (response.error().detail().ends_with("timed out")) return "Error: web search timed out after 10 seconds";
        return fmt::format("Error performing search: {}", response.error().detail());
    }
    // Any status: an error page is read like a results page.
    return extract_search_results(decode_page(response->body, response->header("content-type")));
}

// Only an unusable query is a tool error; whatever search_web returns is passed on as an ordinary
// answer.
ToolResult web_search(ToolContext& ctx, const ToolArgs& args) {
    auto query = args.require("query", "Error: query is required");
    if (!query) return std::move(query.error());
    return tool_text(search_web(ctx.mcp, *query));
}

}  // namespace vellomar::mcp::tools
