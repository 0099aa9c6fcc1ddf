/*
 * Turns docx, xlsx and pptx packages into plain text by reading selected XML entries from the ZIP
 * and scanning them with regular expressions instead of an XML parser. The parse step filters and
 * sorts the entry names, then hands them with one open package either to the spreadsheet route,
 * which joins cells with shared strings and sheet names, or to a route that takes the parts one by
 * one. Both routes reduce XML fragments to text through the same sequence of replacements, whose
 * order matters. The package keeps a running total of unpacked bytes, so its reads share one
 * budget and an entry read twice counts twice.
 */
#include "extraction/OoxmlDocumentParser.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <zip.h>

#include "extraction/TextSupport.hpp"
#include "platform/Errors.hpp"

namespace tessaril::extraction {
namespace {

// Being noreturn, it lets callers use a value straight after checking it, with no else branch. The
// error carries the package's path, and the detail goes into the message.
[[noreturn]] void corrupt(const std::filesystem::path& path, const std::string& what) {
    throw platform::FileError(platform::FileError::Kind::corruptFile, path, what);
}

icu::UnicodeString unicode(const std::string& text) { return icu::UnicodeString::fromUTF8(text); }
std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Returns the text as it came when the pattern does not compile or the replacement fails, so a
// failed step leaves markup behind instead of losing content. Matching is case-sensitive here,
// unlike in captures and firstCapture. The replacement is an ICU template, in which a dollar sign
// or backslash has a special meaning.
std::string replaceAll(const std::string& text, const char* pattern, const char* replacement) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = unicode(text);  // the matcher keeps a reference to its input
    icu::RegexMatcher matcher(icu::UnicodeString(pattern), input, 0, status);
    if (U_FAILURE(status)) return text;
    const icu::UnicodeString result = matcher.replaceAll(icu::UnicodeString(replacement), status);
    return U_FAILURE(status) ? text : utf8(result);
}

// The name goes into the pattern unescaped, so it must hold no regex metacharacters. Only
// double-quoted values match, and the value needs at least one character, so an empty attribute
// counts as absent. With the name r, the tag <c r="B2" t="s"> gives B2.
std::string attributePattern(const std::string& name) { return "\\b" + name + "=\\\"([^\\\"]+)\\\""; }

// Runs of digits compare by value ("sheet2" before "sheet10").
bool naturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            size_t ie = i, je = j;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
            std::string na = a.substr(i, ie - i), nb = b.substr(j, je - j);
            // Leading zeros go first, so "007" and "7" compare equal. A run of zeros alone has no
            // other digit; min turns npos into the length, and the run becomes the empty string,
            // which sorts below every other number.
            na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
            nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
            // Without leading zeros the longer run is the larger number, and runs of equal length
            // compare correctly as text. Nothing is converted to an integer, so a very long run
            // cannot overflow. For "sheet2.xml" and "sheet10.xml" the lengths are 1 and 2, which
            // puts sheet2 first.
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // One name is used up here, so the one with less left sorts first. When both are used up the
    // result is false, as a strict ordering needs for equivalent names.
    return a.size() - i < b.size() - j;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Joins two parts to find the names users see: the relationships map an Id to a target entry, and
// the workbook maps a sheet name to an r:id. A sheet "Costs" with r:id rId3, whose target is
// worksheets/sheet1.xml, is stored as "Costs" under xl/worksheets/sheet1.xml.
std::map<std::string, std::string> worksheetNames(const std::vector<std::string>& parts, ZipPackage& package) {
    std::map<std::string, std::string> names;
    // Both parts are looked up before reading because read throws on a missing entry. Without them
    // the map stays empty and the caller labels sheets by file name, so the text is still
    // extracted.
    const bool hasWorkbook = std::find(parts.begin(), parts.end(), "xl/workbook.xml") != parts.end();
    const bool hasRelationships = std::find(parts.begin(), parts.end(), "xl/_rels/workbook.xml.rels") != parts.end();
    if (!hasWorkbook || !hasRelationships) return names;
    const std::string workbook = text::decodeUTF8Lossy(package.read("xl/workbook.xml"));
    const std::string relationships = text::decodeUTF8Lossy(package.read("xl/_rels/workbook.xml.rels"));
    std::map<std::string, std::string> targets;
    // The word boundary keeps the enclosing Relationships element from matching, and in the same
    // way the sheet pattern below passes over sheets and sheetViews.
    for (const auto& tag : OOXMLDocumentParser::captures("(<Relationship\\b[^>]*\\/?>)", relationships)) {
        const auto id = OOXMLDocumentParser::firstCapture(attributePattern("Id"), tag);
        const auto target = OOXMLDocumentParser::firstCapture(attributePattern("Target"), tag);
        if (!id || !target) continue;
        std::string entry = *target;
        // Targets are relative to the xl folder unless they begin with a slash, while the entry
        // names they are matched with have no leading slash. Both "/xl/worksheets/sheet1.xml" and
        // "./worksheets/sheet1.xml" end as "xl/worksheets/sheet1.xml".
        if (startsWith(entry, "/")) {
            entry.erase(0, 1);
        } else {
            if (startsWith(entry, "./")) entry.erase(0, 2);
            entry = "xl/" + entry;
        }
        targets[*id] = entry;
    }
    for (const auto& tag : OOXMLDocumentParser::captures("(<sheet\\b[^>]*\\/?>)", workbook)) {
        const auto name = OOXMLDocumentParser::firstCapture(attributePattern("name"), tag);
        const auto id = OOXMLDocumentParser::firstCapture(attributePattern("r:id"), tag);
        if (!name || !id) continue;
        const auto target = targets.find(*id);
        if (target == targets.end()) continue;
        names[target->second] = decodeXmlEntities(*name);
    }
    return names;
}

std::string spreadsheetText(const std::vector<std::string>& parts, ZipPackage& package, const std::stop_token& stop) {
    std::vector<std::string> shared;
    // Cells refer to shared strings by position, so an item whose text is empty still takes its
    // place in the list. The part is optional: a workbook without it simply has an empty list.
    if (std::find(parts.begin(), parts.end(), "xl/sharedStrings.xml") != parts.end()) {
        const std::string xml = text::decodeUTF8Lossy(package.read("xl/sharedStrings.xml"));
        for (const auto& item : OOXMLDocumentParser::captures("<si\\b[^>]*>(.*?)</si>", xml))
            shared.push_back(OOXMLDocumentParser::xmlText(item));
    }
    std::vector<std::string> sheets;
    for (const auto& part : parts)
        if (startsWith(part, "xl/worksheets/sheet") && endsWith(part, ".xml")) sheets.push_back(part);
    // The incoming parts are sorted as plain text, which would put sheet10 before sheet2. This
    // order follows the file names, not the order of the tabs in the workbook.
    std::sort(sheets.begin(), sheets.end(), naturalLess);
    const auto names = worksheetNames(parts, package);

    std::vector<std::string> blocks;
    for (size_t position = 0; position < sheets.size(); ++position) {
        platform::throwIfCancelled(stop);
        const std::string xml = text::decodeUTF8Lossy(package.read(sheets[position]));
        std::vector<std::string> lines;
        // Cells in document order: an empty-element cell gives nothing and the search goes on after it.
        UErrorCode status = U_ZERO_ERROR;
        const icu::UnicodeString input = unicode(xml);
        // The lazy attribute part stops at the first place where either ending fits, so an
        // empty-element cell ends at its own "/>" instead of running on into the next cell's
        // content. The word boundary keeps col and cols from matching, and DOTALL lets a cell span
        // several lines.
        icu::RegexMatcher matcher(icu::UnicodeString("<c\\b[^>]*?(/>|>(.*?)</c>)"), input,
                                  UREGEX_CASE_INSENSITIVE | UREGEX_DOTALL, status);
        if (U_FAILURE(status)) continue;
        while (matcher.find(status) && U_SUCCESS(status)) {
            const std::string cell = utf8(matcher.group(status));
            if (endsWith(cell, "/>") && cell.find("</c>") == std::string::npos) continue;
            // Attributes are looked up only up to the first ">", that is, in the cell's own
            // opening tag. Otherwise the t of a nested element, as in <f t="shared">, would be
            // taken for the type of the cell.
            const std::string reference = OOXMLDocumentParser::firstCapture(attributePattern("r"), cell.substr(0, cell.find('>') + 1)).value_or("");
            const std::string type = OOXMLDocumentParser::firstCapture(attributePattern("t"), cell.substr(0, cell.find('>') + 1)).value_or("");
            // A stored value wins over an inline string. A formula's own text lies in neither
            // element, so what comes out is its stored result. With neither element present the
            // cell ends up empty and is dropped below.
            std::string raw = OOXMLDocumentParser::firstCapture("<v[^>]*>(.*?)</v>", cell)
                                  .value_or(OOXMLDocumentParser::firstCapture("<is\\b[^>]*>(.*?)</is>", cell).value_or(""));
            std::string value = OOXMLDocumentParser::xmlText(raw);
            // For type "s" the value is a zero-based index, so "3" stands for the fourth shared
            // string. The whole value must be a number within the list; text, trailing characters,
            // an overflow or an index out of range leave the raw value in place and do not fail
            // the parse.
            if (type == "s") {
                try {
                    size_t used = 0;
                    const long long index = std::stoll(value, &used);
                    if (used == value.size() && index >= 0 && index < static_cast<long long>(shared.size()))
                        value = shared[static_cast<size_t>(index)];
                } catch (const std::exception&) {
                }
            }
            if (value.empty()) continue;
            lines.push_back(reference.empty() ? value : reference + ": " + value);
        }
        if (lines.empty()) continue;
        std::string label;
        if (auto found = names.find(sheets[position]); found != names.end()) label = found->second;
        if (label.empty()) {
            // The prefix can be cut by length because sheets holds only names that start with it.
            // An entry xl/worksheets/sheet3.xml gets the label sheet3.
            label = sheets[position].substr(std::string("xl/worksheets/").size());
            for (size_t at; (at = label.find(".xml")) != std::string::npos;) label.erase(at, 4);
        }
        if (label.empty()) label = std::to_string(position + 1);
        blocks.push_back("[Sheet " + label + "]\n" + text::join(lines, "\n"));
    }
    return text::join(blocks, "\n\n");
}

// Keeps the order of the parts it is given and checks for a stop request before each read, so
// cancelling waits for at most one part. Parts without text add no element, which keeps empty
// blocks out of the joined text.
std::vector<std::string> partTexts(const std::vector<std::string>& parts, ZipPackage& package,
                                   const std::stop_token& stop) {
    std::vector<std::string> texts;
    for (const auto& part : parts) {
        platform::throwIfCancelled(stop);
        std::string value = OOXMLDocumentParser::xmlText(text::decodeUTF8Lossy(package.read(part)));
        if (!value.empty()) texts.push_back(std::move(value));
    }
    return texts;
}

}  // namespace

