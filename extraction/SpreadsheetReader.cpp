/*
 * Turns a workbook into styled cell grids by having LibreOffice convert it to flat OpenDocument
 * XML and streaming that XML through expat. readSheets runs the two halves in order,
 * convertSpreadsheetToFlatXML and then parseSheets, and textSheets reduces the result to plain
 * rows of equal width. In StyledSpreadsheetParser styles are gathered by name, cells build up a
 * row and rows a sheet, while empty cells and rows are held back as counts until something follows
 * them. Exceeding a size limit ends the work with a Failure.
 */
#include "extraction/SpreadsheetReader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string_view>

#include <cstring>

#include <expat.h>

#include "extraction/OfficeConverter.hpp"
#include "platform/Errors.hpp"

namespace tessaril::extraction {
namespace {

using Failure = LibreOfficeSpreadsheetReader::Failure;

// Reads a repeat or span count, for which 1 is the neutral value: a missing, malformed or
// overflowing number gives 1. std::from_chars accepts no plus sign, so that is stepped over: "+3"
// gives 3 and "3x" gives 1. Negative numbers do come through, so the callers apply a lower bound
// of 1.
long parseInteger(const char* value) {
    if (!value || !*value) return 1;
    std::string text = value;
    size_t start = (text[0] == '+') ? 1 : 0;
    long result = 0;
    auto [end, error] = std::from_chars(text.data() + start, text.data() + text.size(), result);
    if (error != std::errc() || end != text.data() + text.size()) return 1;
    return result;
}

// The attributes of one element as the XML parser hands them over (name, value, …, null), matched by their
// qualified names exactly as written.
class Attributes {
public:
    // Borrows the parser's array, which lives only as long as the current callback. Whatever must
    // outlast the event has to be copied, as operator[] and valueOrEmpty do.
    explicit Attributes(const XML_Char** list) : list_(list) {}
    const char* find(const char* name) const {
        for (const XML_Char** p = list_; p && *p; p += 2)
            if (std::strcmp(p[0], name) == 0) return p[1];
        return nullptr;
    }
    std::optional<std::string> operator[](const char* name) const {
        const char* value = find(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    // The value, or the empty text when the attribute is absent.
    std::string valueOrEmpty(const char* name) const {
        const char* value = find(name);
        return value ? value : "";
    }

private:
    const XML_Char** list_;
};

// A state machine fed by expat events and meant for one run. Column and row styles are looked up
// when a column or row opens, so their definitions must come earlier in the document, as
// OpenDocument orders them.
class StyledSpreadsheetParser {
public:
    std::vector<SpreadsheetSheet> sheets;
    std::optional<Failure> failure;

    // One streaming pass over the document; false when the XML is malformed or a limit stopped it.
    bool run(const std::string& xml) {
        std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr), &XML_ParserFree);
        if (!parser) throw std::bad_alloc();
        parser_ = parser.get();
        XML_SetUserData(parser_, this);
        // Exceptions never cross the C parser: one is kept, the parse stopped, and it is rethrown here.
        XML_SetElementHandler(
            parser_,
            [](void* self, const XML_Char* name, const XML_Char** attributes) {
                static_cast<StyledSpreadsheetParser*>(self)->guarded([&](auto& me) { me.start(name, Attributes(attributes)); });
            },
            [](void* self, const XML_Char* name) {
                static_cast<StyledSpreadsheetParser*>(self)->guarded([&](auto& me) { me.end(name); });
            });
        XML_SetCharacterDataHandler(parser_, [](void* self, const XML_Char* text, int length) {
            static_cast<StyledSpreadsheetParser*>(self)->guarded([&](auto& me) {
                // One stretch of text may arrive in several calls, so it is appended; paragraph is
                // cleared when text:p opens. Text outside a cell's paragraph is dropped.
                if (!me.failure && me.inParagraph) me.paragraph.append(text, static_cast<std::size_t>(length));
            });
        });
        const bool parsed = XML_Parse(parser_, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
        // The parser is freed when this function returns, so the borrowed pointer must not outlive
        // it.
        parser_ = nullptr;
        // Stopping the parser also makes XML_Parse report an error, so a kept exception has to be
        // rethrown before that result is taken as malformed XML.
        if (error_) std::rethrow_exception(error_);
        return parsed;
    }

private:
    // Set only while a style:style element is open; the property elements inside it use them to
    // find the style they describe.
    std::optional<std::string> styleName, styleFamily;
    std::map<std::string, SpreadsheetCellStyle> cellStyles;
    std::map<std::string, std::string> styleParents;
    std::map<std::string, double> columnStyles, rowStyles;
    std::vector<std::optional<std::string>> columnDefaultCellStyles;
    std::optional<std::string> sheetName;
    std::vector<std::vector<SpreadsheetCell>> rows;
    std::vector<double> widths, heights;
    std::vector<SpreadsheetCell> row;
    // Wider than its name: it is set for any cell kept without text, be it coloured, merged or
    // covered, and it keeps such a row from counting as empty.
    bool rowHasColor = false;
    double rowHeight = 32;
    // The two pending counts stand for empty cells and rows not yet written. They are written only
    // when something worth keeping follows, so the empty tail of a row or sheet costs no memory
    // even if it repeats a million times.
    long rowRepeat = 1, cellRepeat = 1, pendingEmptyColumns = 0, pendingEmptyRows = 0;
    std::optional<std::string> cellStyleName, mergedStyleName;
    long cellColumnSpan = 1, cellRowSpan = 1, coveredCellsRemaining = 0;
    bool cellIsCovered = false;
    std::string cellValue, paragraph;
    int paragraphCount = 0;
    bool inCell = false, inParagraph = false;
    long totalCells = 0;
    // Bounds the width of a row, and also the cells of all sheets together, since totalCells is
    // not reset between them. Repeat counts are capped at limit + 1, which is still enough to trip
    // the checks while keeping the sums small.
    static constexpr long limit = 200'000;
    XML_Parser parser_ = nullptr;
    std::exception_ptr error_;

    template <typename Step>
    void guarded(Step step) {
        // Some events can still arrive after XML_StopParser, such as the end of an empty element;
        // this keeps the first exception and ignores them.
        if (error_) return;
        try {
            step(*this);
        } catch (...) {
            error_ = std::current_exception();
            XML_StopParser(parser_, XML_FALSE);
        }
    }

    // Records the limit and stops the parse: no further event reaches this object.
    void fail() {
        failure = Failure(Failure::Case::tooLarge);
        XML_StopParser(parser_, XML_FALSE);
    }

    // Flattens a style with its ancestors. The chain is collected from the style up to its root
    // and applied in reverse, so a nearer style overrides a farther one: for a "Warn" whose parent
    // is "Default", the values of "Default" go in first and those of "Warn" replace them.
    SpreadsheetCellStyle resolvedStyle(const std::string& name) const {
        std::vector<std::string> chain{name};
        for (auto parent = styleParents.find(name); parent != styleParents.end(); parent = styleParents.find(chain.back())) {
            // Styles that name each other as parents, A to B to A, would loop forever; a name
            // already in the chain ends the walk.
            if (std::find(chain.begin(), chain.end(), parent->second) != chain.end()) break;
            chain.push_back(parent->second);
        }
        SpreadsheetCellStyle resolved;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            const auto found = cellStyles.find(*it);
            if (found == cellStyles.end()) continue;
            const auto& s = found->second;
            if (s.background) resolved.background = s.background;
            if (s.foreground) resolved.foreground = s.foreground;
            if (s.fontSize) resolved.fontSize = s.fontSize;
            if (s.horizontalAlignment) resolved.horizontalAlignment = s.horizontalAlignment;
            if (s.borderTop) resolved.borderTop = s.borderTop;
            if (s.borderBottom) resolved.borderBottom = s.borderBottom;
            if (s.borderLeft) resolved.borderLeft = s.borderLeft;
            if (s.borderRight) resolved.borderRight = s.borderRight;
            resolved.bold = resolved.bold || s.bold;
        }
        return resolved;
    }

