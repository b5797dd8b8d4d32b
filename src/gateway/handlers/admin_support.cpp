#include "gateway/handlers/admin_support.hpp"

#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/toml.hpp"
#include "core/utf8.hpp"
#include "gateway/handlers/agent_snapshots.hpp"
#include "gateway/handlers/method.hpp"
#include "gateway/server/app_state.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellomar::gateway::handlers::admin {

using json = nlohmann::json;
using core::tree::Node;

namespace {

constexpr std::size_t BLOCK = 64 * 1024;

bool ends_with(std::string_view s, std::string_view tail) { return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail; }

}  // namespace

bool is_secret_key(std::string_view raw) {
    const std::string key = core::utf8::ascii_lower(raw);
    if (ends_with(key, "_enc") || key.find("secret") != std::string::npos || key.find("password") != std::string::npos)
        return true;
    return key == "token" || ends_with(key, "_token") || key == "key" || ends_with(key, "_key") || key == "api_key" ||
           key == "authorization" || key == "cookie";
}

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
    Page page{std::min(fallback, MAX_PAGE), 0};
    if (!params.is_object()) return page;
    auto whole = [&](std::string_view key) -> std::expected<std::optional<std::uint64_t>, std::string> {
        auto it = params.find(key);
        if (it == params.end() || it->is_null()) return std::nullopt;
        if (it->is_number_unsigned()) return it->get<std::uint64_t>();
        if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
        return std::unexpected(wrong_kind(key, "a non-negative integer"));
    };
    auto limit = whole("limit");
    if (!limit) return std::unexpected(limit.error());
    auto offset = whole("offset");
    if (!offset) return std::unexpected(offset.error());
    if (*limit) page.limit = std::clamp<std::uint64_t>(**limit, 1, MAX_PAGE);
    if (*offset) page.offset = **offset;
    return page;
}

std::expected<std::optional<std::string>, std::string> opt_text(const json& params, std::string_view key) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find(key);
    if (it == params.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return std::unexpected(wrong_kind(key, "a string"));
    return it->get<std::string>();
}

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
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    pos_ = static_cast<std::uint64_t>(st.st_size);
}

ReverseLines::ReverseLines(ReverseLines&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), pos_(o.pos_), buf_(std::move(o.buf_)), first_(o.first_) {}

ReverseLines& ReverseLines::operator=(ReverseLines&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        pos_ = o.pos_;
        buf_ = std::move(o.buf_);
        first_ = o.first_;
    }
    return *this;
}

ReverseLines::~ReverseLines() {
    if (fd_ >= 0) ::close(fd_);
}

bool ReverseLines::fill() {
    if (fd_ < 0 || pos_ == 0) return false;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(pos_, BLOCK));
    std::string block(want, '\0');
    std::size_t got = 0;
    while (got < want) {
        const auto n = ::pread(fd_, block.data() + got, want - got, static_cast<off_t>(pos_ - want + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            pos_ = 0;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    pos_ -= want;
    buf_.insert(0, block);
    return true;
}

std::optional<std::string> ReverseLines::next() {
    if (fd_ < 0) return std::nullopt;
    if (first_) {
        first_ = false;
        // Whatever follows the last line feed is a line still being written.
        while (true) {
            const auto nl = buf_.rfind('\n');
            if (nl != std::string::npos) {
                buf_.resize(nl + 1);
                break;
            }
            if (!fill()) {
                buf_.clear();
                return std::nullopt;
            }
        }
    }
    while (true) {
        // buf_ ends with the line feed of the line to hand out next (or is that line's start).
        if (!buf_.empty() && buf_.back() == '\n') buf_.pop_back();
        auto nl = buf_.rfind('\n');
        while (nl == std::string::npos && fill()) nl = buf_.rfind('\n');
        std::string line;
        if (nl == std::string::npos) {
            if (buf_.empty()) return std::nullopt;
            line = std::move(buf_);
            buf_.clear();
        } else {
            line = buf_.substr(nl + 1);
            buf_.resize(nl + 1);
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) return line;
        if (buf_.empty() && pos_ == 0) return std::nullopt;
    }
}

ReverseLog::ReverseLog(std::vector<std::filesystem::path> files) : files_(std::move(files)) {}

std::optional<std::string> ReverseLog::next() {
    while (true) {
        if (!current_) {
            if (files_.empty()) return std::nullopt;
            current_.emplace(files_.back());
            files_.pop_back();
        }
        if (auto line = current_->next()) return line;
        current_.reset();
    }
}

LinePage read_line_page(ReverseLog& log, const Page& page, const std::function<std::optional<json>(std::string_view)>& keep) {
    LinePage out;
    std::uint64_t skipped = 0;
    while (auto line = log.next()) {
        auto record = keep(*line);
        if (!record) continue;
        if (skipped < page.offset) {
            ++skipped;
            continue;
        }
        if (out.entries.size() == page.limit) {
            out.more = true;
            break;
        }
        out.entries.push_back(std::move(*record));
    }
    return out;
}

std::filesystem::path evolution_events_dir(const std::filesystem::path& home) {
    if (auto dir = core::env::text("EVOLUTION_EVENTS_DIR"); dir && !dir->empty()) return *dir;
    return home / "evolution" / "events";
}

std::vector<std::filesystem::path> evolution_event_files(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& p = it->path();
        if (p.extension() == ".jsonl" && it->is_regular_file(ec)) files.push_back(p);
    }
    // "<date>.jsonl" sorts before "<date>-1.jsonl", its continuation, which is what time order wants.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
        auto key = [](const std::filesystem::path& p) {
            auto stem = p.stem().string();
            const auto dash = stem.size() > 10 ? stem.substr(10) : std::string();
            std::uint64_t seq = 0;
            if (dash.size() > 1) seq = std::strtoull(dash.c_str() + 1, nullptr, 10);
            return std::pair(stem.substr(0, 10), seq);
        };
        return key(a) < key(b);
    });
    return files;
}

// ---- config.toml --------------------------------------------------------------------------

std::expected<ConfigDoc, std::string> read_config_doc(const std::filesystem::path& home) {
    const auto path = home / "config.toml";
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        if (ec) return std::unexpected(fmt::format("config.toml cannot be read, so it was left as it is: {}", ec.message()));
        return ConfigDoc{"", Node{}};
    }
    auto text = core::read_file(path);
    if (!text) return std::unexpected(fmt::format("config.toml cannot be read, so it was left as it is: {}", text.error().detail()));
    auto root = core::toml::parse(*text);
    if (!root) return std::unexpected(fmt::format("config.toml is not valid TOML, so it was left as it is: {}", root.error().detail()));
    return ConfigDoc{std::move(*text), std::move(*root)};
}

std::optional<std::string> write_config_doc(const std::filesystem::path& home, std::string_view text) {
    if (auto done = core::atomic_write(home / "config.toml", text); !done)
        return fmt::format("Failed to write config: {}", done.error().detail());
    return std::nullopt;
}

const Node* member(const Node& table, std::string_view key) {
    if (table.kind != Node::Kind::Table) return nullptr;
    for (const auto& e : table.entries)
        if (e.key == key) return &e.value;
    return nullptr;
}

std::shared_ptr<const agent::AgentRegistry> agents_scanned(server::AppState& app) {
    static std::mutex made;
    std::shared_ptr<AgentSnapshots> snapshots;
    {
        std::lock_guard lock(made);
        if (!app.agents) app.agents = std::make_shared<AgentSnapshots>(app.home / "agents");
        snapshots = app.agents;
    }
    return snapshots->rescan_blocking();
}

}  // namespace vellomar::gateway::handlers::admin
