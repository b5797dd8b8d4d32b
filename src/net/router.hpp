// The route table shared by every server of the program: {method, path pattern, handler} rows,
// a fallback for GET, and the matching rules (HEAD served by GET rows, 405 for a known path
// with another method). Patterns are literal segments, "{name}" for one segment and "{*name}"
// for the rest of the path; literal rows win over patterns.
#pragma once

#include "net/http.hpp"
#include "net/sse.hpp"
#include "net/websocket.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vellomar::net {

struct RouteOptions {
    std::size_t body_limit = 1024 * 1024;
};

class Router {
public:
    using Target = std::variant<Handler, WsHandler, SseHandler>;

    struct Route {
        std::string method;
        std::string pattern;
        Target target;
        RouteOptions options;
        std::vector<std::string> segments;  // the pattern split at '/'
    };

    // What a request resolves to: a route with its decoded parameters, or a status to answer
    // (404, 405 with the allowed methods, 400 for a parameter that does not decode).
    struct Match {
        const Route* route = nullptr;
        bool head_via_get = false;
        std::vector<std::pair<std::string, std::string>> params;
        int status = 0;
        std::string allow;
    };

    Router& add(std::string method, std::string pattern, Handler handler, RouteOptions options = {});
    Router& get(std::string pattern, Handler handler, RouteOptions options = {});
    Router& post(std::string pattern, Handler handler, RouteOptions options = {});
    Router& websocket(std::string pattern, WsHandler handler);
    Router& sse(std::string method, std::string pattern, SseHandler handler, RouteOptions options = {});
    // Answers GET and HEAD on every path no row claims; other methods there get 405.
    Router& fallback(Handler handler);
    // Appends the other table's rows (and its fallback when this one has none).
    Router& merge(Router other);
    // Replaces each row's target (the fallback's too) by what `wrap` makes of that row.
    Router& wrap_targets(const std::function<Target(const Route&)>& wrap);

    Match match(std::string_view method, std::string_view path) const;
    const Route* fallback_route() const { return fallback_ ? &*fallback_ : nullptr; }
    const std::vector<Route>& routes() const { return routes_; }

private:
    std::vector<Route> routes_;
    std::unordered_map<std::string, std::vector<std::size_t>> literal_;  // path -> rows
    std::vector<std::size_t> patterned_;
    std::optional<Route> fallback_;
};

}  // namespace vellomar::net