    void startCell(const Attributes& e, bool covered) {
        inCell = true;
        cellRepeat = std::clamp(parseInteger(e.find("table:number-columns-repeated")), 1L, limit + 1);
        cellIsCovered = covered;
        if (covered) {
            cellColumnSpan = cellRowSpan = 1;
        } else {
            cellColumnSpan = std::max(1L, parseInteger(e.find("table:number-columns-spanned")));
            cellRowSpan = std::max(1L, parseInteger(e.find("table:number-rows-spanned")));
            // A cell spanning three columns leaves 2 here, and covered cells without a style of
            // their own take the merged cell's style while the count lasts.
            coveredCellsRemaining = cellColumnSpan - 1;
            mergedStyleName = e["table:style-name"];
        }
        if (auto own = e["table:style-name"]) {
            cellStyleName = own;
        } else if (covered && coveredCellsRemaining > 0 && mergedStyleName) {
            cellStyleName = mergedStyleName;
        } else {
            // The column reached so far includes the empty cells held back: with 2 cells written
            // and 3 pending the index is 5, the sixth column. Columns beyond the recorded ones
            // have no default style.
            const size_t index = row.size() + static_cast<size_t>(pendingEmptyColumns);
            cellStyleName = index < columnDefaultCellStyles.size() ? columnDefaultCellStyles[index] : std::nullopt;
        }
        // Only a starting value: the first paragraph that has text replaces it in end(), so a cell
        // with value 0.5 shown as "50%" ends up as "50%".
        cellValue = e["office:string-value"].value_or(e["office:value"].value_or(""));
        paragraph.clear();
        paragraphCount = 0;
    }

