// Sealed values in TOML configuration: beside a key `X`, the key `X_enc` holds the same secret
// sealed under the installation key. The gateway, the bots, the dashboard and the model callers
// read and seal secrets through these functions. Nothing is cached: each call reads the key
// file and the configuration afresh. No function fails: a miss is logged (never with a secret
// in it) or silent, and gives none.
#pragma once

#include "core/tree.hpp"
#include "security/crypto_engine.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::security {

// The key of <home>/.keyfile; none when the file is missing, unreadable or not 32 bytes (the
// last case logs a warning).
std::optional<Key> load_keyfile(const std::filesystem::path& home);
// The entry point other components use to build engines for their own stores.
std::optional<Key> load_keyfile_public(const std::filesystem::path& home);
// As load_keyfile, creating the key file when there is none. An existing file that is not a
// usable key is never replaced: that is logged as an error naming the file, and gives none.
std::optional<Key> load_or_create_keyfile(const std::filesystem::path& home);

// The sealed text to store under `X_enc`; none for an empty plaintext (the home is not touched)
// or when no key can be had.
std::optional<std::string> encrypt_value(std::string_view plaintext, const std::filesystem::path& home);
// The opened text; none when there is no key, the value does not open, or it opens to "".
std::optional<std::string> decrypt_value(std::string_view sealed, const std::filesystem::path& home);
// The same without a word in the log (a missing or short key file included), for callers that
// try several keys in turn and fall through quietly.
std::optional<std::string> decrypt_value_silently(std::string_view sealed, const std::filesystem::path& home);

// `[section] field_enc` opened when it is a non-empty string that opens, else a non-empty
// string `[section] field`, else none. A value of another type counts as absent: these lookups
// take what fits and never fail over a neighbouring key.
std::optional<std::string> decrypt_config_field(const core::tree::Node& table, std::string_view section,
                                                std::string_view field, const std::filesystem::path& home);
// The same over <home>/config.toml. It reads a file: async callers run it on the blocking pool.
std::optional<std::string> read_encrypted_config_field(const std::filesystem::path& home, std::string_view section,
                                                       std::string_view field);

// The opened sealed token when it is present and opens, else the plain token as given.
std::string resolve_agent_token(std::optional<std::string_view> sealed, std::string_view plain,
                                const std::filesystem::path& home);

}  // namespace vellomar::security
