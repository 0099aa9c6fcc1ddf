#pragma once

#include "markdown/model/AttributedText.hpp"

#include <QList>
#include <QString>

#include <QUrl>

#include <optional>

// The outline of a note's headings with their anchors, and the resolution of link fragments (headings
// and footnotes) to text ranges. Main thread only.
namespace tessaril::markdown {

struct MarkdownOutlineEntry {
  QString title;
  int level = 0;
  QString anchor;
  TextRange range;

  bool operator==(const MarkdownOutlineEntry&) const = default;

  static QList<MarkdownOutlineEntry> outline(const AttributedText& document);
  static QString anchorSlug(const QString& title);
  static std::optional<TextRange> resolveAnchor(const QString& fragment, const AttributedText& document);
};

// What a click on a link in a note does, decided without the view: jump inside the note, hand a local
// file to the editor, or let the system open it.
struct MarkdownLinkAction {
  enum class Kind { navigate, openLocalFile, notHandled } kind = Kind::notHandled;
  QString fragment;  // navigate
  QUrl url;          // openLocalFile
  bool beepWhenNotFound = false;
};
MarkdownLinkAction linkAction(const QString& linkText, const std::optional<QUrl>& documentURL);

}  // namespace tessaril::markdown
