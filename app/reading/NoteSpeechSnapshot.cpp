/*
 * Turns a formatted note into blocks of spoken pieces, where a piece pairs a text with its source
 * range in UTF-16 units of the note. The Collector walks the note paragraph by paragraph, hands
 * whole tables to spokenTableGroups, and elsewhere decides character by character what is spoken,
 * replaced or left out. The table code and the Collector raise one shared section number, so that
 * labels, formulas and the text on either side of them carry different numbers.
 * buildNoteSpeechSnapshot runs the pass over the whole note and composes the result for the
 * reading start.
 */
#include "app/reading/NoteSpeechSnapshot.hpp"

#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <map>
#include <set>

#include "localization/L10n.hpp"
#include "markdown/model/MarkdownVocabulary.hpp"
#include "speech/reading/FormulaSpeech.hpp"
#include "speech/reading/LinkMatcher.hpp"
#include "speech/reading/SpeechLocale.hpp"

namespace tessaril::reading {
namespace {

namespace Key = markdown::MarkdownAttributeKey;
namespace Display = markdown::DisplayKey;
using speech::SpeechBlock;
using speech::SpokenPiece;
using speech::TextRange;

// Attribute values of an unexpected type count as absent.
std::optional<QString> stringValue(const markdown::Attributes& attributes, const QString& key) {
    const QVariant* value = attributes.find(key);
    // The type is tested first because toString() would convert: an integer 3 would come back as
    // "3" instead of absent.
    if (!value || value->typeId() != QMetaType::QString) return std::nullopt;
    return value->toString();
}
std::optional<bool> boolValue(const markdown::Attributes& attributes, const QString& key) {
    const QVariant* value = attributes.find(key);
    if (!value || value->typeId() != QMetaType::Bool) return std::nullopt;
    return value->toBool();
}
std::optional<int64_t> integerValue(const markdown::Attributes& attributes, const QString& key) {
    const QVariant* value = attributes.find(key);
    if (!value) return std::nullopt;
    // Several integer widths are accepted; bool, double and string values are refused, although
    // QVariant could convert them.
    switch (value->typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::Short:
        return value->toLongLong();
    default:
        return std::nullopt;
    }
}
bool has(const markdown::Attributes& attributes, const QString& key) { return attributes.contains(key); }

QString blockKindOf(const markdown::Attributes& attributes) {
    return stringValue(attributes, Key::blockKind()).value_or(QStringLiteral("paragraph"));
}

std::string utf8(const QString& text) { return text.toStdString(); }
// One character's UTF-8, without a QString in between (most characters fit the string's own buffer).
std::string utf8(QStringView text) {
    std::string result;
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        if (QChar::isSurrogate(c)) {
            // An unpaired half is written as '?', as QString::toStdString writes it.
            if (!(QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate())) {
                result += '?';
                continue;
            }
            // Both halves are consumed here, hence the extra step of i. D83D DE00 becomes U+1F600,
            // which is written below as F0 9F 98 80.
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
            ++i;
        }
        // The number of bytes follows from the code point: U+4E2D takes the three-byte branch and
        // becomes E4 B8 AD.
        if (c < 0x80) {
            result += static_cast<char>(c);
        } else if (c < 0x800) {
            result += static_cast<char>(0xC0 | (c >> 6));
            result += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            result += static_cast<char>(0xE0 | (c >> 12));
            result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            result += static_cast<char>(0xF0 | (c >> 18));
            result += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return result;
}

TextRange range(int64_t location, int64_t length) { return TextRange{location, length}; }
// The result also covers a gap between the two: [3, 5) and [9, 12) give location 3 and length 9.
TextRange unionOf(const TextRange& a, const TextRange& b) {
    const int64_t location = std::min(a.location, b.location);
    return {location, std::max(a.end(), b.end()) - location};
}

// The detected addresses come in text order and do not overlap, so their ends rise too.
bool intersectsAny(const LinkRanges& links, int64_t location, int64_t length) {
    // A binary search skips the addresses that end at or before the location; the first one left
    // is the only candidate. An address at 10 with length 5 ends at 15, so a character at 15 is
    // not part of it.
    const auto next = std::partition_point(links.begin(), links.end(),
                                           [location](const auto& link) { return link.first + link.second <= location; });
    return next != links.end() && next->first < location + length && next->second > 0;
}

// Calls `visit(location, length)` for each user-perceived character of [location, location + length).
// Code units that are a character of their own whatever stands around them: below U+0300 (where the combining
// marks begin) but a carriage return, which joins a line feed after it; general punctuation but the two joiners;
// Chinese punctuation before its tone marks; the common Chinese characters; full-width forms; the attachment
// character.
bool standsAlone(char16_t c) {
    // A wrong true would split a character, while a wrong false merely sends the paragraph to the
    // slower boundary search; kana, Hangul and surrogate halves therefore just return false. A
    // Latin letter passes even if a combining mark follows, because the mark itself fails and
    // takes the whole range to the search.
    if (c < 0x300) return c != u'\r';
    if (c >= 0x2000 && c <= 0x206F) return c != 0x200C && c != 0x200D;
    return (c >= 0x3000 && c <= 0x3029) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xFF01 && c <= 0xFF60) || c == 0xFFFC;
}

// The range must lie inside the text, as the pointers are formed without a check; an empty range
// visits nothing. Positions given to visit count from the start of the whole text. For "e",
// U+0301, "x" at location 10 the calls are visit(10, 2) and visit(12, 1).
template <typename Visit>
void forEachCharacter(const QString& text, int64_t location, int64_t length, Visit&& visit) {
    // Most paragraphs are such characters only, and need no boundary search.
    const QChar* units = text.constData() + location;
    if (std::all_of(units, units + length, [](QChar c) { return standsAlone(c.unicode()); })) {
        for (int64_t i = 0; i < length; ++i) visit(location + i, 1);
        return;
    }
    const QString part = text.mid(location, length);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, part);
    qsizetype from = 0;
    // The finder counts from the start of the copied part, so location is added back for the
    // visitor. A boundary that makes no progress is passed over, which keeps empty characters from
    // being visited.
    for (qsizetype to = finder.toNextBoundary(); to != -1 && from < part.size(); to = finder.toNextBoundary()) {
        if (to <= from) continue;
        visit(location + from, static_cast<int64_t>(to - from));
        from = to;
    }
}

// The composed character at `location`, as the paragraph and cell rules see it.
bool isIgnoredSeparator(QStringView character) {
    // CR LF arrives as one character of two units, because the boundary search does not split it.
    if (character.size() == 2) return character[0] == u'\r' && character[1] == u'\n';
    if (character.size() != 1) return false;
    const char16_t c = character[0].unicode();
    // U+2028 is not in this list: it stays an ordinary character here and separates a callout's
    // title from its body in the Collector.
    return c == u'\n' || c == u'\r' || c == 0x200B || c == 0x2029;
}

// MARK: Tables

struct TableCell {
    // Row 0 holds the headers, so records count from 1, while columns count from 0.
    int64_t row = 0;
    int64_t column = 0;
    // One entry per spoken character or formula, in text order. The character limits of
    // recordPieces count these entries.
    std::vector<std::pair<QString, TextRange>> parts;
    // The first unit of the cell, used as its source when nothing in it is spoken.
    TextRange fallback;

