#include "core/bus_file.hpp"
#include "core/async.hpp"

#include "core/blocking_pool.hpp"
#include "core/digest.hpp"
#include "core/fs.hpp"
#include "core/jsonl.hpp"
#include "core/log.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_set>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellomar::core::bus_file {

namespace {

constexpr std::string_view BUS_TARGET = "vellomar_core::bus_file";

struct BusFd {
    int fd = -1;
    ~BusFd() {
        if (fd >= 0) ::close(fd);  // also releases the lock
    }
};

bool still_the_file(int fd, const std::filesystem::path& path) {
    struct stat mine {}, current {};
    if (::fstat(fd, &mine) != 0 || ::stat(path.c_str(), &current) != 0) return false;
    return mine.st_dev == current.st_dev && mine.st_ino == current.st_ino;
}

bool lock(int fd) {
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) return false;
    return true;
}

// Reads from `offset` to the end of the file.
std::optional<std::string> read_from(int fd, std::size_t offset) {
    std::string text;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) > offset) text.resize(static_cast<std::size_t>(st.st_size) - offset);
    std::size_t filled = 0;
    for (;;) {
        if (filled == text.size()) text.resize(text.size() + 65536);
        ssize_t n = ::pread(fd, text.data() + filled, text.size() - filled, static_cast<off_t>(offset + filled));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    text.resize(filled);
    return text;
}

// The temporary name is unique, so a stale one left by a crash never gets in the way and no two
// writers can share it; mkstemp creates it owner-only. Synced: the kept lines are answers no one
// has read yet, and the rename must not publish a file whose content is still in the air.
struct SyncedCopy {
    std::string temp;
    int fd = -1;
};
Result<SyncedCopy> write_synced_copy(const std::filesystem::path& path, std::string_view kept) {
    SyncedCopy copy{path.string() + ".tmp.XXXXXX", -1};
    copy.fd = ::mkostemp(copy.temp.data(), O_CLOEXEC);
    if (copy.fd < 0) return fail(io_error("cannot create", copy.temp, errno));
    auto give_up = [&](std::string_view what, int err) {
        ::close(copy.fd);
        ::unlink(copy.temp.c_str());
        return fail(io_error(what, copy.temp, err));
    };
    if (int err = write_all(copy.fd, kept); err != 0) return give_up("cannot write", err);
    if (::fsync(copy.fd) != 0) return give_up("cannot sync", errno);
    return copy;
}

Result<void> rename_copy(SyncedCopy& copy, const std::filesystem::path& path) {
    ::close(copy.fd);
    copy.fd = -1;
    if (::rename(copy.temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(copy.temp.c_str());
        return fail(io_error("cannot replace", path, err));
    }
    return {};
}

void drop_copy(SyncedCopy& copy) {
    if (copy.fd >= 0) ::close(copy.fd);
    copy.fd = -1;
    ::unlink(copy.temp.c_str());
}

bool blank(std::string_view line) {
    for (char c : line)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\v' && c != '\f') return false;
    return true;
}

// Each line that is not blank, its "\r" line end taken off.
template <class F>
void each_line(std::string_view text, F f) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!blank(line)) f(line);
    }
}

// A line as the journal knows it: the first half of its SHA-256.
using LineDigest = std::array<std::uint8_t, 16>;

LineDigest digest_of(std::string_view line) {
    const auto full = sha256(line);
    LineDigest d{};
    std::memcpy(d.data(), full.data(), d.size());
    return d;
}

struct DigestHash {
    std::size_t operator()(const LineDigest& d) const {
        std::size_t h = 0;
        std::memcpy(&h, d.data(), sizeof h);
        return h;
    }
};
using DigestSet = std::unordered_set<LineDigest, DigestHash>;

// The journal of taken lines: a ring of fixed slots, each a sequence number, a line's digest and a
// check over both, so a slot torn by a crash mid-write reads as empty. The file is written whole
// once, when it is made, so later writes land on blocks the disk already holds: syncing one is a
// write in place, never the file system's journal commit that a cut or a new file waits for.
constexpr std::string_view JOURNAL_NAME = ".bus_queue.taken";
// Far more lines than are taken while the cut or rewrite that removed them may still be on its
// way to the disk (the bus file is synced right after, in the background).
constexpr std::size_t JOURNAL_SLOTS = 4096;
constexpr std::size_t SLOT_BYTES = 32;

