/*
 * Checks base64 encoding and decoding in both alphabets, with and without padding. Accepted input
 * goes through a helper that turns decoded bytes into a string, so the tests can compare whole
 * values in either direction. Refused input is listed in a table with the exact error text
 * expected, which makes the wording and the offsets part of what is tested.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

using namespace vellomar::core;

namespace {

// A refused text yields a marker instead of an empty string, which would pass for the correct
// decoding of empty input.
std::string decoded(std::string_view text, Base64Alphabet a = Base64Alphabet::Standard,
                    Base64Padding p = Base64Padding::Required) {
    auto d = base64_decode(text, a, p);
    // The streamed message is evaluated only on failure, so error() is not read from a successful
    // result.
    EXPECT_TRUE(d) << text << ": " << d.error();
    return d ? std::string(d->begin(), d->end()) : std::string("<refused>");
}

}  // namespace

// RFC 4648 section 10, both ways, in the padded and unpadded forms.
TEST(Base64, Rfc4648Vectors) {
    struct Case {
        std::string_view plain, padded, bare;
    };
    // Only the first entry names Case; the braced ones after it take their type from it.
    for (auto [plain, padded, bare] : {Case{"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"},
                                       {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"},
                                       {"fooba", "Zm9vYmE=", "Zm9vYmE"}, {"foobar", "Zm9vYmFy", "Zm9vYmFy"}}) {
        EXPECT_EQ(base64_encode(plain), padded);
        EXPECT_EQ(decoded(padded), plain);
        EXPECT_EQ(base64_encode(plain, Base64Alphabet::UrlSafe, Base64Padding::None), bare);
        EXPECT_EQ(decoded(bare, Base64Alphabet::UrlSafe, Base64Padding::None), plain);
    }
    // The two alphabets differ in the last two symbols only.
    const std::string high = "\xfb\xff\xbf";
    // The bits regroup as 111110 111111 111110 111111, that is 62 63 62 63, so only the two
    // differing symbols appear.
    EXPECT_EQ(base64_encode(high), "+/+/");
    EXPECT_EQ(base64_encode(high, Base64Alphabet::UrlSafe), "-_-_");
    EXPECT_EQ(decoded("-_-_", Base64Alphabet::UrlSafe), high);
    // Every byte value survives the round trip.
    std::string all;
    // 256 is 85 groups of three and one byte over, so the padded form ends in "==".
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    for (auto a : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
        for (auto p : {Base64Padding::Required, Base64Padding::None}) EXPECT_EQ(decoded(base64_encode(all, a, p), a, p), all);
    }
}

TEST(Base64, RefusesEveryNonCanonicalSpelling) {
    using A = Base64Alphabet;
    using P = Base64Padding;
    struct Case {
        std::string_view text;
        A alphabet;
        P padding;
        std::string_view error;
    };
    // Offsets count from zero and symbols are printed as unsigned byte values. In "Zh==", h is 33
    // (100001), whose low four bits belong to no byte; they must be zero, or it would decode to
    // "f" just as "Zg==" does.
    const Case cases[] = {
        {"Zg", A::Standard, P::Required, "invalid padding"},
        {"Zg=", A::Standard, P::Required, "invalid padding"},
        {"Zg===", A::Standard, P::Required, "invalid padding at offset 2"},
        {"Zm9v====", A::Standard, P::Required, "invalid padding at offset 4"},
        {"Z=9v", A::Standard, P::Required, "invalid padding at offset 1"},
        {"Zm9vYg=A", A::Standard, P::Required, "invalid padding at offset 6"},
        {"Zh==", A::Standard, P::Required, "invalid last symbol 104 at offset 1"},
        {"Zm9=", A::Standard, P::Required, "invalid last symbol 57 at offset 2"},
        {"Zm9vZ===", A::Standard, P::Required, "invalid padding at offset 5"},
        {"Zm9vZ", A::UrlSafe, P::None, "invalid input length"},
        {"Zm9v\n", A::Standard, P::Required, "invalid symbol 10 at offset 4"},
        {"Zm 9v", A::Standard, P::Required, "invalid symbol 32 at offset 2"},
        {"Zm9v_w==", A::Standard, P::Required, "invalid symbol 95 at offset 4"},
        {"-_-_", A::Standard, P::Required, "invalid symbol 45 at offset 0"},
        {"+/+/", A::UrlSafe, P::None, "invalid symbol 43 at offset 0"},
        {"Zg==", A::UrlSafe, P::None, "invalid padding at offset 2"},
        {"Zh", A::UrlSafe, P::None, "invalid last symbol 104 at offset 1"},
        {"Zm9vYh", A::UrlSafe, P::None, "invalid last symbol 104 at offset 5"},
        {"Zm\xc3\xa9", A::Standard, P::Required, "invalid symbol 195 at offset 2"},
    };
    for (const auto& c : cases) {
        auto r = base64_decode(c.text, c.alphabet, c.padding);
        // Stops at the first text accepted, since the next line needs an error to read.
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}
