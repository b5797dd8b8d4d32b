/*
 * Reads the federation settings and pushes changed trust rows to each configured peer. from_toml
 * filters the peer list once; run_federation_cycle then loads the checkpoints, and for each peer
 * in turn exports the rows changed since its checkpoint, splits them into request bodies and posts
 * them in order. A peer that fails is logged and left at its old checkpoint while the others go
 * on. The checkpoints live in one FederationState, changed in memory during the cycle and saved
 * once at the end. File work and exports run on the blocking pool, not on the coroutine's own
 * thread.
 */
#include "gateway/federation/federation.hpp"

#include "core/async.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/platform.hpp"
#include "core/utf8.hpp"
#include "security/config_crypto.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include <unistd.h>

namespace vellomar::gateway::federation {

namespace {

constexpr std::string_view PUSHER_TARGET = "vellomar_gateway::wiki_trust_federation";
// Seven days of 86400 seconds, used for a peer with no usable checkpoint.
constexpr std::chrono::seconds LOOK_BACK{604800};

// Gives nullptr for a node that is not a table as well as for a key not found, so a setting of the
// wrong type reads as absent. The pointer goes into the given tree and is valid only as long as
// that tree.
const core::tree::Node* federation_child(const core::tree::Node& table, std::string_view key) {
    if (table.kind != core::tree::Node::Kind::Table) return nullptr;
    for (const auto& e : table.entries)
        if (e.key == key) return &e.value;
    return nullptr;
}

// Tests one dot-separated part of the host, counted from 0: for a host starting "172.20." part 1
// is 20, which lies within 16 to 31. Too few dots, an empty part or a non-digit gives false.
bool decimal_between(std::string_view host, std::size_t part, int lo, int hi) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < part; ++i) {
        start = host.find('.', start);
        if (start == std::string_view::npos) return false;
        ++start;
    }
    const auto end = host.find('.', start);
    const auto text = host.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // At most three digits get through, so the stoi below can neither throw nor overflow.
    if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    const int v = std::stoi(std::string(text));
    return v >= lo && v <= hi;
}

// Expects the host as filter_peer prepares it: lower case, without brackets, port or user part.
// The comparisons are on text, so an upper-case or bracketed host would slip past them.
bool refused_host(const std::string& host) {
    if (host.empty() || host.find('%') != std::string::npos) return true;
    for (std::string_view exact : {"localhost", "0.0.0.0", "0", "0.0", "0.0.0", "::1"})
        if (host == exact) return true;
    if (host.ends_with(".localhost")) return true;
    for (std::string_view prefix : {"127.", "10.", "169.254.", "192.168.", "fe80:", "fc", "fd", "::ffff:"})
        if (host.starts_with(prefix)) return true;
    // Only part of these two ranges is refused, so a prefix is not enough and the second number
    // decides: 172.16 to 172.31, and 100.64 to 100.127.
    if (host.starts_with("172.") && decimal_between(host, 1, 16, 31)) return true;
    if (host.starts_with("100.") && decimal_between(host, 1, 64, 127)) return true;
    return false;
}

// An empty result means the push names no sender. A name that is not UTF-8 is dropped because it
// has to go into a JSON body.
std::optional<std::string> this_host_name() {
    char buf[256] = {};
    // The last byte of the zeroed buffer is kept out of the call, so the name stays terminated
    // even if it is cut off.
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    std::string name(buf);
    if (!core::is_valid_utf8(name)) return std::nullopt;
    return name;
}

// Parses without exceptions. A body that is not JSON, lacks "applied" or holds a negative or
// fractional value counts as 0, so a 2xx answer that cannot be read shows up as a partial push
// rather than a failed one.
std::uint64_t applied_of(std::string_view body) {
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_object()) return 0;
    auto it = doc.find("applied");
    if (it == doc.end() || !it->is_number_unsigned()) return 0;
    return it->get<std::uint64_t>();
}

// The peer's rows as request bodies, each within both limits of a receiver.
std::vector<std::pair<std::string, std::size_t>> chunk_bodies(const std::vector<FederatedTrustUpdate>& updates,
                                                              const std::optional<std::string>& from, const PushOptions& options) {
    std::vector<std::pair<std::string, std::size_t>> bodies;
    // The size of a body with no rows, as the fixed cost that each request starts from.
    const auto envelope = push_body_json(FEDERATION_SCHEMA_VERSION, from, {}).size();
    std::vector<std::string> chunk;
    std::size_t bytes = envelope;
    // Each body is paired with its row count, which the cycle later compares with what the peer
    // says it applied. The empty check keeps the final flush from sending a request without rows.
    auto flush = [&] {
        if (chunk.empty()) return;
        bodies.emplace_back(push_body_json(FEDERATION_SCHEMA_VERSION, from, chunk), chunk.size());
        chunk.clear();
        bytes = envelope;
    };
    for (const auto& u : updates) {
        auto text = update_json(u);
        const auto cost = text.size() + (chunk.empty() ? 0 : 1);
        // With a limit of 100 bytes, an envelope of 40 and rows of 30, the first row brings the
        // total to 70; the second would need 31 with its comma, making 101, so it starts a new
        // body. A row too large on its own is still sent, alone, since an empty chunk is never
        // flushed.
        if (!chunk.empty() && (chunk.size() >= options.max_updates_per_request || bytes + cost > options.max_body_bytes)) flush();
        // Worked out again rather than taken from cost, because a flush just before leaves the
        // chunk empty and the row then needs no comma.
        bytes += text.size() + (chunk.empty() ? 0 : 1);
        chunk.push_back(std::move(text));
    }
    flush();
    return bodies;
}

}  // namespace

