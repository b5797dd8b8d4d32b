/*
 * Gives method handlers secret masking, parameter checks, newest-first log paging and access to
 * config.toml. For a log page, read_line_page pulls lines from a ReverseLog, which opens one
 * ReverseLines at a time from the newest file back; that reader calls fill() only when its buffer
 * lacks the start of a line. Lines travel as views into the reader's buffer, so each must be
 * parsed before the next is asked for. EventLogListing returns names oldest first, the order
 * ReverseLog expects because it consumes its lists from the back. The config functions take no
 * lock themselves, and failures come back as values.
 */
#include "gateway/handlers/admin_support.hpp"

#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/toml.hpp"
#include "core/utf8.hpp"
#include "gateway/handlers/agent_snapshots.hpp"
#include "gateway/handlers/method.hpp"
#include "security/api_key_mask.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <dirent.h>
#include <time.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fmt/core.h>

namespace vellomar::gateway::handlers {

using json = nlohmann::json;
using core::tree::Node;

namespace {

// The most one fill() reads: a 150,000-byte file arrives as 65,536, 65,536 and then 18,928 bytes,
// the last of these from the start of the file.
constexpr std::size_t BLOCK = 64 * 1024;
// No record is this long: a "line" past it is damage, passed over in pieces, so that a file
// without line feeds is never read into memory whole.
constexpr std::size_t MAX_LINE_BYTES = 1 << 20;

// The size test comes first because the subtraction would wrap around for a tail longer than s.
bool ends_with(std::string_view s, std::string_view tail) { return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail; }

}  // namespace

bool is_secret_key(std::string_view raw) {
    // Keys are short: a lower-cased copy on the stack, no allocation.
    char lowered[64];
    // The bound also keeps the loop below inside `lowered`: 64 characters just fit, 65 are
    // answered here.
    if (raw.size() > sizeof lowered) return true;  // no setting has such a name: mask what we cannot read
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view key(lowered, raw.size());
    if (ends_with(key, "_enc") || key.find("secret") != std::string_view::npos || key.find("password") != std::string_view::npos)
        return true;
    // A webhook address carries its own credential.
    if (key.find("credential") != std::string_view::npos || (key.find("webhook") != std::string_view::npos && ends_with(key, "url")))
        return true;
    // Tokens and keys count only as the whole name or after an underscore, so "api_key" is hidden
    // while "max_tokens" and "monkey" stay readable.
    return key == "token" || ends_with(key, "_token") || key == "key" || ends_with(key, "_key") || key == "authorization" ||
           key == "cookie";
}

// A secret key hides its value whole: an object or array under it becomes one string and is not
// descended into, and a number or false is masked too. Only null and "" are left as they are.
void mask_secrets(json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (is_secret_key(it.key())) {
                const bool empty = it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty());
                if (!empty) *it = std::string(MASK);
            } else {
                mask_secrets(*it);
            }
        }
    } else if (value.is_array()) {
        for (auto& item : value) mask_secrets(item);
    }
}

void mask_api_keys(json& value) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        text = security::mask_api_keys(text);
    } else if (value.is_array()) {
        for (auto& item : value) mask_api_keys(item);
    } else if (value.is_object()) {
        // A key cannot be changed inside a JSON object, so the object is rebuilt under the masked
        // keys. Each item is masked before it is moved across.
        json out = json::object();
        for (auto& [key, item] : value.items()) {
            mask_api_keys(item);
            out[security::mask_api_keys(key)] = std::move(item);
        }
        value = std::move(out);
    }
}

json to_json(const Node& node) {
    switch (node.kind) {
        case Node::Kind::String:
        case Node::Kind::DateTime: return node.text;
        case Node::Kind::Integer: return node.integer;
        case Node::Kind::Float: return node.floating;
        case Node::Kind::Boolean: return node.boolean;
        case Node::Kind::Array: {
            json out = json::array();
            for (const auto& item : node.items) out.push_back(to_json(item));
            return out;
        }
        case Node::Kind::Table: {
            json out = json::object();
            for (const auto& e : node.entries) out[e.key] = to_json(e.value);
            return out;
        }
    }
    return nullptr;
}

std::string wrong_kind(std::string_view key, std::string_view kind) {
    return fmt::format("Invalid '{}' parameter: expected {}", key, kind);
}