    QString joinedText;  // the parts' texts, trimmed; set once the cell is gathered

    // Relies on the parts being in text order: the first and last together span the cell,
    // including characters between them that were left out.
    TextRange source() const { return parts.empty() ? fallback : unionOf(parts.front().second, parts.back().second); }
    const QString& text() const { return joinedText; }
    void finish() {
        QString joined;
        for (const auto& part : parts) joined += part.first;
        // Only the joined text is trimmed, not the parts. A cell of nothing but spaces thus has
        // parts but an empty text, and counts as an empty field.
        joinedText = joined.trimmed();
    }
};

// Makes the label pieces of one table in that table's language. The section is a reference to the
// caller's counter, so numbering goes on from the caller's last value and the caller sees the
// raised number afterwards.
class TableSpeaker {
public:
    TableSpeaker(std::string language, int64_t& section) : language_(std::move(language)), section_(section) {}

    std::string text(const char* key) const { return L10n::localizedStringForLocale(key, language_); }
    std::string text(const char* key, std::vector<std::string> arguments) const {
        return L10n::formatForLocale(key, language_, arguments);
    }
    // The section is raised before use, so two labels do not share a number. Cell characters take
    // currentSection() instead and so share the number of the label spoken just before them.
    SpokenPiece piece(std::string text, TextRange source) { return SpokenPiece{std::move(text), source, ++section_}; }
    int64_t currentSection() const { return section_; }

private:
    std::string language_;
    int64_t& section_;
};

using Rows = std::map<int64_t, std::vector<const TableCell*>>;

// Speaks one record: its number, then for each field read the header, a separator and the cell's
// parts, and at last a sentence end. allFields and allCharacters switch off the matching limit, so
// callers pass 0 for it. Pieces are made in speaking order, because making a label raises the
// section.
std::vector<SpokenPiece> recordPieces(TableSpeaker& speaker, int64_t row, std::size_t maxFields, bool allFields,
                                      std::size_t maxCharacters, bool allCharacters, const Rows& rows,
                                      const TableCell& fallbackCell, const std::map<int64_t, QString>& headerNames) {
    std::vector<const TableCell*> cells;
    if (const auto found = rows.find(row); found != rows.end()) cells = found->second;
    std::vector<const TableCell*> fields;
    for (const TableCell* cell : cells)
        if (!cell->text().isEmpty()) fields.push_back(cell);
    // Cells of the same column keep their text order, which an unstable sort would not promise.
    std::stable_sort(fields.begin(), fields.end(), [](const TableCell* a, const TableCell* b) { return a->column < b->column; });
    // The source for pieces that belong to no single field: the first filled field, else the row's
    // first cell, else the cell handed in, so there is a range even for a row without cells.
    const TableCell& anchor = !fields.empty() ? *fields.front() : !cells.empty() ? *cells.front() : fallbackCell;

    std::vector<SpokenPiece> pieces;
    pieces.push_back(speaker.piece(speaker.text("read.table.record", {std::to_string(row)}), anchor.source()));
    const std::size_t read = allFields ? fields.size() : std::min(fields.size(), maxFields);
    for (std::size_t i = 0; i < read; ++i) {
        const TableCell& field = *fields[i];
        if (i > 0) pieces.push_back(speaker.piece(speaker.text("read.table.fieldSeparator"), field.source()));
        // A column without a header, or with an empty one, is named by its number counted from 1:
        // column index 2 is announced as 3.
        const auto header = headerNames.find(field.column);
        const std::string label = header != headerNames.end() && !header->second.isEmpty()
                                      ? utf8(header->second)
                                      : speaker.text("read.table.column", {std::to_string(field.column + 1)});
        pieces.push_back(speaker.piece(label + speaker.text("read.table.headerSeparator"), field.source()));
        // A formula is a single part and counts as one character, however long its spoken form.
        // With a limit of 16, a cell of 20 parts is cut after 16 and followed by the "and more"
        // label.
        const std::size_t characters = allCharacters ? field.parts.size() : std::min(field.parts.size(), maxCharacters);
        for (std::size_t c = 0; c < characters; ++c)
            pieces.push_back(SpokenPiece{utf8(field.parts[c].first), field.parts[c].second, speaker.currentSection()});
        if (characters < field.parts.size())
            pieces.push_back(speaker.piece(speaker.text("read.table.andMore"), field.source()));
    }
    if (fields.empty()) pieces.push_back(speaker.piece(speaker.text("read.table.empty"), anchor.source()));
    if (read < fields.size()) pieces.push_back(speaker.piece(speaker.text("read.table.moreFields"), anchor.source()));
    pieces.push_back(speaker.piece(speaker.text("read.sentenceEnd"), read > 0 ? fields[read - 1]->source() : anchor.source()));
    return pieces;
}

std::string joinedText(const std::vector<SpokenPiece>& pieces) {
    std::string text;
    for (const auto& piece : pieces) text += piece.text;
    return text;
}

// MARK: The collecting pass

class Collector {
public:
    Collector(const markdown::AttributedText& text, int64_t start, std::string languageCode)
        : text_(text), plain_(text.string()), start_(start), languageCode_(std::move(languageCode)) {
        // QChar and char16_t have the same layout, so the view reads the string's own buffer
        // without a copy.
        const std::u16string_view view(reinterpret_cast<const char16_t*>(plain_.utf16()), static_cast<std::size_t>(plain_.size()));
        // Found once over the whole note, so the ranges are note positions and can be compared
        // directly with those of paragraphs and table cells.
        links_ = speech::detectedLinks(view);
        labelLocale_ = speech::speechLocale(utf8(languageSample()), languageCode_);
    }

