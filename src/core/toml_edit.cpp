#include "core/toml_edit.hpp"

#include <fmt/core.h>
#include <toml++/toml.h>

#include <sstream>

namespace vellomar::core {

Result<std::string> set_toml_string(std::string_view document, std::string_view table, std::string_view key,
                                    std::size_t position, std::string_view value) {
    toml::table doc;
    try {
        doc = toml::parse(document);
    } catch (const toml::parse_error& e) {
        return fail(Error::toml(std::string(e.description())));
    }
    auto* node = doc.get(table);
    if (!node) return fail(Error::config(fmt::format("missing table `{}`", table)));
    if (auto* t = node->as_table()) {
        t->insert_or_assign(key, std::string(value));
    } else if (auto* a = node->as_array(); a && position < a->size()) {
        a->replace(a->cbegin() + static_cast<std::ptrdiff_t>(position), std::string(value));
    } else {
        return fail(Error::config(fmt::format("`{}` is not a table", table)));
    }
    std::ostringstream out;
    out << doc << '\n';
    return out.str();
}

}  // namespace vellomar::core