std::expected<Page, std::string> read_page(const json& params, std::uint64_t fallback) {
    // The fallback is held to MAX_PAGE as well, and params that are not an object simply get the
    // defaults.
    Page page{std::min(fallback, MAX_PAGE), 0};
    if (!params.is_object()) return page;
    // Three outcomes: an error for a wrong kind, none for absent or null, else the number. Text
    // such as "10", a float such as 10.0 and a negative number are all errors.
    auto whole = [&](std::string_view key) -> std::expected<std::optional<std::uint64_t>, std::string> {
        auto it = params.find(key);
        if (it == params.end() || it->is_null()) return std::nullopt;
        if (it->is_number_unsigned()) return it->get<std::uint64_t>();
        // JSON built in code from a signed integer is stored as signed even when it is not
        // negative, so the unsigned test alone would refuse it.
        if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
        return std::unexpected(wrong_kind(key, "a non-negative integer"));
    };
    auto limit = whole("limit");
    if (!limit) return std::unexpected(limit.error());
    auto offset = whole("offset");
    if (!offset) return std::unexpected(offset.error());
    // An out-of-range limit is clamped, not refused: 0 gives 1 and 2000 gives 500. The offset has
    // no upper bound.
    if (*limit) page.limit = std::clamp<std::uint64_t>(**limit, 1, MAX_PAGE);
    if (*offset) page.offset = **offset;
    return page;
}

// The outer layer separates a wrong kind from an answer, the inner one absence from a value. An
// empty string counts as present.
std::expected<std::optional<std::string>, std::string> opt_text(const json& params, std::string_view key) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find(key);
    if (it == params.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return std::unexpected(wrong_kind(key, "a string"));
    return it->get<std::string>();
}

// Nothing is converted: 0, 1 and "true" are errors, and false is a present value, distinct from
// none.
std::expected<std::optional<bool>, std::string> opt_bool(const json& params, std::string_view key) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find(key);
    if (it == params.end() || it->is_null()) return std::nullopt;
    if (!it->is_boolean()) return std::unexpected(wrong_kind(key, "true or false"));
    return it->get<bool>();
}

// ---- reverse reading ----------------------------------------------------------------------

ReverseLines::ReverseLines(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    struct stat st{};
    // A directory can be opened for reading too, so the kind is checked. After a failure fd_ is
    // -1, which makes is_open() false and next() return none.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // The size at opening fixes where reading starts; lines appended later are not seen by this
    // reader.
    pos_ = static_cast<std::uint64_t>(st.st_size);
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
ReverseLines::ReverseLines(ReverseLines&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), pos_(o.pos_), buf_(std::move(o.buf_)), spare_(std::move(o.spare_)), end_(o.end_), first_(o.first_) {}

ReverseLines& ReverseLines::operator=(ReverseLines&& o) noexcept {
    // Without this test a self-move would close the very descriptor it is about to keep.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        pos_ = o.pos_;
        buf_ = std::move(o.buf_);
        spare_ = std::move(o.spare_);
        end_ = o.end_;
        first_ = o.first_;
    }
    return *this;
}

ReverseLines::~ReverseLines() {
    if (fd_ >= 0) ::close(fd_);
}

// Growing drops the old bytes and leaves the new ones uninitialised. That suits fill(), which
// reserves only the spare and then writes all it will use.
void ReverseLines::Buffer::reserve(std::size_t n) {
    if (n <= capacity) return;
    auto bigger = std::unique_ptr<char[]>(new char[n]);
    data = std::move(bigger);
    capacity = n;
}

