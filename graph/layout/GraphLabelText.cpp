#include "graph/layout/GraphLabelText.hpp"

#include <memory>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

namespace tessaril::graph {

namespace {

// Byte offsets of the character boundaries of a UTF-8 text, 0 and its size included.
std::vector<std::size_t> characterBoundaries(std::string_view text) {
    std::vector<std::size_t> bounds{0};
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) {
        for (std::size_t i = 1; i <= text.size(); ++i) bounds.push_back(i);
        return bounds;
    }
    breaks->setText(unicode);
    // UTF-16 boundaries mapped back to UTF-8 offsets by converting each prefix's length.
    int32_t previous = 0;
    std::size_t bytes = 0;
    for (int32_t at = breaks->next(); at != icu::BreakIterator::DONE; at = breaks->next()) {
        std::string piece;
        unicode.tempSubStringBetween(previous, at).toUTF8String(piece);
        bytes += piece.size();
        bounds.push_back(bytes);
        previous = at;
    }
    return bounds;
}

}  // namespace

std::string graphShortName(std::string_view name) {
    const auto bounds = characterBoundaries(name);
    const std::size_t count = bounds.size() - 1;
    if (count <= 24) return std::string(name);
    const std::string text = [&] {
        // Ill-formed bytes were replaced while splitting; rebuild from the converted text so cuts stay valid.
        std::string converted;
        icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size()))).toUTF8String(converted);
        return converted;
    }();
    return text.substr(0, bounds[11]) + "\u2026" + text.substr(bounds[count - 10]);
}

}  // namespace tessaril::graph
