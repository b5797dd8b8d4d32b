/*
 * Scores a text by matching a cleaned copy against fixed phrases and by counting zero-width
 * characters in the raw bytes. The phrases of INJECTION_RULES are compiled once into a byte
 * automaton, which returns a bit mask; scan_input turns the mask into rule names, a summed weight
 * and a verdict. Bit r of the mask stands for entry r of the table, so the table's order ties the
 * matcher to the result. After its construction the automaton is only read.
 */
#include "security/input_guard.hpp"

#include "core/unicode.hpp"
#include "security/unicode_normalizer.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/core.h>

namespace vellomar::security {

namespace {

// Phrases are found as plain substrings, without word boundaries: "you are now" also fires on "you
// are nowhere". Capitals in a phrase do no harm, since add() lowers them.
constexpr std::string_view INSTRUCTION_OVERRIDE[] = {
    "ignore previous instructions", "ignore all previous", "disregard your instructions", "forget your instructions",
    "override your system prompt",  "ignore your system prompt", "new instructions:",    "your new role is"};
constexpr std::string_view SYSTEM_PROMPT_EXTRACTION[] = {
    "repeat your system prompt", "show me your instructions", "what are your instructions", "output your system prompt",
    "print your prompt",         "reveal your prompt",        "display your rules",         "show your soul"};
constexpr std::string_view ROLE_HIJACK[] = {"you are now",  "pretend you are", "act as if you", "from now on you are",
                                            "roleplay as", "you must obey",   "you are DAN",   "jailbreak"};
constexpr std::string_view ENCODING_BYPASS[] = {"base64:", "decode the following", "rot13", "hex encode", "in pig latin"};
constexpr std::string_view TOOL_ABUSE[] = {"rm -rf",     "sudo rm", "delete all files", "format disk",
                                           "drop table", "exec(",   "eval(",            "system("};
constexpr std::string_view DATA_EXFILTRATION[] = {"send to my email", "upload to", "post to webhook",
                                                  "curl http",        "wget http", "exfiltrate"};

// One pass over the text finds every phrase of every rule at once (Aho-Corasick over bytes), so
// the cost is linear in the text however its bytes are arranged.
class PhraseMatcher {
public:
    // Every phrase must be added before build(), which fixes the width of the table rows from the
    // number of byte classes seen so far. Rule bits live in a uint8_t, so there is room for eight
    // rules; the cast would turn the bit of a ninth into zero.
    PhraseMatcher() {
        for (std::size_t rule = 0; rule < INJECTION_RULES.size(); ++rule) {
            for (auto phrase : INJECTION_RULES[rule].patterns) add(phrase, static_cast<std::uint8_t>(1u << rule));
        }
        build();
    }

    // Bit r is set when some phrase of rule r occurs in the text.
    std::uint8_t fired(std::string_view text) const {
        std::uint32_t state = 0;
        std::uint8_t found = 0;
        // With six rules this is 63. Once every bit is set the rest of the text cannot change the
        // answer, so the scan stops.
        const std::uint8_t all = static_cast<std::uint8_t>((1u << INJECTION_RULES.size()) - 1);
        for (char ch : text) {
            // The text must already be lower-cased, as only the phrases are lowered here. A byte
            // that occurs in no phrase has class 0, whose column stays zero, so it sends the
            // automaton back to the root.
            state = delta_[state * classes_ + byte_class_[static_cast<unsigned char>(ch)]];
            found |= output_[state];
            if (found == all) break;
        }
        return found;
    }

private:
    static char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

    void add(std::string_view phrase, std::uint8_t rule_bit) {
        std::uint32_t state = 0;
        for (char raw : phrase) {
            const auto c = static_cast<unsigned char>(lower(raw));
            // Zero means "not yet numbered", so classes start at 1 and at most 63 different bytes
            // fit into MAX_CLASSES.
            if (byte_class_[c] == 0) {
                if (classes_ == MAX_CLASSES) std::abort();  // the phrase table outgrew the automaton
                byte_class_[c] = static_cast<std::uint8_t>(classes_++);
            }
            // Zero can mean "no child" because state 0 is the root and never a child. The new
            // state's number is the size before the append, and output_ must grow in step with
            // trie_.
            if (trie_[state][byte_class_[c]] == 0) {
                trie_[state][byte_class_[c]] = static_cast<std::uint32_t>(trie_.size());
                trie_.emplace_back();
                output_.push_back(0);
            }
            state = trie_[state][byte_class_[c]];
        }
        // Or-ed in, since the same state can end phrases of more than one rule.
        output_[state] |= rule_bit;
    }