// Puts the block before the unread bytes in front of them: [0, end_) grows at its start.
bool ReverseLines::fill() {
    if (fd_ < 0 || pos_ == 0) return false;
    // With pos_ 100,000 and 300 unread bytes, want is 65,536: the read starts at offset 34,464,
    // which becomes pos_, and end_ becomes 65,836.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(pos_, BLOCK));
    spare_.reserve(want + end_);
    std::size_t got = 0;
    // pread may return fewer bytes than asked, so the loop goes on from `got` until the block is
    // complete; a gap would corrupt the lines joined across it.
    while (got < want) {
        const auto n = ::pread(fd_, spare_.data.get() + got, want - got, static_cast<off_t>(pos_ - want + got));
        if (n < 0 && errno == EINTR) continue;
        // A read error, or a file that has shrunk since it was opened. Setting pos_ to 0 stops
        // further reads; buf_ and end_ are untouched, as only the spare was written.
        if (n <= 0) {
            pos_ = 0;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    // On the first fill buf_ has no memory yet, and memcpy must not be given a null pointer.
    if (end_ > 0) std::memcpy(spare_.data.get() + want, buf_.data.get(), end_);
    pos_ -= want;
    end_ += want;
    // The old buffer becomes the next spare, which is why a line handed out earlier is valid only
    // until the next call.
    std::swap(buf_, spare_);
    return true;
}

// For "a\nb\nc" the first call drops the unfinished "c" and returns "b", the second returns "a",
// the third none.
std::optional<std::string_view> ReverseLines::next() {
    if (fd_ < 0) return std::nullopt;
    if (first_) {
        first_ = false;
        // Whatever follows the last line feed is a line still being written.
        while (true) {
            const auto nl = std::string_view(buf_.data.get(), end_).rfind('\n');
            if (nl != std::string_view::npos) {
                // The line feed itself stays in the range, because the loop below expects [0,
                // end_) to end with one.
                end_ = nl + 1;
                break;
            }
            if (end_ > MAX_LINE_BYTES) end_ = 0;
            // No line feed back to the start of the file means there is no finished line at all.
            if (!fill()) {
                end_ = 0;
                return std::nullopt;
            }
        }
    }
    while (end_ > 0 || pos_ > 0) {
        // [0, end_) ends with the line feed of the line to hand out next.
        if (end_ > 0 && buf_.data[end_ - 1] == '\n') --end_;
        auto nl = std::string_view(buf_.data.get(), end_).rfind('\n');
        // The line begins in an older block, so blocks are put in front until a line feed turns up
        // or the file's start is reached.
        while (nl == std::string_view::npos) {
            // Checked before each fill, this bounds the buffer at 1,048,576 + 65,536 bytes however
            // long the line is.
            if (end_ > MAX_LINE_BYTES) end_ = 0;
            if (!fill()) break;
            nl = std::string_view(buf_.data.get(), end_).rfind('\n');
        }
        const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
        std::string_view line(buf_.data.get() + start, end_ - start);
        // The line now lies past end_, so it counts as handed out, yet its bytes stay in place
        // until a later call fills again.
        end_ = start;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A blank line, or one holding only a carriage return, sends the loop on to the next older
        // one.
        if (!line.empty()) return line;
    }
    return std::nullopt;
}

ReverseLog::ReverseLog(std::vector<std::filesystem::path> files) : files_(std::move(files)) {}
ReverseLog::ReverseLog(std::filesystem::path dir, std::vector<std::string> names) : dir_(std::move(dir)), names_(std::move(names)) {}

std::optional<std::string_view> ReverseLog::next() {
    while (true) {
        if (!current_) {
            if (!names_.empty()) {
                // A file that cannot be opened gives no lines and is passed over like one read to
                // its start. Each constructor fills only one of the two lists.
                current_.emplace(dir_ / names_.back());
                names_.pop_back();
            } else if (!files_.empty()) {
                current_.emplace(files_.back());
                files_.pop_back();
            } else {
                return std::nullopt;
            }
        }
        if (auto line = current_->next()) return line;
        // Reached only when the file has nothing left, so no line still in use loses its buffer;
        // the file is closed before the next one is opened.
        current_.reset();
    }
}

LinePage read_line_page(ReverseLog& log, const Page& page, const std::function<std::optional<json>(std::string_view)>& keep) {
    LinePage out;
    std::uint64_t skipped = 0;
    while (auto line = log.next()) {
        auto record = keep(*line);
        // Refused lines count neither towards the offset nor towards the limit.
        if (!record) continue;
        if (skipped < page.offset) {
            ++skipped;
            continue;
        }
        // Tested before adding, so `more` needs a real further record: with offset 2 and limit 3,
        // a sixth accepted record sets it, while five leave it false. If few lines are accepted,
        // the search may run to the start of the log.
        if (out.entries.size() == page.limit) {
            out.more = true;
            break;
        }
        out.entries.push_back(std::move(*record));
    }
    return out;
}

std::filesystem::path evolution_events_dir(const std::filesystem::path& home) {
    // A variable set to an empty text counts as not set.
    if (auto dir = core::env::text("EVOLUTION_EVENTS_DIR"); dir && !dir->empty()) return *dir;
    return home / "evolution" / "events";
}

namespace {

std::vector<std::string> list_event_names(const std::filesystem::path& dir) {
    // Read with readdir: a page of the log must not pay for a path per file it never opens.
    std::vector<std::pair<std::pair<std::string, std::uint64_t>, std::string>> keyed;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name(e->d_name);
            // The shortest name is ten characters of date and the six of ".jsonl", 16 in all, so
            // the substr calls below stay in range.
            if (name.size() < 16 || !name.ends_with(".jsonl") || name.front() == '.') continue;
            // Some file systems do not report the type; such entries are kept, and ReverseLines
            // checks for a regular file on opening.
            if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
            // "<date>.jsonl" comes before "<date>-1.jsonl", its continuation, which is what time
            // order wants; continuations by their number.
            std::uint64_t seq = 0;
            // For "<date>-12.jsonl" the text from position 11 is "12.jsonl", and the conversion
            // stops at the dot, giving 12. A plain "<date>.jsonl" keeps 0.
            if (name.size() > 16 && name[10] == '-') seq = std::strtoull(std::string(name.substr(11)).c_str(), nullptr, 10);
            keyed.push_back({{std::string(name.substr(0, 10)), seq}, std::string(name)});
        }
        ::closedir(d);
    }
    // Sorting the names as text would put "-10" before "-2", and "<date>-1.jsonl" before
    // "<date>.jsonl", since '-' sorts before '.'.
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> names;
    names.reserve(keyed.size());
    for (auto& k : keyed) names.push_back(std::move(k.second));
    return names;
}

}  // namespace

