// The installation key in <home>/.keyfile: exactly 32 raw bytes, owner-only. Every opener of
// sealed values reads it; it is created once, exclusively, and never replaced, because an
// existing file may be the only copy of the key earlier values were sealed with.
#pragma once

#include "security/crypto_engine.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vellomar::security {

constexpr std::string_view KEYFILE_NAME = ".keyfile";

std::filesystem::path keyfile_path(const std::filesystem::path& home);

// Why a key file gave no key. Reading never logs: callers decide what each case means.
struct KeyFileProblem {
    enum class Kind { Missing, Unreadable, WrongLength };
    Kind kind;
    std::string detail;          // the system's error text for Unreadable
    std::uintmax_t actual_len = 0;  // for WrongLength
};
std::expected<Key, KeyFileProblem> read_keyfile(const std::filesystem::path& path);

struct KeyFileError {
    enum class Kind {
        CreateHome,  // the home directory could not be created
        Generate,    // the random source failed
        Write,       // the new key file could not be written
        Unusable,    // a key file exists but is unreadable or not 32 bytes; it is left as it is
    };
    Kind kind;
    std::filesystem::path path;  // the home directory for CreateHome, else the key file
    std::string detail;

    // Names the file and the cause; never any key material.
    std::string to_string() const;
};

struct KeyFileResult {
    Key key;
    bool created;  // false when an existing key (possibly a racing creator's) was read
};

// Reads the key, creating the file only when there is none. The new file is created owner-only
// before a byte is written and linked into place exclusively, so of two processes starting at
// once one creates the key and the other reads it: both end with the same key.
std::expected<KeyFileResult, KeyFileError> open_or_create_keyfile(const std::filesystem::path& home);

}  // namespace vellomar::security