ZipPackage::ZipPackage(const std::filesystem::path& path, std::uint64_t entryLimit, std::uint64_t totalLimit)
    : path_(path), entryLimit_(entryLimit), totalLimit_(totalLimit) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!archive) {
        zip_error_t zipError;
        zip_error_init_with_code(&zipError, error);
        // The message belongs to zipError, so it is copied into a string before zip_error_fini
        // releases it.
        const std::string message = zip_error_strerror(&zipError);
        zip_error_fini(&zipError);
        if (error == ZIP_ER_OPEN || error == ZIP_ER_READ) {
            std::error_code code(errno ? errno : ENOENT, std::generic_category());
            if (!std::filesystem::exists(path)) throw std::filesystem::filesystem_error("cannot open", path, code);
        }
        corrupt(path, "not a readable ZIP package: " + message);
    }
    archive_ = archive;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (name) names_.push_back(text::decodeUTF8Lossy(name));
    }
}

ZipPackage::~ZipPackage() {
    // Discarding closes the archive without writing anything back, which suits a package opened
    // only for reading.
    if (archive_) zip_discard(static_cast<zip_t*>(archive_));
}

std::string ZipPackage::read(const std::string& name) {
    auto* archive = static_cast<zip_t*>(archive_);
    const zip_int64_t index = zip_name_locate(archive, name.c_str(), ZIP_FL_ENC_GUESS);
    if (index < 0) corrupt(path_, "missing package entry");
    zip_stat_t info;
    zip_stat_init(&info);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &info) != 0) corrupt(path_, "damaged package entry");
    // Refuses an entry by its declared size before unpacking starts, provided the archive states
    // one. Sizes equal to a limit pass. The loop below repeats the check on real bytes, since the
    // declared size may be absent or wrong.
    if ((info.valid & ZIP_STAT_SIZE) && (info.size > entryLimit_ || totalRead_ + info.size > totalLimit_))
        corrupt(path_, "package entry too large");
    // The file handle is owned here because corrupt throws from inside the loop; the entry is then
    // closed on that path too.
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0),
                                                           &zip_fclose);
    if (!file) corrupt(path_, "damaged package entry");
    std::string bytes;
    char buffer[1 << 16];
    while (true) {
        const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
        if (n < 0) corrupt(path_, "damaged package entry");
        if (n == 0) break;
        // The header's size is not trusted: the bytes actually unpacked count.
        if (bytes.size() + static_cast<std::uint64_t>(n) > entryLimit_ ||
            totalRead_ + bytes.size() + static_cast<std::uint64_t>(n) > totalLimit_)
            corrupt(path_, "package entry too large");
        bytes.append(buffer, static_cast<size_t>(n));
    }
    // The total grows only once an entry has been read completely, so the loop has to add the
    // bytes held so far when it checks the total limit.
    totalRead_ += bytes.size();
    return bytes;
}

