#pragma once

#include <QColor>
#include <QImage>
#include <QMap>
#include <QString>
#include <QUuid>

#include <optional>

// The vocabulary of a note's attributed document: the attribute keys of the Markdown model and the
// small enumerations whose raw values those keys carry. Plain values and pure functions, usable on
// any thread.
namespace tessaril::markdown {

// Attribute keys. Every key of the model is "Tessaril.Markdown." + a field name; code that must tell the
// model's keys from display attributes tests for the prefix.
namespace MarkdownAttributeKey {

inline const QString kPrefix = QStringLiteral("Tessaril.Markdown.");

const QString& blockKind();
const QString& blockBackground();
const QString& listIndent();
const QString& listOrdinal();
const QString& taskChecked();
const QString& taskDepth();
const QString& aiTaskID();
const QString& taskOwner();
const QString& quoteDepth();
const QString& codeBlockID();
const QString& codeLanguage();
const QString& codeEmptyPlaceholder();
const QString& emptyBlockPlaceholder();
const QString& generatedPrefix();
const QString& preservedSource();
const QString& calloutType();
const QString& extensionKind();
const QString& extensionSource();
const QString& tableID();
const QString& tableRow();
const QString& tableColumn();
const QString& tableAlignment();
const QString& imagePath();
const QString& imageAlt();
const QString& footnoteID();
const QString& footnoteReference();
const QString& inlineTokenID();
const QString& inlineSource();
const QString& sourceSlice();
const QString& blockBoundarySeam();
const QString& terminalEditingParagraph();
const QString& readingZoomBaseFont();

// The 32 constant keys above, in table order.
const QList<QString>& allConstantKeys();

}  // namespace MarkdownAttributeKey

enum class MarkdownBlockKind {
  paragraph,
  heading1,
  heading2,
  heading3,
  heading4,
  heading5,
  heading6,
  bulletList,
  orderedList,
  taskList,
  quote,
  codeBlock,
  thematicBreak,
  preserved,
};

QString rawValue(MarkdownBlockKind kind);
std::optional<MarkdownBlockKind> blockKindFromRaw(const QString& raw);
bool isHeading(MarkdownBlockKind kind);
// 1-6 for headings, 0 otherwise.
int headingLevel(MarkdownBlockKind kind);
MarkdownBlockKind headingKind(int level);
// The display name key of a kind ("Body", "Heading 1", ...).
QString displayNameKey(MarkdownBlockKind kind);
QString localizedName(MarkdownBlockKind kind);
// "•\t", "<n>. ", "☐ " or empty text.
QString listMarkerText(MarkdownBlockKind kind, qint64 ordinal);

enum class MarkdownInlineMark { strong, emphasis, underline, strikethrough, inlineCode, link };
const QList<MarkdownInlineMark>& allInlineMarks();
QString rawValue(MarkdownInlineMark mark);
std::optional<MarkdownInlineMark> inlineMarkFromRaw(const QString& raw);

namespace MarkdownAttributeKey {
// "Tessaril.Markdown." + the mark's raw value.
QString inlineMarkKey(MarkdownInlineMark mark);
}  // namespace MarkdownAttributeKey

enum class MarkdownTableAction {
  nextCell,
  previousCell,
  nextRow,
  insertRowAbove,
  insertRowBelow,
  insertColumnLeft,
  insertColumnRight,
  deleteRows,
  deletePreviousEmptyRow,
  deleteColumns,
  deleteTable,
};
const QList<MarkdownTableAction>& allTableActions();
QString rawValue(MarkdownTableAction action);
std::optional<MarkdownTableAction> tableActionFromRaw(const QString& raw);

enum class MarkdownBlockBackground { none, gray, blue, pink, yellow, green, purple, cyan };
const QList<MarkdownBlockBackground>& allBlockBackgrounds();
QString rawValue(MarkdownBlockBackground background);
std::optional<MarkdownBlockBackground> blockBackgroundFromRaw(const QString& raw);
QString localizedName(MarkdownBlockBackground background);
// `<!-- tessaril:appearance background="NAME" -->`
QString appearanceComment(MarkdownBlockBackground background);
// The fill colour behind a block in the given appearance.
QColor fillColor(MarkdownBlockBackground background, bool dark);
// The stroke colour (callout title text, renderer stroke) in the given appearance.
QColor strokeColor(MarkdownBlockBackground background, bool dark);
// The menu swatch of a background: 16 x 16 points (drawn at `scale` pixels per point), the inscribed
// circle of (2, 2, 12, 12) filled with the fill colour and outlined; `none` is crossed out and is a template
// image (a mask the menu tints), which `swatchIsTemplate` tells.
QImage swatchImage(MarkdownBlockBackground background, bool dark, qreal scale = 2);
bool swatchIsTemplate(MarkdownBlockBackground background);
// The palette handed to the diagram and formula renderer: "fill", "stroke", "transparent".
QMap<QString, QString> rendererPalette(MarkdownBlockBackground background, bool dark);

enum class MarkdownExtensionKind { mermaid, mathInline, mathBlock, callout };
QString rawValue(MarkdownExtensionKind kind);

// A new random identifier (code blocks, tables, token placeholders): a UUID in the given form, upper case.
QString upperCaseUuid(QUuid::StringFormat format);
std::optional<MarkdownExtensionKind> extensionKindFromRaw(const QString& raw);
// Default background of an extension block: blue for callouts and diagrams, none for formulas.
MarkdownBlockBackground defaultBackground(MarkdownExtensionKind kind);

// The whole-line pattern of the appearance comment.
inline const QString kAppearanceCommentPattern =
    QStringLiteral("^\\s*<!--\\s*tessaril:appearance\\s+background=\"([A-Za-z]+)\"\\s*-->\\s*$");

}  // namespace tessaril::markdown
