#include "cli_runtime/worker_token.hpp"

#include "core/digest.hpp"
#include "core/fs.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"

#include <array>
#include <cstdint>

namespace vellomar::cli_runtime {

std::expected<std::optional<std::string>, TokenError> TokenStore::load() const {
    auto bytes = core::read_bytes(path_);
    if (!bytes) {
        if (bytes.error().kind == core::ReadError::Kind::System && bytes.error().code == std::errc::no_such_file_or_directory)
            return std::optional<std::string>{};
        return std::unexpected(TokenError{TokenError::Kind::Io, bytes.error().message()});
    }
    if (!core::is_valid_utf8(*bytes)) return std::unexpected(TokenError{TokenError::Kind::Io, "stream did not contain valid UTF-8"});
    const std::string_view token = core::utf8::trim(*bytes);
    if (token.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::string(token));
}

std::expected<std::string, TokenError> TokenStore::generate_and_save() const {
    std::error_code ec;
    const auto dir = path_.parent_path();
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(TokenError{TokenError::Kind::Io, ec.message()});
    // Temporary files of an older writer that named them "<name>.tmp.<pid>".
    const std::string stale_prefix = path_.filename().string() + ".tmp.";
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        if (entry.path().filename().string().starts_with(stale_prefix)) std::filesystem::remove(entry.path(), ec);

    std::array<std::uint8_t, 32> raw{};
    try {
        core::random_bytes(raw.data(), raw.size());
    } catch (const std::exception&) {
        return std::unexpected(TokenError{TokenError::Kind::Rng, {}});
    }
    std::string token = core::to_hex(raw);
    // The temporary file is 0600 from its creation, so the token is never readable by others.
    if (auto w = core::atomic_write(path_, token, core::AtomicWriteOptions{0600, true}); !w)
        return std::unexpected(TokenError{TokenError::Kind::Io, w.error().detail()});
    return token;
}

std::expected<std::string, TokenError> TokenStore::load_or_generate() const {
    auto loaded = load();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (*loaded) return std::move(**loaded);
    return generate_and_save();
}

}  // namespace vellomar::cli_runtime