// Goes through the text once and does not look again at what it wrote, so "&amp;lt;" becomes
// "&lt;" and not "<". Numeric references and unknown entities are copied unchanged. A reference
// cut off by the end of the text does not match and is copied as well.
std::string decodeXmlEntities(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '&') {
            static const std::pair<const char*, char> entities[] = {
                {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
            bool decoded = false;
            for (const auto& [entity, character] : entities) {
                if (text.compare(i, std::strlen(entity), entity) == 0) {
                    out.push_back(character);
                    i += std::strlen(entity);
                    decoded = true;
                    break;
                }
            }
            if (decoded) continue;
        }
        out.push_back(text[i++]);
    }
    return out;
}

// The workbook and its relationships are admitted for spreadsheets because worksheetNames looks
// for them in the filtered list; their own text does not reach the output. Extensions are compared
// exactly, in lower case.
bool OOXMLDocumentParser::isTextPart(const std::string& name, const std::string& extension) {
    if (extension == "docx")
        return name == "word/document.xml" || startsWith(name, "word/header") || startsWith(name, "word/footer");
    if (extension == "xlsx")
        return name == "xl/sharedStrings.xml" || name == "xl/workbook.xml" || name == "xl/_rels/workbook.xml.rels" ||
               startsWith(name, "xl/worksheets/sheet");
    if (extension == "pptx") return startsWith(name, "ppt/slides/slide") && endsWith(name, ".xml");
    return false;
}