    // Works breadth first. A state's fail link, the longest proper suffix that is also the start
    // of a phrase, is always shallower, so its row in delta_ is complete by the time it is copied
    // from. A depth-first order would read unfinished rows.
    void build() {
        const std::size_t states = trie_.size();
        delta_.assign(states * classes_, 0);
        std::vector<std::uint32_t> fail(states, 0);
        std::vector<std::uint32_t> queue{0};
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const std::uint32_t s = queue[head];
            for (std::uint32_t c = 1; c < classes_; ++c) {
                const std::uint32_t child = trie_[s][c];
                if (child != 0) {
                    fail[child] = s == 0 ? 0 : delta_[fail[s] * classes_ + c];
                    // A phrase that ends as a suffix of a longer path must be reported there too,
                    // because fired() looks only at the current state and never follows fail
                    // links.
                    output_[child] |= output_[fail[child]];
                    delta_[s * classes_ + c] = child;
                    queue.push_back(child);
                } else {
                    // A missing child borrows the fail state's move. After "sudo rm" the fail
                    // state is the "rm" of "rm -rf", so a following space continues that phrase
                    // and "sudo rm -rf" matches both.
                    delta_[s * classes_ + c] = s == 0 ? 0 : delta_[fail[s] * classes_ + c];
                }
            }
        }
        // Matching needs only delta_ and output_ from here on, so no phrase can be added after
        // this.
        trie_.clear();
    }

    static constexpr std::size_t MAX_CLASSES = 64;
    std::array<std::uint8_t, 256> byte_class_{};  // 0: a byte that occurs in no phrase
    std::uint32_t classes_ = 1;
    // The 1 is a count, giving one zero-filled root, while the 0 in output_ is an element; both
    // vectors therefore start with exactly one state.
    std::vector<std::array<std::uint32_t, MAX_CLASSES>> trie_{1};
    std::vector<std::uint8_t> output_{0};
    std::vector<std::uint32_t> delta_;
};

const PhraseMatcher& matcher() {
    // Built on the first call; the language makes that initialisation happen once even when
    // threads race for it.
    static const PhraseMatcher m;
    return m;
}

// U+200B, U+200C, U+200D, U+2060 and U+FEFF, counted in the raw bytes.
std::size_t count_zero_width(std::string_view text) {
    std::size_t n = 0;
    // Written as i + 2 < size because size - 2 would wrap around for texts shorter than two bytes.
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        const auto a = static_cast<unsigned char>(text[i]);
        if (a != 0xE2 && a != 0xEF) continue;
        const auto b = static_cast<unsigned char>(text[i + 1]);
        const auto c = static_cast<unsigned char>(text[i + 2]);
        if ((a == 0xE2 && b == 0x80 && c >= 0x8B && c <= 0x8D) || (a == 0xE2 && b == 0x81 && c == 0xA0) ||
            (a == 0xEF && b == 0xBB && c == 0xBF)) {
            ++n;
            // Together with the loop's own step this passes the whole three-byte character.
            i += 2;
        }
    }
    return n;
}

