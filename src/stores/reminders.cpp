#include "stores/reminders.hpp"

#include "core/fs.hpp"
#include "core/json_tree.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/tree.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace vellomar::stores {

namespace {

namespace fs = std::filesystem;
using core::tree::Node;

constexpr std::string_view REMINDER_STORE_TARGET = "vellomar_gateway::reminder_scheduler";
// Pending reminders are bounded per agent and finished ones age out daily; this only stops a
// runaway file from being read whole.
constexpr std::size_t REMINDER_FILE_READ_LIMIT = std::size_t{256} << 20;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// One line of the file as read: a record, or a line kept as it stands because it is not one. A
// record that no change touched is written back as the bytes it was read as, so a change to one
// reminder does not re-encode the thousands around it.
struct FileLine {
    std::optional<Reminder> record;
    std::string_view raw;  // into the FileLines' text
    bool changed = false;
};

// The lines of the file and the text they were read from, which their `raw` views keep using.
struct FileLines {
    std::unique_ptr<const std::string> text;
    std::vector<FileLine> lines;
};

FileLines read_lines(const fs::path& home) {
    FileLines file;
    auto& out = file.lines;
    auto text = core::read_bytes(reminders_path(home), REMINDER_FILE_READ_LIMIT);
    if (!text || !core::is_valid_utf8(*text)) return file;
    file.text = std::make_unique<const std::string>(std::move(*text));
    std::string_view rest(*file.text);
    // Thousands of records: growing the vector would move each of them several times.
    out.reserve(static_cast<std::size_t>(std::ranges::count(rest, '\n')) + 1);
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (core::utf8::trim(line).empty()) continue;
        FileLine fl;
        fl.record = parse_line(line);
        fl.raw = line;
        out.push_back(std::move(fl));
    }
    return file;
}

ReminderResult<void> write_lines(const fs::path& home, const std::vector<FileLine>& lines) {
    std::string content;
    std::size_t size = 0;
    // A record encoded anew takes a few hundred bytes; a guess short of that costs a copy of all.
    constexpr std::size_t ENCODED_RECORD_GUESS = 512;
    for (const auto& l : lines) size += (l.record && (l.changed || l.raw.empty()) ? ENCODED_RECORD_GUESS : l.raw.size()) + 1;
    content.reserve(size);
    for (const auto& l : lines) {
        if (l.record && (l.changed || l.raw.empty())) content += to_line(*l.record);
        else content += l.raw;
        content += '\n';
    }
    const auto tmp = home / fmt::format("reminders.{}.tmp", core::uuid_v4());
    // Owner-only from creation: reminders carry chat ids and message texts.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(fmt::format("Failed to write temp reminders: {}", errno_text(errno)));
    int err = core::write_all(fd, content);
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    std::error_code ec;
    if (err != 0) {
        fs::remove(tmp, ec);
        return std::unexpected(fmt::format("Failed to write temp reminders: {}", errno_text(err)));
    }
    fs::rename(tmp, reminders_path(home), ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return std::unexpected(fmt::format("Failed to rename temp reminders: {}", ec.message()));
    }
    core::fsync_dir(home);
    reminders_doorbell().ring();
    return {};
}

// Runs `change` on the file's lines under the lock; it returns whether to write, or an error.
template <class F>
auto locked_change(const fs::path& home, F change) -> decltype(change(std::declval<std::vector<FileLine>&>())) {
    auto lock = acquire_lock(home);
    if (!lock) return std::unexpected(lock.error());
    auto file = read_lines(home);
    return change(file.lines);
}

const Node* member(const Node& table, std::string_view key) {
    for (const auto& e : table.entries)
        if (e.key == key) return &e.value;
    return nullptr;
}

// A member that must be a string when present; `ok` goes false on any other type.
std::optional<std::string> text_member(const Node& table, std::string_view key, bool& ok) {
    const Node* v = member(table, key);
    if (!v) return std::nullopt;
    if (v->kind != Node::Kind::String) {
        ok = false;
        return std::nullopt;
    }
    return v->text;
}

void put_optional(nlohmann::ordered_json& j, const char* key, const std::optional<std::string>& v) {
    if (v) j[key] = *v;
    else j[key] = nullptr;
}

}  // namespace

std::string_view mode_name(ReminderMode mode) { return mode == ReminderMode::AgentCallback ? "agent_callback" : "direct"; }

std::string_view status_name(ReminderStatus status) {
    switch (status) {
        case ReminderStatus::Pending: return "pending";
        case ReminderStatus::Delivered: return "delivered";
        case ReminderStatus::Failed: return "failed";
        case ReminderStatus::Cancelled: return "cancelled";
    }
    return "pending";
}

