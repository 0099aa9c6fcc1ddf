// The appearance comment: the app's HTML-comment extension that stores a block's background.
#include "markdown/model/MarkdownCodec.hpp"

#include <QRegularExpression>

namespace tessaril::markdown::MarkdownCodec {

namespace {
bool isBlankLine(const QString& line) { return line.trimmed().isEmpty(); }
}  // namespace

// Only the last non-blank line is tried as the comment. Without a match the input comes back
// unchanged, trailing blank lines included; with one, "a\n\n", the comment and "\n" give just "a".
SplitComment splitAppearanceComment(const QString& markdown) {
  QStringList lines = markdown.split(u'\n');
  while (!lines.isEmpty() && isBlankLine(lines.last())) lines.removeLast();
  // Text of blank lines alone leaves the list empty, and last() below needs an element.
  if (lines.isEmpty()) return {markdown, std::nullopt};
  static const QRegularExpression comment(kAppearanceCommentPattern, QRegularExpression::UseUnicodePropertiesOption);
  if (!comment.isValid()) return {markdown, std::nullopt};
  const auto match = comment.match(lines.last());
  if (!match.hasMatch()) return {markdown, std::nullopt};
  const QString name = match.captured(1);
  lines.removeLast();
  while (!lines.isEmpty() && isBlankLine(lines.last())) lines.removeLast();
  return {lines.join(u'\n'), blockBackgroundFromRaw(name)};
}

QString applyAppearanceComment(MarkdownBlockBackground background, const QString& markdown,
                               MarkdownBlockBackground defaultBackground) {
  // Splitting off a comment already at the end makes the new background replace it rather than
  // stack.
  QString text = splitAppearanceComment(markdown).text;
  // Only line breaks are trimmed, so the first line keeps its indent: "\n  a\n" becomes "  a".
  qsizetype start = 0, end = text.size();
  while (start < end && (text[start] == u'\n' || text[start] == u'\r')) ++start;
  while (end > start && (text[end - 1] == u'\n' || text[end - 1] == u'\r')) --end;
  text = text.mid(start, end - start);
  // The default background is expressed by having no comment.
  if (background == defaultBackground) return text;
  return text + u'\n' + appearanceComment(background);
}

}  // namespace tessaril::markdown::MarkdownCodec