    std::vector<SpeechBlock> collect() {
        const int64_t length = plain_.size();
        int64_t p = 0;
        while (p < length) p = collectAt(p);
        // The blocks are moved out, so a collector serves for one pass. The set of display formula
        // sections stays behind and can still be read.
        return std::move(blocks_);
    }
    const std::set<int64_t>& displayFormulaSections() const { return displayFormulas_; }

private:
    // The paragraph being gathered. Flushing it empties only the pieces, so the text after an
    // image in the same paragraph keeps the kind, depth and check mark.
    struct Block {
        std::vector<SpokenPiece> pieces;
        std::optional<bool> checked;
        QString kind;
        int64_t depth = 0;
    };

    // The note's text that decides the labels' language.
    QString languageSample() const {
        QString sample;
        sample.reserve(plain_.size());
        text_.enumerateRuns({0, plain_.size()}, [&](markdown::TextRange r, const markdown::Attributes& attributes) {
            // Footnotes, images, code and preserved source are left out of the sample, so that
            // their words do not sway the choice of language. Callouts stay in, as their text is
            // spoken.
            if (has(attributes, Key::footnoteID()) || has(attributes, Key::imagePath())) return;
            if (const QVariant* kind = attributes.find(Key::blockKind()); kind && kind->typeId() == QMetaType::QString) {
                // Reads the string inside the variant without copying it; the cast is valid
                // because the type was tested just before.
                const QString& name = *static_cast<const QString*>(kind->constData());
                if (name == u"codeBlock") return;
                if (name == u"preserved" && !has(attributes, Key::calloutType())) return;
            }
            sample += QStringView(plain_).mid(r.location, r.length);
        });
        return sample;
    }