    void appendCells(const std::string& text) {
        // Checked before anything is inserted. Each of the three terms is capped near the limit,
        // so their sum stays around 600,000 and cannot overflow.
        if (static_cast<long>(row.size()) + pendingEmptyColumns + cellRepeat > limit) return fail();
        // The held-back empty cells go in first, so that the new cell lands in its own column.
        row.insert(row.end(), static_cast<size_t>(pendingEmptyColumns), SpreadsheetCell{});
        SpreadsheetCell cell{text, cellStyleName, static_cast<int>(cellColumnSpan), static_cast<int>(cellRowSpan), cellIsCovered};
        row.insert(row.end(), static_cast<size_t>(cellRepeat), cell);
        pendingEmptyColumns = 0;
    }

    void finishCell(bool covered) {
        if (!cellValue.empty()) {
            appendCells(cellValue);
        } else {
            // An empty cell still matters when it is part of a merge or shows a colour. Any other
            // only raises the pending count: 4 pending and a repeat of 3 make 7.
            bool retained = cellIsCovered || cellColumnSpan >= 2 || cellRowSpan >= 2;
            if (!retained && cellStyleName) {
                const auto background = resolvedStyle(*cellStyleName).background;
                // A background can also be a word such as "transparent", which overrides a
                // parent's colour but paints nothing, so only values starting with # count.
                retained = background && background->rfind("#", 0) == 0;
            }
            if (retained) {
                appendCells("");
                rowHasColor = true;
            } else {
                pendingEmptyColumns = std::min(pendingEmptyColumns + cellRepeat, limit + 1);
            }
        }
        if (covered && coveredCellsRemaining >= 1) --coveredCellsRemaining;
        inCell = false;
    }

    void finishRow() {
        const bool hasText = std::any_of(row.begin(), row.end(), [](const SpreadsheetCell& c) { return !c.text.empty(); });
        if (!rowHasColor && !hasText) {
            // Nothing was added to such a row, so a count is all that needs keeping.
            pendingEmptyRows = std::min(pendingEmptyRows + rowRepeat, limit + 1);
            return;
        }
        const long m = pendingEmptyRows + rowRepeat;
        const long n = static_cast<long>(row.size());
        // The division comes first so that n * m is computed only when it cannot exceed the limit:
        // with 10 columns and 30,000 rows, 200,000 / 10 = 20,000 is below 30,000 and the parse
        // stops. The second test compares the product with what earlier rows and sheets have left.
        if (limit / std::max(n, 1L) < m || limit - totalCells < n * m) return fail();
        for (long i = 0; i < pendingEmptyRows; ++i) {
            // Rows and heights grow together, one height per row. Blank rows are stored without
            // cells but charged at the full width: 2 blank rows before a row of 4 cells repeated 3
            // times add 4 * 5 = 20 to totalCells.
            rows.emplace_back();
            heights.push_back(32);
        }
        for (long i = 0; i < rowRepeat; ++i) {
            rows.push_back(row);
            heights.push_back(std::clamp(rowHeight, 20.0, 400.0));
        }
        totalCells += n * m;
        pendingEmptyRows = 0;
    }