namespace {

// Text runs of word-processing, drawing and spreadsheet parts, and the runs of an equation.
bool isRunTextElement(const std::string& name) { return name == "w:t" || name == "a:t" || name == "t" || name == "m:t"; }

// Word and slide parts carry layout values as element text too (a frame's "center" and "top" alignment, offsets,
// field codes, deleted runs, animation attribute names), and a text box twice (the drawing and its fallback).
// When a fragment has text runs, only their contents are document text.
std::string keepRunTextOnly(const std::string& xml) {
    // Copies tags whether or not they lie in a run, because xmlText still needs the closing ones
    // to place its breaks; only the text between tags is filtered. From
    // <wp:align>center</wp:align><w:t>Hi</w:t> the word "center" goes and "Hi" stays.
    std::string out;
    out.reserve(xml.size());
    bool insideRun = false;
    bool sawRun = false;
    size_t i = 0;
    while (i < xml.size()) {
        if (xml[i] != '<') {
            const size_t next = std::min(xml.find('<', i), xml.size());
            if (insideRun) out.append(xml, i, next - i);
            i = next;
            continue;
        }
        const size_t end = xml.find('>', i);
        if (end == std::string::npos) break;
        const bool closing = i + 1 < xml.size() && xml[i + 1] == '/';
        const bool selfClosing = xml[end - 1] == '/';
        const size_t nameStart = i + (closing ? 2 : 1);
        size_t nameEnd = nameStart;
        while (nameEnd < end && !std::isspace(static_cast<unsigned char>(xml[nameEnd])) && xml[nameEnd] != '/') ++nameEnd;
        const std::string name = xml.substr(nameStart, nameEnd - nameStart);
        // The fallback repeats the content of the drawing before it, so it is skipped as a whole.
        // If its closing tag is missing, the rest of the fragment is skipped.
        if (name == "mc:Fallback" && !closing && !selfClosing) {
            const size_t close = xml.find("</mc:Fallback>", end);
            i = close == std::string::npos ? xml.size() : close + std::strlen("</mc:Fallback>");
            continue;
        }
        // A self-closing run has no closing tag to end it. If it set insideRun, the layout values
        // after it would pass as document text.
        if (isRunTextElement(name) && !selfClosing) {
            insideRun = !closing;
            sawRun = true;
        }
        out.append(xml, i, end + 1 - i);
        i = end + 1;
    }
    // A fragment without runs comes back whole. That is how a plain cell value such as "42", which
    // has no tags at all, survives.
    return sawRun ? out : xml;
}

}  // namespace