    std::string label(const std::string& key) const { return L10n::localizedStringForLocale(key, labelLocale_); }

    void appendTextBlock(Block& block, bool dropEmpty = true) {
        auto& pieces = block.pieces;
        if (dropEmpty) {
            // Blank pieces go from both ends, while those between words stay. A paragraph of
            // blanks alone ends up empty and takes no group number.
            const auto first = std::find_if(pieces.begin(), pieces.end(), [](const SpokenPiece& p) { return !speech::isBlank(p.text); });
            pieces.erase(pieces.begin(), first);
            while (!pieces.empty() && speech::isBlank(pieces.back().text)) pieces.pop_back();
        }
        if (pieces.empty()) return;
        SpeechBlock spoken;
        spoken.pieces = std::move(pieces);
        spoken.checked = block.checked;
        spoken.group = group_++;
        // Must be worked out before the push below, since blocks_.empty() tells whether this is
        // the first block of the note.
        spoken.headingPause = speech::MarkdownSpeechSnapshot::headingPause(utf8(block.kind), blocks_.empty());
        spoken.depth = block.depth;
        spoken.kind = utf8(block.kind);
        blocks_.push_back(std::move(spoken));
        // A moved-from vector has an unspecified content; clearing it lets the paragraph go on
        // collecting after an image.
        pieces.clear();
    }