std::uint64_t slot_check(std::uint64_t seq, const LineDigest& d) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    auto mix = [&](std::uint8_t b) {
        h ^= b;
        h *= 0x100000001b3ULL;
    };
    for (int i = 0; i < 8; ++i) mix(static_cast<std::uint8_t>(seq >> (8 * i)));
    for (auto b : d) mix(b);
    return h | 1;  // never the zero of an empty slot
}

// What this process knows of one bus file, shared by its sweeps.
struct BusState {
    // A forked child is a process of its own: it reads the journal afresh.
    pid_t pid = ::getpid();
    std::mutex mu;
    bool journal_read = false;
    std::uint64_t next_seq = 1;
    // Lines taken by sweeps of earlier processes, for the first sweep of this one.
    DigestSet earlier;
    // Lines taken by this process that a rewrite in the background has yet to remove.
    DigestSet lingering;
    // One rewrite in the background at a time.
    std::mutex rewrite_mu;
    // The background sync of the bus file after a cut.
    bool syncing = false, sync_again = false;
};

std::shared_ptr<BusState> state_of(const std::filesystem::path& path) {
    static std::mutex mu;
    static std::map<std::string, std::shared_ptr<BusState>, std::less<>> states;
    std::lock_guard lock(mu);
    auto& s = states[path.string()];
    if (!s || s->pid != ::getpid()) s = std::make_shared<BusState>();
    return s;
}

std::filesystem::path journal_path(const std::filesystem::path& bus) { return bus.parent_path() / JOURNAL_NAME; }

// Reads the journal once per process (state.mu held): the lines earlier processes took.
void read_journal(const std::filesystem::path& bus, BusState& state) {
    if (state.journal_read) return;
    state.journal_read = true;
    BusFd file{::open(journal_path(bus).c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return;
    auto bytes = read_from(file.fd, 0);
    if (!bytes) return;
    for (std::size_t at = 0; at + SLOT_BYTES <= bytes->size() && at < JOURNAL_SLOTS * SLOT_BYTES; at += SLOT_BYTES) {
        std::uint64_t seq = 0, check = 0;
        LineDigest d{};
        std::memcpy(&seq, bytes->data() + at, 8);
        std::memcpy(d.data(), bytes->data() + at + 8, d.size());
        std::memcpy(&check, bytes->data() + at + 24, 8);
        if (seq == 0 || check != slot_check(seq, d)) continue;
        state.earlier.insert(d);
        state.next_seq = std::max(state.next_seq, seq + 1);
    }
}

// Notes the taken lines, synced (state.mu held). False when the journal cannot be written: the
// sweep then makes the file's own change reach the disk before the work starts.
// The journal open for writing, made whole and synced first where it is missing or partial (a
// crash while it was made).
int open_journal(const std::filesystem::path& bus) {
    const auto path = journal_path(bus);
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) == JOURNAL_SLOTS * SLOT_BYTES) return fd;
    if (fd >= 0) ::close(fd);
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const std::string zeros(JOURNAL_SLOTS * SLOT_BYTES, '\0');
    if (write_all(fd, zeros) != 0 || ::fsync(fd) != 0) {
        ::close(fd);
        return -1;
    }
    fsync_dir(path.parent_path());
    return fd;
}

