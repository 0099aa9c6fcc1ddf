#include "markdown/model/MarkdownDocument.hpp"

#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "markdown/model/MarkdownTheme.hpp"

#include <QTextBlock>
#include <QTextCursor>

namespace tessaril::markdown::MarkdownDocument {
namespace K = MarkdownAttributeKey;

namespace {

const QHash<QString, int>& keyIDs() {
  static const QHash<QString, int> ids = [] {
    QHash<QString, int> map;
    int next = QTextFormat::UserProperty + 1;
    for (const QString& key : K::allConstantKeys()) map.insert(key, next++);
    for (MarkdownInlineMark mark : allInlineMarks()) map.insert(K::inlineMarkKey(mark), next++);
    return map;
  }();
  return ids;
}

const QHash<int, QString>& idKeys() {
  static const QHash<int, QString> keys = [] {
    QHash<int, QString> map;
    for (auto it = keyIDs().cbegin(); it != keyIDs().cend(); ++it) map.insert(it.value(), it.key());
    return map;
  }();
  return keys;
}

QTextBlockFormat blockFormat(const QVariant& styleValue) {
  QTextBlockFormat format;
  if (styleValue.typeId() != qMetaTypeId<MarkdownParagraphStyle>()) return format;
  const auto style = styleValue.value<MarkdownParagraphStyle>();
  format.setProperty(kParagraphStyleProperty, styleValue);
  if (style.minimumLineHeight > 0) {
    const bool fixed = style.maximumLineHeight > 0 && style.maximumLineHeight == style.minimumLineHeight;
    format.setLineHeight(style.minimumLineHeight,
                         fixed ? QTextBlockFormat::FixedHeight : QTextBlockFormat::MinimumHeight);
  }
  format.setTopMargin(style.paragraphSpacingBefore + (style.hasTextBlock ? style.blockPaddingTop : 0));
  format.setBottomMargin(style.paragraphSpacing + (style.hasTextBlock ? style.blockPaddingBottom : 0));
  format.setLeftMargin(style.headIndent + (style.hasTextBlock ? style.blockPaddingLeft : 0));
  format.setTextIndent(style.firstLineHeadIndent - style.headIndent);
  format.setRightMargin((style.tailIndent < 0 ? -style.tailIndent : 0) + (style.hasTextBlock ? style.blockPaddingRight : 0));
  format.setAlignment(style.alignment == 1 ? Qt::AlignHCenter : style.alignment == 2 ? Qt::AlignRight : Qt::AlignLeft);
  QList<QTextOption::Tab> tabs;
  for (double stop : style.tabStops) tabs.append(QTextOption::Tab(stop, QTextOption::LeftTab));
  if (!tabs.isEmpty()) format.setTabPositions(tabs);
  return format;
}

}  // namespace

std::optional<int> propertyID(const QString& key) {
  const auto found = keyIDs().constFind(key);
  if (found == keyIDs().constEnd()) return std::nullopt;
  return *found;
}

std::optional<QString> keyForProperty(int id) {
  const auto found = idKeys().constFind(id);
  if (found == idKeys().constEnd()) return std::nullopt;
  return *found;
}

QTextCharFormat charFormat(const Attributes& attributes) {
  QTextCharFormat format;
  for (auto it = attributes.cbegin(); it != attributes.cend(); ++it) {
    const QString& key = it.key();
    const QVariant& value = it.value();
    if (const auto id = propertyID(key)) {
      format.setProperty(*id, value);
    } else if (key == DisplayKey::font && value.typeId() == QMetaType::QFont) {
      format.setFont(value.value<QFont>(), QTextCharFormat::FontPropertiesAll);
    } else if (key == DisplayKey::foreground && value.typeId() == QMetaType::QColor) {
      format.setForeground(value.value<QColor>());
    } else if (key == DisplayKey::background && value.typeId() == QMetaType::QColor) {
      format.setBackground(value.value<QColor>());
    } else if (key == DisplayKey::link) {
      const QString href = value.typeId() == QMetaType::QUrl ? value.toUrl().toString(QUrl::FullyEncoded) : value.toString();
      format.setAnchor(true);
      format.setAnchorHref(href);
    } else if (key == DisplayKey::underlineStyle) {
      format.setFontUnderline(value.toInt() != 0);
    } else if (key == DisplayKey::underlineColor && value.typeId() == QMetaType::QColor) {
      format.setUnderlineColor(value.value<QColor>());
    } else if (key == DisplayKey::strikethroughStyle) {
      format.setFontStrikeOut(value.toInt() != 0);
    } else if (key == DisplayKey::kern) {
      format.setFontLetterSpacingType(QFont::AbsoluteSpacing);
      format.setFontLetterSpacing(value.toDouble());
    } else if (key == DisplayKey::baselineOffset) {
      format.setProperty(kBaselineOffsetProperty, value.toDouble());
      format.setVerticalAlignment(QTextCharFormat::AlignSuperScript);
    } else if (key == DisplayKey::toolTip) {
      format.setToolTip(value.toString());
    } else if (key == DisplayKey::attachment) {
      format.setObjectType(kAttachmentObjectType);
      format.setProperty(kAttachmentProperty, value);
    }
  }
  return format;
}

Attributes attributes(const QTextCharFormat& format) {
  Attributes result;
  const QMap<int, QVariant> properties = format.properties();
  for (auto it = properties.cbegin(); it != properties.cend(); ++it)
    if (const auto key = keyForProperty(it.key())) result.insert(*key, it.value());
  if (format.hasProperty(QTextFormat::FontPointSize) || format.hasProperty(QTextFormat::FontFamilies))
    result.insert(DisplayKey::font, format.font());
  if (format.hasProperty(QTextFormat::ForegroundBrush)) result.insert(DisplayKey::foreground, format.foreground().color());
  if (format.hasProperty(QTextFormat::BackgroundBrush)) result.insert(DisplayKey::background, format.background().color());
  if (format.isAnchor() && format.hasProperty(QTextFormat::AnchorHref)) result.insert(DisplayKey::link, format.anchorHref());
  if (format.fontUnderline()) result.insert(DisplayKey::underlineStyle, 1);
  if (format.hasProperty(QTextFormat::TextUnderlineColor)) result.insert(DisplayKey::underlineColor, format.underlineColor());
  if (format.fontStrikeOut()) result.insert(DisplayKey::strikethroughStyle, 1);
  if (format.hasProperty(QTextFormat::FontLetterSpacing)) result.insert(DisplayKey::kern, format.fontLetterSpacing());
  if (format.hasProperty(kBaselineOffsetProperty)) result.insert(DisplayKey::baselineOffset, format.property(kBaselineOffsetProperty));
  if (format.hasProperty(QTextFormat::TextToolTip)) result.insert(DisplayKey::toolTip, format.toolTip());
  if (format.hasProperty(kAttachmentProperty)) result.insert(DisplayKey::attachment, format.property(kAttachmentProperty));
  return result;
}

void write(const AttributedText& text, QTextDocument& document) {
  const bool undo = document.isUndoRedoEnabled();
  document.setUndoRedoEnabled(false);
  document.clear();
  QTextCursor cursor(&document);
  cursor.beginEditBlock();
  const QString& s = text.string();
  // Block format of each paragraph comes from the paragraph style at its first character.
  auto styleAt = [&](qsizetype index) {
    return index < text.length() ? text.attribute(DisplayKey::paragraphStyle, index) : QVariant();
  };
  cursor.setBlockFormat(blockFormat(styleAt(0)));
  text.enumerateRuns(TextRange{0, text.length()}, [&](TextRange run, const Attributes& attributes) {
    const QTextCharFormat format = charFormat(attributes);
    qsizetype start = run.location;
    for (qsizetype i = run.location; i < run.end(); ++i) {
      const QChar c = s[i];
      if (!isParagraphSeparator(c)) continue;
      if (i > start) {
        QString piece = s.mid(start, i - start);
        piece.replace(QChar(0xFDD0), QChar(0xFFFD)).replace(QChar(0xFDD1), QChar(0xFFFD));
        cursor.insertText(piece, format);
      }
      QTextCharFormat separatorFormat = format;
      if (c != u'\n') separatorFormat.setProperty(kSeparatorProperty, QString(c));
      cursor.insertBlock(blockFormat(styleAt(i + 1)), separatorFormat);
      start = i + 1;
    }
    if (run.end() > start) {
      QString piece = s.mid(start, run.end() - start);
      piece.replace(QChar(0xFDD0), QChar(0xFFFD)).replace(QChar(0xFDD1), QChar(0xFFFD));
      cursor.insertText(piece, format);
    }
  });
  cursor.endEditBlock();
  document.setUndoRedoEnabled(undo);
}

AttributedText read(const QTextDocument& document) {
  AttributedText result;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    const QVariant style = block.blockFormat().property(kParagraphStyleProperty);
    const qsizetype paragraphStart = result.length();
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (!fragment.isValid()) continue;
      result.append(fragment.text(), attributes(fragment.charFormat()));
    }
    const QTextBlock next = block.next();
    if (next.isValid()) {
      const QTextCharFormat separator = next.charFormat();
      const QString c = separator.property(kSeparatorProperty).toString();
      result.append(c.isEmpty() ? QStringLiteral("\n") : c, attributes(separator));
    }
    if (style.isValid() && result.length() > paragraphStart)
      result.addAttribute(DisplayKey::paragraphStyle, style, TextRange{paragraphStart, result.length() - paragraphStart});
  }
  return result;
}

}  // namespace tessaril::markdown::MarkdownDocument

namespace tessaril::markdown::MarkdownCodec {

void fillTextDocument(QTextDocument& target, const QString& markdown, const std::optional<QUrl>& documentURL,
                      bool forEditing) {
  MarkdownDocument::write(attributedString(markdown, documentURL, forEditing), target);
}

QString markdown(const QTextDocument& document) { return markdown(MarkdownDocument::read(document)); }

}  // namespace tessaril::markdown::MarkdownCodec
