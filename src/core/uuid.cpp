/*
 * Fills buffers from the kernel's random source and turns sixteen such bytes into UUID text.
 */
#include "core/uuid.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <sys/random.h>

namespace vellomar::core {

void random_bytes(void* out, std::size_t len) {
    auto* p = static_cast<unsigned char*>(out);
    while (len > 0) {
        ssize_t n = ::getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();  // no randomness means no safe ids or keys; never fall back to a weak source
        }
        // getrandom may return fewer bytes than asked for, so the loop goes on behind those
        // already written.
        p += n;
        len -= static_cast<std::size_t>(n);
    }
}

std::string uuid_v4() {
    std::uint8_t b[16];
    random_bytes(b, sizeof b);
    // The version digit: 0xab becomes 0x4b.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    // The variant bits: 0xff becomes 0xbf, so this digit is 8, 9, a or b.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0f];
    }
    return out;
}

const std::string& process_instance_id() {
    // Never deleted, so the reference stays good during static teardown.
    static const auto* id = new std::string(uuid_v4());
    return *id;
}

}  // namespace vellomar::core
