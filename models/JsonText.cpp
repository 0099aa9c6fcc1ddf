/*
 * Writes a JSON value as text, either in one dump or through a recursive writer that does its own
 * line breaks. nlohmann's own indentation puts no space before a colon, so the pretty layout uses
 * the library only for keys, scalars and empty containers.
 */
#include "models/JsonText.hpp"
#include "platform/JsonSlashes.hpp"

namespace tessaril::models {
namespace {

std::string escapeSlashes(const std::string& text) {
    return platform::withEscapedSlashes(text);
}

// Invalid UTF-8 is written as the replacement character; the library's default would throw.
std::string leaf(const nlohmann::json& value) {
    // Slashes can only occur inside strings, so escaping them in the dumped text is exact.
    return escapeSlashes(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Members stand one level deeper than their closing bracket: at depth 0 they get two spaces and
// the bracket none. Empty objects and arrays go through leaf and stay "{}" and "[]".
void writePretty(const nlohmann::json& value, int depth, std::string& out) {
    const std::string indent(static_cast<std::size_t>(depth + 1) * 2, ' ');
    const std::string closing(static_cast<std::size_t>(depth) * 2, ' ');
    if (value.is_object() && !value.empty()) {
        out += "{\n";
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ",\n";
            first = false;
            out += indent + leaf(nlohmann::json(it.key())) + " : ";
            writePretty(it.value(), depth + 1, out);
        }
        out += "\n" + closing + "}";
    } else if (value.is_array() && !value.empty()) {
        out += "[\n";
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ",\n";
            first = false;
            out += indent;
            writePretty(element, depth + 1, out);
        }
        out += "\n" + closing + "]";
    } else {
        out += leaf(value);
    }
}

}  // namespace

std::string jsonText(const nlohmann::json& value, JsonLayout layout) {
    if (layout == JsonLayout::compact) return leaf(value);
    std::string out;
    writePretty(value, 0, out);
    return out;
}

}  // namespace tessaril::models
