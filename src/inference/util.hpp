// Two small helpers of the inference library: a leading "~" of a configured path, and the rough
// token count the router and the streaming window use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vellomar::inference {

// "~" alone and a leading "~/" become the user's home (HOME, else USERPROFILE); every other path,
// and every path when there is no home, comes back unchanged.
std::filesystem::path expand_tilde(std::string_view path);

// CJK characters count 1/1.5 token (rounded up), every other character 1/4 (rounded down); at
// least 1.
std::uint64_t estimate_tokens(std::string_view text);

}  // namespace vellomar::inference

namespace vellomar::inference {

// A URL as it may be logged: without the user name and password a "user:secret@" part carries.
std::string url_for_log(std::string_view url);

}  // namespace vellomar::inference
