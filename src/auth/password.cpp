#include "auth/password.hpp"

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/uuid.hpp"

#include <argon2.h>
#include <fmt/core.h>

#include <array>
#include <atomic>
#include <charconv>
#include <vector>

#include <sys/mman.h>

namespace vellomar::auth {

namespace {

// The variant is read from the string itself, so a hash made as argon2i or argon2d by another
// tool still verifies.
std::optional<argon2_type> phc_variant(std::string_view stored) {
    if (stored.starts_with("$argon2id$")) return Argon2_id;
    if (stored.starts_with("$argon2i$")) return Argon2_i;
    if (stored.starts_with("$argon2d$")) return Argon2_d;
    return std::nullopt;
}

// Codes that mean the stored text is not a usable PHC string, as opposed to a computation that
// ran and did not match (or could not run, e.g. out of memory).
bool is_decoding_fault(int rc) {
    switch (rc) {
    case ARGON2_DECODING_FAIL:
    case ARGON2_DECODING_LENGTH_FAIL:
    case ARGON2_INCORRECT_TYPE:
    case ARGON2_SALT_TOO_SHORT:
    case ARGON2_SALT_TOO_LONG:
    case ARGON2_OUTPUT_TOO_SHORT:
    case ARGON2_OUTPUT_TOO_LONG:
    case ARGON2_TIME_TOO_SMALL:
    case ARGON2_TIME_TOO_LARGE:
    case ARGON2_MEMORY_TOO_LITTLE:
    case ARGON2_MEMORY_TOO_MUCH:
    case ARGON2_LANES_TOO_FEW:
    case ARGON2_LANES_TOO_MANY:
    case ARGON2_INCORRECT_PARAMETER:
    case ARGON2_THREADS_TOO_FEW:
    case ARGON2_THREADS_TOO_MANY:
        return true;
    default:
        return false;
    }
}

std::atomic<std::size_t> g_mapped_bytes{0};
std::atomic<std::size_t> g_running{0};
std::atomic<std::size_t> g_peak_running{0};

// Each hash gets its own mapping, pre-faulted so the first touch of its 19 MiB costs no page
// faults, and unmapped afterwards. From the heap, glibc would keep the freed blocks (its mmap
// threshold grows after the first large free) and a burst of logins would leave the process
// holding them for good.
int map_argon2_memory(std::uint8_t** memory, std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
    *memory = static_cast<std::uint8_t*>(p);
    g_mapped_bytes += bytes;
    const auto running = ++g_running;
    auto peak = g_peak_running.load();
    while (running > peak && !g_peak_running.compare_exchange_weak(peak, running)) {
    }
    return ARGON2_OK;
}

void unmap_argon2_memory(std::uint8_t* memory, std::size_t bytes) {
    ::munmap(memory, bytes);
    g_mapped_bytes -= bytes;
    --g_running;
}

struct Params {
    argon2_type type = Argon2_id;
    std::uint32_t version = ARGON2_VERSION_NUMBER;
    std::uint32_t m = 0, t = 0, p = 0;
    std::vector<std::uint8_t> salt;
    std::vector<std::uint8_t> hash;
};

// The PHC string as libargon2 writes it: "$<type>$v=<n>$m=<n>,t=<n>,p=<n>$<salt>$<hash>", the
// version part optional (0x10 when absent), salt and hash in Base64 without padding.
std::optional<Params> decode_phc(std::string_view s, argon2_type type) {
    Params out;
    out.type = type;
    auto take = [&s](std::string_view prefix) {
        if (!s.starts_with(prefix)) return false;
        s.remove_prefix(prefix.size());
        return true;
    };
    auto number = [&s](std::uint32_t& n) {
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (ec != std::errc() || end == s.data()) return false;
        s.remove_prefix(static_cast<std::size_t>(end - s.data()));
        return true;
    };
    if (!take("$") || !take(argon2_type2string(type, 0)) || !take("$")) return std::nullopt;
    out.version = ARGON2_VERSION_10;
    if (take("v=")) {
        if (!number(out.version) || !take("$")) return std::nullopt;
        if (out.version != ARGON2_VERSION_10 && out.version != ARGON2_VERSION_13) return std::nullopt;
    }
    if (!take("m=") || !number(out.m) || !take(",t=") || !number(out.t) || !take(",p=") || !number(out.p) || !take("$"))
        return std::nullopt;
    const auto dollar = s.find('$');
    if (dollar == std::string_view::npos || dollar == 0 || dollar + 1 == s.size()) return std::nullopt;
    auto salt = core::base64_decode(s.substr(0, dollar), core::Base64Alphabet::Standard, core::Base64Padding::None);
    auto hash = core::base64_decode(s.substr(dollar + 1), core::Base64Alphabet::Standard, core::Base64Padding::None);
    if (!salt || !hash) return std::nullopt;
    out.salt = std::move(*salt);
    out.hash = std::move(*hash);
    return out;
}

// Argon2 over our own mapping; `out` has the length wanted.
int compute(const Params& params, std::string_view password, std::span<std::uint8_t> out) {
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(out.size());
    ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = const_cast<std::uint8_t*>(params.salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(params.salt.size());
    ctx.t_cost = params.t;
    ctx.m_cost = params.m;
    ctx.lanes = params.p;
    ctx.threads = params.p;
    ctx.version = params.version;
    ctx.allocate_cbk = map_argon2_memory;
    ctx.free_cbk = unmap_argon2_memory;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    return argon2_ctx(&ctx, params.type);
}

}  // namespace

Argon2Stats argon2_stats() { return {g_mapped_bytes.load(), g_running.load(), g_peak_running.load()}; }
void reset_argon2_peak() { g_peak_running = g_running.load(); }

AuthResult<std::string> hash_password(std::string_view password) {
    if (password.size() > MAX_PASSWORD_BYTES) return std::unexpected("password too long");
    Params params;
    params.m = ARGON2_MEMORY_KIB;
    params.t = ARGON2_PASSES;
    params.p = ARGON2_LANES;
    params.salt.resize(ARGON2_SALT_BYTES);
    core::random_bytes(params.salt.data(), params.salt.size());
    std::array<std::uint8_t, ARGON2_HASH_BYTES> hash{};
    if (int rc = compute(params, password, hash); rc != ARGON2_OK)
        return std::unexpected(fmt::format("password hash error: {}", argon2_error_message(rc)));
    constexpr auto b64 = core::Base64Alphabet::Standard;
    constexpr auto no_pad = core::Base64Padding::None;
    return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", static_cast<unsigned>(ARGON2_VERSION_NUMBER), params.m, params.t,
                       params.p, core::base64_encode(std::span<const std::uint8_t>(params.salt), b64, no_pad),
                       core::base64_encode(std::span<const std::uint8_t>(hash), b64, no_pad));
}

AuthResult<void> verify_password_hash(std::string_view password, std::string_view stored) {
    auto variant = phc_variant(stored);
    auto params = variant ? decode_phc(stored, *variant) : std::nullopt;
    if (!params) return std::unexpected(fmt::format("invalid stored hash: {}", argon2_error_message(ARGON2_DECODING_FAIL)));
    std::vector<std::uint8_t> computed(params->hash.size());
    const int rc = compute(*params, password, computed);
    if (rc == ARGON2_OK) {
        if (core::constant_time_equal(std::span<const std::uint8_t>(computed), std::span<const std::uint8_t>(params->hash))) return {};
        return std::unexpected(std::string(INVALID_LOGIN));
    }
    if (is_decoding_fault(rc)) return std::unexpected(fmt::format("invalid stored hash: {}", argon2_error_message(rc)));
    return std::unexpected(std::string(INVALID_LOGIN));
}

}  // namespace vellomar::auth
