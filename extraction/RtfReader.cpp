/*
 * Turns RTF bytes into the UTF-8 text a reader would see, in one forward pass. The loop in
 * rtfPlainText tells braces, raw text, hex escapes, symbols and control words apart, while a stack
 * of GroupState holds the settings that end with a group. Bytes from hex escapes wait in a buffer
 * that is flushed before other text is written, so the output keeps the order of the input.
 * Skipped groups are still parsed, because their braces and binary lengths must be followed to
 * find where they end.
 */
#include "extraction/RtfReader.hpp"

#include <cctype>
#include <set>
#include <vector>

#include <unicode/utf8.h>

#include "extraction/TextSupport.hpp"
#include "platform/Errors.hpp"

namespace tessaril::extraction {
namespace {

// Matched case-sensitively against the whole control word. A hit hides the rest of the enclosing
// group, including the groups nested in it.
const std::set<std::string, std::less<>>& skippedDestinations() {
    static const std::set<std::string, std::less<>> names{
        "fonttbl", "colortbl", "stylesheet", "info", "pict", "object", "objdata", "fldinst", "listtable",
        "listoverridetable", "rsidtbl", "generator", "xmlnstbl", "themedata", "colorschememapping",
        "latentstyles", "datastore", "filetbl", "revtbl", "header", "footer", "headerl", "headerr", "headerf",
        "footerl", "footerr", "footerf", "footnote", "annotation", "atnid", "atnauthor", "bkmkstart", "bkmkend",
        "shpinst", "nonshppict", "mmathPr", "pgdsctbl", "operator", "title", "author", "comment", "doccomm",
        "userprops", "private", "expandedcolortbl", "listtext", "pntext", "pntxta", "pntxtb"};
    return names;
}

// U8_APPEND_UNSAFE checks nothing, so values that UTF-8 cannot encode become U+FFFD first. Four
// bytes hold the longest sequence; U+2014 takes three.
void appendCodePoint(std::string& out, uint32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    char buffer[4];
    int32_t length = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buffer), length, static_cast<UChar32>(c));
    out.append(buffer, static_cast<size_t>(length));
}

struct GroupState {
    bool skip = false;
    int unicodeSkip = 1;
};

}  // namespace

