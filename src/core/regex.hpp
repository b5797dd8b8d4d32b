// Regular expressions over UTF-8 text, on PCRE2 with Unicode semantics: `\d`, `\w`, `\b` and
// `(?i)` follow Unicode (so `\b\d{12}\b` does not match inside "話0912345678"). A `Regex` is
// compiled once (JIT where available) and may be shared by any number of threads; match state is
// per call and thread. Every match runs under a match and depth limit, so a pattern that would
// backtrack for ages stops with `RegexError::Kind::Limit` instead of hanging the caller.
// Offsets are byte offsets into the subject. Subjects need not be valid UTF-8: ill-formed bytes
// never match anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::core {

struct RegexError {
    enum class Kind {
        Syntax,   // PCRE2 refused the pattern
        Refused,  // a configured pattern uses look-around or back-references
        Limit,    // a match ran past its match or depth limit
        Match,    // any other failure while matching
    };
    Kind kind;
    std::string message;
    std::size_t offset = 0;  // in the pattern, for Syntax and Refused
    std::string to_string() const;
};

struct RegexMatch {
    std::size_t begin;
    std::size_t end;
    std::size_t size() const { return end - begin; }
    friend bool operator==(const RegexMatch&, const RegexMatch&) = default;
};

struct RegexOptions {
    bool case_insensitive = false;
    std::uint32_t match_limit = 10'000'000;
    std::uint32_t depth_limit = 10'000;
};

class Regex {
public:
    // Any PCRE2 pattern, for patterns written in our own code.
    static std::expected<Regex, RegexError> compile(std::string_view pattern, const RegexOptions& options = {});
    // For patterns that come from configuration, chat or tools: look-around (`(?=`, `(?!`, `(?<=`,
    // `(?<!`, `(*pla:` and the other `(*...)` forms), back-references (`\1`, `\g{..}`, `\k<..>`,
    // `(?P=..)`), recursion, conditionals and backtracking verbs are refused with Kind::Refused,
    // so every such pattern stays in the family a linear-time engine accepts. Callers map the
    // error to their own invalid-pattern error.
    static std::expected<Regex, RegexError> compile_restricted(std::string_view pattern, const RegexOptions& options = {});

    // The first match starting at or after byte `from`.
    std::expected<std::optional<RegexMatch>, RegexError> find(std::string_view subject, std::size_t from = 0) const;
    // The first match and its capture groups (index 0 is the whole match; a group that did not
    // take part is none); empty when nothing matches.
    std::expected<std::vector<std::optional<RegexMatch>>, RegexError> captures(std::string_view subject,
                                                                              std::size_t from = 0) const;
    // Every match, left to right, none overlapping. After an empty match the search goes on one
    // character later (a non-empty match at the same place is still found), so it always ends.
    std::expected<std::vector<RegexMatch>, RegexError> find_all(std::string_view subject) const;
    // Each match of `find_all` replaced by `replacement`, taken literally.
    std::expected<std::string, RegexError> replace_all(std::string_view subject, std::string_view replacement) const;
    std::expected<bool, RegexError> is_match(std::string_view subject) const;

    std::size_t capture_count() const;

    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    ~Regex();

private:
    struct Impl;
    explicit Regex(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vellomar::core
