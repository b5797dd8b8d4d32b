// The one error of the local inference library: every fallible operation of the engine, the model
// catalogue and the backends gives its value or an InferenceError, shown by `to_string`.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace vellomar::inference {

class InferenceError {
public:
    enum class Kind : std::uint8_t {
        ModelNotFound,
        BackendUnavailable,
        OutOfMemory,
        GenerationFailed,
        ModelAlreadyLoaded,
        NoModelLoaded,
        InvalidModelFormat,
        Config,
        Http,
        Io,
        Other,
    };

    static InferenceError model_not_found(std::string name) { return {Kind::ModelNotFound, std::move(name)}; }
    static InferenceError backend_unavailable(std::string backend, std::string reason) {
        return {Kind::BackendUnavailable, std::move(backend), std::move(reason)};
    }
    static InferenceError out_of_memory(std::uint64_t need_mb, std::uint64_t available_mb);
    static InferenceError generation_failed(std::string text) { return {Kind::GenerationFailed, std::move(text)}; }
    static InferenceError model_already_loaded(std::string name) { return {Kind::ModelAlreadyLoaded, std::move(name)}; }
    static InferenceError no_model_loaded() { return {Kind::NoModelLoaded, {}}; }
    static InferenceError invalid_model_format(std::string text) { return {Kind::InvalidModelFormat, std::move(text)}; }
    static InferenceError config(std::string text) { return {Kind::Config, std::move(text)}; }
    static InferenceError http(std::string text) { return {Kind::Http, std::move(text)}; }
    // The operating system's own description is what the text carries.
    static InferenceError io(const std::error_code& ec) { return {Kind::Io, ec.message()}; }
    static InferenceError io(std::string description) { return {Kind::Io, std::move(description)}; }
    static InferenceError other(std::string text) { return {Kind::Other, std::move(text)}; }

    Kind kind() const { return kind_; }
    // The carried text (the backend's name for BackendUnavailable).
    const std::string& detail() const { return first_; }
    std::string to_string() const;

    friend bool operator==(const InferenceError&, const InferenceError&) = default;

private:
    InferenceError(Kind kind, std::string first, std::string second = {})
        : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

    Kind kind_;
    std::string first_;
    std::string second_;
};

template <class T>
using InferenceResult = std::expected<T, InferenceError>;

}  // namespace vellomar::inference
