// The Unicode operations that need ICU's data: full lower-casing, normalisation, the script of a
// code point and extended grapheme clusters. ICU is included by core/unicode.cpp alone. Input
// that is not valid UTF-8 is read as core/utf8 reads it (U+FFFD per maximal invalid subpart), so
// every text returned here is valid UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vellomar::core::unicode {

// Full Unicode lower-casing in the root locale ("Σ" ending a word becomes "ς", "İ" becomes "i̇").
// Should ICU's case data be unavailable, ASCII letters are still lower-cased.
std::string to_lower(std::string_view text);

// NFKC / NFC of the whole text. Should ICU's data be unavailable the text comes back as it is.
std::string nfkc(std::string_view text);
std::string nfc(std::string_view text);

// Appends the NFKC form of one character (the UTF-8 bytes of one code point) taken on its own:
// nothing composes across characters.
void append_nfkc(std::string& out, std::string_view character);

// A script as ICU numbers it (UScriptCode); the named values are the ones callers test for.
enum class Script : std::int32_t {
    Common = 0,
    Inherited = 1,
    Armenian = 3,
    Cyrillic = 8,
    Georgian = 12,
    Greek = 14,
    Han = 17,
    Latin = 25,
    Unknown = 103,
};
// Every script value is below this; callers may count scripts in an array of this size.
inline constexpr std::size_t SCRIPT_LIMIT = 256;

Script script_of_non_ascii(char32_t c);

// A letter or a number of any script: the Alphabetic property or a Number category (Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// The Script property of the code point. Inline for ASCII: the mixed-script check asks for
// every character of every message.
inline Script script_of(char32_t c) {
    if (c >= 0x80) return script_of_non_ascii(c);
    return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ? Script::Latin : Script::Common;
}

// The long property name ("Latin", "Cyrillic"): static data, valid for the whole process.
std::string_view script_name(Script script);

// True when no extended grapheme cluster of the text holds more than `limit` code points. Cheap
// (no segmentation) and exact for text whose clusters are short; use it before `for_each_grapheme`.
bool graphemes_within(std::string_view text, std::size_t limit);

// Calls `on_cluster(offset, bytes)` for each extended grapheme cluster in order; offsets are into
// the text (made valid first when it is not). Without ICU's segmentation rules each character is
// a cluster of its own. `on_cluster` must not itself segment text: the iterator is per thread.
void for_each_grapheme(std::string_view text, const std::function<void(std::size_t, std::string_view)>& on_cluster);

// Number of extended grapheme clusters ("user-perceived characters").
std::size_t count_graphemes(std::string_view text);

}  // namespace vellomar::core::unicode
