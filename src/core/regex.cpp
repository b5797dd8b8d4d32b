#include "core/regex.hpp"

#include "core/utf8.hpp"

#include <fmt/core.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace vellomar::core {

namespace {

struct CodeFree {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct ContextFree {
    void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};

std::string pcre2_message(int code) {
    PCRE2_UCHAR buf[256];
    const int n = pcre2_get_error_message(code, buf, sizeof buf);
    return n < 0 ? fmt::format("PCRE2 error {}", code) : std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// One match data per thread, grown to the largest capture count seen: matching allocates nothing.
pcre2_match_data* thread_match_data(std::uint32_t pairs) {
    struct Cache {
        pcre2_match_data* data = nullptr;
        std::uint32_t capacity = 0;
        ~Cache() { pcre2_match_data_free(data); }
    };
    thread_local Cache cache;
    if (cache.capacity < pairs) [[unlikely]] {
        pcre2_match_data_free(cache.data);
        cache.data = pcre2_match_data_create(pairs, nullptr);
        cache.capacity = cache.data != nullptr ? pairs : 0;
    }
    return cache.data;
}

RegexError match_error(int rc) {
    const bool limit = rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
                       rc == PCRE2_ERROR_JIT_STACKLIMIT;
    return RegexError{limit ? RegexError::Kind::Limit : RegexError::Kind::Match, pcre2_message(rc), 0};
}

// A start offset inside a character moves to the next character.
std::size_t start_at(std::string_view subject, std::size_t from) {
    if (from < subject.size() && (static_cast<unsigned char>(subject[from]) & 0xC0) == 0x80) return utf8::ceil_boundary(subject, from);
    return from;
}

std::expected<void, RegexError> refuse(std::string_view what, std::size_t at) {
    return std::unexpected(RegexError{RegexError::Kind::Refused, fmt::format("{} is not supported", what), at});
}

// Finds the constructs a configured pattern may not use. The walk knows escapes, `\Q...\E`
// quoting and character classes (where `(?=` and `\1` are plain characters); what it refuses is
// refused whatever PCRE2 would make of the rest.
std::expected<void, RegexError> check_restricted(std::string_view p) {
    const auto at = [&](std::size_t i) { return i < p.size() ? p[i] : '\0'; };
    bool in_class = false;
    for (std::size_t i = 0; i < p.size();) {
        const char c = p[i];
        if (c == '\\') {
            const char d = at(i + 1);
            if (d == 'Q') {
                const auto end = p.find("\\E", i + 2);
                i = end == std::string_view::npos ? p.size() : end + 2;
                continue;
            }
            if (!in_class) {
                if (d >= '1' && d <= '9') return refuse("a back-reference", i);
                if (d == 'g' || d == 'k') return refuse("a back-reference or subroutine call", i);
                if (d == 'K') return refuse("resetting the match start (\\K)", i);
            }
            i += d == 'c' ? 3 : 2;  // \c takes the next character whatever it is, even "[" or "("
            continue;
        }
        if (in_class) {
            if (c == '[' && at(i + 1) == ':') {
                const auto end = p.find(":]", i + 2);
                i = end == std::string_view::npos ? p.size() : end + 2;
            } else {
                in_class = c != ']';
                ++i;
            }
            continue;
        }
        if (c == '[') {
            in_class = true;
            i += at(i + 1) == '^' ? 2 : 1;
            if (at(i) == ']') ++i;  // a "]" first in a class is a member
            continue;
        }
        if (c == '(' && at(i + 1) == '*') return refuse("a (*...) verb or look-around", i);
        if (c == '(' && at(i + 1) == '?') {
            const std::string_view rest = p.substr(i + 2);
            if (rest.starts_with("=") || rest.starts_with("!") || rest.starts_with("<=") || rest.starts_with("<!"))
                return refuse("look-around, including look-ahead and look-behind,", i);
            if (rest.starts_with("P=")) return refuse("a back-reference", i);
            const char e = at(i + 2);
            const bool signed_number = (e == '+' || e == '-') && at(i + 3) >= '0' && at(i + 3) <= '9';
            if (rest.starts_with("P>") || e == 'R' || e == '&' || (e >= '0' && e <= '9') || signed_number)
                return refuse("recursion or a subroutine call", i);
            if (e == '(') return refuse("a conditional group", i);
            if (e == '>') return refuse("an atomic group", i);
            if (e == 'C') return refuse("a callout", i);
        }
        ++i;
    }
    return {};
}

}  // namespace

std::string RegexError::to_string() const {
    switch (kind) {
        case Kind::Syntax: return fmt::format("regex parse error at offset {}: {}", offset, message);
        case Kind::Refused: return fmt::format("regex parse error at offset {}: {}", offset, message);
        case Kind::Limit: return fmt::format("regex match limit exceeded: {}", message);
        case Kind::Match: return fmt::format("regex match failed: {}", message);
    }
    return message;
}

struct Regex::Impl {
    std::unique_ptr<pcre2_code, CodeFree> code;
    std::unique_ptr<pcre2_match_context, ContextFree> context;
    std::uint32_t pairs = 1;  // ovector pairs: the whole match plus each capture group

