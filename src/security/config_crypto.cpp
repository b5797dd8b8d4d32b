/*
 * Seals and opens single configuration secrets with the key from the home directory's key file.
 * Sealing creates that file when there is none; opening never asks for a new one. Each call loads
 * the key, hands it to a short-lived CryptoEngine and wipes its own copy at once. The field and
 * token lookups try the sealed value first and fall back to the plain one, so a value that will
 * not open shows up as a log line and not as an error.
 */
#include "security/config_crypto.hpp"

#include "core/config_file.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/record_io.hpp"
#include "security/key_file.hpp"

namespace vellomar::security {

namespace {

constexpr std::string_view CONFIG_CRYPTO_TARGET = "vellomar_security::config_crypto";

void log_unusable(const KeyFileError& e) {
    log::emit(log::Level::Error, CONFIG_CRYPTO_TARGET, fmt::format("Keyfile is unusable and will not be replaced: {}", e.detail),
              {{"path", e.path.string()}});
}

}  // namespace

// Only a wrong length is logged here. Other problems give none in silence, and the caller decides
// whether that deserves a message, as decrypt_value does.
std::optional<Key> load_keyfile(const std::filesystem::path& home) {
    const auto path = keyfile_path(home);
    auto key = read_keyfile(path);
    if (key) return *key;
    if (key.error().kind == KeyFileProblem::Kind::WrongLength) {
        log::emit(log::Level::Warn, CONFIG_CRYPTO_TARGET, "Keyfile has incorrect length (expected 32 bytes) — encryption disabled",
                  {{"path", path.string()}, {"actual_len", std::to_string(key.error().actual_len)}});
    }
    return std::nullopt;
}

std::optional<Key> load_keyfile_public(const std::filesystem::path& home) { return load_keyfile(home); }

// A file of the wrong length is reported twice, as a warning by load_keyfile and then as an error
// by log_unusable. It is kept because a new key could not open anything sealed under the old one.
std::optional<Key> load_or_create_keyfile(const std::filesystem::path& home) {
    if (auto key = load_keyfile(home)) return key;
    auto result = open_or_create_keyfile(home);
    if (!result) {
        const auto& e = result.error();
        switch (e.kind) {
            case KeyFileError::Kind::CreateHome:
                log::emit(log::Level::Error, CONFIG_CRYPTO_TARGET, fmt::format("Failed to create Vellomar home dir for keyfile: {}", e.detail),
                          {{"path", e.path.string()}});
                break;
            case KeyFileError::Kind::Generate:
                log::error(CONFIG_CRYPTO_TARGET, "Failed to generate AES-256 keyfile (RNG failure): {}", e.detail);
                break;
            case KeyFileError::Kind::Write:
                log::emit(log::Level::Error, CONFIG_CRYPTO_TARGET, fmt::format("Failed to write new keyfile: {}", e.detail),
                          {{"path", e.path.string()}});
                break;
            case KeyFileError::Kind::Unusable: log_unusable(e); break;
        }
        return std::nullopt;
    }
    if (result->created) {
        log::emit(log::Level::Info, CONFIG_CRYPTO_TARGET, "Generated new AES-256 keyfile", {{"path", keyfile_path(home).string()}});
    }
    return result->key;
}

std::optional<std::string> encrypt_value(std::string_view plaintext, const std::filesystem::path& home) {
    if (plaintext.empty()) return std::nullopt;
    auto key = load_or_create_keyfile(home);
    if (!key) return std::nullopt;
    auto engine = CryptoEngine::create(*key);
    // The engine holds its own copy by now, so this one goes before the success check and both
    // outcomes leave it cleared.
    wipe(*key);
    if (!engine) return std::nullopt;
    auto sealed = engine->encrypt_string(plaintext);
    if (!sealed) return std::nullopt;
    return std::move(*sealed);
}

namespace {

// Wipes the key whatever happens.
Result<std::string> open_sealed(Key& key, std::string_view sealed) {
    // The key comes in by reference, so the wipe below clears the caller's copy; it cannot be used
    // for a second value afterwards.
    auto engine = CryptoEngine::create(key);
    wipe(key);
    if (!engine) return std::unexpected(engine.error());
    return engine->decrypt_string(sealed);
}

}  // namespace

std::optional<std::string> decrypt_value(std::string_view sealed, const std::filesystem::path& home) {
    auto key = load_keyfile(home);
    if (!key) {
        log::warn(CONFIG_CRYPTO_TARGET, "Keyfile not found — cannot decrypt config value");
        return std::nullopt;
    }
    auto opened = open_sealed(*key, sealed);
    if (!opened) {
        // The engine's texts describe the failure only; they never quote the value or its plaintext.
        log::warn(CONFIG_CRYPTO_TARGET, "Decryption failed: {}", opened.error().to_string());
        return std::nullopt;
    }
    // Empty counts as no value, which lets decrypt_config_field and resolve_agent_token go on to
    // the plain text.
    if (opened->empty()) return std::nullopt;
    return std::move(*opened);
}

std::optional<std::string> decrypt_value_silently(std::string_view sealed, const std::filesystem::path& home) {
    // Calls read_keyfile directly, since load_keyfile would log a wrong length.
    auto key = read_keyfile(keyfile_path(home));
    if (!key) return std::nullopt;
    auto opened = open_sealed(*key, sealed);
    if (!opened || opened->empty()) return std::nullopt;
    return std::move(*opened);
}

std::optional<std::string> decrypt_config_field(const core::tree::Node& table, std::string_view section,
                                                std::string_view field, const std::filesystem::path& home) {
    // For the field "token" this looks up "token_enc" first and "token" second. A sealed value
    // that fails to open has been logged by decrypt_value before the plain one is tried.
    const auto enc_key = fmt::format("{}_enc", field);
    if (const auto* enc = core::record::find_text(table, {section, enc_key}); enc != nullptr && !enc->empty()) {
        if (auto value = decrypt_value(*enc, home)) return value;
    }
    if (const auto* plain = core::record::find_text(table, {section, field}); plain != nullptr && !plain->empty()) {
        return *plain;
    }
    return std::nullopt;
}

std::optional<std::string> read_encrypted_config_field(const std::filesystem::path& home, std::string_view section,
                                                       std::string_view field) {
    auto table = core::load_config_file(home);
    if (!table) return std::nullopt;
    return decrypt_config_field(*table, section, field, home);
}

std::string resolve_agent_token(std::optional<std::string_view> sealed, std::string_view plain,
                                const std::filesystem::path& home) {
    // An empty sealed token is skipped here because decrypt_value would load the key and log a
    // failure for it. With no usable sealed token and an empty plain one the result is "", so
    // callers must test for that.
    if (sealed && !sealed->empty()) {
        if (auto value = decrypt_value(*sealed, home)) return std::move(*value);
    }
    return std::string(plain);
}

}  // namespace vellomar::security
