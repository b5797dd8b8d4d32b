// The bearer token shared by the gateway and its managed worker, kept in <home>/cli-worker.token
// so it survives restarts of both. Created owner-only before it holds the token.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vellomar::cli_runtime {

struct TokenError {
    enum class Kind { Io, Rng };
    Kind kind;
    std::string text;
    std::string message() const { return kind == Kind::Io ? "token file I/O: " + text : "random byte generation failed"; }
};

class TokenStore {
public:
    explicit TokenStore(const std::filesystem::path& home) : path_(home / "cli-worker.token") {}

    // None when the file is missing or holds only white space.
    std::expected<std::optional<std::string>, TokenError> load() const;
    std::expected<std::string, TokenError> generate_and_save() const;
    std::expected<std::string, TokenError> load_or_generate() const;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace vellomar::cli_runtime