    int64_t collectAt(int64_t p) {
        const int64_t length = plain_.size();
        const markdown::Attributes& at = text_.attributesAt(p);
        if (const auto id = stringValue(at, Key::tableID())) {
            int64_t q = p;
            // Gathers the neighbouring paragraphs with the same table id, so two tables in a row
            // with different ids are read as two. The q + 1 keeps the walk moving if a paragraph
            // range does not reach past q.
            while (q < length && stringValue(text_.attributesAt(q), Key::tableID()) == id) {
                const markdown::TextRange paragraph = text_.paragraphRange(q);
                q = std::max<int64_t>(paragraph.end(), q + 1);
            }
            // section_ goes in by reference and comes back raised by the table's labels, so the
            // text after the table continues with higher numbers.
            for (auto& groupPieces : spokenTableGroups(text_, p, q - p, start_, links_, languageCode_, section_)) {
                SpeechBlock block;
                block.pieces = std::move(groupPieces);
                block.group = group_++;
                block.kind = "table:" + utf8(*id);
                blocks_.push_back(std::move(block));
            }
            ++section_;
            return q;
        }
        const markdown::TextRange paragraph = text_.paragraphRange(p);
        const int64_t end = std::max<int64_t>(paragraph.end(), p + 1);
        const QString kind = blockKindOf(at);
        // A footnote's own paragraph is silent and leaves both counters as they are, unlike the
        // silent kinds further down.
        if (has(at, Key::footnoteID())) return end;
        const auto extension = stringValue(at, Key::extensionKind());
        // A diagram is announced by one label whose source is the whole paragraph. The section is
        // raised before and after, so the label shares its number with no neighbour.
        if (extension == QStringLiteral("mermaid")) {
            ++section_;
            SpeechBlock block;
            block.pieces.push_back({label("read.extension.diagram"), range(paragraph.location, paragraph.length), section_});
            block.group = group_;
            block.kind = "diagram";
            blocks_.push_back(std::move(block));
            ++section_;
            ++group_;
            return end;
        }
        // These paragraphs are silent, but both counters move on, so the text before and after
        // them carries different numbers. Preserved source gets past this test if it is a callout
        // or a display formula, as both have something to say.
        if (kind == QStringLiteral("codeBlock") || kind == QStringLiteral("thematicBreak") ||
            (kind == QStringLiteral("preserved") && !has(at, Key::calloutType()) && extension != QStringLiteral("mathBlock"))) {
            ++section_;
            ++group_;
            return end;
        }

        Block block;
        block.pieces.reserve(static_cast<std::size_t>(paragraph.length));
        block.kind = kind;
        block.depth = integerValue(at, Key::taskDepth()).value_or(0);
        // Other kinds keep checked unset; a task without a stored state counts as not done.
        if (kind == QStringLiteral("taskList")) block.checked = boolValue(at, Key::taskChecked()).value_or(false);
        std::optional<TextRange> titleRange;
        if (const auto type = stringValue(at, Key::calloutType())) {
            static const std::set<QString> known{"NOTE", "TIP", "WARNING", "IMPORTANT", "CAUTION"};
            // An unknown callout type is announced with the label of NOTE.
            const QString name = known.contains(*type) ? *type : QStringLiteral("NOTE");
            const std::string calloutLabel = label("read.extension.callout." + utf8(name));
            const QString paragraphText = plain_.mid(paragraph.location, paragraph.length);
            // The title runs up to the first U+2028, or through the whole paragraph if there is
            // none.
            const qsizetype separatorAt = paragraphText.indexOf(QChar(0x2028));
            const int64_t titleEnd = separatorAt < 0 ? paragraphText.size() : separatorAt;
            const QString title = paragraphText.left(titleEnd).trimmed();
            // A title that just repeats the type or its label is marked for skipping, as the label
            // is spoken anyway. For type TIP and "TIP", U+2028, "Drink water", units 0 to 2 are
            // skipped and the body follows the label. A title of its own wording is read after the
            // label.
            if (title == *type || utf8(title) == calloutLabel) titleRange = range(paragraph.location, titleEnd);
            const std::string separator = labelLocale_.starts_with("zh") ? "\uFF1A" : ": ";
            // The length of at least 1 gives the label a source range even when the title is
            // empty.
            block.pieces.push_back({calloutLabel + separator, range(paragraph.location, std::max<int64_t>(titleEnd, 1)), section_});
        }

        // What the paragraph rule asks of the run under the characters, worked out once per run.
        struct RunFacts {
            bool skipped = false;  // generated markers and footnote references
            bool formula = false, displayFormula = false, image = false, attachment = false, preserved = false, link = false;
            std::optional<QString> formulaSource;
        };
        markdown::TextRange runRange{0, 0};
        const markdown::Attributes* attributes = nullptr;
        RunFacts facts;
        forEachCharacter(plain_, paragraph.location, paragraph.length, [&](int64_t location, int64_t size) {
            const QStringView character = QStringView(plain_).mid(location, size);
            if (isIgnoredSeparator(character)) return;
            // A new lookup happens only when the character lies outside the last run. The null
            // pointer forces the first one, before runRange has a meaning.
            if (!attributes || !runRange.contains(location)) {
                attributes = &text_.attributesAt(location, &runRange);
                const markdown::Attributes& a = *attributes;
                facts = RunFacts{};
                facts.skipped = boolValue(a, Key::generatedPrefix()).value_or(false) || has(a, Key::footnoteReference());
                facts.attachment = has(a, Display::attachment);
                // Only an attachment can be a formula.
                if (facts.attachment) {
                    const auto extension = stringValue(a, Key::extensionKind());
                    facts.formulaSource = stringValue(a, Key::extensionSource());
                    facts.formula = facts.formulaSource &&
                                    (extension == QStringLiteral("mathInline") || extension == QStringLiteral("mathBlock"));
                    facts.displayFormula = extension == QStringLiteral("mathBlock");
                }
                facts.image = has(a, Key::imagePath());
                facts.preserved = has(a, Key::preservedSource()) && !has(a, Key::calloutType());
                facts.link = has(a, Display::link);
            }
            const markdown::Attributes& a = *attributes;
            if (facts.skipped) return;
            // Leaves out the repeated callout title found above; its place is taken by the label
            // piece already in the block.
            if (titleRange && location >= titleRange->location && location < titleRange->end()) return;
            // Has to come before the attachment test below, because a formula is an attachment too
            // and would otherwise stay silent.
            if (facts.formula) {
                ++section_;
                if (facts.displayFormula) displayFormulas_.insert(section_);
                // The spaces keep the formula's words from running into the text around it. Its
                // section belongs to it alone, which is why a display formula can be recorded by
                // that number.
                block.pieces.push_back(
                    {" " + speech::spokenFormula(utf8(*facts.formulaSource), labelLocale_) + " ", range(location, size), section_});
                ++section_;
                return;
            }
            if (facts.image) {
                // A run with an image path may span several characters; the image is spoken at the
                // first and the others are passed over.
                if (location != runRange.location) return;
                // The text before the image is flushed first, so that the blocks stay in reading
                // order.
                appendTextBlock(block);
                ++section_;
                // One space for every line break (CR LF is one break), so the text keeps its line count.
                const QString alt = stringValue(a, Key::imageAlt()).value_or(QString())
                                        .split(QRegularExpression(QStringLiteral("\\r\\n|[\\n\\x{0B}\\x{0C}\\r\\x{85}\\x{2028}\\x{2029}]")))
                                        .join(QLatin1Char(' '))
                                        .trimmed();
                // An image without a description adds no block, yet it still splits the
                // paragraph's text and raises the section.
                if (!alt.isEmpty()) {
                    SpeechBlock image;
                    image.pieces.push_back({utf8(alt), range(runRange.location, runRange.length), section_});
                    image.image = true;
                    image.group = group_;
                    image.kind = "image";
                    blocks_.push_back(std::move(image));
                }
                ++section_;
                return;
            }
            // Attachments that are not formulas say nothing. The raised section still parts the
            // text before from the text after.
            if (character == QStringView(u"\uFFFC") || facts.attachment) {
                ++section_;
                return;
            }
            if (facts.preserved) {
                ++section_;
                return;
            }
            // A bare address is left out, but the visible text of a formatted link is spoken, even
            // if it looks like an address. The group rises with each character left out, so an
            // address of 20 characters leaves a gap of 20 in the group numbers.
            if (!facts.link && intersectsAny(links_, location, size)) {
                ++group_;
                return;
            }
            block.pieces.push_back({utf8(character), range(location, size), section_});
        });
        appendTextBlock(block);
        return end;
    }

