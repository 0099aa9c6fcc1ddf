/*
 * Lists a document's headings with unique anchors, finds the text range a link fragment points to,
 * and decides what a clicked link does. The outline is built from the document on every call, and
 * a heading lookup builds it again, so anchors follow the current text. The link decision touches
 * no document: it hands back a fragment still in its encoded form, which the anchor lookup
 * decodes.
 */
#include "markdown/model/MarkdownOutline.hpp"

#include "markdown/model/MarkdownVocabulary.hpp"

#include <QDir>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

namespace tessaril::markdown {
namespace K = MarkdownAttributeKey;

QList<MarkdownOutlineEntry> MarkdownOutlineEntry::outline(const AttributedText& document) {
  QList<MarkdownOutlineEntry> entries;
  if (document.isEmpty()) return entries;
  static const QRegularExpression heading(QStringLiteral("^heading([0-9]+)$"));
  QSet<QString> used;
  qsizetype position = 0;
  while (position < document.length()) {
    const TextRange paragraph = document.paragraphRange(position);
    const QVariant kind = document.attribute(K::blockKind(), paragraph.location);
    const auto match = kind.typeId() == QMetaType::QString ? heading.match(kind.toString()) : QRegularExpressionMatch();
    if (match.hasMatch()) {
      QString title = document.string().mid(paragraph.location, paragraph.length).trimmed();
      // trimmed() leaves zero-width spaces in place because they do not count as white space; the
      // entry's range still covers the whole paragraph.
      title.remove(QChar(0x200B));
      const QString base = anchorSlug(title);
      QString anchor = base;
      // Two headings "Notes" get "notes" and "notes-1"; a later "Notes 1" finds "notes-1" taken
      // and becomes "notes-1-1".
      for (int counter = 1; used.contains(anchor); ++counter) anchor = base + u'-' + QString::number(counter);
      used.insert(anchor);
      entries.append(MarkdownOutlineEntry{title, match.captured(1).toInt(), anchor, paragraph});
    }
    // A paragraph range that does not advance would otherwise loop forever.
    if (paragraph.end() <= position) break;
    position = paragraph.end();
  }
  return entries;
}

QString MarkdownOutlineEntry::anchorSlug(const QString& title) {
  QString slug;
  const QString lower = title.toLower();
  // Whole code points are classified, since half a surrogate pair is no letter. "C++ & Qt" gives
  // "c--qt": each space becomes a hyphen, other punctuation vanishes.
  for (char32_t c : lower.toUcs4()) {
    if (QChar::isSpace(c)) {
      slug += u'-';
    } else if (c == U'-' || c == U'_') {
      slug += QChar(c);
    } else if (QChar::isLetterOrNumber(c) || QChar::isMark(c)) {
      slug += QString::fromUcs4(&c, 1);
    }
  }
  return slug;
}

std::optional<TextRange> MarkdownOutlineEntry::resolveAnchor(const QString& fragment, const AttributedText& document) {
  QString decoded = QUrl::fromPercentEncoding(fragment.toUtf8());
  // A new replacement character means the escapes were not valid UTF-8, so the fragment is taken
  // literally.
  if (decoded.contains(QChar(0xFFFD)) && !fragment.contains(QChar(0xFFFD))) decoded = fragment;
  for (const auto& [prefix, key] : {std::pair{QStringLiteral("footnote:"), K::footnoteID()},
                                    std::pair{QStringLiteral("footnote-ref:"), K::footnoteReference()}}) {
    if (!decoded.startsWith(prefix)) continue;
    const QString label = decoded.mid(prefix.size());
    std::optional<TextRange> found;
    document.enumerateAttribute(key, TextRange{0, document.length()}, [&](TextRange r, const QVariant& v) {
      if (!found && v.typeId() == QMetaType::QString && v.toString() == label) found = r;
    });
    // An unknown footnote ends the search here; slugs drop colons, so no heading could match.
    return found;
  }
  for (const MarkdownOutlineEntry& entry : outline(document))
    if (entry.anchor == decoded || QStringLiteral("user-content-") + entry.anchor == decoded) return entry.range;
  return std::nullopt;
}

MarkdownLinkAction linkAction(const QString& linkText, const std::optional<QUrl>& documentURL) {
  MarkdownLinkAction action;
  if (linkText.startsWith(u'#')) {
    action.kind = MarkdownLinkAction::Kind::navigate;
    action.fragment = linkText.mid(1);
    action.beepWhenNotFound = true;
    return action;
  }
  if (!documentURL) return action;
  const QUrl relative(linkText);
  if (!relative.isValid()) return action;
  const QUrl absolute = documentURL->resolved(relative);
  if (!absolute.isLocalFile()) return action;
  const QString linkPath = QDir::cleanPath(absolute.toLocalFile());
  const QString documentPath = QDir::cleanPath(documentURL->toLocalFile());
  // Paths are compared as cleaned text, so "./a.md" inside a.md counts as the same note.
  if (linkPath != documentPath) {
    action.kind = MarkdownLinkAction::Kind::openLocalFile;
    action.url = absolute;
    return action;
  }
  if (absolute.hasFragment()) {
    action.kind = MarkdownLinkAction::Kind::navigate;
    // Kept encoded because resolveAnchor decodes once; decoding here too would turn "%2541" into
    // "A".
    action.fragment = absolute.fragment(QUrl::FullyEncoded);
    action.beepWhenNotFound = false;
  } else {
    action.kind = MarkdownLinkAction::Kind::navigate;  // same note, no fragment: handled, nothing to do
  }
  return action;
}

}  // namespace tessaril::markdown
