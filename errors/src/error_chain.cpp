/*
 * Follows source() links from the outermost error until null, giving each cause one arrow.
 */
#include "errors/error_chain.hpp"

namespace errors {

std::string chain_text(const Error& error) {
    std::string text = error.message();
    const Error* cause = error.source();
    if (cause == nullptr) {
        return text;
    }
    text += "\nCaused by:\n";
    while (true) {
        text += "  -> ";
        text += cause->message();
        cause = cause->source();
        if (cause == nullptr) {
            return text;
        }
        // Written only before another cause, so no newline trails.
        text += '\n';
    }
}

}  // namespace errors
