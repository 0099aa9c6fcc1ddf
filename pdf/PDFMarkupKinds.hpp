#pragma once

#include <cmath>
#include <map>
#include <string>

// The markup tools, colours, underline styles and annotation categories, as plain enumerations with no
// dependency, and the markup preferences with their stored form, so the shell's values and the reader's
// logic share one definition. Inline: the shell uses them without linking the reader.
namespace tessaril::pdf {

enum class PDFMarkupTool { highlight, underline, strikeOut };
enum class PDFMarkupColor { yellow = 0, green = 1, blue = 2, pink = 3, purple = 4, cyan = 5, black = 6 };
enum class PDFUnderlineStyle { straight = 0, squiggly = 1 };
enum class PDFAnnotationCategory { highlight, underline, strikeOut, note };

struct PDFTextMarkupPreferences {
    PDFMarkupColor highlightColor = PDFMarkupColor::blue;
    PDFMarkupColor underlineColor = PDFMarkupColor::black;
    PDFMarkupColor strikeOutColor = PDFMarkupColor::black;
    PDFUnderlineStyle underlineStyle = PDFUnderlineStyle::straight;

    PDFMarkupColor color(PDFMarkupTool tool) const;
    void setColor(PDFMarkupTool tool, PDFMarkupColor color);
    // "pdf_markup_<tool>_color" and "pdf_markup_underline_style" as numbers.
    std::map<std::string, double> dictionaryRepresentation() const;
    // Never fails: unknown, out-of-range or non-finite values keep the defaults.
    static PDFTextMarkupPreferences fromDictionary(const std::map<std::string, double>& dictionary);
    bool operator==(const PDFTextMarkupPreferences&) const = default;
};

inline PDFMarkupColor PDFTextMarkupPreferences::color(PDFMarkupTool tool) const {
    switch (tool) {
        case PDFMarkupTool::highlight: return highlightColor;
        case PDFMarkupTool::underline: return underlineColor;
        case PDFMarkupTool::strikeOut: return strikeOutColor;
    }
    return highlightColor;
}

inline void PDFTextMarkupPreferences::setColor(PDFMarkupTool tool, PDFMarkupColor value) {
    switch (tool) {
        case PDFMarkupTool::highlight: highlightColor = value; break;
        case PDFMarkupTool::underline: underlineColor = value; break;
        case PDFMarkupTool::strikeOut: strikeOutColor = value; break;
    }
}

inline std::map<std::string, double> PDFTextMarkupPreferences::dictionaryRepresentation() const {
    return {{"pdf_markup_highlight_color", static_cast<double>(static_cast<int>(highlightColor))},
            {"pdf_markup_underline_color", static_cast<double>(static_cast<int>(underlineColor))},
            {"pdf_markup_strikeOut_color", static_cast<double>(static_cast<int>(strikeOutColor))},
            {"pdf_markup_underline_style", static_cast<double>(static_cast<int>(underlineStyle))}};
}

// Each number rounded half away from zero; a colour only within 0...6, the underline squiggly for 1 alone.
inline PDFTextMarkupPreferences PDFTextMarkupPreferences::fromDictionary(const std::map<std::string, double>& dictionary) {
    PDFTextMarkupPreferences result;
    const auto rounded = [&](const char* key, double& value) {
        const auto found = dictionary.find(key);
        if (found == dictionary.end() || !std::isfinite(found->second)) return false;
        value = std::round(found->second);
        return true;
    };
    const struct {
        const char* key;
        PDFMarkupColor& target;
    } colours[] = {{"pdf_markup_highlight_color", result.highlightColor},
                   {"pdf_markup_underline_color", result.underlineColor},
                   {"pdf_markup_strikeOut_color", result.strikeOutColor}};
    for (const auto& colour : colours) {
        double value = 0;
        if (rounded(colour.key, value) && value >= 0 && value <= 6)
            colour.target = static_cast<PDFMarkupColor>(static_cast<int>(value));
    }
    double style = 0;
    if (dictionary.count("pdf_markup_underline_style"))
        result.underlineStyle = rounded("pdf_markup_underline_style", style) && style == 1 ? PDFUnderlineStyle::squiggly
                                                                                          : PDFUnderlineStyle::straight;
    return result;
}

}  // namespace tessaril::pdf
