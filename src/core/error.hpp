// The shared error of Vellomar: eight area kinds carrying a text, and three kinds that carry
// an error of the I/O layer, the JSON layer or the TOML reader. Result<T> holds a value or one.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace vellomar::core {

class Error {
public:
    enum class Kind { Config, Agent, Container, Security, Memory, Gateway, Channel, Bridge, Io, Json, Toml };

    Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    static Error config(std::string d) { return {Kind::Config, std::move(d)}; }
    static Error agent(std::string d) { return {Kind::Agent, std::move(d)}; }
    static Error container(std::string d) { return {Kind::Container, std::move(d)}; }
    static Error security(std::string d) { return {Kind::Security, std::move(d)}; }
    static Error memory(std::string d) { return {Kind::Memory, std::move(d)}; }
    static Error gateway(std::string d) { return {Kind::Gateway, std::move(d)}; }
    static Error channel(std::string d) { return {Kind::Channel, std::move(d)}; }
    static Error bridge(std::string d) { return {Kind::Bridge, std::move(d)}; }
    // The carried layer errors keep their own message; the kind adds only the prefix.
    static Error io(std::string message) { return {Kind::Io, std::move(message)}; }
    static Error io(const std::error_code& ec) { return {Kind::Io, ec.message()}; }
    static Error json(std::string message) { return {Kind::Json, std::move(message)}; }
    static Error toml(std::string message) { return {Kind::Toml, std::move(message)}; }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    std::string to_string() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    Kind kind_;
    std::string detail_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for the failing side: `return fail(Error::config("..."));`
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace vellomar::core

namespace vellomar {
using core::Error;
using core::Result;
}  // namespace vellomar