bool note_taken(const std::filesystem::path& bus, BusState& state, const std::vector<LineDigest>& taken) {
    // More than the ring holds would overwrite its own first slots.
    if (taken.size() > JOURNAL_SLOTS) return false;
    BusFd file{open_journal(bus)};
    if (file.fd < 0) return false;
    std::string slots(taken.size() * SLOT_BYTES, '\0');
    const std::uint64_t first = state.next_seq;
    for (std::size_t i = 0; i < taken.size(); ++i) {
        const std::uint64_t seq = first + i;
        const std::uint64_t check = slot_check(seq, taken[i]);
        char* slot = slots.data() + i * SLOT_BYTES;
        std::memcpy(slot, &seq, 8);
        std::memcpy(slot + 8, taken[i].data(), taken[i].size());
        std::memcpy(slot + 24, &check, 8);
    }
    // The slots run on from the last one written, wrapping at the end of the ring.
    for (std::size_t i = 0; i < taken.size();) {
        const std::size_t slot = static_cast<std::size_t>((first + i) % JOURNAL_SLOTS);
        const std::size_t run = std::min(taken.size() - i, JOURNAL_SLOTS - slot);
        const auto bytes = std::string_view(slots).substr(i * SLOT_BYTES, run * SLOT_BYTES);
        if (::pwrite(file.fd, bytes.data(), bytes.size(), static_cast<off_t>(slot * SLOT_BYTES)) != static_cast<ssize_t>(bytes.size()))
            return false;
        i += run;
    }
    if (::fdatasync(file.fd) != 0) return false;
    state.next_seq = first + taken.size();
    return true;
}

// The copies of held lines, one file each named by the line's digest. Written without a sync: they
// are for a process's death, which leaves what it wrote to the page cache; a machine's crash may
// lose the newest, as it may the stores on a reply's path.
constexpr std::string_view HELD_NAME = ".bus_queue.held";

std::filesystem::path held_dir(const std::filesystem::path& bus) { return bus.parent_path() / HELD_NAME; }

std::filesystem::path held_path(const std::filesystem::path& bus, const LineDigest& d) { return held_dir(bus) / to_hex(d); }

// Before the lines leave the file, so that no death in between takes one unheld.
void hold_lines(const std::filesystem::path& bus, const std::vector<std::string_view>& lines) {
    const auto dir = held_dir(bus);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        log::emit(log::Level::Warn, BUS_TARGET, "Cannot keep the taken bus lines until their work ends",
                  {{"path", dir.string()}, {"error", std::strerror(errno)}});
        return;
    }
    for (const auto line : lines)
        if (auto kept = atomic_write(held_path(bus, digest_of(line)), line, {.mode = 0600, .fsync = false}); !kept)
            log::emit(log::Level::Warn, BUS_TARGET, "Cannot keep a taken bus line until its work ends", {{"error", kept.error().detail()}});
}

// The bus file's cut reaches the disk soon after, without anyone waiting for it: the journal
// need only outlast the time that takes.
void sync_behind(const std::filesystem::path& path, std::shared_ptr<BusState> state) {
    {
        std::lock_guard lock(state->mu);
        if (state->syncing) {
            state->sync_again = true;
            return;
        }
        state->syncing = true;
    }
    try {
        post_blocking([path, state] {
            for (;;) {
                {
                    std::lock_guard lock(state->mu);
                    state->sync_again = false;
                }
                if (BusFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)}; file.fd >= 0) (void)::fdatasync(file.fd);
                std::lock_guard lock(state->mu);
                if (!state->sync_again) {
                    state->syncing = false;
                    return;
                }
            }
        });
    } catch (...) {
        // No pool thread: the cut reaches the disk at the file system's next commit.
        std::lock_guard lock(state->mu);
        state->syncing = false;
    }
}

