/*
 * Keeps a bounded set of character pairs in the order they were first seen. Text is decoded into
 * code points, each adjacent pair is packed into one integer, and a new one goes to the newest end
 * of a power-of-two ring. Past 64 pairs a hash table holding ring indices answers look-ups, so a
 * pair must be in the ring before it enters the table, and moving ring entries means rebuilding
 * the table.
 */
#include "gateway/prediction/bigram_vocabulary.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <utility>

namespace vellomar::gateway::prediction {

namespace {

constexpr std::size_t MIN_RING = 8;
// Up to this many pairs, a look-up reads the ring itself: most users' models hold a few dozen,
// and the table would cost a third of what the model keeps for them.
constexpr std::size_t LINEAR_MAX = 64;
constexpr std::size_t MIN_SLOTS = 2 * LINEAR_MAX;
// U+10FFFF is below 2^21, so 21 bits hold any code point and a pair with its marker bit takes 43.
constexpr unsigned CHAR_BITS = 21;
constexpr BigramVocabulary::Code CHAR_MASK = (BigramVocabulary::Code{1} << CHAR_BITS) - 1;
constexpr std::uint32_t FREE = 0xFFFF'FFFF;

char32_t as_written(char32_t c) noexcept {
    return (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF ? core::utf8::REPLACEMENT : c;
}

// Sizes stay powers of two because indices wrap with a mask: 9 pairs need a ring of 16.
std::size_t ring_for(std::size_t count) {
    std::size_t cap = MIN_RING;
    while (cap < count) cap *= 2;
    return cap;
}

// None while the ring is read instead.
std::size_t slots_for(std::size_t count) {
    // 96 pairs still fit 128 slots (384 against 384); the 97th asks for 256.
    if (count <= LINEAR_MAX) return 0;
    std::size_t cap = MIN_SLOTS;
    while (count * 4 > cap * 3) cap *= 2;
    return cap;
}

}  // namespace

BigramVocabulary::Code BigramVocabulary::code(char32_t first, char32_t second) noexcept {
    // The bit above both characters keeps even two U+0000 from giving 0.
    return (Code{1} << (2 * CHAR_BITS)) | (Code{as_written(first)} << CHAR_BITS) | Code{as_written(second)};
}

namespace {

template <class F>
void for_each_code(std::string_view text, F&& f) {
    // A text of one character yields nothing; "abc" yields ab, then bc.
    if (text.empty()) return;
    std::size_t i = 0;
    char32_t previous = core::utf8::next(text, i);
    while (i < text.size()) {
        const char32_t c = core::utf8::next(text, i);
        f(BigramVocabulary::code(previous, c));
        previous = c;
    }
}

}  // namespace

std::vector<BigramVocabulary::Code> BigramVocabulary::codes_of(std::string_view text) {
    std::vector<Code> out;
    out.reserve(text.size());
    for_each_code(text, [&](Code c) { out.push_back(c); });
    return out;
}

// The source must end with zero counts as well as empty vectors: a count left over an empty ring
// would make later look-ups read past it.
BigramVocabulary::BigramVocabulary(BigramVocabulary&& other) noexcept
    : ring_(std::move(other.ring_)),
      head_(std::exchange(other.head_, 0)),
      count_(std::exchange(other.count_, 0)),
      slots_(std::move(other.slots_)) {
    other.ring_.clear();
    other.slots_.clear();
}

BigramVocabulary& BigramVocabulary::operator=(BigramVocabulary&& other) noexcept {
    if (this != &other) {
        ring_ = std::move(other.ring_);
        head_ = std::exchange(other.head_, 0);
        count_ = std::exchange(other.count_, 0);
        slots_ = std::move(other.slots_);
        other.ring_.clear();
        other.slots_.clear();
    }
    return *this;
}

std::size_t BigramVocabulary::slot_of(Code code) const noexcept {
    Code h = code * 0x9E3779B97F4A7C15ULL;
    // The mask keeps only low bits, so the better mixed high bits are folded down first.
    h ^= h >> 29;
    return static_cast<std::size_t>(h) & (slots_.size() - 1);
}

// Needs a table with a free slot, which the three-quarters limit guarantees; otherwise an absent
// code would loop forever.
std::size_t BigramVocabulary::probe(Code code) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = slot_of(code);
    while (slots_[i] != FREE && ring_[slots_[i]] != code) i = (i + 1) & mask;
    return i;
}

bool BigramVocabulary::contains(Code code) const noexcept {
    if (!slots_.empty()) return slots_[probe(code)] != FREE;
    // With an empty ring the mask wraps to the maximum, but no entry is then read.
    const std::size_t mask = ring_.size() - 1;
    for (std::size_t k = 0; k < count_; ++k)
        if (ring_[(head_ + k) & mask] == code) return true;
    return false;
}

bool BigramVocabulary::contains(std::string_view bigram) const {
    if (bigram.empty()) return false;
    std::size_t i = 0;
    const char32_t first = core::utf8::next(bigram, i);
    if (i >= bigram.size()) return false;
    const char32_t second = core::utf8::next(bigram, i);
    if (i != bigram.size()) return false;
    // Ill-formed bytes decode as U+FFFD, whose text they are not.
    std::string written;
    core::utf8::append(written, first);
    core::utf8::append(written, second);
    return written == bigram && contains(code(first, second));
}

// Lays the codes out from index 0, so every old table index is void and the table is filled anew.
// The new ring must hold at least `count_` codes.
void BigramVocabulary::rebuild(std::size_t ring_capacity, std::size_t slot_capacity) {
    std::vector<Code> ring(ring_capacity, 0);
    for (std::size_t k = 0; k < count_; ++k) ring[k] = ring_[(head_ + k) & (ring_.size() - 1)];
    ring_ = std::move(ring);
    head_ = 0;
    slots_.assign(slot_capacity, FREE);
    if (slot_capacity == 0) return;
    const std::size_t mask = slot_capacity - 1;
    for (std::size_t k = 0; k < count_; ++k) {
        std::size_t i = slot_of(ring_[k]);
        while (slots_[i] != FREE) i = (i + 1) & mask;
        slots_[i] = static_cast<std::uint32_t>(k);
    }
}

bool BigramVocabulary::insert(Code code) {
    if (contains(code)) return false;
    // Grows before the write and never shrinks here; `add_text` gives room back.
    const std::size_t ring_capacity = std::max(ring_.size(), ring_for(count_ + 1));
    const std::size_t slot_capacity = std::max(slots_.size(), slots_for(count_ + 1));
    if (ring_capacity != ring_.size() || slot_capacity != slots_.size()) rebuild(ring_capacity, slot_capacity);
    const std::size_t place = (head_ + count_) & (ring_.size() - 1);
    ring_[place] = code;
    if (!slots_.empty()) slots_[probe(code)] = static_cast<std::uint32_t>(place);
    ++count_;
    return true;
}

// The code must be in the table, and its ring cell must still hold it, as `probe` compares through
// the ring.
void BigramVocabulary::erase(Code code) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = probe(code);
    // Backward shift: an entry after the hole moves into it unless its home lies between them.
    for (std::size_t j = (hole + 1) & mask; slots_[j] != FREE; j = (j + 1) & mask) {
        const std::size_t home = slot_of(ring_[slots_[j]]);
        // With the hole at 5, an entry at 6 whose home is 6 stays, while one whose home is 4 moves
        // to 5. The second form handles a run that wraps past the table's end.
        const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (stays) continue;
        slots_[hole] = slots_[j];
        hole = j;
    }
    slots_[hole] = FREE;
}

