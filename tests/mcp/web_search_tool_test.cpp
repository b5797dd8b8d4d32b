// The web search tool: result texts picked out of pages, and the request against a fake search
// page on 127.0.0.1.
#include "fixture.hpp"

#include "core/unique_fd.hpp"
#include "fakes/fake_http_server.hpp"
#include "mcp/context.hpp"
#include "mcp/tools/web_search.hpp"
#include "support/scoped_env.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vellomar::mcp::test {
namespace {

using tools::extract_search_results;
using vellomar::test::FakeHttpServer;
using vellomar::test::ScopedEnv;

// Each link carries a second class "x", so a selector has to match one name within the class list,
// not the whole attribute. The texts are 20 bytes or more, well over the minimum length.
std::string result_links(int n, std::string_view cls = "result__snippet") {
    std::string out;
    for (int i = 1; i <= n; ++i) out += fmt::format(R"(<a class="x {}" href="/{}">Result text number {}</a>)", cls, i, i);
    return out;
}

TEST(WebSearchResults, PicksTheFirstSelectorWithTextsOfElevenBytesOrMore) {
    struct Case {
        std::string name, html, want;
    };
    // Snippets are tried first, then titles, then links inside links_main, and a selector whose
    // texts are all too short gives way to the next. At most five results are kept. Length is
    // measured after trimming, so ten digits with spaces around them fail. Text nodes keep their
    // own spaces when joined: "Taipei ", "weather" and " today" give double spaces. The last case
    // passes its length because the string starts with a NUL.
    const Case cases[] = {
        {"eight snippets give five",
         "<div class=result>" + result_links(8) + "</div>",
         "1. Result text number 1\n\n2. Result text number 2\n\n3. Result text number 3\n\n4. Result text number 4\n\n"
         "5. Result text number 5"},
        {"a 10-byte snippet does not count",
         R"(<p class="result__snippet">  0123456789 </p><p class="result__snippet">01234567890</p>)", "1. 01234567890"},
        {"titles when there are no snippets",
         R"(<h2><a class="result__a">First title here</a></h2><h2><a class="result__a">Second title here</a></h2>)",
         "1. First title here\n\n2. Second title here"},
        {"short snippets fall through to titles",
         R"(<a class="result__a">The only title</a><p class="result__snippet">short</p>)", "1. The only title"},
        {"links below links_main last", R"(<div class="links_main"><span><a>Deep link text</a></span></div><a class="links_main">Not inside</a>)",
         "1. Deep link text"},
        {"text nodes joined by one space", R"(<p class="result__snippet">Taipei <b>weather</b> today</p>)",
         "1. Taipei  weather  today"},
        {"nested matches are each kept", R"(<div class="result__snippet">Outer text <i class="result__snippet">inner text!</i></div>)",
         "1. Outer text  inner text!\n\n2. inner text!"},
        {"nothing usable", "<html><body><p>nothing</p></body></html>", "No results found."},
        {"not html at all", std::string("\0\xff<<<", 5), "No results found."},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_search_results(c.html), c.want) << c.name;
}

TEST(WebSearchResults, DeepNestingDoesNotExhaustTheStack) {
    std::string html;
    // The spans are never closed, so the paragraph sits 20,000 levels deep. Code that recursed
    // once per level, in the search or when freeing the tree, could run out of stack here.
    for (int i = 0; i < 20000; ++i) html += "<span>";
    html += R"(<p class="result__snippet">deep inside the page</p>)";
    EXPECT_EQ(extract_search_results(html), "1. deep inside the page");
}

// The order of the members matters: base calls search.base_url() in its initialiser, so search
// must be declared before it. Destruction runs in reverse, so the server outlives the variable
// that points at it.
class WebSearchTool : public ::testing::Test {
protected:
    FakeHttpServer search;
    ScopedEnv base{"VELLOMAR_WEB_SEARCH_API_BASE", search.base_url()};
    McpFixture mcp;