    // Held by reference, so the text must outlive the collector and stay unchanged while it runs.
    const markdown::AttributedText& text_;
    const QString& plain_;
    // Passed on to the table code alone; other paragraphs are collected from the start of the note
    // whatever its value.
    int64_t start_;
    std::string languageCode_;
    std::string labelLocale_;
    LinkRanges links_;
    std::vector<SpeechBlock> blocks_;
    std::set<int64_t> displayFormulas_;
    int64_t section_ = 0;
    int64_t group_ = 0;
};

}  // namespace

// Estimates by rate: 3.5 Han characters or 2.5 words a second, plus 0.15 seconds for each cell and
// 0.35 for each record. Han characters are letters as well, so an unbroken run of them also counts
// as one word: seven in a row give 2 + 0.4 = 2.4 seconds.
double estimatedSpeechSeconds(std::string_view text, int64_t cells, int64_t records) {
    const QString string = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    int64_t han = 0, words = 0;
    for (const char32_t c : string.toUcs4())
        if (c >= 0x3400 && c <= 0x9FFF) ++han;
    // Words are runs of characters (a letter or digit with the marks composed on it), not of code points.
    bool inWord = false;
    forEachCharacter(string, 0, string.size(), [&](int64_t location, int64_t) {
        // A character is judged by its first code point, so a letter with a separate accent stays
        // part of its word.
        const bool wordCharacter = QChar::isLetterOrNumber(QStringView(string).mid(location).toUcs4().value(0));
        if (wordCharacter && !inWord) ++words;
        inWord = wordCharacter;
    });
    return static_cast<double>(han) / 3.5 + static_cast<double>(words) / 2.5 + 0.15 * static_cast<double>(cells) +
           0.35 * static_cast<double>(records);
}