std::optional<std::string> filter_peer(std::string_view entry) {
    const auto trimmed = core::utf8::trim(entry);
    if (!trimmed.starts_with("https://") && !trimmed.starts_with("http://")) return std::nullopt;
    // The authority ends at the first slash, question mark or hash. Text up to the last "@" is
    // user information and is cut off, so that the host itself is tested and not what stands
    // before it.
    auto rest = trimmed.substr(trimmed.find("://") + 3);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host_view;
    // A bracketed IPv6 host has colons of its own, so it is read up to the closing bracket;
    // elsewhere the last colon starts the port, and without one the whole text is the host.
    if (authority.starts_with("[")) {
        const auto inner = authority.substr(1);
        host_view = inner.substr(0, inner.find(']'));
    } else {
        host_view = authority.substr(0, authority.rfind(':'));
    }
    std::string host(host_view);
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (refused_host(host)) return std::nullopt;
    // The URL is kept as it was written, not lower-cased. Trailing slashes go because the request
    // path, which begins with one, is appended directly.
    std::string kept(trimmed);
    while (kept.ends_with('/')) kept.pop_back();
    return kept;
}

std::optional<std::string> FederationConfig::shared_secret_from_toml(const core::tree::Node& root,
                                                                     const std::filesystem::path& home) {
    const auto* wiki = federation_child(root, "wiki");
    const auto* tf = wiki ? federation_child(*wiki, "trust_feedback") : nullptr;
    const auto* fed = tf ? federation_child(*tf, "federation") : nullptr;
    if (!fed || fed->kind != core::tree::Node::Kind::Table) return std::nullopt;
    // The sealed form first; decrypt_config_field gives none for empty or absent values.
    return security::decrypt_config_field(*tf, "federation", "shared_secret", home);
}

// Settings of the wrong type are passed over and leave the default in place; nothing is reported.
FederationConfig FederationConfig::from_toml(const core::tree::Node& root, const std::filesystem::path& home) {
    using Kind = core::tree::Node::Kind;
    FederationConfig c;
    const auto* wiki = federation_child(root, "wiki");
    const auto* tf = wiki ? federation_child(*wiki, "trust_feedback") : nullptr;
    const auto* fed = tf ? federation_child(*tf, "federation") : nullptr;
    if (!fed || fed->kind != Kind::Table) return c;
    if (const auto* v = federation_child(*fed, "enabled"); v && v->kind == Kind::Boolean) c.enabled = v->boolean;
    // Clamped as a signed number before the cast, so a negative value becomes 1 instead of a huge
    // unsigned one; 0 also gives 1, and 1000 gives 720.
    if (const auto* v = federation_child(*fed, "interval_hours"); v && v->kind == Kind::Integer)
        c.interval_hours = static_cast<std::uint64_t>(std::clamp<std::int64_t>(v->integer, 1, 720));
    c.shared_secret = shared_secret_from_toml(root, home);
    if (const auto* v = federation_child(*fed, "peers"); v && v->kind == Kind::Array)
        for (const auto& item : v->items)
            if (item.kind == Kind::String)
                if (auto peer = filter_peer(item.text)) c.peers.push_back(std::move(*peer));
    if (const auto* v = federation_child(*fed, "state_path"); v && v->kind == Kind::String) c.state_path = v->text;
    // With no peer left after filtering there is nothing to push to, so this overrides enabled =
    // true in the file.
    if (c.peers.empty()) c.enabled = false;
    return c;
}

std::filesystem::path FederationConfig::checkpoint_path() const {
    if (state_path) return *state_path;
    return core::platform::home_dir() / ".vellomar" / "wiki_trust_federation.json";
}

FederationState FederationState::load(const std::filesystem::path& path) {
    FederationState state;
    auto text = core::read_file(path);
    if (!text) return state;
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_object()) return state;
    auto it = doc.find("last_pushed");
    if (it == doc.end() || !it->is_object()) return state;
    for (const auto& [peer, at] : it->items()) {
        // One entry that is not a string discards the whole file, including entries already read,
        // and each peer then starts from the look-back. A string that is not a valid time is kept
        // here and affects only its own peer, in since().
        if (!at.is_string()) return FederationState{};
        state.last_pushed_[peer] = at.get<std::string>();
    }
    return state;
}

// Errors are dropped because a lost save costs only repetition: the next cycle starts from the
// older checkpoints and sends those rows again.
void FederationState::save(const std::filesystem::path& path) const {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    nlohmann::json doc{{"last_pushed", nlohmann::json(last_pushed_)}};
    (void)core::atomic_write(path, doc.dump(2));
}

