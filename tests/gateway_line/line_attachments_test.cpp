/*
 * Follows a chat attachment through its stages: fetching the bytes under a size cap, recognising
 * their type, storing them under a cleaned name and writing the reference text. The type comes
 * from the leading bytes, and the MIME string found that way selects both the file extension and
 * the media kind. Downloads go to a local fake server and files to a temporary home. The
 * asynchronous calls are driven to their end with block_on, so each result is ready when it is
 * checked.
 */
#include "gateway/bots/line/line_attachments.hpp"

#include "core/runtime.hpp"
#include "fakes/fake_http_server.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

using namespace vellomar;
using namespace vellomar::gateway::bots::line;

namespace {

// Takes ints because values such as 0xFF do not fit a signed char without a narrowing error, and
// because a zero byte would end a string built from a plain literal.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

net::HttpClient plain_client() {
    net::HttpClientOptions options;
    options.proxy = net::HttpProxySettings{};
    return net::HttpClient(options);
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

// Truncated or incomplete signatures fall back to application/octet-stream. A RIFF file is decided
// by the four letters at offset 8, so "WEB", ending one byte short, is not an image. JPEG needs
// its third byte as well: FF D8 alone is not enough.
TEST(LineAttachments, MimeExtensionAndKindTables) {
    struct Mime {
        std::string content;
        const char* mime;
    } mimes[] = {
        {"GIF", "application/octet-stream"},
        {"GIF89a", "image/gif"},
        {"ID3\x7f", "audio/mpeg"},
        {bytes({0xFF, 0xFB, 0x90, 0x00}), "audio/mpeg"},
        {bytes({0xFF, 0xD8, 0xFF, 0xE0}), "image/jpeg"},
        {bytes({0xFF, 0xD8, 0x00, 0x00}), "application/octet-stream"},
        {"RIFF\x01\x02\x03\x04WEB", "application/octet-stream"},
        {"RIFF\x01\x02\x03\x04WEBP", "image/webp"},
        {"RIFF\x01\x02\x03\x04WAVE", "audio/wav"},
        {"RIFF\x01\x02\x03\x04" "AVI ", "application/octet-stream"},
        {bytes({0x89, 'P', 'N', 'G'}), "image/png"},
        {"OggS", "audio/ogg"},
        {"%PDF-1.7", "application/octet-stream"},
    };
    // In the table the "AVI " literal is split off because "\x04A" would be read as one longer hex
    // escape.
    for (const auto& m : mimes) EXPECT_EQ(detect_mime(m.content), m.mime) << m.content;

    // The kind depends on a case-sensitive prefix including the slash, so "video/" is a video and
    // "video" a plain file. Extensions need an exact match: "image/jpg" is an image but is stored
    // as "bin".
    struct Kind {
        const char* mime;
        const char* extension;
        MediaType kind;
    } kinds[] = {
        {"image/jpeg", "jpg", MediaType::Image}, {"image/jpg", "bin", MediaType::Image},
        {"IMAGE/JPEG", "bin", MediaType::File},  {"video/", "bin", MediaType::Video},
        {"video", "bin", MediaType::File},       {"audio/x-m4a", "bin", MediaType::Audio},
        {"application/octet-stream", "bin", MediaType::File}, {"application/pdf", "pdf", MediaType::File},
    };
    for (const auto& k : kinds) {
        EXPECT_EQ(extension_from_mime(k.mime), k.extension) << k.mime;
        EXPECT_EQ(media_type_from_mime(k.mime), k.kind) << k.mime;
    }
    EXPECT_EQ(format_attachment_ref(MediaType::Image, "photo jpg", "/h/attachments/1_photo_jpg"),
              "[🖼️ photo jpg (image)](/h/attachments/1_photo_jpg)");
}

// Each character outside the allowed set becomes one underscore, counted by character and not by
// byte: two Chinese characters and a space give three. Dots stay but slashes go, so "../../x"
// turns into a single name inside the attachments folder.
TEST(LineAttachments, StoresUnderSafeNamesWithoutReplacingAnEarlierFile) {
    test::TempHome home;
    core::Runtime rt(1);
    struct Name {
        const char* given;
        const char* safe;
    } names[] = {{"報告 report.pdf", "___report.pdf"}, {"../../x", ".._.._x"}, {"", ""}};
    for (const auto& n : names) {
        auto path = rt.block_on(save_attachment_to_disk(home.path(), "data", n.given));
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(path->parent_path(), home.path() / "attachments");
        const auto file = path->filename().string();
        // What precedes the underscore depends on the time of saving, so only the end of the name
        // can be compared.
        EXPECT_TRUE(file.ends_with(std::string("_") + n.safe)) << file;
    }
    // Many saves of one name in a burst share milliseconds: every one keeps its own file.
    std::set<std::filesystem::path> paths;
    for (int i = 0; i < 20; ++i) {
        auto path = rt.block_on(save_attachment_to_disk(home.path(), "v" + std::to_string(i), "same.bin"));
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(slurp(*path), "v" + std::to_string(i));
        paths.insert(*path);
    }
    // Had two saves returned the same path, the set would be smaller.
    EXPECT_EQ(paths.size(), 20u);
}

// The cap is inclusive: 100 bytes pass with a cap of 100 and fail with 99. A status other than
// success becomes an error and the body is not returned.
TEST(LineAttachments, DownloadChecksStatusSizeAndAddress) {
    test::FakeHttpServer fake;
    fake.on("/ok", test::FakeResponse{200, std::string(100, 'x'), "application/octet-stream"});
    fake.on("/missing", test::FakeResponse{404, "not here", "text/plain"});
    core::Runtime rt(1);
    const auto client = plain_client();

    auto got = rt.block_on(download_url(client, fake.base_url() + "/ok", std::make_pair(std::string("X-K"), std::string("v")), 100));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->size(), 100u);
    // The header was sent as "X-K" and is found as "x-k", since HTTP header names ignore case.
    EXPECT_EQ(fake.requests().back().header("x-k"), "v");

    auto big = rt.block_on(download_url(client, fake.base_url() + "/ok", std::nullopt, 99));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "File too large: 100 bytes (max 99)");

    auto missing = rt.block_on(download_url(client, fake.base_url() + "/missing", std::nullopt, 100));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Download failed: HTTP 404");

    // The address check runs before connecting: the fake never sees the request.
    fake.clear();
    // The fake server listens on a loopback address, which the predicate rejects. The earlier
    // calls pass no predicate and so could reach it.
    auto blocked = rt.block_on(download_url(client, fake.base_url() + "/ok", std::nullopt, 100, is_public_address));
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().find("not allowed"), std::string::npos) << blocked.error();
    EXPECT_TRUE(fake.requests().empty());
}

TEST(LineAttachments, PublicAddressTable) {
    struct Case {
        const char* ip;
        bool is_public;
    } cases[] = {
        {"93.184.216.34", true},  {"2606:4700::1111", true}, {"127.0.0.1", false}, {"10.1.2.3", false},
        {"172.16.0.1", false},    {"172.32.0.1", true},      {"192.168.1.1", false}, {"169.254.169.254", false},
        {"100.64.0.1", false},    {"0.0.0.0", false},        {"224.0.0.1", false},  {"::1", false},
        {"fe80::1", false},       {"fd00::1", false},        {"::ffff:127.0.0.1", false}, {"::ffff:8.8.8.8", true},
        {"::", false},            {"not an ip", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_public_address(c.ip), c.is_public) << c.ip;
}
