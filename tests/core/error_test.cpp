/*
 * Builds one error of each kind listed and compares its text with the exact string expected, so
 * changing a prefix means changing this table.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

using vellomar::core::Error;

TEST(Error, DisplaysKindPrefixAndDetailUnchanged) {
    struct Case { Error error; std::string_view want; };
    // An empty detail still leaves the colon and trailing space, and a newline in the detail comes
    // through unescaped.
    const Case cases[] = {
        {Error::config("bad key"), "config error: bad key"},
        {Error::agent(""), "agent error: "},
        {Error::container("x"), "container error: x"},
        {Error::security("ciphertext too short"), "security error: ciphertext too short"},
        {Error::memory("empty page path"), "memory error: empty page path"},
        {Error::gateway("a\nb"), "gateway error: a\nb"},
        {Error::channel("c"), "channel error: c"},
        {Error::bridge("d"), "bridge error: d"},
        {Error::io(std::make_error_code(std::errc::no_such_file_or_directory)), "io error: No such file or directory"},
        {Error::toml("expected value"), "toml deserialization error: expected value"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.want);
    // Only the ending is pinned for json, leaving its prefix free.
    EXPECT_TRUE(Error::json("eof").to_string().ends_with(": eof"));
}