    // Runs one match and returns PCRE2's code; on a match the offsets are in `data`'s ovector.
    // Called once per match by the escape stripper: kept free of allocations and wrapping.
    int run(std::string_view subject, std::size_t from, std::uint32_t options, pcre2_match_data*& data) const {
        data = thread_match_data(pairs);
        if (data == nullptr) return PCRE2_ERROR_NOMEMORY;
        const auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data() == nullptr ? "" : subject.data());
        return pcre2_match(code.get(), s, subject.size(), from, options, data, context.get());
    }
};

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

std::expected<Regex, RegexError> Regex::compile(std::string_view pattern, const RegexOptions& options) {
    // MATCH_INVALID_UTF: subjects are never checked as a whole (no cost per call, so matching
    // from successive offsets stays linear) and ill-formed bytes simply never match.
    std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (options.case_insensitive) flags |= PCRE2_CASELESS;
    int err = 0;
    PCRE2_SIZE offset = 0;
    auto impl = std::make_unique<Impl>();
    const auto* p = reinterpret_cast<PCRE2_SPTR>(pattern.data() == nullptr ? "" : pattern.data());
    impl->code.reset(pcre2_compile(p, pattern.size(), flags, &err, &offset, nullptr));
    if (!impl->code) return std::unexpected(RegexError{RegexError::Kind::Syntax, pcre2_message(err), offset});
    pcre2_jit_compile(impl->code.get(), PCRE2_JIT_COMPLETE);  // the interpreter still works without JIT
    impl->context.reset(pcre2_match_context_create(nullptr));
    if (!impl->context) return std::unexpected(RegexError{RegexError::Kind::Match, "out of memory", 0});
    pcre2_set_match_limit(impl->context.get(), options.match_limit);
    pcre2_set_depth_limit(impl->context.get(), options.depth_limit);
    std::uint32_t groups = 0;
    pcre2_pattern_info(impl->code.get(), PCRE2_INFO_CAPTURECOUNT, &groups);
    impl->pairs = groups + 1;
    return Regex(std::move(impl));
}

std::expected<Regex, RegexError> Regex::compile_restricted(std::string_view pattern, const RegexOptions& options) {
    if (auto ok = check_restricted(pattern); !ok) return std::unexpected(std::move(ok.error()));
    auto re = compile(pattern, options);
    if (!re) return re;
    // PCRE2's own count catches a back-reference spelled in a way the walk above missed.
    std::uint32_t backrefs = 0;
    pcre2_pattern_info(re->impl_->code.get(), PCRE2_INFO_BACKREFMAX, &backrefs);
    if (backrefs > 0) return std::unexpected(RegexError{RegexError::Kind::Refused, "a back-reference is not supported", 0});
    return re;
}

std::size_t Regex::capture_count() const { return impl_->pairs - 1; }

std::expected<std::optional<RegexMatch>, RegexError> Regex::find(std::string_view subject, std::size_t from) const {
    if (from > subject.size()) return std::nullopt;
    pcre2_match_data* data = nullptr;
    const int rc = impl_->run(subject, start_at(subject, from), 0, data);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) return std::unexpected(match_error(rc));
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    return RegexMatch{ov[0], ov[1]};
}

std::expected<std::vector<std::optional<RegexMatch>>, RegexError> Regex::captures(std::string_view subject,
                                                                                  std::size_t from) const {
    std::vector<std::optional<RegexMatch>> groups;
    if (from > subject.size()) return groups;
    pcre2_match_data* data = nullptr;
    const int rc = impl_->run(subject, start_at(subject, from), 0, data);
    if (rc == PCRE2_ERROR_NOMATCH) return groups;
    if (rc < 0) return std::unexpected(match_error(rc));
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    for (std::uint32_t g = 0; g < impl_->pairs; ++g) {
        if (ov[2 * g] == PCRE2_UNSET) {
            groups.emplace_back();
        } else {
            groups.emplace_back(RegexMatch{ov[2 * g], ov[2 * g + 1]});
        }
    }
    return groups;
}

std::expected<std::vector<RegexMatch>, RegexError> Regex::find_all(std::string_view subject) const {
    std::vector<RegexMatch> found;
    std::size_t pos = 0;
    std::uint32_t options = 0;
    while (pos <= subject.size()) {
        pcre2_match_data* data = nullptr;
        const int rc = impl_->run(subject, pos, options, data);
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc < 0) return std::unexpected(match_error(rc));
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
        const RegexMatch m{ov[0], std::max(ov[0], ov[1])};
        // Only an empty match may end where the search began; anything else (\K tricks) stops.
        if (m.begin < pos || (m.end == pos && options != 0)) break;
        found.push_back(m);
        pos = m.end;
        // After an empty match, the next search from the same place must not be empty there:
        // it finds a longer match at this place or any match further on.
        options = m.begin == m.end ? PCRE2_NOTEMPTY_ATSTART : 0;
    }
    return found;
}

std::expected<std::string, RegexError> Regex::replace_all(std::string_view subject, std::string_view replacement) const {
    auto matches = find_all(subject);
    if (!matches) return std::unexpected(std::move(matches.error()));
    std::string out;
    out.reserve(subject.size());
    std::size_t copied = 0;
    for (const auto& m : *matches) {
        out.append(subject.substr(copied, m.begin - copied));
        out.append(replacement);
        copied = m.end;
    }
    out.append(subject.substr(copied));
    return out;
}

std::expected<bool, RegexError> Regex::is_match(std::string_view subject) const {
    auto m = find(subject);
    if (!m) return std::unexpected(std::move(m.error()));
    return m->has_value();
}

}  // namespace vellomar::core