std::string rtfPlainText(std::string_view rtf) {
    size_t start = 0;
    while (start < rtf.size() && std::isspace(static_cast<unsigned char>(rtf[start]))) ++start;
    if (rtf.substr(start, 5) != "{\\rtf")
        throw platform::FileError(platform::FileError::Kind::corruptFile, {}, "not an RTF document");

    std::string out;
    std::string pendingBytes;  // code-page bytes from \'hh escapes, decoded together
    std::string codePage = "windows-1252";
    // The bottom entry belongs to no brace and is never popped, so stack.back() stays valid even
    // after surplus closing braces.
    std::vector<GroupState> stack{GroupState{}};
    int skipCharacters = 0;  // characters still to drop after a \uN

    // A double-byte code page splits one character over two escapes, such as \'b0\'a1, so the
    // bytes are decoded as a run and not one by one. Without a result from decodeCharset the same
    // bytes are read as UTF-8.
    auto flushBytes = [&]() {
        if (pendingBytes.empty()) return;
        auto decoded = text::decodeCharset(pendingBytes, codePage.c_str());
        out.append(decoded ? *decoded : text::decodeUTF8Lossy(pendingBytes));
        pendingBytes.clear();
    };
    auto emit = [&](std::string_view textPiece) {
        if (stack.back().skip) return;
        flushBytes();
        out.append(textPiece);
    };

    size_t i = start;
    while (i < rtf.size()) {
        const char c = rtf[i];
        if (c == '{') {
            stack.push_back(stack.back());
            // Fallback characters are counted within one group only; a brace of either kind ends
            // the count.
            skipCharacters = 0;
            ++i;
            // "{\*\destination ...}" is an optional destination a reader that does not know it skips.
            if (rtf.substr(i, 2) == "\\*") {
                stack.back().skip = true;
                i += 2;
            }
            continue;
        }
        if (c == '}') {
            if (stack.size() > 1) stack.pop_back();
            skipCharacters = 0;
            ++i;
            continue;
        }
        // Raw line breaks only lay out the RTF source, so they are neither copied nor counted as
        // fallback characters.
        if (c == '\r' || c == '\n') {
            ++i;
            continue;
        }
        if (c != '\\') {
            if (skipCharacters > 0) {
                --skipCharacters;
                ++i;
                continue;
            }
            if (!stack.back().skip) {
                flushBytes();
                out.push_back(c);
            }
            ++i;
            continue;
        }
        // A control word or symbol.
        ++i;
        if (i >= rtf.size()) break;
        const char next = rtf[i];
        if (next == '\'') {
            // Without two hex digits only the backslash and the quote are consumed, and what
            // follows is read as usual.
            if (i + 2 < rtf.size() + 0 && std::isxdigit(static_cast<unsigned char>(rtf[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(rtf[i + 2]))) {
                const int value = std::stoi(std::string(rtf.substr(i + 1, 2)), nullptr, 16);
                i += 3;
                // A whole \'hh escape counts as one fallback character.
                if (skipCharacters > 0) {
                    --skipCharacters;
                    continue;
                }
                if (!stack.back().skip) pendingBytes.push_back(static_cast<char>(value));
            } else {
                ++i;
            }
            continue;
        }
        if (!std::isalpha(static_cast<unsigned char>(next))) {
            ++i;
            if (skipCharacters > 0) {
                --skipCharacters;
                continue;
            }
            switch (next) {
                case '\\': emit("\\"); break;
                case '{': emit("{"); break;
                case '}': emit("}"); break;
                case '~': emit("\xC2\xA0"); break;
                case '_': emit("\xE2\x80\x91"); break;
                case '\n':
                case '\r': emit("\n"); break;
                default: break;  // "\-" optional hyphen and unknown symbols show nothing
            }
            continue;
        }
        size_t wordStart = i;
        while (i < rtf.size() && std::isalpha(static_cast<unsigned char>(rtf[i]))) ++i;
        const std::string word(rtf.substr(wordStart, i - wordStart));
        bool hasParameter = false;
        long parameter = 0;
        size_t numberStart = i;
        if (i < rtf.size() && (rtf[i] == '-' || std::isdigit(static_cast<unsigned char>(rtf[i])))) {
            ++i;
            while (i < rtf.size() && std::isdigit(static_cast<unsigned char>(rtf[i]))) ++i;
            // A lone minus sign or a number too large for long makes std::stol throw; the word
            // then counts as having no parameter.
            try {
                parameter = std::stol(std::string(rtf.substr(numberStart, i - numberStart)));
                hasParameter = true;
            } catch (...) {
                hasParameter = false;
            }
        }
        if (i < rtf.size() && rtf[i] == ' ') ++i;  // the delimiting space belongs to the control word

        if (skippedDestinations().count(word)) {
            stack.back().skip = true;
            continue;
        }
        if (word == "u" && hasParameter) {
            long value = parameter < 0 ? parameter + 65536 : parameter;
            if (!stack.back().skip) {
                flushBytes();
                appendCodePoint(out, static_cast<uint32_t>(value));
            }
            skipCharacters = stack.back().unicodeSkip;
            continue;
        }
        // Another control word ends the fallback early, so the text after it is kept.
        if (skipCharacters > 0) skipCharacters = 0;
        if (word == "uc" && hasParameter) {
            stack.back().unicodeSkip = static_cast<int>(std::max(0L, parameter));
        } else if (word == "ansicpg" && hasParameter) {
            codePage = parameter == 936   ? "GB18030"
                       : parameter == 950 ? "Big5"
                       : parameter == 932 ? "Shift_JIS"
                       : parameter == 949 ? "windows-949"
                                          : "windows-" + std::to_string(parameter);
        } else if (word == "par" || word == "line" || word == "row" || word == "sect" || word == "page") {
            emit("\n");
        } else if (word == "tab" || word == "cell") {
            emit("\t");
        } else if (word == "emdash") {
            emit("\xE2\x80\x94");
        } else if (word == "endash") {
            emit("\xE2\x80\x93");
        } else if (word == "bullet") {
            emit("\xE2\x80\xA2");
        } else if (word == "lquote") {
            emit("\xE2\x80\x98");
        } else if (word == "rquote") {
            emit("\xE2\x80\x99");
        } else if (word == "ldblquote") {
            emit("\xE2\x80\x9C");
        } else if (word == "rdblquote") {
            emit("\xE2\x80\x9D");
        } else if (word == "bin" && hasParameter && parameter > 0) {
            // Binary data may contain braces and backslashes, so it is jumped over unread. The cap
            // at the bytes left keeps the index inside a truncated input.
            i += static_cast<size_t>(std::min<long>(parameter, static_cast<long>(rtf.size() - i)));
        }
    }
    // Escaped bytes at the very end have no later text to flush them.
    flushBytes();
    return out;
}

}  // namespace tessaril::extraction
