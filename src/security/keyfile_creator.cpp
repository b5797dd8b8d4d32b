/*
 * Gives the command line a key or ends the process, and seals a single secret with that key.
 * encrypt_api_key goes through load_or_create_keyfile_or_exit, so a key file problem never comes
 * back to its caller, while a failure of the engine or of the sealing does, as an empty optional.
 */
#include "security/keyfile_creator.hpp"

#include "security/key_file.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

namespace vellomar::security {

namespace {

struct FatalKeyMessage {
    std::string first;
    std::string second;
};

// Keeps the cause on the first line and the consequence on the second.
FatalKeyMessage fatal_message(const KeyFileError& e) {
    switch (e.kind) {
        case KeyFileError::Kind::Generate:
            return {fmt::format("FATAL: Failed to generate encryption key: {}", e.detail),
                    "Cannot proceed without a secure key. Check OS entropy source."};
        case KeyFileError::Kind::CreateHome:
            // For CreateHome the error's path is the home directory, so the key file's path is
            // derived from it; the other kinds already carry the key file's path.
            return {fmt::format("FATAL: Failed to write keyfile {}: {}", keyfile_path(e.path).string(), e.to_string()),
                    "Cannot proceed — encrypted data would be permanently unrecoverable."};
        case KeyFileError::Kind::Write:
            return {fmt::format("FATAL: Failed to write keyfile {}: {}", e.path.string(), e.detail),
                    "Cannot proceed — encrypted data would be permanently unrecoverable."};
        case KeyFileError::Kind::Unusable:
            return {fmt::format("FATAL: {}", e.to_string()),
                    "Cannot proceed — encrypted data would be permanently unrecoverable."};
    }
    return {};
}

}  // namespace

Key load_or_create_keyfile_or_exit(const std::filesystem::path& home) {
    auto result = open_or_create_keyfile(home);
    if (result) return result->key;
    auto msg = fatal_message(result.error());
    std::fprintf(stderr, "%s\n%s\n", msg.first.c_str(), msg.second.c_str());
    std::fflush(stderr);
    std::exit(1);
}

std::optional<std::string> encrypt_api_key(std::string_view secret, const std::filesystem::path& home) {
    if (secret.empty()) return std::nullopt;
    auto key = load_or_create_keyfile_or_exit(home);
    auto engine = CryptoEngine::create(key);
    // Wiped as soon as the engine has been built and before its result is checked, so the failure
    // path clears this copy too.
    wipe(key);
    if (!engine) return std::nullopt;
    auto sealed = engine->encrypt_string(secret);
    if (!sealed) return std::nullopt;
    return std::move(*sealed);
}

}  // namespace vellomar::security