    void start(const char* elementName, const Attributes& e) {
        if (failure) return;
        const std::string_view name = elementName;
        if (name == "style:style") {
            styleName = e["style:name"];
            styleFamily = e["style:family"];
            if (styleFamily == "table-cell" && !styleName) return;
            // Registers the style even if no properties follow, so that one which only inherits
            // still reaches the sheet's style map.
            if (styleFamily == "table-cell") cellStyles.try_emplace(*styleName);
            if (styleName) {
                if (auto parent = e["style:parent-style-name"]) styleParents[*styleName] = *parent;
            }
        } else if (name == "style:table-column-properties" && styleFamily == "table-column" && styleName) {
            if (auto width = spreadsheetLength(e["style:column-width"])) columnStyles[*styleName] = *width;
        } else if (name == "style:table-row-properties" && styleFamily == "table-row" && styleName) {
            auto height = e["style:row-height"];
            // The minimum height stands in only when no exact height is given.
            if (!height) height = e["style:min-row-height"];
            if (auto length = spreadsheetLength(height)) rowStyles[*styleName] = *length;
        } else if (name == "style:table-cell-properties" && styleFamily == "table-cell" && styleName) {
            auto& style = cellStyles[*styleName];
            style.background = e["fo:background-color"];
            const auto border = e["fo:border"];
            // A side's own attribute wins over the shorthand. With fo:border "1pt solid #000000"
            // and fo:border-top "none", the top is "none" and the other three sides take the
            // shorthand.
            auto side = [&](const char* attributeName) {
                auto value = e[attributeName];
                return value ? value : border;
            };
            style.borderTop = side("fo:border-top");
            style.borderBottom = side("fo:border-bottom");
            style.borderLeft = side("fo:border-left");
            style.borderRight = side("fo:border-right");
        } else if (name == "style:text-properties" && styleFamily == "table-cell" && styleName) {
            auto& style = cellStyles[*styleName];
            style.foreground = e["fo:color"];
            style.bold = e["fo:font-weight"] == std::optional<std::string>("bold");
            // A size that is not a plain length, such as "120%", gives nothing here, so the
            // parent's size shows through in resolvedStyle. A size of 10pt is 13.33 pixels and is
            // stored as about 12.
            auto size = spreadsheetLength(e["fo:font-size"]);
            if (!size) size = spreadsheetLength(e["style:font-size-asian"]);
            style.fontSize = size ? std::optional<double>(*size * 0.9) : std::nullopt;
        } else if (name == "style:paragraph-properties" && styleFamily == "table-cell" && styleName) {
            if (auto align = e["fo:text-align"]) cellStyles[*styleName].horizontalAlignment = align;
        } else if (name == "table:table") {
            // An unnamed second sheet becomes "Sheet 2". Having a sheetName also marks that a
            // sheet is open, and rows and columns outside one are ignored.
            sheetName = e["table:name"].value_or("Sheet " + std::to_string(sheets.size() + 1));
            rows.clear();
            widths.clear();
            columnDefaultCellStyles.clear();
            heights.clear();
            pendingEmptyRows = 0;
        } else if (name == "table:table-column" && sheetName) {
            // Widths and default styles are recorded for at most 256 columns: with 250 present, a
            // repeat of 1000 adds 6, and after that the count is 0 and nothing is added. Rows
            // themselves may be wider.
            const long count = std::min<long>(256 - static_cast<long>(widths.size()),
                                              std::max(1L, parseInteger(e.find("table:number-columns-repeated"))));
            if (count > 0) {
                const auto styled = columnStyles.find(e.valueOrEmpty("table:style-name"));
                // A column of 2cm is 75.6 pixels and becomes about 90.7; an unknown style gives
                // 120. The bounds apply to both.
                const double width = std::clamp(styled != columnStyles.end() ? styled->second * 1.2 : 120.0, 24.0, 800.0);
                widths.insert(widths.end(), static_cast<size_t>(count), width);
                columnDefaultCellStyles.insert(columnDefaultCellStyles.end(), static_cast<size_t>(count),
                                               e["table:default-cell-style-name"]);
            }
        } else if (name == "table:table-row" && sheetName) {
            row.clear();
            rowHasColor = false;
            pendingEmptyColumns = 0;
            rowRepeat = std::clamp(parseInteger(e.find("table:number-rows-repeated")), 1L, limit + 1);
            const auto styled = rowStyles.find(e.valueOrEmpty("table:style-name"));
            rowHeight = styled != rowStyles.end() ? styled->second : 32;
        } else if (name == "table:table-cell") {
            startCell(e, false);
        } else if (name == "table:covered-table-cell" && sheetName) {
            startCell(e, true);
        } else if (name == "text:p" && inCell) {
            inParagraph = true;
            paragraph.clear();
        } else if (name == "text:line-break" && inParagraph) {
            paragraph += "\n";
        } else if (name == "text:tab" && inParagraph) {
            paragraph += "\t";
        } else if (name == "text:s" && inParagraph) {
            // Runs of spaces are written as an element with a count, 1 if absent. The cap keeps
            // one short element from producing a huge string.
            paragraph.append(static_cast<size_t>(std::clamp(parseInteger(e.find("text:c")), 1L, 1000L)), ' ');
        }
    }