    json call(json args) { return mcp.call(mcp.local, "web_search", std::move(args))["result"]; }
};

TEST_F(WebSearchTool, SendsTheEncodedQueryAndReadsAnyStatus) {
    // The page comes with status 500 and its results are used all the same: the body decides, not
    // the status.
    search.on("/html/", vellomar::test::FakeResponse{500, result_links(2), "text/html"});
    // A query of spaces is not trimmed or refused; it goes out as three %20. Spaces are never sent
    // as "+", a literal plus becomes %2B, and other text is escaped by its UTF-8 bytes, so é gives
    // %C3%A9.
    for (auto query : {"台北 天氣", "   ", "a+b&c=d/é~"}) {
        auto r = call({{"query", query}});
        EXPECT_EQ(r["content"][0]["text"], "1. Result text number 1\n\n2. Result text number 2") << query;
        EXPECT_FALSE(r.contains("isError"));
    }
    const auto seen = search.requests();
    // An ASSERT, because the lines below index three requests.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].target, "/html/?q=%E5%8F%B0%E5%8C%97%20%E5%A4%A9%E6%B0%A3");
    EXPECT_EQ(seen[1].target, "/html/?q=%20%20%20");
    EXPECT_EQ(seen[2].target, "/html/?q=a%2Bb%26c%3Dd%2F%C3%A9~");
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].header("user-agent"), "Vellomar/0.6");

    // Missing, empty and non-string queries get the same answer. These are marked isError, unlike
    // a search that was tried and failed.
    for (auto args : {json::object(), json{{"query", ""}}, json{{"query", 3}}}) {
        auto r = call(args);
        EXPECT_EQ(r["content"][0]["text"], "Error: query is required");
        EXPECT_EQ(r["isError"], true);
    }
}

TEST_F(WebSearchTool, DecodesThePageByItsCharset) {
    struct Case {
        std::string body, content_type;
    };
    // The bytes are built by hand, low byte first after the matching byte order mark: é (U+00E9)
    // becomes E9 00. The emoji takes two 16-bit units, and each is split the same way.
    std::string utf16le = "\xFF\xFE";
    for (char16_t unit : std::u16string_view(u"<p class=result__a>café 😀 ok!</p>"))
        utf16le.append({static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)});
    // In the first page byte 0x80 must read as €, since ISO-8859-1 is decoded as windows-1252 on
    // the web. In the second the byte order mark wins over the charset in the header. The third
    // has a mark and no charset at all.
    const Case cases[] = {
        {"<p class=result__a>caf\xE9 \x80 ok!</p>", "text/html; charset=ISO-8859-1"},
        {"\xEF\xBB\xBF<p class=result__a>café 😀 ok!</p>", "text/html; charset=iso-8859-1"},
        {utf16le, "text/html"},
    };
    // The first text is 10 bytes as sent but 13 in UTF-8, so it passes the 11-byte minimum because
    // it is measured after decoding.
    const std::string want[] = {"1. café € ok!", "1. café 😀 ok!", "1. café 😀 ok!"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        search.on("/html/", vellomar::test::FakeResponse{200, cases[i].body, cases[i].content_type});
        EXPECT_EQ(call({{"query", "q"}})["content"][0]["text"], want[i]) << i;
    }
}

TEST_F(WebSearchTool, FailuresAreAnswersNotErrors) {
    {
        // The block limits this override to the first case, before the second one sets its own
        // address.
        ScopedEnv plain("VELLOMAR_WEB_SEARCH_API_BASE", "http://search.example.org");
        auto r = call({{"query", "x"}});
        EXPECT_EQ(r["content"][0]["text"],
                  "Error performing search: VELLOMAR_WEB_SEARCH_API_BASE: an http:// address is accepted only for a loopback host");
        EXPECT_FALSE(r.contains("isError"));
    }
    // Port 1 on the loopback address normally has no listener, so the connection is refused
    // quickly.
    ScopedEnv closed("VELLOMAR_WEB_SEARCH_API_BASE", "http://127.0.0.1:1");
    auto r = call({{"query", "x"}});
    // The comparison stops at "failed" because the rest of the message depends on the cause.
    EXPECT_TRUE(r["content"][0]["text"].get<std::string>().starts_with("Error performing search: HTTP request to http://127.0.0.1:1 failed"))
        << r.dump();
    EXPECT_FALSE(r.contains("isError"));
}

TEST(WebSearchLimit, APageThatNeverComesTimesOut) {
    // A listener that never accepts: the connection completes in its backlog and no answer comes.
    core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is zero, so the system picks a free one; getsockname below reads it back
    // for the URL.
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd.get(), 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ScopedEnv base("VELLOMAR_WEB_SEARCH_API_BASE", fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port)));
    vellomar::test::TempHome home;
    McpContext ctx(home.path(), "main");
    // The 300 ms limit keeps the test short. The message still speaks of 10 seconds, as its text
    // does not follow the limit passed in.
    EXPECT_EQ(tools::search_web(ctx, "slow", std::chrono::milliseconds(300)), "Error: web search timed out after 10 seconds");
}

}  // namespace
}  // namespace vellomar::mcp::test
