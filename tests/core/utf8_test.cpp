#include "core/utf8.hpp"

#include <gtest/gtest.h>

using namespace vellomar::core;

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSequence) {
    struct Case {
        std::string_view in, want;
        bool valid;
    };
    for (auto [in, want, valid] : {
             Case{"plain", "plain", true},
             {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC", true},  // 日本
             {"a\xFF" "b", "a\xEF\xBF\xBD" "b", false},
             {"\xE6\x97", "\xEF\xBF\xBD", false},                            // a cut three-byte character is one U+FFFD
             {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false},                // overlong: two
             {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // surrogate
             {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // above U+10FFFF
             {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
         }) {
        EXPECT_EQ(utf8_lossy(in), want) << testing::PrintToString(in);
        EXPECT_EQ(is_valid_utf8(in), valid) << testing::PrintToString(in);
    }
}