    void end(const char* elementName) {
        if (failure) return;
        const std::string_view name = elementName;
        if (name == "style:style") {
            styleName.reset();
            styleFamily.reset();
        } else if (name == "text:p" && inParagraph) {
            // Every paragraph after the first adds a line feed, even an empty one, so blank lines
            // inside a cell survive. An empty first paragraph leaves the value taken from the
            // attributes in place.
            if (paragraphCount >= 1) cellValue += "\n";
            if (!paragraph.empty()) cellValue = paragraphCount == 0 ? paragraph : cellValue + paragraph;
            ++paragraphCount;
            inParagraph = false;
        } else if (name == "table:table-cell") {
            finishCell(false);
        } else if (name == "table:covered-table-cell" && inCell) {
            finishCell(true);
        } else if (name == "table:table-row" && sheetName) {
            finishRow();
        } else if (name == "table:table" && sheetName) {
            SpreadsheetSheet sheet;
            sheet.name = *sheetName;
            sheet.rows = rows;
            sheet.columnWidths = widths;
            sheet.rowHeights = heights;
            // Each sheet gets the styles known so far already flattened, so its users need no
            // parent links.
            for (const auto& [styleKey, unused] : cellStyles) sheet.styles[styleKey] = resolvedStyle(styleKey);
            sheets.push_back(std::move(sheet));
            sheetName.reset();
        }
    }
};

}  // namespace

// Rows differ in length because trailing empty cells are not stored, so the widest one decides. A
// sheet without rows has 0 columns.
int SpreadsheetSheet::columnCount() const {
    size_t widest = 0;
    for (const auto& r : rows) widest = std::max(widest, r.size());
    return static_cast<int>(widest);
}

// Converts a length to pixels at 96 per inch: "2.5cm" is 2.5 * 37.795, about 94.5. A bare number,
// a percentage, a unit alone or a space before the unit gives nothing.
std::optional<double> spreadsheetLength(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    static const std::pair<const char*, double> units[] = {
        {"cm", 37.79527559055118}, {"mm", 3.7795275590551185}, {"in", 96}, {"pt", 1.3333333333333333}, {"px", 1}};
    for (const auto& [unit, factor] : units) {
        const std::string suffix = unit;
        if (text->size() > suffix.size() && text->compare(text->size() - suffix.size(), suffix.size(), suffix) == 0) {
            // Read the same whatever the process locale (the app runs under the user's, where the decimal
            // separator may be a comma); a leading plus sign is allowed as in the converter's output.
            std::string_view number(text->data(), text->size() - suffix.size());
            if (!number.empty() && number.front() == '+') number.remove_prefix(1);
            double value = 0;
            const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
            if (number.empty() || error != std::errc() || end != number.data() + number.size()) return std::nullopt;
            return value * factor;
        }
    }
    return std::nullopt;
}

std::string LibreOfficeSpreadsheetReader::convertSpreadsheetToFlatXML(const std::filesystem::path& workbook,
                                                                      const std::stop_token& stop,
                                                                      const OfficeRunLimits& limits) {
    const auto executable = locateSofficeExecutable();
    if (!executable) throw Failure(Failure::Case::unavailable);
    platform::throwIfCancelled(stop);
    OfficeConversion conversion;
    try {
        // Read no further than one byte past the limit: that byte already makes the XML too large.
        conversion = convertWithOffice(*executable, workbook, "fods:OpenDocument Spreadsheet Flat XML", "fods",
                                       "Tessaril-Spreadsheet-", false, stop, xmlByteLimit + 1, limits);
    } catch (const std::filesystem::filesystem_error& error) {
        // Only the size error is translated, so callers see the same Failure as for XML that
        // parseSheets finds too large; other file errors pass through unchanged.
        if (error.code() == std::errc::file_too_large) throw Failure(Failure::Case::tooLarge);
        throw;
    }
    // Both conditions must hold, because output left by a process that did not exit cleanly may be
    // incomplete.
    if (!conversion.exitedCleanly || !conversion.output) throw Failure(Failure::Case::conversionFailed);
    return *conversion.output;
}

std::vector<SpreadsheetSheet> LibreOfficeSpreadsheetReader::parseSheets(const std::string& xml) {
    if (xml.size() > xmlByteLimit) throw Failure(Failure::Case::tooLarge);
    StyledSpreadsheetParser parser;
    const bool parsed = parser.run(xml);
    // A limit also makes run return false, so it is looked at first; otherwise a document that is
    // too large would be reported as invalid.
    if (parser.failure) throw *parser.failure;
    if (!parsed) throw Failure(Failure::Case::invalidDocument);
    if (parser.sheets.empty()) throw Failure(Failure::Case::invalidDocument);
    return parser.sheets;
}

std::vector<SpreadsheetSheet> LibreOfficeSpreadsheetReader::readSheets(const std::filesystem::path& workbook,
                                                                       const std::stop_token& stop,
                                                                       const OfficeRunLimits& limits) {
    const std::string xml = convertSpreadsheetToFlatXML(workbook, stop, limits);
    // The last point at which a stop request is noticed, since parseSheets takes no stop token.
    platform::throwIfCancelled(stop);
    return parseSheets(xml);
}

std::vector<SpreadsheetTextSheet> LibreOfficeSpreadsheetReader::textSheets(const std::vector<SpreadsheetSheet>& sheets) {
    std::vector<SpreadsheetTextSheet> result;
    for (const auto& sheet : sheets) {
        SpreadsheetTable table;
        table.name = sheet.name;
        table.columnCount = sheet.columnCount();
        table.rowCount = static_cast<int>(sheet.rows.size());
        for (const auto& r : sheet.rows) {
            std::vector<std::string> texts;
            for (const auto& cell : r) texts.push_back(cell.text);
            // Pads short rows with empty texts so that every row matches columnCount: a row of 2
            // cells in a sheet 5 wide gets 3 more.
            texts.resize(static_cast<size_t>(table.columnCount));
            table.rows.push_back(std::move(texts));
        }
        result.push_back({sheet.name, {table}});
    }
    return result;
}

std::vector<SpreadsheetTextSheet> LibreOfficeSpreadsheetReader::readTextSheets(const std::filesystem::path& workbook,
                                                                               const std::stop_token& stop) {
    return textSheets(readSheets(workbook, stop));
}

}  // namespace tessaril::extraction
