/*
 * Derives the fonts, colours and paragraph styles of note text from its structural attributes,
 * such as block kind, inline marks, list indent and task depth. Block-level values are worked out
 * first; resolving then lays the marks over a font, so the kind and marks must already be in the
 * set. Restyling throws away the old font and mark display keys and derives them again, which is
 * why steps that zoom a bullet, embolden a callout title or widen en spaces come after it. Colours
 * follow one shared appearance flag, and remembered results that hold colours are kept apart by
 * it.
 */
#include "markdown/model/MarkdownTheme.hpp"

#include "markdown/model/MarkdownServices.hpp"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QScreen>
#include <QUuid>

#include <algorithm>
#include <array>
#include <cmath>

namespace tessaril::markdown::MarkdownTheme {
namespace K = MarkdownAttributeKey;

namespace {
// Read at the moment a colour is asked for. Changing it alters no text that is already styled, and
// anything remembered that holds a colour needs this flag in its key.
bool gDark = false;

// The resolution at which Qt turns a font's points into pixels for a device that names none (widgets and
// text documents alike): the primary screen's logical dots per inch.
double logicalDotsPerInch() {
  // With this attribute set Qt works at 96 dots per inch whatever the screen reports, so the
  // screen must not be asked first.
  if (QCoreApplication::testAttribute(Qt::AA_Use96Dpi)) return 96;
  if (const QScreen* screen = QGuiApplication::primaryScreen()) return std::round(screen->logicalDotsPerInchY());
  return 96;
}

QFont systemFont(double size, QFont::Weight weight = QFont::Normal) {
  QFont font = withDesignSize(QFontDatabase::systemFont(QFontDatabase::GeneralFont), size);
  font.setWeight(weight);
  return font;
}

// Weight, bold and italic are reset, so the result is upright and regular whatever the platform's
// fixed font carries.
QFont monospacedSystemFont(double size) {
  QFont font = withDesignSize(QFontDatabase::systemFont(QFontDatabase::FixedFont), size);
  font.setWeight(QFont::Normal);
  font.setBold(false);
  font.setItalic(false);
  return font;
}

QFont withSize(QFont font, double size) { return withDesignSize(std::move(font), size); }

// A missing or unknown kind counts as a paragraph, so text without structure still gets a style.
MarkdownBlockKind kindOf(const Attributes& attributes) {
  return blockKindFromRaw(attributes.value(K::blockKind()).toString()).value_or(MarkdownBlockKind::paragraph);
}

// Does not convert: a number stored as a string or a double gives nullopt, and callers then fall
// back to their default.
std::optional<qint64> integerValue(const QVariant& value) {
  if (value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Int) return value.toLongLong();
  return std::nullopt;
}

bool isTextValue(const QVariant& value) { return value.typeId() == QMetaType::QString; }
}  // namespace

// A point size wins when there is one: 12 points at 96 dots per inch is 12 * 96 / 72 = 16. A font
// set in pixels reports a point size of -1 and its pixel size is taken as it is; 16 is the last
// resort.
double designSize(const QFont& font) {
  if (font.pointSizeF() > 0) return font.pointSizeF() * logicalDotsPerInch() / 72.0;
  return font.pixelSize() > 0 ? font.pixelSize() : 16;
}

// The inverse of designSize: 16 at 96 dots per inch is stored as 12 points. The points are fixed
// here, so a font kept in a static does not follow a later change of resolution.
QFont withDesignSize(QFont font, double size) {
  font.setPointSizeF(size * 72.0 / logicalDotsPerInch());
  return font;
}

void setDarkAppearance(bool dark) { gDark = dark; }
bool isDarkAppearance() { return gDark; }

// Built on the first call, which needs a running QGuiApplication because the font database does.
QFont bodyFont() {
  static const QFont font = systemFont(16);
  return font;
}

QFont codeFont() {
  static const QFont font = [] {
    QFont candidate = withDesignSize(QFont(QStringLiteral("SFMono-Regular")), 16 * 0.85);
    // Qt silently substitutes another family when the one asked for is absent. QFontInfo names the
    // family really used, so a mismatch means the system's fixed font has to be taken instead.
    if (QFontInfo(candidate).family() == QStringLiteral("SFMono-Regular")) return candidate;
    return monospacedSystemFont(16 * 0.85);
  }();
  return font;
}

// Expects headingLevel to give 1 to 6 for heading kinds, as it indexes the array directly. List,
// quote and other remaining kinds share the body font.
QFont font(MarkdownBlockKind kind) {
  static const QFont headings[6] = {systemFont(32, QFont::DemiBold), systemFont(24, QFont::DemiBold),
                                    systemFont(20, QFont::DemiBold), systemFont(16, QFont::DemiBold),
                                    systemFont(14, QFont::DemiBold), systemFont(13.6, QFont::DemiBold)};
  if (isHeading(kind)) return headings[headingLevel(kind) - 1];
  if (kind == MarkdownBlockKind::codeBlock) return codeFont();
  return bodyFont();
}

QColor codeBackgroundColor() {
  return gDark ? QColor::fromRgbF(0.22f, 0.22f, 0.22f) : QColor(245, 245, 245);
}
QColor grayBlockColor() { return fillColor(MarkdownBlockBackground::gray, gDark); }
QColor systemBlueColor() { return gDark ? QColor(10, 132, 255) : QColor(0, 122, 255); }
QColor underlineColor() { return systemBlueColor(); }
// Alpha 217 of 255 is about 85 percent, so labels take on a little of whatever lies behind them.
QColor labelColor() { return gDark ? QColor(255, 255, 255, 217) : QColor(0, 0, 0, 217); }
QColor secondaryLabelColor() { return gDark ? QColor(255, 255, 255, 140) : QColor(0, 0, 0, 128); }
QColor codeTextColor() { return gDark ? QColor(230, 237, 243) : QColor(31, 35, 40); }
QColor calloutTitleColor() { return gDark ? QColor(121, 184, 255) : QColor(9, 105, 218); }

// Line height is pinned by giving the minimum and maximum the same value: 1.5 * 16 = 24 for body
// text, 1.25 * 32 = 40 for a first-level heading. The zoom takes effect for bullet lists alone;
// other kinds come out unzoomed.
MarkdownParagraphStyle paragraphStyle(MarkdownBlockKind kind, const QString& listIndent, double zoom) {
  MarkdownParagraphStyle style;
  const double size = designSize(font(kind));
  style.minimumLineHeight = (isHeading(kind) ? 1.25 : 1.5) * size;
  style.maximumLineHeight = style.minimumLineHeight;
  style.paragraphSpacing = 16;
  if (isHeading(kind)) {
    style.paragraphSpacingBefore = 24;
    // The two largest headings get extra space below in proportion to their size: 16 + 0.3 * 32 =
    // 25.6 for the first level, 16 + 0.3 * 24 = 23.2 for the second.
    if (kind == MarkdownBlockKind::heading1 || kind == MarkdownBlockKind::heading2)
      style.paragraphSpacing = 16 + 0.3 * size;
    return style;
  }
  switch (kind) {
    case MarkdownBlockKind::bulletList:
    case MarkdownBlockKind::orderedList:
    case MarkdownBlockKind::taskList: {
      QString indent = listIndent;
      // A tab counts as four spaces and a character as 6 pixels, so one tab gives an indent of 24,
      // with wrapped lines at 48.
      indent.replace(u'\t', QStringLiteral("    "));
      const double a = 6.0 * static_cast<double>(indent.size());
      style.firstLineHeadIndent = a;
      style.headIndent = a + 24;
      style.paragraphSpacing = 4;
      // Bullets replace the indents just set with zoomed ones measured in body sizes. With two
      // spaces of indent at zoom 1, a is 12 and b is 16: the first line starts at 28 and wrapped
      // lines at 44. The tab stop equals the head indent, so text after a tab lines up with the
      // wrapped lines.
      if (kind == MarkdownBlockKind::bulletList) {
        const double b = designSize(bodyFont());
        style.firstLineHeadIndent = zoom * a + zoom * b;
        style.headIndent = zoom * a + 2 * zoom * b;
        style.tabStops = {style.headIndent};
        style.minimumLineHeight *= zoom;
        style.maximumLineHeight *= zoom;
      }
      break;
    }
    case MarkdownBlockKind::quote:
      style.firstLineHeadIndent = 15;
      style.headIndent = 15;
      style.paragraphSpacing = 0;
      break;
    // The padding of the text block stands in for paragraph spacing, so consecutive code lines
    // leave no gap. The line height set above is replaced by 1.45 * 13.6 = 19.72.
    case MarkdownBlockKind::codeBlock:
      style.hasTextBlock = true;
      style.blockWidthPercent = 100;
      style.blockPaddingTop = style.blockPaddingLeft = style.blockPaddingBottom = style.blockPaddingRight = 16;
      style.lineSpacing = 0;
      style.minimumLineHeight = style.maximumLineHeight = 1.45 * designSize(codeFont());
      style.paragraphSpacing = 0;
      break;
    default:
      break;
  }
  return style;
}

// Tasks are indented by depth rather than by a list indent string: depth 2 puts the first line at
// 48 and wrapped lines at 72. Other kinds get their plain style with no list indent at zoom 1.
MarkdownParagraphStyle taskParagraphStyle(MarkdownBlockKind kind, std::optional<qint64> taskDepth) {
  MarkdownParagraphStyle style = paragraphStyle(kind, {}, 1);
  if (kind == MarkdownBlockKind::taskList) {
    const double depth = static_cast<double>(taskDepth.value_or(0));
    style.firstLineHeadIndent = depth * 24;
    style.headIndent = (depth + 1) * 24;
  }
  return style;
}

double tableCellLineHeight(double zoom) {
  // Measured once per zoom (the body font does not change): every table of a note asks for it.
  thread_local std::vector<std::pair<double, double>> measured;
  for (const auto& [known, height] : measured)
    if (known == zoom) return height;
  const QFontMetricsF metrics(withSize(bodyFont(), zoom * 16));
  const double height = std::ceil(metrics.ascent() + metrics.descent() + metrics.leading());
  // Continuous zooming can produce many distinct values. Dropping the whole list at 16 keeps the
  // linear search short, and the cost is only measuring again.
  if (measured.size() >= 16) measured.clear();
  measured.emplace_back(zoom, height);
  return height;
}

double tableCellVerticalPadding(double zoom) {
  // With a line height of 19 at zoom 1 this is (48 - 19 - 1) / 2 = 14. A font whose line is taller
  // than 47 would make it negative, hence the floor at 0.
  return std::max((3 * zoom * 16 - tableCellLineHeight(zoom) - 1) * 0.5, 0.0);
}

double attachmentBaselineOffset(double zoom) { return tableCellVerticalPadding(zoom); }

Attributes defaultTypingAttributes() {
  // One shared set per appearance: parsing asks for it for every line feed, and runs that share one set
  // compare and hash at once.
  thread_local std::optional<Attributes> made[2];
  // Slot 0 is light and slot 1 dark: the label colour is part of the set, so one shared slot would
  // return the wrong colour after a switch.
  std::optional<Attributes>& cached = made[gDark ? 1 : 0];
  if (!cached) {
    Attributes attributes;
    attributes.insert(DisplayKey::font, bodyFont());
    attributes.insert(DisplayKey::foreground, labelColor());
    attributes.insert(DisplayKey::paragraphStyle, QVariant::fromValue(paragraphStyle(MarkdownBlockKind::paragraph)));
    attributes.hash();
    cached = std::move(attributes);
  }
  return *cached;
}

namespace {
// resolveInlineAttributes for a set whose font is `f`, set or not. `clear`: whether the set may hold the
// display keys of marks it lacks (a background, an underline or a strikethrough), which are then removed.
Attributes resolveInline(Attributes d, QFont f, bool clear) {
  // Bold and italic are only switched on here, never off. A font that arrives bold stays bold
  // without a strong mark, so a caller that wants the marks alone to decide must pass a fresh
  // font.
  if (d.contains(K::inlineMarkKey(MarkdownInlineMark::strong))) f.setBold(true);
  if (d.contains(K::inlineMarkKey(MarkdownInlineMark::emphasis))) f.setItalic(true);
  if (d.contains(K::inlineMarkKey(MarkdownInlineMark::inlineCode))) {
    // Inline code replaces the font, so bold and italic from the marks above are lost. The size
    // drops by one but not below 12: 16 becomes 15, and 12 stays 12.
    f = monospacedSystemFont(std::max(designSize(f) - 1, 12.0));
    d.insert(DisplayKey::background, codeBackgroundColor());
  } else if (clear) {
    d.remove(DisplayKey::background);
  }
  d.insert(DisplayKey::font, f);
  // Records the same font as the unzoomed base; later zooming changes only the display font.
  d.insert(K::readingZoomBaseFont(), f);
  const bool generated = d.value(K::generatedPrefix()).toBool();
  const QString kind = d.value(K::blockKind()).toString();
  // The generated prefix of a task stays in the text and keeps its width, but is drawn fully
  // transparent.
  if (generated && kind == QStringLiteral("taskList")) {
    d.insert(DisplayKey::foreground, QColor(0, 0, 0, 0));
    d.insert(DisplayKey::kern, 3);
  } else if (generated && kind == QStringLiteral("bulletList")) {
    // The bullet is drawn at 1.35 * 16 = 21.6. Both font keys are replaced, so the marks have no
    // influence on the bullet's font.
    const QFont bullet = systemFont(1.35 * designSize(bodyFont()));
    d.insert(DisplayKey::font, bullet);
    d.insert(K::readingZoomBaseFont(), bullet);
  }
  if (d.contains(K::inlineMarkKey(MarkdownInlineMark::underline))) {
    d.insert(DisplayKey::underlineStyle, 1);
    d.insert(DisplayKey::underlineColor, underlineColor());
  } else if (clear) {
    d.remove(DisplayKey::underlineStyle);
    d.remove(DisplayKey::underlineColor);
  }
  if (d.contains(K::inlineMarkKey(MarkdownInlineMark::strikethrough)))
    d.insert(DisplayKey::strikethroughStyle, 1);
  else if (clear)
    d.remove(DisplayKey::strikethroughStyle);
  return d;
}
}  // namespace

// Keeps the font already in the set and falls back to the body font when there is none. The set
// may still hold display keys of marks since removed, so clearing is on.
Attributes resolveInlineAttributes(Attributes d) {
  const QVariant fontValue = d.value(DisplayKey::font);
  QFont f = fontValue.typeId() == QMetaType::QFont ? fontValue.value<QFont>() : bodyFont();
  return resolveInline(std::move(d), std::move(f), true);
}

namespace {
// Starts from the font of the block's kind, not from the current one, so bold or italic that no
// mark accounts for disappears. The foreground is not among the dropped keys and survives.
Attributes restyled(const Attributes& attributes) {
  const MarkdownBlockKind kind = kindOf(attributes);
  const bool callout = attributes.contains(K::calloutType());
  const QVariant current = attributes.value(DisplayKey::font);
  // The set without the keys restyling sets anew, copied once.
  Attributes d = attributes.filtered([](const QString& key) {
    return key != DisplayKey::font && key != DisplayKey::background && key != DisplayKey::strikethroughStyle &&
           key != DisplayKey::underlineStyle && key != DisplayKey::underlineColor;
  });
  // The font is set once, as the marks make it; the filtered set holds none of the keys of absent marks.
  QFont f;
  // A callout keeps the point size it is shown at but takes everything else from the body font.
  if (callout) {
    f = bodyFont();
    if (current.typeId() == QMetaType::QFont) {
      const QFont was = current.value<QFont>();
      f.setPointSizeF(was.pointSizeF());
    }
  } else {
    f = font(kind);
  }
  d = resolveInline(std::move(d), std::move(f), false);
  // Has to follow resolveInline, which stores the display font as the base. A callout's display
  // size may differ from 16, so its base is pinned to 16 here.
  if (callout) d.insert(K::readingZoomBaseFont(), withSize(d.value(DisplayKey::font).value<QFont>(), 16));
  return d;
}

// What the colours of a restyled set depend on besides the set itself.
const Attributes& appearanceOperand() {
  // Restyling reads the appearance flag, which is not in the set being restyled. Passing one of
  // these two constant sets as the second operand keeps light and dark results of the same input
  // apart.
  static const std::array<Attributes, 2> operands = [] {
    Attributes light, dark;
    light.insert(QStringLiteral("dark"), false);
    dark.insert(QStringLiteral("dark"), true);
    return std::array<Attributes, 2>{light, dark};
  }();
  return operands[gDark ? 1 : 0];
}
}  // namespace

Attributes restyledInlineAttributes(const Attributes& attributes) {
  return transformedAttributes(AttributeOperation::restyle, attributes, appearanceOperand(), restyled);
}

void restyleInlineAttributes(AttributedText& text, TextRange range) {
  text.mapAttributes(range, restyledInlineAttributes);
}

namespace {
Attributes makeBlockStyleAttributes(const Attributes& at, MarkdownBlockKind kind, double zoom) {
  Attributes added;
  added.insert(DisplayKey::paragraphStyle,
               QVariant::fromValue(taskParagraphStyle(kind, integerValue(at.value(K::taskDepth())))));
  added.insert(DisplayKey::font, font(kind));
  added.insert(DisplayKey::foreground, labelColor());
  // Replaces the paragraph style inserted above, which knows neither the list indent nor the zoom.
  // An indent that is not a string counts as empty.
  if (kind == MarkdownBlockKind::bulletList || kind == MarkdownBlockKind::orderedList) {
    const QVariant indent = at.value(K::listIndent());
    added.insert(DisplayKey::paragraphStyle,
                 QVariant::fromValue(paragraphStyle(kind, isTextValue(indent) ? indent.toString() : QString(), zoom)));
  }
  // Interned because styledBlockRun recognises block sets by identity, not by content.
  return detail::interned(added);
}
}  // namespace

Attributes blockStyleAttributes(const Attributes& at, MarkdownBlockKind kind, double zoom) {
  // The result depends on the kind, the zoom, the appearance and two values of `at`: a note's blocks ask
  // for a few distinct combinations, each made once per thread.
  struct Key {
    MarkdownBlockKind kind;
    double zoom;
    bool dark;
    QVariant taskDepth;
    QVariant listIndent;
    bool operator==(const Key&) const = default;
  };
  thread_local std::vector<std::pair<Key, Attributes>> made;
  Key key{kind, zoom, gDark, at.value(K::taskDepth()), at.value(K::listIndent())};
  // Only values that compare by content can stand for themselves in the key.
  auto plain = [](const QVariant& v) {
    const int type = v.typeId();
    return !v.isValid() || type == QMetaType::QString || type == QMetaType::LongLong || type == QMetaType::Int;
  };
  // Values of other types bypass the store and the set is built anew.
  if (!plain(key.taskDepth) || !plain(key.listIndent)) return makeBlockStyleAttributes(at, kind, zoom);
  // QVariant treats equal numbers of different integer types as equal, so the type ids are
  // compared as well.
  for (const auto& [known, attributes] : made)
    if (known == key && known.taskDepth.typeId() == key.taskDepth.typeId() &&
        known.listIndent.typeId() == key.listIndent.typeId())
      return attributes;
  Attributes attributes = makeBlockStyleAttributes(at, kind, zoom);
  if (made.size() >= 64) made.clear();
  made.emplace_back(std::move(key), attributes);
  return attributes;
}

namespace {
// A one-of-a-kind set parted by detail::splitOneOff, kept for the runs that follow: one block's runs are
// styled with the same block set, one after another.
struct SplitSet {
  Attributes whole;  // keeps the set, and so its address, alive
  Attributes shared, own;
  // False when the set could not be split; shared and own must not be used then.
  bool parted = false;
};

// A set that holds an object (an attachment) is parted anew each time rather than kept, which would keep
// the object alive after its document.
SplitSet splitBlockSet(const Attributes& blockAttributes) {
  thread_local SplitSet last;
  // Comparing identities is enough because the kept copy stops the address from being reused by
  // another set.
  if (last.whole.identity() == blockAttributes.identity()) return last;
  SplitSet split{blockAttributes, {}, {}, false};
  split.parted = detail::splitOneOff(blockAttributes, split.shared, split.own);
  if (detail::holdsIdentity(blockAttributes)) return split;
  last = split;
  return last;
}

Attributes styledBlockRunOfShared(const Attributes& input, const Attributes& blockAttributes) {
  // The appearance is part of what the result depends on: one operation per appearance.
  const AttributeOperation operation = gDark ? AttributeOperation::blockStyleDark : AttributeOperation::blockStyle;
  // Block entries win over the run's own in the merge. Restyling then drops the block's font
  // again, except in a callout, where the merged font supplies the size.
  return transformedAttributes(operation, input, blockAttributes, [&](const Attributes& attributes) {
    return restyled(attributes.merged(blockAttributes));
  });
}

// Needs a set with an entry in it, and the reference is good only as long as that set lives.
// Callers ask only after a successful split.
const QString& onlyKey(const Attributes& own) { return own.cbegin().key(); }

// `styled` with the one entry of `own` added, as one flat set: later passes read the runs' sets often.
Attributes withEntry(Attributes styled, const Attributes& own) {
  styled.insert(own.cbegin().key(), own.cbegin().value());
  return styled;
}
}  // namespace

// Styling neither reads nor changes the one key that makes a block's or a run's set one of a kind (the id of
// a task, code block, token or footnote; an attachment): the rest of the set, which other blocks and runs
// share, is styled (and remembered), and the key is added back.
Attributes styledBlockRun(const Attributes& input, const Attributes& blockAttributes) {
  if (detail::isOneOff(blockAttributes)) {
    // Taken by value: the nested call below may go through splitBlockSet again and overwrite the
    // remembered split.
    const SplitSet block = splitBlockSet(blockAttributes);
    if (block.parted && !input.contains(onlyKey(block.own)))
      return withEntry(styledBlockRun(input, block.shared), block.own);
    return styledBlockRunOfShared(input, blockAttributes);
  }
  if (detail::isOneOff(input)) {
    Attributes shared, own;
    // If the block holds the same key, its value must win. Adding the run's entry back after the
    // merge would overwrite it, so such a pair is styled whole.
    if (detail::splitOneOff(input, shared, own) && !blockAttributes.contains(onlyKey(own)))
      return withEntry(styledBlockRunOfShared(shared, blockAttributes), own);
  }
  return styledBlockRunOfShared(input, blockAttributes);
}

// The text must already carry its block kind: restyling picks the font from that attribute, not
// from the kind passed in, and this function does not write it.
void applyBlockStyle(AttributedText& text, TextRange range, MarkdownBlockKind kind, double zoom) {
  if (range.length < 1 || range.location >= text.length()) return;
  range = clipRange(range, text.length());
  // The first character speaks for the whole block: its task depth and list indent decide the
  // style of the full range.
  text.addAttributes(blockStyleAttributes(text.attributesAt(range.location), kind, zoom), range);
  restyleInlineAttributes(text, range);
  // Restyling has just put the fonts back to their unzoomed size, so scaling comes after it and
  // repeated calls do not compound. A 16 pixel font at zoom 1.5 becomes 24 while its recorded base
  // stays 16. Runs are gathered first so that the text is not changed while it is being
  // enumerated.
  if (kind == MarkdownBlockKind::bulletList && zoom != 1) {
    std::vector<std::pair<TextRange, QFont>> fonts;
    text.enumerateAttribute(DisplayKey::font, range, [&](TextRange r, const QVariant& v) {
      if (v.typeId() == QMetaType::QFont) fonts.emplace_back(r, v.value<QFont>());
    });
    for (auto& [r, f] : fonts) text.addAttribute(DisplayKey::font, withSize(f, designSize(f) * zoom), r);
  } else if (kind == MarkdownBlockKind::paragraph) {
    applyLeadingEnSpaceWidth(text, range.location);
  }
}

// Builds the set afresh from the typing defaults. Only chosen entries of the base are carried
// over, so display values and structure of the previous block do not leak into the new one.
Attributes blockAttributes(MarkdownBlockKind kind, const Attributes& base, qint64 ordinal, double zoom) {
  Attributes a = defaultTypingAttributes();
  a.insert(K::blockKind(), rawValue(kind));
  a.insert(DisplayKey::font, font(kind));
  const QVariant indentValue = base.value(K::listIndent());
  const QString indent = isTextValue(indentValue) ? indentValue.toString() : QString();
  a.insert(DisplayKey::paragraphStyle, QVariant::fromValue(paragraphStyle(kind, indent, zoom)));
  if (kind == MarkdownBlockKind::bulletList || kind == MarkdownBlockKind::orderedList) a.insert(K::listIndent(), indent);
  // Numbers below 2 become 1: an ordinal of 0 gives 1, while 7 stays 7.
  if (kind == MarkdownBlockKind::orderedList) a.insert(K::listOrdinal(), ordinal >= 2 ? ordinal : qint64(1));
  // Returns before the marks and link are copied, so code carries neither. An existing id is kept,
  // which leaves the line in the same code block; without one a new block begins.
  if (kind == MarkdownBlockKind::codeBlock) {
    a.insert(K::codeBlockID(), base.contains(K::codeBlockID())
                                   ? base.value(K::codeBlockID())
                                   : QVariant(upperCaseUuid(QUuid::WithoutBraces)));
    a.insert(K::codeLanguage(), base.contains(K::codeLanguage()) ? base.value(K::codeLanguage()) : QVariant(QString()));
    return resolveInlineAttributes(a);
  }
  if (kind == MarkdownBlockKind::taskList) {
    // The base's checked state is not carried over, so a new task starts unchecked.
    a.insert(K::taskChecked(), false);
    const qint64 depth = integerValue(base.value(K::taskDepth())).value_or(0);
    a.insert(K::taskDepth(), depth);
    // Replaces the style set above, which was indented by the list string instead of the depth.
    a.insert(DisplayKey::paragraphStyle, QVariant::fromValue(taskParagraphStyle(kind, depth)));
  }
  for (MarkdownInlineMark mark : allInlineMarks()) {
    const QString key = K::inlineMarkKey(mark);
    if (base.contains(key)) a.insert(key, base.value(key));
  }
  if (base.contains(DisplayKey::link)) a.insert(DisplayKey::link, base.value(DisplayKey::link));
  // Must follow the copying of the marks, which it turns into display keys. The bullet zoom comes
  // after it, so the recorded base font remains unzoomed.
  a = resolveInlineAttributes(a);
  if (kind == MarkdownBlockKind::bulletList && zoom != 1) {
    const QFont f = a.value(DisplayKey::font).value<QFont>();
    a.insert(DisplayKey::font, withSize(f, designSize(f) * zoom));
  }
  return a;
}

namespace {
// The part of a callout paragraph after its first U+2028, without trailing line breaks.
std::optional<TextRange> calloutBody(const AttributedText& text, qsizetype index) {
  if (index < 0 || index >= text.length()) return std::nullopt;
  if (!text.attributesAt(index).contains(K::calloutType())) return std::nullopt;
  const TextRange paragraph = text.paragraphRange(index);
  const QString& s = text.string();
  const qsizetype separator = s.indexOf(QChar(0x2028), paragraph.location);
  // The search runs on to the end of the text, so a separator found in a later paragraph has to be
  // rejected.
  if (separator < 0 || separator >= paragraph.end()) return std::nullopt;
  qsizetype end = paragraph.end();
  while (end > separator + 1 && (s[end - 1] == u'\n' || s[end - 1] == u'\r')) --end;
  // For a title of 5 characters, the separator, a body of 4 and a line feed, the separator is at 5
  // and the result starts at 6 with length 4. An empty body yields a range of length 0, not
  // nullopt.
  return TextRange{separator + 1, end - separator - 1};
}
}  // namespace

// The coloured stretch runs from the start of the range up to the body, separator included, so the
// range should start at the paragraph's start. Its length matters only in that it must not be
// empty. An unknown background is coloured as blue.
void applyCalloutTitleColor(AttributedText& text, TextRange range) {
  if (range.length < 1) return;
  const auto body = calloutBody(text, range.location);
  if (!body) return;
  const auto background = blockBackgroundFromRaw(text.attribute(K::blockBackground(), range.location).toString())
                              .value_or(MarkdownBlockBackground::blue);
  text.addAttribute(DisplayKey::foreground, strokeColor(background, gDark),
                    TextRange{range.location, body->location - range.location});
}

void applyCalloutTitleStyle(AttributedText& text, TextRange range) {
  range = clipRange(range, text.length());
  for (qsizetype index = range.location; index < range.end();) {
    // Works on whole paragraphs, so a range that starts in the middle of a callout still restyles
    // its full title.
    const TextRange paragraph = text.paragraphRange(index);
    if (const auto body = calloutBody(text, paragraph.location)) {
      const TextRange title{paragraph.location, body->location - paragraph.location};
      std::vector<std::pair<TextRange, QFont>> fonts;
      text.enumerateAttribute(DisplayKey::font, title, [&](TextRange run, const QVariant& value) {
        if (value.typeId() != QMetaType::QFont) return;
        QFont bold = value.value<QFont>();
        bold.setBold(true);
        fonts.emplace_back(run, bold);
      });
      for (const auto& [run, font] : fonts) {
        text.addAttribute(DisplayKey::font, font, run);
        // The display font keeps its size while the base is set to 16, the same base restyling
        // gives callouts, now in bold.
        text.addAttribute(K::readingZoomBaseFont(), withSize(font, 16), run);
      }
      applyCalloutTitleColor(text, paragraph);
    }
    // Moves on by at least one character, so the loop ends even if a paragraph range were empty.
    index = std::max(index + 1, paragraph.end());
  }
}

void applyFormulaBlockLayout(AttributedText& text, TextRange range) {
  if (range.length < 1 || range.location >= text.length()) return;
  const Attributes& at = text.attributesAt(range.location);
  if (at.value(K::extensionKind()).toString() != QStringLiteral("mathBlock")) return;
  const auto background =
      blockBackgroundFromRaw(at.value(K::blockBackground()).toString()).value_or(MarkdownBlockBackground::none);
  // Starts from the style already in place, so line height and spacing are kept and only the three
  // indents change.
  MarkdownParagraphStyle style = at.value(DisplayKey::paragraphStyle).value<MarkdownParagraphStyle>();
  const double indent = background == MarkdownBlockBackground::none ? 0 : 8;
  style.firstLineHeadIndent = indent;
  style.headIndent = indent;
  style.tailIndent = -40;
  text.addAttribute(DisplayKey::paragraphStyle, QVariant::fromValue(style), clipRange(range, text.length()));
}

void applyLeadingEnSpaceWidth(AttributedText& text, qsizetype location) {
  if (text.isEmpty()) return;
  // A location past the end is pulled back to the end. After a final line break that can be an
  // empty last paragraph, which the next check turns away.
  const TextRange paragraph = text.paragraphRange(std::clamp<qsizetype>(location, 0, text.length()));
  if (paragraph.location >= text.length()) return;
  const Attributes& at = text.attributesAt(paragraph.location);
  if (kindOf(at) != MarkdownBlockKind::paragraph) return;
  const QString& s = text.string();
  qsizetype count = 0;
  while (paragraph.location + count < paragraph.end() && s[paragraph.location + count] == QChar(0x2002)) ++count;
  if (count == 0) return;
  const QVariant fontValue = at.value(DisplayKey::font);
  if (fontValue.typeId() != QMetaType::QFont) return;
  const QFontMetricsF metrics(fontValue.value<QFont>());
  // Makes each leading en space half as wide as a Chinese character, so two of them indent by
  // exactly one. With a character of 16 and an en space of 7 the kern is 1; a wider en space gives
  // a negative kern. It depends on the font alone, so applying it again changes nothing.
  const double kern = metrics.horizontalAdvance(QString(QChar(0x4E2D))) * 0.5 -
                      metrics.horizontalAdvance(QString(QChar(0x2002)));
  text.addAttribute(DisplayKey::kern, kern, TextRange{paragraph.location, count});
}

}  // namespace tessaril::markdown::MarkdownTheme
