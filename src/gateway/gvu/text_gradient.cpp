/*
 * Copies the caller's views into owned strings, so a gradient stays valid after the buffers it was
 * built from are gone.
 */
#include "gateway/gvu/text_gradient.hpp"

namespace vellomar::gateway::gvu {

TextGradient TextGradient::blocking(std::string_view source_layer, std::string_view target, std::string_view critique,
                                    std::string_view suggestion) {
    // Aggregate initialization follows the field order, so source_layer moves from first parameter
    // to fourth value; all four are strings, so a swap would still compile.
    return {std::string(target), std::string(critique), std::string(suggestion), std::string(source_layer), GradientSeverity::Blocking};
}

TextGradient TextGradient::advisory(std::string_view source_layer, std::string_view target, std::string_view critique,
                                    std::string_view suggestion) {
    return {std::string(target), std::string(critique), std::string(suggestion), std::string(source_layer), GradientSeverity::Advisory};
}

std::string_view to_string(GradientSeverity severity) { return severity == GradientSeverity::Blocking ? "blocking" : "advisory"; }

}  // namespace vellomar::gateway::gvu