// Needs at least one pair. The ring cell is left as it was, which `erase` relies on.
void BigramVocabulary::drop_oldest() {
    const Code oldest = ring_[head_];
    head_ = (head_ + 1) & (ring_.size() - 1);
    --count_;
    if (!slots_.empty()) erase(oldest);
}

void BigramVocabulary::add_text(std::string_view text, std::size_t bound) {
    // A whole session's text passes here every turn: no list of its pairs is made.
    for_each_code(text, [this](Code c) { insert(c); });
    while (count_ > bound) drop_oldest();
    // A long text can add far more than the bound before the oldest go; give that room back.
    if (ring_.size() > MIN_RING && ring_.size() >= 4 * count_) {
        // Reached only with a bound of 0.
        if (count_ == 0) {
            *this = BigramVocabulary{};
            return;
        }
        rebuild(ring_for(count_), slots_for(count_));
        // `assign` in the rebuild keeps the table's old allocation, so shrinking has to be asked
        // for.
        ring_.shrink_to_fit();
        slots_.shrink_to_fit();
    }
}

std::vector<std::string> BigramVocabulary::texts() const {
    std::vector<std::string> out;
    out.reserve(count_);
    for (std::size_t k = 0; k < count_; ++k) {
        const Code c = ring_[(head_ + k) & (ring_.size() - 1)];
        std::string text;
        core::utf8::append(text, static_cast<char32_t>((c >> CHAR_BITS) & CHAR_MASK));
        core::utf8::append(text, static_cast<char32_t>(c & CHAR_MASK));
        out.push_back(std::move(text));
    }
    return out;
}

}  // namespace vellomar::gateway::prediction
