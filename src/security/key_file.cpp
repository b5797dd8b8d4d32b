/*
 * Reads a key of exactly 32 bytes and creates one only where the reader reports the file as
 * Missing. Creation runs in a fixed order: read, make the home, generate, create exclusively, and
 * read again if another process was first. Any other read problem stops the sequence before
 * anything is written, so an existing file is never replaced. The read buffer and a generated key
 * that does not get stored are wiped before the functions return.
 */
#include "security/key_file.hpp"

#include "core/fs.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

namespace vellomar::security {

namespace {

// Closes the descriptor on every return path. It must not be copied, as both copies would close
// the same number.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::string describe(const KeyFileProblem& p) {
    switch (p.kind) {
        case KeyFileProblem::Kind::Missing: return "the file is missing";
        case KeyFileProblem::Kind::Unreadable: return fmt::format("cannot read it: {}", p.detail);
        case KeyFileProblem::Kind::WrongLength: return fmt::format("it holds {} bytes, a key is exactly 32", p.actual_len);
    }
    return "";
}

}  // namespace

std::filesystem::path keyfile_path(const std::filesystem::path& home) { return home / KEYFILE_NAME; }

std::expected<Key, KeyFileProblem> read_keyfile(const std::filesystem::path& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) {
        // Saved at once, because later calls may change errno.
        const int err = errno;
        // ENOTDIR: the home itself is missing or is not a directory, so no key can exist there.
        if (err == ENOENT || err == ENOTDIR) return std::unexpected(KeyFileProblem{KeyFileProblem::Kind::Missing, "", 0});
        return std::unexpected(KeyFileProblem{KeyFileProblem::Kind::Unreadable, std::strerror(err), 0});
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return std::unexpected(KeyFileProblem{KeyFileProblem::Kind::Unreadable, std::strerror(errno), 0});
    // Opening a directory read-only succeeds, so the type has to be checked on the open
    // descriptor.
    if (!S_ISREG(st.st_mode)) return std::unexpected(KeyFileProblem{KeyFileProblem::Kind::Unreadable, "not a regular file", 0});

    // Read one byte beyond a key so a file that grew after fstat is still caught.
    std::array<std::uint8_t, 33> buf{};
    std::size_t got = 0;
    // One read may deliver fewer bytes than asked for, so the loop runs until end of file or a
    // full buffer. An interrupted call is simply repeated.
    while (got < buf.size()) {
        ssize_t n = ::read(f.fd, buf.data() + got, buf.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Taken before the wipe, so the reported cause is that of the read.
            const int err = errno;
            wipe(buf.data(), buf.size());
            return std::unexpected(KeyFileProblem{KeyFileProblem::Kind::Unreadable, std::strerror(err), 0});
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got != 32) {
        wipe(buf.data(), buf.size());
        // Reading stops at 33 bytes, so for longer files the size from fstat is the better figure:
        // a 100-byte file is reported as 100, not 33. A file that grew from 32 bytes in the
        // meantime gives 33, and a short one gives what was read.
        const auto len = got > 32 ? std::max<std::uintmax_t>(got, static_cast<std::uintmax_t>(st.st_size)) : got;
        return std::unexpected(KeyFileProblem{KeyFileProblem::Kind::WrongLength, "", len});
    }
    Key key;
    std::copy_n(buf.begin(), 32, key.begin());
    wipe(buf.data(), buf.size());
    return key;
}

std::string KeyFileError::to_string() const {
    switch (kind) {
        case Kind::CreateHome: return fmt::format("cannot create home directory {}: {}", path.string(), detail);
        case Kind::Generate: return detail;
        case Kind::Write: return detail;
        case Kind::Unusable:
            return fmt::format("keyfile {} is not a usable key ({}); it was left untouched because it may be the only copy of the key",
                               path.string(), detail);
    }
    return detail;
}

std::expected<KeyFileResult, KeyFileError> open_or_create_keyfile(const std::filesystem::path& home) {
    const auto path = keyfile_path(home);
    auto existing = read_keyfile(path);
    if (existing) return KeyFileResult{*existing, false};
    // Only Missing may lead to a new key. An unreadable file or one of the wrong length may still
    // be somebody's key, so it ends the attempt here.
    if (existing.error().kind != KeyFileProblem::Kind::Missing) {
        return std::unexpected(KeyFileError{KeyFileError::Kind::Unusable, path, describe(existing.error())});
    }

    // The home holds the key: nobody else needs to list it.
    if (auto made = core::create_dirs(home, 0700); !made) {
        return std::unexpected(KeyFileError{KeyFileError::Kind::CreateHome, home, made.error().detail()});
    }
    // Generated before the key file is touched, so a failing random source leaves no key file
    // behind.
    auto key = CryptoEngine::generate_key();
    if (!key) return std::unexpected(KeyFileError{KeyFileError::Kind::Generate, path, key.error().to_string()});

    // The view carries an explicit length because raw key bytes may include zeros.
    auto created = core::create_exclusive_owner_only(
        path, std::string_view(reinterpret_cast<const char*>(key->data()), key->size()));
    // An error means the write failed; finding that the file already exists is a success with
    // created == false, handled below.
    if (!created) {
        wipe(*key);
        return std::unexpected(KeyFileError{KeyFileError::Kind::Write, path, created.error().detail()});
    }
    if (created->created) return KeyFileResult{*key, true};

    // Another process created the file between our read and our link: its key is the key.
    wipe(*key);
    // There is no second attempt at creation: whatever goes wrong with this read, even a file that
    // has vanished again, is returned as Unusable.
    auto winner = read_keyfile(path);
    if (winner) return KeyFileResult{*winner, false};
    return std::unexpected(KeyFileError{KeyFileError::Kind::Unusable, path, describe(winner.error())});
}

}  // namespace vellomar::security
