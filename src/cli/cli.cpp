#include "cli/cli.hpp"

namespace vellomar::cli {

namespace {

template <class Variant>
std::string_view name_of(const Variant& v) {
    return std::visit([](const auto& alt) -> std::string_view { return std::decay_t<decltype(alt)>::NAME; }, v);
}

template <class T>
concept HasSubcommand = requires(const T& t) { t.command; };

}  // namespace

std::string command_path(const Commands& command) {
    return std::visit(
        [](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            std::string path(C::NAME);
            if constexpr (std::is_same_v<C, commands::Agent>) {
                if (c.command) path.append(" ").append(name_of(*c.command));
            } else if constexpr (HasSubcommand<C>) {
                path.append(" ").append(name_of(c.command));
            }
            return path;
        },
        command);
}

}  // namespace vellomar::cli