std::optional<ReminderStatus> parse_status(std::string_view name) {
    for (auto s : {ReminderStatus::Pending, ReminderStatus::Delivered, ReminderStatus::Failed, ReminderStatus::Cancelled})
        if (status_name(s) == name) return s;
    return std::nullopt;
}

std::string to_line(const Reminder& r) {
    nlohmann::ordered_json j;
    j["id"] = r.id;
    j["agent_id"] = r.agent_id;
    j["trigger_at"] = core::to_rfc3339(r.trigger_at, core::SecondsFormat::AutoSi, true);
    j["channel"] = r.channel;
    j["chat_id"] = r.chat_id;
    put_optional(j, "message", r.message);
    put_optional(j, "prompt", r.prompt);
    j["mode"] = mode_name(r.mode);
    j["status"] = status_name(r.status);
    put_optional(j, "created_at", r.created_at);
    if (r.error) j["error"] = *r.error;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// A record's members as one of the two readers found them: `get(key)` is null for an absent (or
// null) member, `ok` goes false on a member of another type.
// The record's keys in the order to_line writes them.
constexpr std::array<std::string_view, 11> RECORD_KEYS = {"id",   "agent_id", "trigger_at", "channel", "chat_id",   "message",
                                                          "prompt", "mode",   "status",     "created_at", "error"};
enum RecordKey : std::size_t { Id, AgentId, TriggerAt, Channel, ChatId, Message, Prompt, Mode, Status, CreatedAt, Error };

template <class Get>
std::optional<Reminder> record_from(Get&& get) {
    bool ok = true;
    Reminder r;
    auto id = get(Id, ok);
    auto agent = get(AgentId, ok);
    auto trigger = get(TriggerAt, ok);
    auto channel = get(Channel, ok);
    auto chat = get(ChatId, ok);
    r.message = get(Message, ok);
    r.prompt = get(Prompt, ok);
    auto mode = get(Mode, ok);
    auto status = get(Status, ok);
    r.created_at = get(CreatedAt, ok);
    r.error = get(Error, ok);
    if (!ok || !id || !trigger || !channel || !chat) return std::nullopt;
    auto when = core::parse_rfc3339(*trigger);
    if (!when) return std::nullopt;
    r.id = std::move(*id);
    if (agent) r.agent_id = std::move(*agent);
    r.trigger_at = *when;
    r.channel = std::move(*channel);
    r.chat_id = std::move(*chat);
    if (mode) {
        if (*mode == "direct") r.mode = ReminderMode::Direct;
        else if (*mode == "agent_callback") r.mode = ReminderMode::AgentCallback;
        else return std::nullopt;
    }
    if (status) {
        auto s = parse_status(*status);
        if (!s) return std::nullopt;
        r.status = *s;
    }
    return r;
}

// The lines this program writes are one flat object of plain ASCII strings and nulls. Reading
// those without the general tree is what keeps a change to a file of thousands of reminders
// cheap. Anything else (an escape, a non-ASCII byte, another type, nesting, a repeated key, a
// syntax fault) is left to the general reader, which decides: this reader never accepts a line
// that one refuses, nor reads one differently.
struct FlatMember {
    std::string_view key;
    std::string_view value;
    bool null = false;
};

constexpr std::size_t FLAT_MEMBERS_MAX = 16;

struct FlatObject {
    std::array<FlatMember, FLAT_MEMBERS_MAX> members;
    std::size_t count = 0;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A string without escapes, non-ASCII bytes or control characters, from its opening quote.
std::optional<std::string_view> plain_string(std::string_view text, std::size_t& at) {
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    const std::size_t start = ++at;
    for (; at < text.size(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c == '"') return text.substr(start, at++ - start);
        if (c == '\\' || c < 0x20 || c >= 0x80) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<FlatObject> read_flat(std::string_view text) {
    FlatObject out;
    std::size_t at = 0;
    auto skip = [&] {
        while (at < text.size() && is_json_space(text[at])) ++at;
    };
    skip();
    if (at >= text.size() || text[at] != '{') return std::nullopt;
    ++at;
    skip();
    if (at < text.size() && text[at] == '}') {
        ++at;
    } else {
        while (true) {
            if (out.count == FLAT_MEMBERS_MAX) return std::nullopt;
            FlatMember m;
            auto key = plain_string(text, at);
            if (!key) return std::nullopt;
            m.key = *key;
            skip();
            if (at >= text.size() || text[at] != ':') return std::nullopt;
            ++at;
            skip();
            if (text.substr(at, 4) == "null") {
                m.null = true;
                at += 4;
            } else {
                auto value = plain_string(text, at);
                if (!value) return std::nullopt;
                m.value = *value;
            }
            for (std::size_t i = 0; i < out.count; ++i)
                if (out.members[i].key == m.key) return std::nullopt;
            out.members[out.count++] = m;
            skip();
            if (at < text.size() && text[at] == ',') {
                ++at;
                skip();
                continue;
            }
            if (at < text.size() && text[at] == '}') {
                ++at;
                break;
            }
            return std::nullopt;
        }
    }
    skip();
    if (at != text.size()) return std::nullopt;
    return out;
}

}  // namespace

std::optional<Reminder> parse_line(std::string_view line) {
    if (auto flat = read_flat(line)) {
        // Each of the record's keys found once; a line as written has them in the record's order.
        std::array<const FlatMember*, RECORD_KEYS.size()> found{};
        for (std::size_t i = 0; i < flat->count; ++i) {
            const auto& m = flat->members[i];
            std::size_t slot = i < RECORD_KEYS.size() && RECORD_KEYS[i] == m.key ? i : RECORD_KEYS.size();
            for (std::size_t k = 0; slot == RECORD_KEYS.size() && k < RECORD_KEYS.size(); ++k)
                if (RECORD_KEYS[k] == m.key) slot = k;
            if (slot < RECORD_KEYS.size() && !m.null) found[slot] = &m;
        }
        return record_from([&](std::size_t slot, bool&) -> std::optional<std::string> {
            if (!found[slot]) return std::nullopt;
            return std::string(found[slot]->value);
        });
    }
    auto node = core::json_tree::parse(line);
    if (!node || node->kind != Node::Kind::Table) return std::nullopt;
    return record_from([&](std::size_t slot, bool& ok) { return text_member(*node, RECORD_KEYS[slot], ok); });
}

ReminderLock::~ReminderLock() {
    if (fd_ >= 0) ::close(fd_);
}

fs::path reminders_path(const fs::path& home) { return home / "reminders.jsonl"; }

const core::Doorbell& reminders_doorbell() {
    static const core::Doorbell bell;
    return bell;
}

ReminderResult<ReminderLock> acquire_lock(const fs::path& home) {
    const auto path = home / "reminders.lock";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(fmt::format("Failed to open lockfile: {}", errno_text(errno)));
    ReminderLock lock(fd);
    if (auto ec = core::platform::flock_exclusive(fd)) return std::unexpected(fmt::format("flock failed: {}", ec.message()));
    return lock;
}

std::vector<Reminder> load_reminders_sync(const fs::path& home) {
    std::vector<Reminder> out;
    auto file = read_lines(home);
    for (auto& l : file.lines)
        if (l.record) out.push_back(std::move(*l.record));
    return out;
}

ReminderResult<void> save_reminders_sync(const fs::path& home, const std::vector<Reminder>& records) {
    std::vector<FileLine> lines;
    auto file = read_lines(home);
    for (auto& l : file.lines)
        if (!l.record) lines.push_back(std::move(l));
    for (const auto& r : records) lines.push_back(FileLine{r, {}});
    return write_lines(home, lines);
}

ReminderResult<void> mutate_reminders_sync(const fs::path& home, const std::vector<DeliveryResult>& updates) {
    return locked_change(home, [&](std::vector<FileLine>& lines) -> ReminderResult<void> {
        for (const auto& u : updates) {
            for (auto& l : lines) {
                if (!l.record || l.record->id != u.id) continue;
                // A cancel that landed while the delivery ran is the user's last word.
                if (l.record->status != ReminderStatus::Cancelled) {
                    l.record->status = u.status;
                    l.record->error = u.error;
                    l.changed = true;
                }
                break;
            }
        }
        return write_lines(home, lines);
    });
}

ReminderResult<AppendResult> append_reminder_checked(const fs::path& home, const Reminder& r, std::size_t max_pending) {
    return locked_change(home, [&](std::vector<FileLine>& lines) -> ReminderResult<AppendResult> {
        std::size_t pending = 0;
        for (const auto& l : lines)
            if (l.record && l.record->status == ReminderStatus::Pending && l.record->agent_id == r.agent_id) ++pending;
        if (pending >= max_pending) return AppendResult{false, pending};
        lines.push_back(FileLine{r, {}});
        if (auto w = write_lines(home, lines); !w) return std::unexpected(w.error());
        return AppendResult{true, pending};
    });
}

ReminderResult<bool> cancel_reminder(const fs::path& home, std::string_view id, std::optional<std::string_view> requester) {
    return locked_change(home, [&](std::vector<FileLine>& lines) -> ReminderResult<bool> {
        for (auto& l : lines) {
            if (!l.record || l.record->id != id || l.record->status != ReminderStatus::Pending) continue;
            if (requester && *requester != l.record->agent_id)
                return std::unexpected(std::string("Permission denied: you can only cancel your own reminders"));
            l.record->status = ReminderStatus::Cancelled;
            l.changed = true;
            if (auto w = write_lines(home, lines); !w) return std::unexpected(w.error());
            return true;
        }
        return false;
    });
}

ReminderResult<std::size_t> run_gc(const fs::path& home, core::Timestamp cutoff) {
    auto removed = locked_change(home, [&](std::vector<FileLine>& lines) -> ReminderResult<std::size_t> {
        std::vector<FileLine> kept;
        std::size_t removed = 0;
        for (auto& l : lines) {
            bool keep = true;
            if (l.record && l.record->status != ReminderStatus::Pending) {
                std::optional<core::Timestamp> ref;
                if (l.record->created_at) ref = core::parse_rfc3339(*l.record->created_at);
                keep = ref.value_or(l.record->trigger_at) > cutoff;
            }
            if (keep) kept.push_back(std::move(l));
            else ++removed;
        }
        if (removed == 0) return std::size_t{0};
        if (auto w = write_lines(home, kept); !w) return std::unexpected(w.error());
        return removed;
    });
    if (removed && *removed > 0)
        log::emit(log::Level::Info, REMINDER_STORE_TARGET, "Reminder GC completed",
                        {{"removed", fmt::format("{}", *removed)}});
    return removed;
}

std::optional<ReminderStatus> current_status(const fs::path& home, std::string_view id) {
    for (const auto& r : load_reminders_sync(home))
        if (r.id == id) return r.status;
    return std::nullopt;
}

ReminderResult<core::Timestamp> parse_time_spec(std::string_view text, core::Timestamp now) {
    const auto s = core::utf8::trim(text);
    if (auto t = core::parse_rfc3339(s)) return *t;
    // "2026-05-01T09:00:00+0800": the same instant with the offset's colon left out.
    if (s.size() == 24 && s[10] == 'T' && (s[19] == '+' || s[19] == '-')) {
        std::string with_colon = fmt::format("{}:{}", s.substr(0, 22), s.substr(22));
        bool digits = true;
        for (char c : s.substr(20)) digits = digits && c >= '0' && c <= '9';
        if (digits)
            if (auto t = core::parse_rfc3339(with_colon)) return *t;
    }
    if (s.empty()) return std::unexpected(std::string("Empty time specification"));

    std::int64_t total = 0;
    std::string digits;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c >= '0' && c <= '9') {
            digits += c;
            if (i + 1 == s.size())
                return std::unexpected(fmt::format("Number '{}' missing unit suffix. Use s/m/h/d (e.g. '{}m')", digits, digits));
            continue;
        }
        // A character of a multi-byte sequence is named whole.
        std::string_view shown = s.substr(i, std::max<std::size_t>(1, core::utf8::decode_at(s, i).length));
        if (digits.empty()) return std::unexpected(fmt::format("Unexpected character '{}' without preceding number", shown));
        std::int64_t number = 0;
        for (char d : digits) {
            if (number > (std::numeric_limits<std::int64_t>::max() - (d - '0')) / 10)
                return std::unexpected(fmt::format("Invalid number in time spec: '{}'", digits));
            number = number * 10 + (d - '0');
        }
        digits.clear();
        std::int64_t unit = 0;
        switch (c) {
            case 'd': unit = 86'400; break;
            case 'h': unit = 3'600; break;
            case 'm': unit = 60; break;
            case 's': unit = 1; break;
            default: return std::unexpected(fmt::format("Unknown time unit: '{}'. Use s/m/h/d", shown));
        }
        std::int64_t product = 0;
        if (__builtin_mul_overflow(number, unit, &product) || __builtin_add_overflow(total, product, &total))
            return std::unexpected(std::string("Time specification overflow"));
    }
    if (total == 0) return std::unexpected(fmt::format("Duration must be positive. Got: '{}'", s));
    // The instant must stay representable: nanoseconds since 1970 in 64 bits end in 2262.
    const auto now_ns = now.time_since_epoch().count();
    if (total > (std::numeric_limits<std::int64_t>::max() - now_ns) / 1'000'000'000)
        return std::unexpected(std::string("Time specification overflow"));
    return now + std::chrono::seconds(total);
}

ReminderResult<core::Timestamp> parse_time_spec(std::string_view text) { return parse_time_spec(text, core::now_utc()); }

}  // namespace vellomar::stores
