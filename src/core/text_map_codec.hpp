// A record field that is a map of names to texts (a server's environment, a person's handles
// per channel): in TOML a table or inline table of strings, in JSON an object of strings.
#pragma once

#include "core/record_io.hpp"

#include <map>
#include <string>

namespace vellomar::core::record {

// Names come as the document has them; a name given twice keeps its last value where the
// format's reader lets one through (the JSON repeat rule for free-form maps).
struct TextMapCodec {
    using value_type = std::map<std::string, std::string>;
    static constexpr Shape shape = Shape::Plain;
    static Failure read(const Node& n, value_type& out, const KeyPath& at);
    // An inline table, names quoted, in name order.
    static void write(Writer& w, std::string& out, const value_type& v);
};

}  // namespace vellomar::core::record
