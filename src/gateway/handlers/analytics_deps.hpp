// What the analytics methods read: the cost records of the model runs.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vellomar::stores {
class CostTelemetry;
}

namespace vellomar::gateway::handlers {

struct AnalyticsDeps {
    static constexpr std::string_view NAME = "analytics record";
    // The process's cost store (blocking); none: nothing was ever recorded; the error text when
    // the file is there and does not open.
    std::function<std::expected<std::shared_ptr<stores::CostTelemetry>, std::string>()> telemetry;

    // <home>/cost_telemetry.db, opened by the first call that finds the file: looking never
    // creates it. For a state built without the gateway's store.
    static std::shared_ptr<AnalyticsDeps> found_in(std::filesystem::path home);
};

}  // namespace vellomar::gateway::handlers