std::vector<std::string> EventLogListing::names(const std::filesystem::path& dir) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) return {};
    // A change in the same clock tick as the listing would leave the time as it was: a
    // directory changed in the last two seconds is listed afresh.
    struct timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const bool settled = now.tv_sec - st.st_mtim.tv_sec >= 2;
    if (settled) {
        std::lock_guard lock(mu_);
        // Only one directory is remembered, so asking for another replaces the kept listing.
        if (dir_ == dir.native() && mtime_.tv_sec == st.st_mtim.tv_sec && mtime_.tv_nsec == st.st_mtim.tv_nsec)
            return names_;
    }
    // The directory is read without the lock, so a slow listing does not hold up other callers.
    // Two may list at once; the later to finish is the one kept.
    auto names = list_event_names(dir);
    std::lock_guard lock(mu_);
    dir_ = dir.native();
    mtime_ = st.st_mtim;
    names_ = names;
    return names;
}

// ---- config.toml --------------------------------------------------------------------------

std::expected<ConfigDoc, std::string> read_config_doc(const std::filesystem::path& home) {
    const auto path = home / "config.toml";
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        // exists() sets ec when the check itself fails, but not when the file is simply missing.
        // Treating both as missing would present an unreadable config as an empty one, and a write
        // after that could replace it.
        if (ec) return std::unexpected(fmt::format("config.toml cannot be read, so it was left as it is: {}", ec.message()));
        // Success with an empty text and a default node, so a caller can start a new file from it.
        return ConfigDoc{"", Node{}};
    }
    auto text = core::read_file(path);
    if (!text) return std::unexpected(fmt::format("config.toml cannot be read, so it was left as it is: {}", text.error().detail()));
    auto root = core::toml::parse(*text);
    if (!root) return std::unexpected(fmt::format("config.toml is not valid TOML, so it was left as it is: {}", root.error().detail()));
    return ConfigDoc{std::move(*text), std::move(*root)};
}

// None means success here, the reverse of the std::expected results above.
std::optional<std::string> write_config_doc(const std::filesystem::path& home, std::string_view text) {
    if (auto done = core::atomic_write(home / "config.toml", text); !done)
        return fmt::format("Failed to write config: {}", done.error().detail());
    return std::nullopt;
}

// The pointer leads into `table` itself, so it is valid only while that tree lives and its entries
// are unchanged. A node of another kind gives null, so look-ups can be chained after a null check
// alone.
const Node* member(const Node& table, std::string_view key) {
    if (table.kind != Node::Kind::Table) return nullptr;
    for (const auto& e : table.entries)
        if (e.key == key) return &e.value;
    return nullptr;
}

std::shared_ptr<const agent::AgentRegistry> agents_scanned(const server::FamilyRecords& records) {
    return agent_snapshots(records).rescan_blocking();
}

}  // namespace vellomar::gateway::handlers