// Removes the lines of `remove` from the file, keeping every other line as it stands, blank lines
// and carriage returns aside. The copy is written and synced with the lock released; under the
// lock again, what was appended meanwhile is carried over and the copy renamed into place. A
// sweep that changed the file in between (it cuts or renames) makes it start over.
Result<void> rewrite_without(const std::filesystem::path& path, const DigestSet& remove) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        BusFd file{::open(path.c_str(), O_RDWR | O_CLOEXEC)};
        if (file.fd < 0) {
            if (errno == ENOENT) return {};
            return fail(io_error("cannot open", path, errno));
        }
        if (!lock(file.fd)) return fail(io_error("cannot lock", path, errno));
        if (!still_the_file(file.fd, path)) continue;
        auto snapshot = read_from(file.fd, 0);
        if (!snapshot) return fail(io_error("cannot read", path, errno));
        std::string kept;
        kept.reserve(snapshot->size());
        bool removed = false;
        each_line(*snapshot, [&](std::string_view line) {
            if (remove.contains(digest_of(line))) {
                removed = true;
                return;
            }
            kept.append(line);
            kept.push_back('\n');
        });
        if (!removed) return {};
        ::flock(file.fd, LOCK_UN);
        auto copy = write_synced_copy(path, kept);
        if (!copy) return fail(std::move(copy.error()));
        if (!lock(file.fd)) {
            drop_copy(*copy);
            return fail(io_error("cannot lock", path, errno));
        }
        auto now = still_the_file(file.fd, path) ? read_from(file.fd, 0) : std::nullopt;
        if (!now || now->size() < snapshot->size() || std::string_view(*now).substr(0, snapshot->size()) != *snapshot) {
            drop_copy(*copy);
            continue;
        }
        // Appended lines were never synced by their writers: the copy takes them as they are.
        if (int err = write_all(copy->fd, std::string_view(*now).substr(snapshot->size())); err != 0) {
            drop_copy(*copy);
            return fail(io_error("cannot write", copy->temp, err));
        }
        if (auto renamed = rename_copy(*copy, path); !renamed) return renamed;
        ::close(file.fd);
        file.fd = -1;
        fsync_dir(path.parent_path());
        return {};
    }
    return fail(Error::io(fmt::format("cannot sweep {}: it kept being replaced", path.string())));
}

}  // namespace

void release(const std::filesystem::path& path, std::string_view line) {
    const auto held = held_path(path, digest_of(line));
    if (::unlink(held.c_str()) != 0 && errno != ENOENT)
        log::emit(log::Level::Warn, BUS_TARGET, "Cannot end the hold of a taken bus line", {{"path", held.string()}, {"error", std::strerror(errno)}});
}

std::vector<std::string> interrupted(const std::filesystem::path& path) {
    const auto dir = held_dir(path);
    std::vector<std::pair<LineDigest, std::string>> held;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        // A write cut short by the death: no line of it was held.
        if (name.ends_with(".tmp")) {
            ::unlink(it->path().c_str());
            continue;
        }
        if (name.size() != 2 * sizeof(LineDigest) || !std::ranges::all_of(name, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
            continue;
        auto bytes = read_bytes(it->path(), MAX_BYTES, LastLink::Refuse);
        if (!bytes || to_hex(digest_of(*bytes)) != name) {
            log::emit(log::Level::Warn, BUS_TARGET, "A held bus line could not be read back and was removed", {{"path", it->path().string()}});
            ::unlink(it->path().c_str());
            continue;
        }
        held.emplace_back(digest_of(*bytes), std::move(*bytes));
    }
    if (held.empty()) return {};
    const auto state = state_of(path);
    DigestSet earlier;
    {
        std::lock_guard lock(state->mu);
        read_journal(path, *state);
        earlier = state->earlier;
    }
    // The lines in the file now, read under its lock so that no append is seen half-written.
    DigestSet in_file;
    for (int attempt = 0; attempt < 100; ++attempt) {
        BusFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        if (file.fd < 0 || !lock(file.fd)) break;
        if (!still_the_file(file.fd, path)) continue;
        if (auto text = read_from(file.fd, 0)) each_line(*text, [&](std::string_view line) { in_file.insert(digest_of(line)); });
        break;
    }
    std::vector<std::string> out;
    for (auto& [digest, line] : held) {
        if (in_file.contains(digest) && !earlier.contains(digest)) {
            ::unlink(held_path(path, digest).c_str());
            continue;
        }
        out.push_back(std::move(line));
    }
    return out;
}

const Doorbell& dispatcher_doorbell() {
    static const Doorbell bell;
    return bell;
}

std::expected<void, AppendError> append(const std::filesystem::path& path, std::string_view record) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > MAX_BYTES)
        return std::unexpected(AppendError{AppendError::Kind::TooLarge, static_cast<std::uint64_t>(st.st_size), {}});
    AppendOptions options;
    options.lock = true;
    options.mode = 0600;
    if (auto written = append_line(path, record, options); !written) {
        const bool lock = written.error().detail().starts_with(APPEND_LOCK_FAILED);
        return std::unexpected(AppendError{lock ? AppendError::Kind::Lock : AppendError::Kind::Io, 0, written.error().detail()});
    }
    dispatcher_doorbell().ring();
    return {};
}