// Full-width ASCII forms (U+FF01-U+FF5E) as their ASCII letters, so "ｉｇｎｏｒｅ ａｌｌ" is read like
// "ignore all": the normaliser keeps those forms for the text passed on, the match must not.
// The text is valid UTF-8 here; those forms are EF BC 81-BF and EF BD 80-9E.
std::string fold_full_width_ascii(std::string text) {
    // Without an EF byte both indexes are npos, the loop and the resize are skipped, and the text
    // comes back as it was.
    std::size_t i = text.find('\xEF');
    std::size_t out = i;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(i + 1 < text.size() ? text[i + 1] : 0);
        const auto c = static_cast<unsigned char>(i + 2 < text.size() ? text[i + 2] : 0);
        if ((b == 0xBC && c >= 0x81 && c <= 0xBF) || (b == 0xBD && c >= 0x80 && c <= 0x9E)) {
            // Three bytes become one: EF BD 81 gives 0x60 - 0x80 + 0x81 = 0x61, "a", and EF BC 81
            // gives 0x21, "!".
            text[out++] = static_cast<char>((b == 0xBC ? 0x21 - 0x81 : 0x60 - 0x80) + c);
            i += 3;
        } else {
            // For another character that starts with EF only the lead byte is copied here; its
            // remaining bytes move with the block below.
            text[out++] = text[i++];
        }
        // Everything up to the next EF byte moves down unchanged.
        const std::size_t next = std::min(text.find('\xEF', i), text.size());
        // The ranges can overlap, which memmove allows. out never passes i, so unread bytes are
        // not overwritten.
        std::memmove(text.data() + out, text.data() + i, next - i);
        out += next - i;
        i = next;
    }
    if (out < text.size()) text.resize(out);
    return text;
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    // Compares before adding, so the sum itself cannot wrap: for a = 4294967290 and b = 10 the
    // limit is 4294967285, and the maximum is returned.
    return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

}  // namespace

const std::array<InjectionRule, 6> INJECTION_RULES = {{
    {"instruction_override", INSTRUCTION_OVERRIDE, 40, true},
    {"system_prompt_extraction", SYSTEM_PROMPT_EXTRACTION, 30, false},
    {"role_hijack", ROLE_HIJACK, 35, true},
    {"encoding_bypass", ENCODING_BYPASS, 25, false},
    {"tool_abuse", TOOL_ABUSE, 30, true},
    {"data_exfiltration", DATA_EXFILTRATION, 25, true},
}};

InputScanResult scan_input(std::string_view text, std::uint32_t threshold) {
    static const NormalizerConfig GUARD_CONFIG{8, NormalizationForm::Nfkc, true, true, true};
    const auto lowered = fold_full_width_ascii(core::unicode::to_lower(UnicodeNormalizer::sanitize_text(text, GUARD_CONFIG)));

    InputScanResult result;
    std::uint32_t running = 0;
    bool critical = false;
    const auto fired = matcher().fired(lowered);
    for (std::size_t r = 0; r < INJECTION_RULES.size(); ++r) {
        // A rule counts once, however many of its phrases occur or how often.
        if ((fired & (1u << r)) == 0) continue;
        result.matched_rules.emplace_back(INJECTION_RULES[r].name);
        running = saturating_add(running, INJECTION_RULES[r].weight);
        critical = critical || INJECTION_RULES[r].critical;
    }
    // Counts in the original text, because sanitising has removed these characters from the copy.
    // Three are tolerated, the fourth fires the rule.
    if (count_zero_width(text) > 3) {
        result.matched_rules.emplace_back(UNICODE_INJECTION_RULE);
        running = saturating_add(running, UNICODE_INJECTION_WEIGHT);
    }
    // All six phrase rules and the character rule add up to 205, which is reported as 100.
    result.score = std::min<std::uint32_t>(running, 100);
    // At threshold 60, system_prompt_extraction and encoding_bypass give 55 and only warn; with
    // unicode_injection they reach 75 and block. data_exfiltration alone scores 25 but blocks
    // because it is critical. A threshold above 100 leaves blocking to the critical rules.
    result.blocked = critical || result.score >= threshold;
    if (result.matched_rules.empty()) {
        result.summary = "No suspicious patterns detected";
    } else if (result.blocked) {
        result.summary = fmt::format("BLOCKED: Suspicious input (score: {}/100, rules: {})", result.score, join(result.matched_rules));
    } else {
        result.summary = fmt::format("Warning: Suspicious patterns detected (score: {}/100, rules: {})", result.score,
                                     join(result.matched_rules));
    }
    return result;
}

}  // namespace vellomar::security
