// The command line's key handling at start-up and in onboarding: a process that is about to
// seal secrets must hold the installation key, or stop before anything is sealed with a key
// that could be lost.
#pragma once

#include "security/crypto_engine.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::security {

// The key of <home>/.keyfile, creating the file when there is none. When no key can be had it
// prints the two FATAL lines to standard error and ends the process with status 1: a key that
// is not stored would make every value sealed with it unrecoverable. An existing file that is
// unreadable or not 32 bytes also ends the process, and is left untouched.
Key load_or_create_keyfile_or_exit(const std::filesystem::path& home);

// Seals a secret for onboarding; none for an empty secret (the key file is neither read nor
// created) or when sealing fails.
std::optional<std::string> encrypt_api_key(std::string_view secret, const std::filesystem::path& home);

}  // namespace vellomar::security