void prepare(const std::filesystem::path& path) {
    const auto state = state_of(path);
    std::lock_guard lock(state->mu);
    read_journal(path, *state);
    if (BusFd file{open_journal(path)}; file.fd < 0)
        log::emit(log::Level::Warn, BUS_TARGET, "Cannot make the journal of taken bus lines; each take waits for the disk",
                  {{"path", journal_path(path).string()}});
}

Result<std::vector<std::string>> take(const std::filesystem::path& path,
                                      const std::function<bool(std::string_view line)>& take) {
    auto swept = sweep(path, [&](std::string_view line) { return take(line) ? LineFate::Take : LineFate::Keep; });
    if (!swept) return fail(std::move(swept.error()));
    return std::move(swept->taken);
}

Result<Sweep> sweep(const std::filesystem::path& path, const std::function<LineFate(std::string_view line)>& judge,
                    const std::function<void()>& judged, SweepOptions options) {
    const auto state = state_of(path);
    // Only a sweep replaces the file; another one may have done so between this open and the
    // lock, and then the new file is the one to read.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Read and write: lines taken from the file's end are cut off in place. A file this
        // process may only read is still swept, through the rewrite.
        BusFd file{::open(path.c_str(), O_RDWR | O_CLOEXEC)};
        const bool writable = file.fd >= 0;
        if (!writable && (errno == EACCES || errno == EROFS || errno == EPERM)) file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (file.fd < 0) {
            if (errno == ENOENT) return Sweep{};
            return fail(io_error("cannot open", path, errno));
        }
        if (!lock(file.fd)) return fail(io_error("cannot lock", path, errno));
        if (!still_the_file(file.fd, path)) continue;

        // Read in one piece: the whole file is in memory anyway, and growing a buffer through
        // a multi-megabyte file costs more than the read.
        auto read = read_from(file.fd, 0);
        if (!read) return fail(io_error("cannot read", path, errno));
        std::string text = std::move(*read);

        // Lines an earlier process took (its crash brought them back) and lines a rewrite of this
        // one has yet to remove are dropped, never judged again.
        DigestSet earlier, lingering;
        {
            std::lock_guard lock(state->mu);
            read_journal(path, *state);
            earlier = state->earlier;
            lingering = state->lingering;
        }
        std::size_t brought_back = 0;

        Sweep out;
        bool removed = false;
        std::vector<LineDigest> taken;
        std::vector<std::size_t> held;  // indices into out.taken
        DigestSet removed_lines;
        // Where the first removed line starts, while every line before it stays as it was written
        // (no blank line or carriage return dropped): when nothing after it is kept, the file is
        // cut there instead of rewritten, so the answers before it are never copied.
        std::optional<std::size_t> cut;
        bool cut_fits = true;
        // The kept lines are moved forward in place: a kept line never lies before the end of
        // the kept text, so nothing not yet judged is overwritten.
        std::size_t kept = 0;
        std::string_view rest = text;
        while (!rest.empty()) {
            const auto at = static_cast<std::size_t>(rest.data() - text.data());
            auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (blank(line)) continue;
            std::optional<LineDigest> digest;
            if (!earlier.empty() || !lingering.empty()) digest = digest_of(line);
            LineFate fate;
            if (digest && earlier.contains(*digest)) {
                fate = LineFate::Drop;
                ++brought_back;
            } else if (digest && lingering.contains(*digest)) {
                fate = LineFate::Drop;
            } else {
                fate = judge(line);
            }
            if (fate != LineFate::Keep) {
                if (!digest) digest = digest_of(line);
                if (fate == LineFate::Take || fate == LineFate::Hold) taken.push_back(*digest);
                removed_lines.insert(*digest);
            }
            if (fate != LineFate::Keep && !cut) {
                cut = at;
                cut_fits = cut_fits && kept == at;
            }
            if (fate == LineFate::Keep && cut) cut_fits = false;
            switch (fate) {
                case LineFate::Hold:
                    held.push_back(out.taken.size());
                    [[fallthrough]];
                case LineFate::Take:
                    out.taken.emplace_back(line);
                    removed = true;
                    break;
                case LineFate::Drop:
                    removed = true;
                    break;
                case LineFate::Keep: {
                    char* to = text.data() + kept;
                    if (to != line.data()) std::memmove(to, line.data(), line.size());
                    kept += line.size();
                    // Only the file's last line can lack its line feed; nothing is read after it.
                    if (kept < text.size())
                        text[kept] = '\n';
                    else
                        text.push_back('\n');
                    ++kept;
                    break;
                }
            }
        }
        if (!earlier.empty()) {
            // Only the first sweep of the process looks: later ones find what this one took gone.
            std::lock_guard lock(state->mu);
            state->earlier.clear();
        }
        if (brought_back > 0)
            log::emit(log::Level::Warn, BUS_TARGET, "Bus lines taken before a restart came back in the file and were dropped",
                      {{"lines", std::to_string(brought_back)}});
        if (!removed) return out;
        if (!held.empty()) {
            std::vector<std::string_view> lines;
            for (const auto i : held) lines.emplace_back(out.taken[i]);
            hold_lines(path, lines);
        }

        // The taken lines are noted before the file changes: from then on no crash can bring
        // them back to run again, whether or not the file's change has reached the disk.
        bool noted = false;
        if (writable) {
            std::lock_guard lock(state->mu);
            noted = taken.empty() || note_taken(path, *state, taken);
        }
        auto forget = [&] {
            std::lock_guard lock(state->mu);
            for (const auto& d : removed_lines) state->lingering.erase(d);
        };
        if (cut && cut_fits && writable) {
            // Cut under the lock, so that no line appended meanwhile is cut with them; synced
            // after it, so appenders do not wait for the disk. What is appended then lands past the
            // cut, and the sync takes it along. Once cut, the lines are gone from the file whatever
            // the sync says: their work starts, as after a failed directory sync below.
            if (::ftruncate(file.fd, static_cast<off_t>(*cut)) != 0) return fail(io_error("cannot cut", path, errno));
            ::flock(file.fd, LOCK_UN);
            forget();
            if (!noted) (void)::fdatasync(file.fd);
            ::close(file.fd);
            file.fd = -1;
            if (noted) sync_behind(path, state);
            if (judged) judged();
            out.rewritten = true;
            return out;
        }
        if (noted && writable && options.rewrite_behind) {
            // The taken lines stay in the file until the rewrite is done; every sweep of this
            // process drops them meanwhile, and after a crash the journal does.
            {
                std::lock_guard lock(state->mu);
                state->lingering.insert(removed_lines.begin(), removed_lines.end());
            }
            ::close(file.fd);
            file.fd = -1;
            if (judged) judged();
            Milestone settled;
            auto rewrite = [path, state, remove = std::move(removed_lines), settled] {
                {
                    std::lock_guard one(state->rewrite_mu);
                    if (auto done = rewrite_without(path, remove); !done)
                        log::emit(log::Level::Warn, BUS_TARGET, "Failed to take lines out of the bus file",
                                  {{"error", done.error().detail()}});
                    else {
                        std::lock_guard lock(state->mu);
                        for (const auto& d : remove) state->lingering.erase(d);
                    }
                }
                settled.reach();
            };
            try {
                post_blocking(std::move(rewrite));
            } catch (...) {
                settled.reach();
            }
            out.rewritten = true;
            out.settled = settled;
            return out;
        }
        // Still under the lock: an appender waiting for it finds the file replaced and reopens.
        auto copy = write_synced_copy(path, std::string_view(text).substr(0, kept));
        if (!copy) return fail(std::move(copy.error()));
        if (auto renamed = rename_copy(*copy, path); !renamed) return fail(std::move(renamed.error()));
        forget();
        // The rename is what other writers see: they need not wait for it to reach the disk.
        ::close(file.fd);
        file.fd = -1;
        if (noted) {
            if (judged) judged();
            fsync_dir(path.parent_path());
        } else {
            // Only once the lines are gone for good: a crash before that brings them back, and what
            // they started would run again after the restart.
            fsync_dir(path.parent_path());
            if (judged) judged();
        }
        out.rewritten = true;
        return out;
    }
    return fail(Error::io(fmt::format("cannot sweep {}: it kept being replaced", path.string())));
}

}  // namespace vellomar::core::bus_file
