/*
 * Keeps a table of routes and picks the one that answers a method and path, or the status to
 * refuse with. Registration goes through `add`, which splits the pattern and indexes the row
 * either by its exact text or in an ordered list of patterns with parameters. `match` tries the
 * exact index first, then the ordered list, then the fallback, and chooses by method only after
 * the path is settled. Both indexes hold positions in `routes_`, so rows are only appended.
 */
#include "net/router.hpp"

namespace vellomar::net {

namespace {

// Always yields at least one segment: "/" gives one empty segment, and "/a/" gives "a" and an
// empty one, so a trailing slash is significant.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> out;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        out.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// The size test makes "{}" a literal segment.
bool is_param(const std::string& seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }
bool is_catch_all(const std::string& seg) { return is_param(seg) && seg[1] == '*'; }
bool is_literal_pattern(const std::vector<std::string>& segs) {
    return std::none_of(segs.begin(), segs.end(), is_param);
}

// Matches a pattern against the raw path; parameters are decoded afterwards.
bool match_pattern(const std::vector<std::string>& segs, std::string_view path,
                   std::vector<std::pair<std::string, std::string>>& raw) {
    raw.clear();
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    for (std::size_t i = 0; i < segs.size(); ++i) {
        const auto& seg = segs[i];
        if (is_catch_all(seg)) {
            if (path.empty()) return false;
            // Takes the rest of the path, slashes included, and ignores later pattern segments.
            // For "{*rest}" the name is the 4 characters from index 2. An empty rest does not
            // match.
            raw.emplace_back(seg.substr(2, seg.size() - 3), std::string(path));
            return true;
        }
        auto slash = path.find('/');
        auto part = path.substr(0, slash);
        bool last = slash == std::string_view::npos;
        if (is_param(seg)) {
            if (part.empty()) return false;
            raw.emplace_back(seg.substr(1, seg.size() - 2), std::string(part));
        } else if (part != seg) {
            return false;
        }
        // Pattern and path must end together: "/a" does not match "/a/", nor "/a/{id}" the path
        // "/a".
        if (i + 1 == segs.size()) return last;
        if (last) return false;
        path.remove_prefix(slash + 1);
    }
    return false;
}

}  // namespace

Router& Router::add(std::string method, std::string pattern, Handler handler, RouteOptions options) {
    auto segs = split_path(pattern);
    // The position the new row will have; it is taken, and the pattern used as key, before the
    // push below moves the pattern away.
    std::size_t index = routes_.size();
    if (is_literal_pattern(segs)) literal_[pattern].push_back(index);
    else patterned_.push_back(index);
    routes_.push_back(Route{std::move(method), std::move(pattern), std::move(handler), options, std::move(segs)});
    return *this;
}

Router& Router::get(std::string pattern, Handler handler, RouteOptions options) {
    return add("GET", std::move(pattern), std::move(handler), options);
}
Router& Router::post(std::string pattern, Handler handler, RouteOptions options) {
    return add("POST", std::move(pattern), std::move(handler), options);
}

Router& Router::websocket(std::string pattern, WsHandler handler) {
    add("GET", std::move(pattern), Handler{});
    // `add` takes only a plain Handler, so an empty one is registered and replaced at once in the
    // row just appended.
    routes_.back().target = std::move(handler);
    return *this;
}

Router& Router::sse(std::string method, std::string pattern, SseHandler handler, RouteOptions options) {
    add(std::move(method), std::move(pattern), Handler{}, options);
    routes_.back().target = std::move(handler);
    return *this;
}

Router& Router::fallback(Handler handler) {
    fallback_ = Route{"GET", "", std::move(handler), {}, {}};
    return *this;
}

Router& Router::merge(Router other) {
    for (auto& r : other.routes_) {
        auto target = std::move(r.target);
        // Rows are added again because the other router's indexes count positions in its own
        // table. They land after the existing ones, so on the same pattern and method the merged
        // row wins in `match`.
        add(std::move(r.method), std::move(r.pattern), Handler{}, r.options);
        routes_.back().target = std::move(target);
    }
    // This router's own fallback is kept when both have one.
    if (!fallback_ && other.fallback_) fallback_ = std::move(other.fallback_);
    return *this;
}

// `wrap` sees each route with its current target still in place. Only rows present now are
// wrapped, so routes added or merged later keep their bare targets.
Router& Router::wrap_targets(const std::function<Target(const Route&)>& wrap) {
    for (auto& r : routes_) r.target = wrap(r);
    if (fallback_) fallback_->target = wrap(*fallback_);
    return *this;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
    Match m;
    std::vector<const Route*> on_path;
    std::vector<std::pair<std::string, std::string>> raw;
    std::vector<std::pair<std::string, std::string>> found_raw;

    // An exact path claims the request even if none of its rows has the method. With GET "/a/list"
    // and POST "/a/{id}", a POST to "/a/list" gets 405.
    if (auto it = literal_.find(std::string(path)); it != literal_.end())
        for (auto i : it->second) on_path.push_back(&routes_[i]);
    if (on_path.empty()) {
        // The first pattern that matches the path claims it, with all rows of that pattern.
        for (auto i : patterned_) {
            const auto& r = routes_[i];
            if (!on_path.empty()) {
                // Rows join by pattern text, so "/a/{id}" and "/a/{name}" are separate and the
                // earlier one takes the path.
                if (r.pattern == on_path.front()->pattern) on_path.push_back(&r);
                continue;
            }
            if (match_pattern(r.segments, path, raw)) {
                on_path.push_back(&r);
                found_raw = raw;
            }
        }
    }
    if (on_path.empty()) {
        if (fallback_ && (method == "GET" || method == "HEAD")) {
            m.route = &*fallback_;
            m.head_via_get = method == "HEAD";
            return m;
        }
        // A fallback answers GET and HEAD on any unclaimed path, so another method there is a 405
        // rather than a 404.
        m.status = fallback_ ? 405 : 404;
        if (fallback_) m.allow = "GET,HEAD";
        return m;
    }
    const Route* chosen = nullptr;
    // No early exit: among rows with the same method the last registered wins.
    for (auto* r : on_path)
        if (r->method == method) chosen = r;
    // A HEAD row of its own comes first. Otherwise a GET row stands in, but only one with a plain
    // Handler, not a WebSocket or SSE target.
    if (!chosen && method == "HEAD") {
        for (auto* r : on_path)
            if (r->method == "GET" && std::holds_alternative<Handler>(r->target)) chosen = r;
        m.head_via_get = chosen != nullptr;
    }
    if (!chosen) {
        m.status = 405;
        for (auto* r : on_path) {
            if (!m.allow.empty()) m.allow += ",";
            m.allow += r->method;
            if (r->method == "GET") m.allow += ",HEAD";
        }
        return m;
    }
    // Decoding waits until the path is split, so an escaped slash (%2F) stays inside its parameter
    // instead of starting a new segment. A value that fails to decode gives 400 before a route is
    // set.
    for (auto& [name, value] : found_raw) {
        auto decoded = percent_decode(value);
        if (!decoded) {
            m.status = 400;
            return m;
        }
        m.params.emplace_back(std::move(name), std::move(*decoded));
    }
    // Points at a row this router owns, so the result must not outlive it.
    m.route = chosen;
    return m;
}

}  // namespace vellomar::net
