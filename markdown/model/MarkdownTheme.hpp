#pragma once

#include "markdown/model/AttributedText.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "markdown/model/MarkdownVocabulary.hpp"

#include <QColor>
#include <QFont>

#include <optional>

// The only source of fonts, colours and paragraph styles for note text. Structure is never read back from
// these display attributes. Main thread only (fonts); constants are created once on first use.
namespace tessaril::markdown::MarkdownTheme {

// The appearance the colours resolve in. Qt has no dynamic colours: a view that switches appearance sets
// this and restyles its document.
void setDarkAppearance(bool dark);
bool isDarkAppearance();

// Sizes in the design (and in this theme) are logical pixels, what the design's platform calls points. Qt's
// font points are typographic, drawn at the interface's logical resolution (96 dots per inch: 4/3 pixel
// each); these two convert between them, so a note's fonts are drawn at their design sizes.
double designSize(const QFont& font);
QFont withDesignSize(QFont font, double size);

QFont bodyFont();
QFont codeFont();
QFont font(MarkdownBlockKind kind);
QColor codeBackgroundColor();
QColor grayBlockColor();
QColor underlineColor();
QColor labelColor();
QColor secondaryLabelColor();
QColor systemBlueColor();
QColor codeTextColor();
QColor calloutTitleColor();

MarkdownParagraphStyle paragraphStyle(MarkdownBlockKind kind, const QString& listIndent = {}, double readingZoom = 1);
MarkdownParagraphStyle taskParagraphStyle(MarkdownBlockKind kind, std::optional<qint64> taskDepth);
double tableCellLineHeight(double readingZoom = 1);
// Top and bottom padding of table cells, max((3 × zoomed body size − table line height − 1) / 2, 0).
double tableCellVerticalPadding(double readingZoom = 1);
// The inline-attachment offset: the same value as the cell padding, so attachments sit on the cell's baseline.
double attachmentBaselineOffset(double readingZoom = 1);

Attributes defaultTypingAttributes();
Attributes resolveInlineAttributes(Attributes attributes);
void restyleInlineAttributes(AttributedText& text, TextRange range);
// One set as restyleInlineAttributes restyles every run's set.
Attributes restyledInlineAttributes(const Attributes& attributes);
void applyBlockStyle(AttributedText& text, TextRange range, MarkdownBlockKind kind, double readingZoom = 1);
// What applyBlockStyle adds to a block of `kind` whose first character carries `first` (before the restyling).
Attributes blockStyleAttributes(const Attributes& first, MarkdownBlockKind kind, double readingZoom = 1);
// A run of a block in one step: `input` with every entry of `blockAttributes` set, then restyled as
// restyleInlineAttributes does. Remembered per distinct pair; `blockAttributes` should be interned.
Attributes styledBlockRun(const Attributes& input, const Attributes& blockAttributes);
Attributes blockAttributes(MarkdownBlockKind kind, const Attributes& base, qint64 ordinal, double readingZoom = 1);
void applyCalloutTitleColor(AttributedText& text, TextRange range);
// Restyling sets a callout's runs as their marks make them, which leaves its title line at the regular weight
// and in the colour it had: this gives the title of every callout in `range` its bold weight (keeping its
// size) and the title colour of its background in the current appearance again.
void applyCalloutTitleStyle(AttributedText& text, TextRange range);
void applyFormulaBlockLayout(AttributedText& text, TextRange range);
void applyLeadingEnSpaceWidth(AttributedText& text, qsizetype location);

// Document passes run after parsing and after edits. Each may run any number of times.
void normalizeParagraphSpacing(AttributedText& text);
// The paragraph styles normalizeParagraphSpacing sets, as changes of `DisplayKey::paragraphStyle`.
std::vector<std::pair<TextRange, QVariant>> paragraphSpacingChanges(const AttributedText& text);
void unclampAttachmentParagraphs(AttributedText& text);
void joinChineseIndentedParagraphs(AttributedText& text);
// False when joinChineseIndentedParagraphs would change nothing.
bool mayJoinChineseIndentedParagraphs(const AttributedText& text);
void applyRelayTaskOwners(AttributedText& text);
// Whether the text is an AI Relay document (applyRelayTaskOwners changes nothing in any other).
bool isRelayDocument(const AttributedText& text);

bool isChineseInputSource(const std::optional<QString>& identifier);
struct Replacement {
  TextRange range;
  QString text;
};
// Typing at the start of a plain paragraph: spaces become en spaces before Chinese text.
std::optional<Replacement> indentTypingReplacement(const QString& documentText, const QString& typed,
                                                   qsizetype location, qsizetype replacedLength, bool chineseInput);

}  // namespace tessaril::markdown::MarkdownTheme
