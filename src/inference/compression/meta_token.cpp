/*
 * Shortens a text by merging token pairs, and rebuilds it. The compressor splits the text into
 * tokens, gives each distinct one a number, and in rounds replaces the most frequent adjacent pair
 * with a new number. It then writes the remaining sequence, the separator and one dictionary line
 * per merge: name, tab, first member, tab, second member. A later merge may contain the names of
 * earlier ones, so decompress has to walk the dictionary from its last line to its first. Both
 * directions must agree on names, escapes and separator.
 */
#include "inference/compression/meta_token.hpp"

#include "core/utf8.hpp"

#include <fmt/core.h>

#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

namespace vellomar::inference::compression {

namespace {

constexpr std::string_view META_TOKEN_METHOD = "meta-token";

bool own_token_punctuation(char32_t c) {
    switch (c) {
        case '"': case '(': case ')': case ',': case ':': case ';': case '[': case ']': case '{': case '}': return true;
        default: return false;
    }
}

// Views into the text; their concatenation is the text.
std::vector<std::string_view> tokenize(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t word = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        // next moves i past the character it reads, so the loop has no step of its own; at keeps
        // the place where that character began.
        const char32_t c = core::utf8::next(text, i);
        // A white space character or a listed mark is a token by itself, while the run between two
        // of them stays whole: "a, b" gives "a", ",", " " and "b".
        if (core::utf8::is_white_space(c) || own_token_punctuation(c)) {
            if (word != std::string_view::npos) tokens.push_back(text.substr(word, at - word));
            word = std::string_view::npos;
            tokens.push_back(text.substr(at, i - at));
        } else if (word == std::string_view::npos) {
            word = at;
        }
    }
    if (word != std::string_view::npos) tokens.push_back(text.substr(word));
    return tokens;
}

// A carriage return is escaped too: the reader drops one before a line feed.
void append_escaped(std::string& out, std::string_view member) {
    for (char c : member) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
}

// Order counts: (1, 2) gives 0x100000002 and (2, 1) gives 0x200000001, so the two are counted
// apart.
std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) { return (static_cast<std::uint64_t>(a) << 32) | b; }

// Counts of adjacent pairs for one round: open addressing over a table sized once for the first
// round (later rounds only have fewer pairs), emptied between rounds by a new generation stamp.
class PairCounts {
public:
    // The capacity is a power of two at least twice the number of pairs, so the mask can stand in
    // for a modulo and a probe always meets a free slot. For 100 pairs it grows from 16 to 256,
    // and shift_ becomes 56, which leaves the top 8 bits of the hash as the index.
    explicit PairCounts(std::size_t pairs) {
        std::size_t cap = 16;
        while (cap < 2 * pairs) cap <<= 1;
        slots_.resize(cap);
        mask_ = cap - 1;
        for (shift_ = 64; cap > 1; cap >>= 1) --shift_;
    }
    void clear() { ++generation_; }
    // Linear probing: stops at the key's slot, or claims the first one stamped by an older round
    // and starts it at 0. The table never grows, so the returned reference does not dangle while
    // the object lives.
    std::uint32_t& at(std::uint64_t key) {
        auto i = index(key);
        while (slots_[i].generation == generation_ && slots_[i].key != key) i = (i + 1) & mask_;
        auto& slot = slots_[i];
        if (slot.generation != generation_) slot = {key, 0, generation_};
        return slot.count;
    }

private:
    struct Slot {
        std::uint64_t key = 0;
        std::uint32_t count = 0;
        std::uint32_t generation = 0;
    };
    std::size_t index(std::uint64_t key) const { return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_) & mask_; }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
    // Starts above the 0 of a new slot, so untouched slots read as empty.
    std::uint32_t generation_ = 1;
};

std::pair<std::string, CompressionStats> unchanged(std::string_view text) {
    return {std::string(text), CompressionStats(text.size(), text.size(), std::string(META_TOKEN_METHOD), true)};
}


// A text that holds the separator itself would be cut at it by decompress: it travels whole as
// the one member of a one-line dictionary instead.
std::pair<std::string, CompressionStats> wrapped(std::string_view text) {
    std::string out = "\x01M0\x02";
    out += SEPARATOR;
    out += "\x01M0\x02\t";
    append_escaped(out, text);
    out += '\t';
    const auto size = out.size();
    return {std::move(out), CompressionStats(text.size(), size, std::string(META_TOKEN_METHOD), true)};
}

}  // namespace