core::Timestamp FederationState::since(const std::string& peer, core::Timestamp now) const {
    if (auto it = last_pushed_.find(peer); it != last_pushed_.end())
        if (auto at = core::parse_rfc3339(it->second)) return *at;
    return now - LOOK_BACK;
}

// The key is the peer URL as filter_peer left it, so a peer respelled in the config starts anew
// with the look-back. Entries of peers no longer configured stay in the file.
void FederationState::set(const std::string& peer, core::Timestamp at) { last_pushed_[peer] = core::to_rfc3339(at); }

// The result is success even when peers fail; their failures appear only in the log. config and
// options are held by reference across suspensions, so the caller must keep both alive until the
// awaitable has finished.
boost::asio::awaitable<core::Result<void>> run_federation_cycle(const FederationConfig& config, std::shared_ptr<WikiTrustStore> store,
                                                                const PushOptions& options) {
    const auto clock = options.clock ? options.clock : std::function<core::Timestamp()>(core::now_utc);
    const auto path = config.checkpoint_path();
    auto load = [&path] { return FederationState::load(path); };
    auto state = co_await core::on_blocking_pool(std::move(load));
    const net::HttpClient client(options.client);
    // The outer optional says whether the caller chose at all: unset means this host's name, while
    // set with an empty inner value sends no name.
    const auto from = options.from ? *options.from : this_host_name();
    for (const auto& peer : config.peers) {
        // Without a secret, an http peer is still pushed to, with no Authorization header. The
        // prefix test relies on filter_peer keeping lower-case schemes only.
        if (config.shared_secret && peer.starts_with("http://")) {
            log::emit(log::Level::Warn, PUSHER_TARGET, "federation peer skipped: the shared secret is only sent over https", {{"peer", peer}});
            continue;
        }
        // Taken before the export: a row that changes while the push is under way goes next time.
        const auto started = clock();
        const auto since = state.since(peer, started);
        auto run_export = [&store, since] { return store->export_federated(since); };
        auto exported = co_await core::on_blocking_pool(std::move(run_export));
        if (!exported) {
            log::emit(log::Level::Warn, PUSHER_TARGET, "federation export failed", {{"peer", peer}, {"error", exported.error().to_string()}});
            continue;
        }
        // The checkpoint is left alone here, as no request was made.
        if (exported->empty()) {
            log::emit(log::Level::Debug, PUSHER_TARGET, "no trust deltas to push", {{"peer", peer}});
            continue;
        }
        const auto bodies = chunk_bodies(*exported, from, options);
        std::uint64_t sent = 0, applied = 0;
        bool accepted = true;
        for (const auto& [text, count] : bodies) {
            net::ClientRequest req("POST", peer + std::string(FEDERATION_PATH));
            req.body = text;
            req.headers.emplace_back("Content-Type", "application/json");
            if (config.shared_secret) req.headers.emplace_back("Authorization", "Bearer " + *config.shared_secret);
            req.timeout = options.timeout;
            // Connecting may not take longer than the time allowed for the whole exchange.
            req.connect_timeout = std::min(req.connect_timeout, options.timeout);
            auto res = co_await client.request(std::move(req));
            if (!res) {
                log::emit(log::Level::Warn, PUSHER_TARGET, "federation push failed — keeping checkpoint", {{"peer", peer}, {"error", res.error().to_string()}});
                accepted = false;
                break;
            }
            if (!res->ok()) {
                log::emit(log::Level::Warn, PUSHER_TARGET, "federation push rejected — keeping checkpoint",
                          {{"peer", peer}, {"status", std::to_string(res->status)}});
                accepted = false;
                break;
            }
            sent += count;
            applied += applied_of(res->body);
        }
        // Bodies accepted before the failure are not remembered, so the next cycle exports and
        // sends all of this peer's rows since the old checkpoint again.
        if (!accepted) continue;
        // A partial push is counted and logged, but the checkpoint still moves below, because
        // every request was answered 2xx.
        if (applied < sent) {
            if (options.metrics) options.metrics->wiki_trust_federation_partial.fetch_add(1, std::memory_order_relaxed);
            log::emit(log::Level::Warn, PUSHER_TARGET, "federation push partial: receiver dropped some updates",
                      {{"peer", peer}, {"sent", std::to_string(sent)}, {"applied", std::to_string(applied)}, {"gap", std::to_string(sent - applied)}});
        } else {
            log::emit(log::Level::Info, PUSHER_TARGET, "federation push ok", {{"peer", peer}, {"count", std::to_string(sent)}});
        }
        // The export compares whole seconds and takes rows strictly after the checkpoint, so the
        // checkpoint stays a second behind the export: rows of that same second go again (the
        // receiver skips what it already holds) rather than never.
        state.set(peer, std::chrono::floor<std::chrono::seconds>(started) - std::chrono::seconds(1));
    }
    // Runs once after the last peer, so a cycle cut short before this point loses its new
    // checkpoints and repeats those pushes.
    auto save = [&state, &path] { state.save(path); };
    co_await core::on_blocking_pool(std::move(save));
    co_return core::Result<void>{};
}

}  // namespace vellomar::gateway::federation