// Returns the introduction, then one group for each record read, then a closing group: the table's
// end after a full reading, or a notice of skipped content after an abridged one. An empty range
// gives an empty result and leaves the section as it was.
std::vector<std::vector<SpokenPiece>> spokenTableGroups(const markdown::AttributedText& text, int64_t tableStart,
                                                        int64_t tableLength, int64_t readingStart, const LinkRanges& links,
                                                        const std::string& localeIdentifier, int64_t& section) {
    std::vector<std::vector<SpokenPiece>> result;
    if (tableLength <= 0) return result;
    const QString& plain = text.string();
    // Filled in at the first formula met, because finding it means going through the whole note's
    // text.
    std::optional<std::string> noteLocale;  // formulas in cells speak in the whole note's language

    // Gathering cells, one per cell paragraph.
    std::vector<TableCell> cells;
    const int64_t tableEnd = std::min<int64_t>(tableStart + tableLength, plain.size());
    for (int64_t position = tableStart; position < tableEnd;) {
        const markdown::TextRange paragraph = text.paragraphRange(position);
        const markdown::Attributes& at = text.attributesAt(position);
        TableCell cell;
        // A paragraph without a row number counts as row 0 and so as a header cell.
        cell.row = integerValue(at, Key::tableRow()).value_or(0);
        cell.column = integerValue(at, Key::tableColumn()).value_or(0);
        cell.fallback = range(position, 1);
        markdown::TextRange runRange{0, 0};
        const markdown::Attributes* run = nullptr;
        // What the cell rule asks of the run under the characters, worked out once per run.
        bool footnote = false, attachment = false, generated = false, link = false;
        forEachCharacter(plain, paragraph.location, paragraph.length, [&](int64_t location, int64_t size) {
            // Attributes are the same across a run, so each run is looked up once.
            if (!run || !runRange.contains(location)) {
                run = &text.attributesAt(location, &runRange);
                footnote = has(*run, Key::footnoteReference());
                attachment = has(*run, Display::attachment);
                generated = boolValue(*run, Key::generatedPrefix()).value_or(false);
                link = has(*run, Display::link);
            }
            const markdown::Attributes& a = *run;
            if (footnote) return;
            if (attachment) {
                const auto kind = stringValue(a, Key::extensionKind());
                const auto source = stringValue(a, Key::extensionSource());
                // A formula becomes one part whose source is the attachment character. Other
                // attachments, and formulas without a source text, fall through to the return and
                // stay silent.
                if ((kind == QStringLiteral("mathInline") || kind == QStringLiteral("mathBlock")) && source) {
                    if (!noteLocale) noteLocale = speech::speechLocale(utf8(plain), localeIdentifier);
                    cell.parts.emplace_back(QString::fromStdString(speech::spokenFormula(utf8(*source), *noteLocale)),
                                            range(location, size));
                }
                return;
            }
            const QStringView character = QStringView(plain).mid(location, size);
            if (isIgnoredSeparator(character) || character == QStringView(u"\uFFFC")) return;
            if (generated) return;
            if (!link && intersectsAny(links, location, size)) return;
            cell.parts.emplace_back(character.toString(), range(location, size));
        });
        // Has to follow the last part, since the joined text is what later decides whether the
        // cell is empty.
        cell.finish();
        cells.push_back(std::move(cell));
        position = std::max<int64_t>(paragraph.end(), position + 1);
    }
    if (cells.empty()) return result;

    // The table's own language, and its counts.
    QString sample;
    for (const auto& cell : cells) {
        // A space between cells keeps the last word of one from merging with the first word of the
        // next. The address test adds it after an empty first cell as well.
        if (!sample.isEmpty() || &cell != &cells.front()) sample += QLatin1Char(' ');
        sample += cell.text();
    }
    TableSpeaker speaker(speech::speechLocale(utf8(sample), localeIdentifier), section);
    int64_t columnCount = 0, recordCount = 0;
    for (const auto& cell : cells) {
        // Counts come from the highest index and not from the cells present: rows 0, 1 and 3 are
        // announced as three records, though row 2 is passed over when the records are chosen.
        columnCount = std::max(columnCount, cell.column + 1);
        recordCount = std::max(recordCount, cell.row);
    }
    // The map and the header lists point into cells. They are filled only now, when cells no
    // longer grows, as a later push_back could move the cells and leave the pointers dangling.
    Rows rows;
    std::vector<const TableCell*> headerCells;
    for (const auto& cell : cells) {
        rows[cell.row].push_back(&cell);
        if (cell.row == 0) headerCells.push_back(&cell);
    }
    std::stable_sort(headerCells.begin(), headerCells.end(), [](const TableCell* a, const TableCell* b) { return a->column < b->column; });
    std::map<int64_t, QString> headerNames;
    std::vector<const TableCell*> named;
    for (const TableCell* cell : headerCells) {
        // emplace keeps the first text if two header cells claim the same column.
        headerNames.emplace(cell->column, cell->text());
        if (!cell->text().isEmpty()) named.push_back(cell);
    }
    // The first cell that ends after the reading start gives the introduction its source, so the
    // announcement points to where reading begins. If the table ends before that, the first cell
    // serves.
    const auto anchorAt = std::find_if(cells.begin(), cells.end(), [&](const TableCell& cell) { return cell.source().end() > readingStart; });
    const TableCell& anchor = anchorAt != cells.end() ? *anchorAt : cells.front();

    // The introduction.
    std::vector<SpokenPiece> intro;
    const std::string columns = speaker.text(columnCount == 1 ? "read.table.columnCount.one" : "read.table.columnCount.other",
                                             {std::to_string(columnCount)});
    const std::string records = speaker.text(recordCount == 1 ? "read.table.recordCount.one" : "read.table.recordCount.other",
                                             {std::to_string(recordCount)});
    intro.push_back(speaker.piece(speaker.text("read.table.intro", {columns, records}), anchor.source()));
    if (!named.empty()) {
        intro.push_back(speaker.piece(speaker.text("read.table.columnsInclude"), named.front()->source()));
        // At most three column names are spoken. With three the list closes as a sentence; with
        // five, three are named and the "other columns" label follows.
        const std::size_t spoken = std::min<std::size_t>(named.size(), 3);
        for (std::size_t i = 0; i < spoken; ++i) {
            if (i > 0) intro.push_back(speaker.piece(speaker.text("read.table.columnSeparator"), named[i]->source()));
            intro.push_back(speaker.piece(utf8(named[i]->text()), named[i]->source()));
        }
        intro.push_back(speaker.piece(speaker.text(named.size() < 4 ? "read.sentenceEnd" : "read.table.otherColumns"),
                                      named[spoken - 1]->source()));
    }

    // The records after the reading start.
    std::vector<int64_t> toRead;
    for (int64_t row = 1; row <= recordCount; ++row) {
        const auto found = rows.find(row);
        if (found == rows.end()) continue;
        // One cell ending after the reading start is enough to take the record, which is then read
        // from its first field, even if the start lies in the middle of the row.
        if (std::any_of(found->second.begin(), found->second.end(), [&](const TableCell* c) { return c->source().end() > readingStart; }))
            toRead.push_back(row);
    }

    // Full or abridged, by the estimated time of the full reading.
    std::string estimate = joinedText(intro);
    const std::string fieldSeparator = speaker.text("read.table.fieldSeparator");
    const std::string headerSeparator = speaker.text("read.table.headerSeparator");
    for (const int64_t row : toRead) {
        estimate += speaker.text("read.table.record", {std::to_string(row)});
        std::vector<const TableCell*> fields;
        // rows[row] adds no entry here, because toRead holds only rows that were found in the map.
        for (const TableCell* cell : rows[row])
            if (!cell->text().isEmpty()) fields.push_back(cell);
        std::stable_sort(fields.begin(), fields.end(), [](const TableCell* a, const TableCell* b) { return a->column < b->column; });
        if (fields.empty()) estimate += speaker.text("read.table.empty");
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i > 0) estimate += fieldSeparator;
            const auto header = headerNames.find(fields[i]->column);
            estimate += header != headerNames.end() && !header->second.isEmpty()
                            ? utf8(header->second)
                            : speaker.text("read.table.column", {std::to_string(fields[i]->column + 1)});
            estimate += headerSeparator + utf8(fields[i]->text());
        }
        estimate += speaker.text("read.sentenceEnd");
    }
    estimate += speaker.text("read.table.end");
    // The cells counted are those of the whole table, headers included, while the records are just
    // those still to be read. Exactly 45 seconds still gets the full reading.
    const bool abridged = estimatedSpeechSeconds(estimate, static_cast<int64_t>(cells.size()), static_cast<int64_t>(toRead.size())) > 45;

    result.push_back(std::move(intro));
    if (!abridged) {
        for (const int64_t row : toRead) result.push_back(recordPieces(speaker, row, 0, true, 0, true, rows, anchor, headerNames));
        result.push_back({speaker.piece(speaker.text("read.table.end"), cells.back().source())});
        return result;
    }
    double sum = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(toRead.size(), 3); ++i) {
        auto pieces = recordPieces(speaker, toRead[i], 4, false, 16, false, rows, anchor, headerNames);
        // A result of size 1 holds the introduction alone, so this concerns the first record: if
        // it takes over 15 seconds, it is built again with 2 fields of 8 parts. The pieces dropped
        // have already raised the section, which leaves a gap in the numbers.
        if (result.size() == 1 && estimatedSpeechSeconds(joinedText(pieces), 0, 0) > 15)
            pieces = recordPieces(speaker, toRead[i], 2, false, 8, false, rows, anchor, headerNames);
        sum += estimatedSpeechSeconds(joinedText(pieces), 0, 0);
        // The first record is kept whatever its length. With estimates of 6, 5 and 5 seconds the
        // sums are 6, 11 and 16, so the third is dropped.
        if (result.size() > 1 && sum > 15) break;
        result.push_back(std::move(pieces));
    }
    TextRange skippedSource = anchor.source();
    if (!toRead.empty()) {
        // The notice takes its source from the first cell of the last record to be read, and so
        // points to the far end of what was passed over. Without any record it stays at the
        // anchor.
        const auto lastRow = std::find_if(cells.begin(), cells.end(), [&](const TableCell& c) { return c.row == toRead.back(); });
        if (lastRow != cells.end()) skippedSource = lastRow->source();
    }
    result.push_back({speaker.piece(speaker.text("read.table.skipped"), skippedSource)});
    return result;
}

speech::MarkdownSpeechSnapshot buildNoteSpeechSnapshot(const markdown::AttributedText& text, int64_t start,
                                                       std::optional<std::string> languageCode) {
    const std::string language = languageCode.value_or(L10n::currentLanguageCode());
    // A start of -5 becomes 0, and one past the end becomes the text's length, so the code below
    // works with a position inside the note or at its end.
    const int64_t from = std::clamp<int64_t>(start, 0, text.length());
    Collector collector(text, from, language);
    // Must run before displayFormulaSections() is read, because this pass is what fills that set.
    // Blocks before the start are collected too, and compose receives the start along with them.
    auto blocks = collector.collect();
    return speech::MarkdownSpeechSnapshot::compose(std::move(blocks), from, language, collector.displayFormulaSections());
}

}  // namespace tessaril::reading
