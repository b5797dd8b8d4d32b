// The character pairs a user's texts have held, each kept once as a 64-bit code in the order it
// was first seen, for the user model's vocabulary novelty. A cached model may hold 10,000 of them:
// a code in a ring and its place in an open-addressed table cost about 18 bytes where a text in a hash set
// and again in a queue cost over 100.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::prediction {

class BigramVocabulary {
public:
    using Code = std::uint64_t;

    BigramVocabulary() = default;
    BigramVocabulary(const BigramVocabulary&) = default;
    BigramVocabulary& operator=(const BigramVocabulary&) = default;
    BigramVocabulary(BigramVocabulary&& other) noexcept;
    BigramVocabulary& operator=(BigramVocabulary&& other) noexcept;

    // Two characters as their UTF-8 text would read back (surrogates and values past U+10FFFF
    // are U+FFFD), so two pairs share a code exactly when their texts are equal. Never 0.
    static Code code(char32_t first, char32_t second) noexcept;
    // Every pair of adjacent characters of `text`, in order, duplicates kept.
    static std::vector<Code> codes_of(std::string_view text);

    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    bool contains(Code code) const noexcept;
    // Whether `bigram`, a text of two characters, has been seen; any other text has not.
    bool contains(std::string_view bigram) const;

    // Adds every pair of `text` not yet held at the newest end, then drops the oldest while more
    // than `bound` are held, so a pair of this text can itself be dropped.
    void add_text(std::string_view text, std::size_t bound);
    // The pairs as texts, oldest first.
    std::vector<std::string> texts() const;
    // Bytes held on the heap.
    std::size_t heap_bytes() const noexcept {
        return ring_.capacity() * sizeof(Code) + slots_.capacity() * sizeof(std::uint32_t);
    }

private:
    bool insert(Code code);
    void erase(Code code);
    void drop_oldest();
    void rebuild(std::size_t ring_capacity, std::size_t slot_capacity);
    std::size_t slot_of(Code code) const noexcept;
    // The slot holding `code`'s place, or the free slot that ends its probe.
    std::size_t probe(Code code) const noexcept;

    // The codes oldest first from `head_`, wrapping; a power of two long (or empty).
    std::vector<Code> ring_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    // Where in `ring_` each code is, by linear probing over a power of two from the code's hash;
    // FREE for a free slot, at most three quarters full. Empty while a few dozen pairs are held:
    // a look-up then reads the ring.
    std::vector<std::uint32_t> slots_;
};

}  // namespace vellomar::gateway::prediction