std::pair<std::string, CompressionStats> compress_with_options(std::string_view text, std::size_t min_count) {
    const std::size_t n = text.size();
    // Has to come before the tests below: the separator contains a NUL, so such a text would
    // otherwise be returned bare, and one under SMALLEST_INPUT would be too.
    if (text.find(SEPARATOR) != std::string_view::npos && n <= MAX_EXPANDED / 2) return wrapped(text);
    if (n < SMALLEST_INPUT || n > LARGEST_INPUT) return unchanged(text);
    // The format's own bytes: a text holding them could not be told apart from its dictionary.
    if (text.find('\0') != std::string_view::npos || text.find('\x01') != std::string_view::npos) return unchanged(text);

    // Tokens are numbered; a merge adds the number of its name.
    // A deque: the spellings view into these, so they must never move.
    std::deque<std::string> names;
    std::vector<std::string_view> spelling;
    std::unordered_map<std::string_view, std::uint32_t> ids;
    std::vector<std::uint32_t> seq;
    {
        const auto tokens = tokenize(text);
        seq.reserve(tokens.size());
        for (auto t : tokens) {
            // A token seen before keeps its first number; a new one gets the next index into
            // spelling, so a number always leads back to its text.
            auto [it, fresh] = ids.try_emplace(t, static_cast<std::uint32_t>(spelling.size()));
            if (fresh) spelling.push_back(t);
            seq.push_back(it->second);
        }
    }

    struct Merge {
        std::uint32_t first, second;
    };
    std::vector<Merge> merges;
    PairCounts counts(seq.size());
    while (merges.size() < MAX_MERGES && seq.size() >= 2) {
        counts.clear();
        std::uint32_t best = 0;
        for (std::size_t i = 0; i + 1 < seq.size(); ++i) {
            // Overlapping pairs all count: four equal tokens in a row count 3, though the
            // replacement below turns them into only two names.
            const auto c = ++counts.at(pair_key(seq[i], seq[i + 1]));
            if (c > best) best = c;
        }
        if (best < min_count) break;
        // Of the pairs with the highest count, the one that occurs first: the same text gives
        // the same output every time.
        std::size_t at = 0;
        while (counts.at(pair_key(seq[at], seq[at + 1])) != best) ++at;
        const Merge chosen{seq[at], seq[at + 1]};

        // The k-th name belongs to the k-th merge; the dictionary loop relies on names and merges
        // sharing that index.
        names.push_back(fmt::format("\x01M{}\x02", merges.size()));
        const auto name_id = static_cast<std::uint32_t>(spelling.size());
        spelling.push_back(names.back());
        // Rewrites the sequence in place. out never passes i, because a step writes one number and
        // reads one or two.
        std::size_t out = 0;
        for (std::size_t i = 0; i < seq.size();) {
            if (i + 1 < seq.size() && seq[i] == chosen.first && seq[i + 1] == chosen.second) {
                seq[out++] = name_id;
                i += 2;
            } else {
                seq[out++] = seq[i++];
            }
        }
        seq.resize(out);
        merges.push_back(chosen);
    }
    if (merges.empty()) return unchanged(text);

    std::string result;
    result.reserve(n);
    for (auto id : seq) result += spelling[id];
    result += SEPARATOR;
    for (std::size_t k = 0; k < merges.size(); ++k) {
        if (k > 0) result += '\n';
        result += names[k];
        result += '\t';
        // A member that is itself a merge is written as its name, not expanded, which keeps the
        // line short and makes the order of the lines matter.
        append_escaped(result, spelling[merges[k].first]);
        result += '\t';
        append_escaped(result, spelling[merges[k].second]);
    }
    const auto size = result.size();
    return {std::move(result), CompressionStats(n, size, std::string(META_TOKEN_METHOD), true)};
}

std::pair<std::string, CompressionStats> compress(std::string_view text) { return compress_with_options(text, 3); }

std::string unescape(std::string_view member) {
    std::string out;
    out.reserve(member.size());
    for (std::size_t i = 0; i < member.size(); ++i) {
        const char c = member[i];
        // A backslash at the very end, or before a character that is no known escape, is kept as
        // it stands. Known escapes are consumed as a pair, so a doubled backslash followed by n
        // gives one backslash and an n, not a line feed.
        if (c != '\\' || i + 1 == member.size()) {
            out += c;
            continue;
        }
        switch (member[i + 1]) {
            case '\\': out += '\\'; ++i; break;
            case 'n': out += '\n'; ++i; break;
            case 't': out += '\t'; ++i; break;
            case 'r': out += '\r'; ++i; break;
            default: out += c;
        }
    }
    return out;
}

std::string decompress(std::string_view text) {
    if (text.size() > MAX_EXPANDED) return std::string(text);
    const auto sep = text.find(SEPARATOR);
    if (sep == std::string_view::npos) return std::string(text);
    std::string body(text.substr(0, sep));
    std::string_view dictionary = text.substr(sep + SEPARATOR.size());

    struct Entry {
        std::string_view name;
        std::string expansion;
    };
    std::vector<Entry> entries;
    while (true) {
        const auto nl = dictionary.find('\n');
        std::string_view line = dictionary.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        const auto t1 = line.find('\t');
        // A line with fewer than two tabs makes no entry; tabs after the second stay in the second
        // member.
        const auto t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
        if (t2 != std::string_view::npos)
            entries.push_back({line.substr(0, t1), unescape(line.substr(t1 + 1, t2 - t1 - 1)) + unescape(line.substr(t2 + 1))});
        if (nl == std::string_view::npos) break;
        dictionary.remove_prefix(nl + 1);
    }

    // Last to first: if M1 is M0 plus "c", expanding M1 puts M0 into the body, and the later step
    // for M0 then resolves it.
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
        // An empty name would match at the same position for ever in the counting loop.
        if (e->name.empty()) continue;
        std::size_t hits = 0;
        for (auto at = body.find(e->name); at != std::string::npos; at = body.find(e->name, at + e->name.size())) ++hits;
        if (hits == 0) continue;
        // Sized before it is built, so an expansion bomb never takes the memory.
        const std::uint64_t grown = body.size() + hits * static_cast<std::uint64_t>(e->expansion.size()) - hits * e->name.size();
        if (grown > MAX_EXPANDED) return std::string(text);
        std::string next;
        next.reserve(grown);
        std::size_t from = 0;
        // Searches the old body while next is built, so inserted text is not scanned again for the
        // same name. A wrapped text that happens to contain its own name therefore survives.
        for (auto at = body.find(e->name); at != std::string::npos; at = body.find(e->name, from)) {
            next.append(body, from, at - from);
            next += e->expansion;
            from = at + e->name.size();
        }
        next.append(body, from, std::string::npos);
        body = std::move(next);
    }
    return body;
}

}  // namespace vellomar::inference::compression
