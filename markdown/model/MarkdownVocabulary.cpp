/*
 * Turns the small Markdown enumerations into text names and back, and derives attribute keys, list
 * markers, colours and swatches from them. The name tables stand in enumerator order, so an
 * enumerator's number is its index: rawValue reads a table at that index, and the FromRaw
 * functions search it through fromRaw and return the position found. Colours start at fillColor
 * and strokeColor, which choose by background and appearance; swatchImage and rendererPalette
 * build on them. State kept between calls is function-local statics, filled on first use and only
 * read afterwards, and Qt's global random generator behind upperCaseUuid.
 */
#include "markdown/model/MarkdownVocabulary.hpp"

#include "markdown/model/MarkdownLocalization.hpp"

#include <QPainter>
#include <QRandomGenerator>

#include <array>
#include <cmath>

namespace tessaril::markdown {

namespace MarkdownAttributeKey {

// The key text is made from the function's own name, so blockKind() returns
// "Tessaril.Markdown.blockKind" and renaming a function changes the key it yields. The prefix is
// spelled out here because a string literal can only be joined with another literal; it must stay
// equal to kPrefix. The static makes callers share one string, and the returned reference stays
// valid until the program's statics are destroyed.
#define TESSARIL_MARKDOWN_KEY(name)                                     \
  const QString& name() {                                               \
    static const QString key = QStringLiteral("Tessaril.Markdown." #name); \
    return key;                                                         \
  }
TESSARIL_MARKDOWN_KEY(blockKind)
TESSARIL_MARKDOWN_KEY(blockBackground)
TESSARIL_MARKDOWN_KEY(listIndent)
TESSARIL_MARKDOWN_KEY(listOrdinal)
TESSARIL_MARKDOWN_KEY(taskChecked)
TESSARIL_MARKDOWN_KEY(taskDepth)
TESSARIL_MARKDOWN_KEY(aiTaskID)
TESSARIL_MARKDOWN_KEY(taskOwner)
TESSARIL_MARKDOWN_KEY(quoteDepth)
TESSARIL_MARKDOWN_KEY(codeBlockID)
TESSARIL_MARKDOWN_KEY(codeLanguage)
TESSARIL_MARKDOWN_KEY(codeEmptyPlaceholder)
TESSARIL_MARKDOWN_KEY(emptyBlockPlaceholder)
TESSARIL_MARKDOWN_KEY(generatedPrefix)
TESSARIL_MARKDOWN_KEY(preservedSource)
TESSARIL_MARKDOWN_KEY(calloutType)
TESSARIL_MARKDOWN_KEY(extensionKind)
TESSARIL_MARKDOWN_KEY(extensionSource)
TESSARIL_MARKDOWN_KEY(tableID)
TESSARIL_MARKDOWN_KEY(tableRow)
TESSARIL_MARKDOWN_KEY(tableColumn)
TESSARIL_MARKDOWN_KEY(tableAlignment)
TESSARIL_MARKDOWN_KEY(imagePath)
TESSARIL_MARKDOWN_KEY(imageAlt)
TESSARIL_MARKDOWN_KEY(footnoteID)
TESSARIL_MARKDOWN_KEY(footnoteReference)
TESSARIL_MARKDOWN_KEY(inlineTokenID)
TESSARIL_MARKDOWN_KEY(inlineSource)
TESSARIL_MARKDOWN_KEY(sourceSlice)
TESSARIL_MARKDOWN_KEY(blockBoundarySeam)
TESSARIL_MARKDOWN_KEY(terminalEditingParagraph)
TESSARIL_MARKDOWN_KEY(readingZoomBaseFont)
#undef TESSARIL_MARKDOWN_KEY

const QList<QString>& allConstantKeys() {
  // Kept by hand in the order of the macro lines above: a new key has to be added here too, since
  // the compiler does not compare the two. The keys of the inline marks are not in this list; they
  // come from inlineMarkKey.
  static const QList<QString> keys = {
      blockKind(),          blockBackground(),     listIndent(),      listOrdinal(),
      taskChecked(),        taskDepth(),           aiTaskID(),        taskOwner(),
      quoteDepth(),         codeBlockID(),         codeLanguage(),    codeEmptyPlaceholder(),
      emptyBlockPlaceholder(), generatedPrefix(),  preservedSource(), calloutType(),
      extensionKind(),      extensionSource(),     tableID(),         tableRow(),
      tableColumn(),        tableAlignment(),      imagePath(),       imageAlt(),
      footnoteID(),         footnoteReference(),   inlineTokenID(),   inlineSource(),
      sourceSlice(),        blockBoundarySeam(),   terminalEditingParagraph(), readingZoomBaseFont()};
  return keys;
}

QString inlineMarkKey(MarkdownInlineMark mark) {
  // Asked for on every run: the six keys are made once.
  static const std::array<QString, 6> keys = [] {
    std::array<QString, 6> made;
    // The position is cast back to a mark, so strong, at 0, gives "Tessaril.Markdown.strong". The
    // array size must follow the number of marks.
    for (size_t i = 0; i < made.size(); ++i) made[i] = kPrefix + rawValue(static_cast<MarkdownInlineMark>(i));
    return made;
  }();
  const auto index = static_cast<size_t>(mark);
  return index < keys.size() ? keys[index] : kPrefix + rawValue(mark);
}

}  // namespace MarkdownAttributeKey

namespace {

// Finds the name equal to raw, case included, and returns its position as the enumerator; unknown
// text gives nullopt. For "heading2" in the block kinds, "paragraph" fails on its first letter,
// "heading1" fails the full comparison, and the match at index 2 becomes heading2.
template <typename Enum, size_t N>
std::optional<Enum> fromRaw(const std::array<const char16_t*, N>& names, const QString& raw) {
  // Most names differ in their first letter: the whole name is compared (and measured) only then.
  if (raw.isEmpty()) return std::nullopt;
  // Reading the first character needs a non-empty string, which the check above ensures.
  const char16_t first = raw.front().unicode();
  for (size_t i = 0; i < N; ++i)
    if (names[i][0] == first && raw == QStringView(names[i])) return static_cast<Enum>(i);
  return std::nullopt;
}

// The order must match MarkdownBlockKind, because both rawValue and blockKindFromRaw take the
// index for the enumerator. A new kind needs its name at the same position and a larger array
// size. If only the size grows, the code still compiles but leaves a null pointer at the end,
// which fromRaw would read through. The same holds for the name tables below.
constexpr std::array<const char16_t*, 14> kBlockKindNames = {
    u"paragraph",   u"heading1",    u"heading2", u"heading3", u"heading4",  u"heading5",      u"heading6",
    u"bulletList",  u"orderedList", u"taskList", u"quote",    u"codeBlock", u"thematicBreak", u"preserved"};
constexpr std::array<const char16_t*, 6> kInlineMarkNames = {u"strong",        u"emphasis",   u"underline",
                                                             u"strikethrough", u"inlineCode", u"link"};
constexpr std::array<const char16_t*, 11> kTableActionNames = {
    u"nextCell",         u"previousCell",      u"nextRow",    u"insertRowAbove",
    u"insertRowBelow",   u"insertColumnLeft",  u"insertColumnRight", u"deleteRows",
    u"deletePreviousEmptyRow", u"deleteColumns", u"deleteTable"};
constexpr std::array<const char16_t*, 8> kBackgroundNames = {u"none",   u"gray",  u"blue",   u"pink",
                                                             u"yellow", u"green", u"purple", u"cyan"};
constexpr std::array<const char16_t*, 4> kExtensionNames = {u"mermaid", u"mathInline", u"mathBlock", u"callout"};

// Packed 0xRRGGBB per background, indexed by the background's position.
constexpr std::array<unsigned, 8> kBaseColors = {0x000000, 0xF6F8FA, 0x9BD2F7, 0xFAB8D5,
                                                 0xFFE57E, 0xADE6B3, 0xD3B7F1, 0x78E2E6};
// Stroke colours per background for the light appearance, in the same order as the names. The
// first two entries are equal, so a block without a background gets the stroke of a gray one; the
// dark table does likewise.
constexpr std::array<unsigned, 8> kStrokeLight = {0x515861, 0x515861, 0x0969DA, 0xB32669,
                                                  0x835600, 0x1C7037, 0x7836A8, 0x086779};
constexpr std::array<unsigned, 8> kStrokeDark = {0xB9C0CA, 0xB9C0CA, 0x79B8FF, 0xFF91C1,
                                                 0xFFD76A, 0x8DD59B, 0xCAA0F5, 0x7ADBE0};

// Splits a packed colour into its three bytes: 0x9BD2F7 gives red 155, green 210 and blue 247.
// Alpha is set separately, and without the second argument the colour is opaque.
QColor packed(unsigned rgb, double alpha = 1.0) {
  QColor color = QColor::fromRgb((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
  color.setAlphaF(static_cast<float>(alpha));
  return color;
}

}  // namespace

// Returns a copy of a shared string, which in Qt shares the text rather than duplicating it. The
// kind must be a declared enumerator, as the index is not checked.
QString rawValue(MarkdownBlockKind kind) {
  // Every block of a note carries its kind: one shared text per kind.
  static const std::array<QString, kBlockKindNames.size()> values = [] {
    std::array<QString, kBlockKindNames.size()> made;
    for (size_t i = 0; i < made.size(); ++i) made[i] = QString::fromUtf16(kBlockKindNames[i]);
    return made;
  }();
  return values[static_cast<size_t>(kind)];
}
// Matching is case-sensitive: "heading1" is found, "Heading1" gives nullopt.
std::optional<MarkdownBlockKind> blockKindFromRaw(const QString& raw) {
  return fromRaw<MarkdownBlockKind>(kBlockKindNames, raw);
}
bool isHeading(MarkdownBlockKind kind) { return headingLevel(kind) > 0; }
int headingLevel(MarkdownBlockKind kind) {
  const int index = static_cast<int>(kind);
  // Relies on heading1 to heading6 holding the values 1 to 6 in the enumeration. Inserting a kind
  // before or among them would shift the levels here and in headingKind.
  return index >= 1 && index <= 6 ? index : 0;
}
MarkdownBlockKind headingKind(int level) {
  // Levels outside the range are pulled to the nearest heading instead of being refused: 0 gives
  // heading1 and 9 gives heading6.
  return static_cast<MarkdownBlockKind>(std::clamp(level, 1, 6));
}
// The result is a lookup key for localizedName, not text to translate here. A heading's key
// carries its level, so heading3 gives "Heading 3"; the other kinds, lists and code blocks
// included, share "Body".
QString displayNameKey(MarkdownBlockKind kind) {
  if (kind == MarkdownBlockKind::heading1) return QStringLiteral("Heading 1");
  if (isHeading(kind)) return QStringLiteral("Heading ") + QString::number(headingLevel(kind));
  return QStringLiteral("Body");
}
QString localizedName(MarkdownBlockKind kind) { return localization::localizedString(displayNameKey(kind)); }
// The ordinal matters for ordered lists only, where 3 gives "3. ". A bullet is followed by a tab,
// the other two markers by a space. The task marker is the empty box whatever the task's state,
// which is not passed in.
QString listMarkerText(MarkdownBlockKind kind, qint64 ordinal) {
  switch (kind) {
    case MarkdownBlockKind::bulletList: return QStringLiteral("\u2022\t");
    case MarkdownBlockKind::orderedList: return QString::number(ordinal) + QStringLiteral(". ");
    case MarkdownBlockKind::taskList: return QStringLiteral("\u2610 ");
    default: return {};
  }
}

const QList<MarkdownInlineMark>& allInlineMarks() {
  static const QList<MarkdownInlineMark> marks = {MarkdownInlineMark::strong,        MarkdownInlineMark::emphasis,
                                                  MarkdownInlineMark::underline,     MarkdownInlineMark::strikethrough,
                                                  MarkdownInlineMark::inlineCode,    MarkdownInlineMark::link};
  return marks;
}
// Builds a new string on every call, which is why inlineMarkKey keeps its finished keys.
QString rawValue(MarkdownInlineMark mark) { return QString::fromUtf16(kInlineMarkNames[static_cast<size_t>(mark)]); }
std::optional<MarkdownInlineMark> inlineMarkFromRaw(const QString& raw) {
  return fromRaw<MarkdownInlineMark>(kInlineMarkNames, raw);
}

const QList<MarkdownTableAction>& allTableActions() {
  static const QList<MarkdownTableAction> actions = [] {
    QList<MarkdownTableAction> list;
    // Filled from the size of the name table, so an action added to the enumeration and the table
    // appears here without another edit.
    for (size_t i = 0; i < kTableActionNames.size(); ++i) list.append(static_cast<MarkdownTableAction>(i));
    return list;
  }();
  return actions;
}
QString rawValue(MarkdownTableAction action) {
  return QString::fromUtf16(kTableActionNames[static_cast<size_t>(action)]);
}
std::optional<MarkdownTableAction> tableActionFromRaw(const QString& raw) {
  return fromRaw<MarkdownTableAction>(kTableActionNames, raw);
}

const QList<MarkdownBlockBackground>& allBlockBackgrounds() {
  static const QList<MarkdownBlockBackground> backgrounds = [] {
    QList<MarkdownBlockBackground> list;
    for (size_t i = 0; i < kBackgroundNames.size(); ++i) list.append(static_cast<MarkdownBlockBackground>(i));
    return list;
  }();
  return backgrounds;
}
QString rawValue(MarkdownBlockBackground background) {
  return QString::fromUtf16(kBackgroundNames[static_cast<size_t>(background)]);
}
std::optional<MarkdownBlockBackground> blockBackgroundFromRaw(const QString& raw) {
  return fromRaw<MarkdownBlockBackground>(kBackgroundNames, raw);
}
// Indexed by the background's position, like the name table. The strings are lookup keys: none and
// gray have keys of their own, and the six colours use the "PDF Markup" ones.
QString localizedName(MarkdownBlockBackground background) {
  static const std::array<const char*, 8> keys = {"markdown.background.none", "markdown.background.gray",
                                                  "PDF Markup Blue",          "PDF Markup Pink",
                                                  "PDF Markup Yellow",        "PDF Markup Green",
                                                  "PDF Markup Purple",        "PDF Markup Cyan"};
  return localization::localizedString(QString::fromLatin1(keys[static_cast<size_t>(background)]));
}
// The text has to keep matching kAppearanceCommentPattern in the header, which accepts only ASCII
// letters between the quotes. A background name with a digit or hyphen would be written here but
// not matched by that pattern.
QString appearanceComment(MarkdownBlockBackground background) {
  return QStringLiteral("<!-- tessaril:appearance background=\"") + rawValue(background) + QStringLiteral("\" -->");
}

// None is fully transparent and gray is opaque, with a separate value for dark. The six colours
// keep one base colour in both appearances and differ only in alpha, so the page shows through
// them.
QColor fillColor(MarkdownBlockBackground background, bool dark) {
  switch (background) {
    case MarkdownBlockBackground::none: return QColor(0, 0, 0, 0);
    case MarkdownBlockBackground::gray: return dark ? packed(0x161B22) : packed(0xF6F8FA);
    default: return packed(kBaseColors[static_cast<size_t>(background)], dark ? 0.18 : 0.22);
  }
}

QColor strokeColor(MarkdownBlockBackground background, bool dark) {
  const size_t index = static_cast<size_t>(background);
  return packed(dark ? kStrokeDark[index] : kStrokeLight[index]);
}

QImage swatchImage(MarkdownBlockBackground background, bool dark, qreal scale) {
  // Written as a negation so that NaN falls back to 1 as well as zero and negative scales.
  if (!(scale > 0)) scale = 1;
  // Rounded up so a fractional scale does not cut off the edge: 1.1 gives 17.6, hence 18 pixels.
  const int pixels = static_cast<int>(std::ceil(16 * scale));
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  // Set before the painter is made, so the coordinates below are in points on a 16 by 16 area at
  // any scale.
  image.setDevicePixelRatio(scale);
  // A new QImage holds uninitialised pixels; without this the area around the circle would show
  // them.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF circle(2, 2, 12, 12);
  const bool none = background == MarkdownBlockBackground::none;
  painter.setPen(Qt::NoPen);
  painter.setBrush(fillColor(background, dark));
  painter.drawEllipse(circle);
  const QColor secondaryLabel = dark ? QColor(255, 255, 255, 140) : QColor(0, 0, 0, 128);
  // The outline is a second pass without a brush, because painting a translucent fill twice would
  // darken it.
  painter.setBrush(Qt::NoBrush);
  // Black for none, because that swatch serves as a mask and swatchIsTemplate reports it as one.
  // The two must change together.
  painter.setPen(QPen(none ? QColor(Qt::black) : secondaryLabel, 0.7));
  painter.drawEllipse(circle);
  if (none) {
    painter.setPen(QPen(Qt::black, 1));
    // The circle has centre (8, 8) and radius 6. Each end of the stroke lies about 5.66 from the
    // centre, so the line stops just inside the outline.
    painter.drawLine(QPointF(4, 4), QPointF(12, 12));
  }
  return image;
}

bool swatchIsTemplate(MarkdownBlockBackground background) { return background == MarkdownBlockBackground::none; }

// Blends the fill over the page colour, because the "#rrggbb" form has no alpha. Light blue has
// alpha 0.22: red is 0.22 * 155 + 0.78 * 255 = 233, and the whole fill becomes "#e9f5fd".
QMap<QString, QString> rendererPalette(MarkdownBlockBackground background, bool dark) {
  const QColor fill = fillColor(background, dark);
  // The page is taken as white in light and as gray level 18 in dark, on the 0 to 1 scale of the
  // colour components.
  const double page = dark ? 18.0 / 255.0 : 1.0;
  const double a = fill.alphaF();
  auto component = [&](double value) {
    const double mixed = a * value + (1.0 - a) * page;
    return static_cast<int>(std::lround(mixed * 255.0));
  };
  auto hex = [](int r, int g, int b) {
    return QString::asprintf("#%02x%02x%02x", r, g, b);
  };
  const QColor stroke = strokeColor(background, dark);
  QMap<QString, QString> palette;
  palette.insert(QStringLiteral("fill"), hex(component(fill.redF()), component(fill.greenF()), component(fill.blueF())));
  palette.insert(QStringLiteral("stroke"), hex(stroke.red(), stroke.green(), stroke.blue()));
  // With no background the blended fill equals the page colour, "#ffffff" or "#121212", so this
  // flag is what tells it from a real fill.
  palette.insert(QStringLiteral("transparent"),
                 background == MarkdownBlockBackground::none ? QStringLiteral("true") : QStringLiteral("false"));
  return palette;
}

QString upperCaseUuid(QUuid::StringFormat format) {
  // A random (version 4) UUID drawn from the process's seeded generator: these ids only have to be
  // unique, and asking the system's random source for each one (as QUuid::createUuid does) costs more
  // than parsing the formula or table that needs it.
  QRandomGenerator* random = QRandomGenerator::global();
  const quint64 high = random->generate64();
  const quint64 low = random->generate64();
  // The fields take the 128 drawn bits from the top down. Six of them are overwritten: the third
  // group starts with 4 for the version, and the fourth starts with 8, 9, A or B for the variant.
  // That leaves 122 random bits.
  const QUuid uuid(static_cast<uint>(high >> 32), static_cast<ushort>(high >> 16),
                   static_cast<ushort>((high & 0x0FFF) | 0x4000), static_cast<uchar>(((low >> 56) & 0x3F) | 0x80),
                   static_cast<uchar>(low >> 48), static_cast<uchar>(low >> 40), static_cast<uchar>(low >> 32),
                   static_cast<uchar>(low >> 24), static_cast<uchar>(low >> 16), static_cast<uchar>(low >> 8),
                   static_cast<uchar>(low));
  // A UUID's text holds hexadecimal digits, hyphens and braces only: its upper case is the ASCII one.
  QString text = uuid.toString(format);
  for (QChar& c : text)
    if (c >= u'a' && c <= u'f') c = QChar(c.unicode() - u'a' + u'A');
  return text;
}

QString rawValue(MarkdownExtensionKind kind) { return QString::fromUtf16(kExtensionNames[static_cast<size_t>(kind)]); }
std::optional<MarkdownExtensionKind> extensionKindFromRaw(const QString& raw) {
  return fromRaw<MarkdownExtensionKind>(kExtensionNames, raw);
}
MarkdownBlockBackground defaultBackground(MarkdownExtensionKind kind) {
  return kind == MarkdownExtensionKind::mermaid || kind == MarkdownExtensionKind::callout
             ? MarkdownBlockBackground::blue
             : MarkdownBlockBackground::none;
}

}  // namespace tessaril::markdown
