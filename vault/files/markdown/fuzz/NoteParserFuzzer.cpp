// libFuzzer entry for the Markdown note parser: any bytes as a note must parse, list and rewrite its image
// references without a crash, and on short lines every scanner must agree with the ICU pattern it stands for.

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "vault/files/markdown/MarkdownDocumentParser.hpp"
#include "vault/files/markdown/MarkdownLineScanners.hpp"

namespace {

using namespace tessaril;

std::unique_ptr<icu::RegexPattern> compiled(const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError error;
    std::unique_ptr<icu::RegexPattern> result(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), error, status));
    if (U_FAILURE(status)) std::abort();
    return result;
}

std::string replaced(const icu::RegexPattern& pattern, const std::string& line, const char* format) {
    UErrorCode status = U_ZERO_ERROR;
    const auto input = icu::UnicodeString::fromUTF8(line);  // the matcher refers to it
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(input, status));
    std::string out;
    matcher->replaceAll(icu::UnicodeString::fromUTF8(format), status).toUTF8String(out);
    if (U_FAILURE(status)) std::abort();
    return out;
}

bool isWellFormed(const std::string& text) {
    std::string roundTrip;
    icu::UnicodeString::fromUTF8(text).toUTF8String(roundTrip);
    return roundTrip == text;
}

// ICU reads ill-formed UTF-8 as replacement characters, so the comparison is made on well-formed lines.
void compareWithIcu(const std::string& line) {
    static const struct {
        std::unique_ptr<icu::RegexPattern> pattern;
        const char* format;
        std::string (*scanner)(std::string_view);
    } steps[] = {
        {compiled(R"(!\[([^\]]*)\]\([^\)]*\))"), "$1", markdown_scan::replaceImagesWithAlt},
        {compiled(R"(\[([^\]]+)\]\([^\)]*\))"), "$1", markdown_scan::replaceLinksWithText},
        {compiled(R"(^\s{0,3}#{1,6}\s+)"), "", markdown_scan::removeHeadingMarker},
        {compiled(R"(^\s*>\s?)"), "", markdown_scan::removeQuoteMarker},
        {compiled(R"(^\s*(?:[-+*]|\d+[.)])\s+)"), "", markdown_scan::removeListMarker},
        {compiled(R"(<[^>]+>)"), "", markdown_scan::removeTags},
        {compiled(R"((\*\*|__|~~|`|\*|_))"), "", markdown_scan::removeEmphasisMarks},
    };
    for (const auto& step : steps)
        if (replaced(*step.pattern, line, step.format) != step.scanner(line)) std::abort();

    static const auto image = compiled(R"(!\[(?:\\.|[^\]])*\]\((<[^>]+>|(?:\\.|[^)])+)\))");
    UErrorCode status = U_ZERO_ERROR;
    const auto text = icu::UnicodeString::fromUTF8(line);
    std::unique_ptr<icu::RegexMatcher> matcher(image->matcher(text, status));
    // The backtracking pattern takes exponential time on some lines (runs of backslashes after "!["), which is why
    // the parser scans instead; the reference gets about a second and such a line is not compared.
    matcher->setTimeLimit(1000, status);
    const auto scanned = markdown_scan::imageMatches(line);
    std::size_t k = 0;
    while (matcher->find(status) && U_SUCCESS(status)) {
        if (k >= scanned.size()) std::abort();
        std::string prefix, group;
        text.tempSubString(0, matcher->start(status)).toUTF8String(prefix);
        matcher->group(1, status).toUTF8String(group);
        if (prefix.size() != scanned[k].start) std::abort();
        if (line.substr(scanned[k].destinationStart, scanned[k].destinationLength) != group) std::abort();
        ++k;
    }
    if (status == U_REGEX_TIME_OUT) return;
    if (k != scanned.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto fields = MarkdownDocumentParser::parse("item", 1, text, 0);
    if (fields.qualityScore != (fields.plainText.empty() ? 0.0 : 1.0)) std::abort();
    const auto references = MarkdownDocumentParser::imageReferences(text);
    std::size_t visits = 0;
    const auto same = MarkdownDocumentParser::rewritingImageReferences(
        text, [&](const std::string& destination) -> std::optional<std::string> {
            ++visits;
            return destination;
        });
    if (same != text || visits != references.size()) std::abort();
    for (const auto& reference : references) (void)MarkdownDocumentParser::localFileURL(reference, "/v/files/a/n.md");
    if (size <= 256 && isWellFormed(text) && text.find('\n') == std::string::npos) compareWithIcu(text);
    return 0;
}