// The order of the steps matters. Closing tags must become breaks before the general pattern
// removes the remaining tags, and entities are decoded last: "A &lt;b&gt; C" ends as "A <b> C",
// whereas decoding earlier would let the tag pattern delete "<b>".
std::string OOXMLDocumentParser::xmlText(const std::string& xml) {
    std::string text = replaceAll(keepRunTextOnly(xml), "</(w:p|a:p|si|row)>", "\n");
    text = replaceAll(text, "</(w:t|a:t|t)>", " ");
    text = replaceAll(text, "<[^>]+>", "");
    text = replaceAll(text, "[ \\t]+", " ");
    text = replaceAll(text, "\\n\\s*\\n+", "\n");
    return decodeXmlEntities(text::trimWhitespaceAndNewlines(text));
}

// Gives group 1 of each match, so a pattern without a group gives an empty list, as does one that
// does not compile. A match in which the group took no part is left out, but a group that matched
// nothing adds an empty string, which keeps positions intact for the shared strings.
std::vector<std::string> OOXMLDocumentParser::captures(const std::string& pattern, const std::string& text) {
    std::vector<std::string> out;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = unicode(text);  // the matcher keeps a reference to its input
    icu::RegexMatcher matcher(unicode(pattern), input, UREGEX_CASE_INSENSITIVE | UREGEX_DOTALL, status);
    if (U_FAILURE(status) || matcher.groupCount() < 1) return out;
    while (matcher.find(status) && U_SUCCESS(status)) {
        if (matcher.start(1, status) < 0) continue;
        out.push_back(utf8(matcher.group(1, status)));
    }
    return out;
}

// Unlike captures, it falls back to the whole match when the pattern has no group or the group
// took no part. No match and an invalid pattern both give nullopt, so callers cannot tell them
// apart.
std::optional<std::string> OOXMLDocumentParser::firstCapture(const std::string& pattern, const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = unicode(text);  // the matcher keeps a reference to its input
    icu::RegexMatcher matcher(unicode(pattern), input, UREGEX_CASE_INSENSITIVE | UREGEX_DOTALL, status);
    if (U_FAILURE(status) || !matcher.find(status)) return std::nullopt;
    if (matcher.groupCount() >= 1 && matcher.start(1, status) >= 0) return utf8(matcher.group(1, status));
    return utf8(matcher.group(status));
}

DocumentParseOutput OOXMLDocumentParser::parse(const VaultItem& item, const std::filesystem::path& fileURL,
                                               const ParseContext& context) const {
    ZipPackage package(fileURL);
    std::vector<std::string> parts;
    for (const auto& name : package.entryNames())
        if (isTextPart(name, item.fileExtension)) parts.push_back(name);
    // Gives the same order whatever order the archive lists its entries in. For a docx it puts
    // word/document.xml first, then footers, then headers.
    std::sort(parts.begin(), parts.end(), [](const std::string& a, const std::string& b) {
        return text::nfc(a) < text::nfc(b);
    });
    std::string content;
    std::optional<std::int64_t> pageCount;
    // Spreadsheets need their own route because a cell may hold only an index into the shared
    // strings; joining the text of the parts would print those indexes.
    if (item.fileExtension == "xlsx") {
        content = spreadsheetText(parts, package, context.stop);
    } else if (item.fileExtension == "pptx") {
        const auto slides = partTexts(parts, package, context.stop);
        std::vector<std::string> blocks;
        for (size_t k = 0; k < slides.size(); ++k)
            blocks.push_back("[Slide " + std::to_string(k + 1) + "]\n" + slides[k]);
        content = text::join(blocks, "\n\n");
        pageCount = static_cast<std::int64_t>(slides.size());
    } else {
        content = text::join(partTexts(parts, package, context.stop), "\n\n");
    }
    DocumentParseOutput output;
    // The trimmed text only decides the score: 0.0 when nothing but whitespace was found,
    // otherwise 0.7. The document itself is assembled from the untrimmed content.
    const std::string trimmed = text::trimWhitespaceAndNewlines(text::normalizeNewlines(content));
    output.document = assembleParsedDocument(item, kind(), version(), content, pageCount, trimmed.empty() ? 0.0 : 0.7,
                                             std::nullopt);
    output.fallbackReason = "lightweight_ooxml_text_only";
    return output;
}

}  // namespace tessaril::extraction
