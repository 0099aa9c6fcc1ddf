#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <optional>

// A CommonMark inline parser with GitHub strikethrough, limited to inline syntax: white space is kept as
// written and no block syntax is recognised. It yields flat runs with their marks, link destination and
// image source. Reference links resolve against the definitions handed in.
namespace tessaril::markdown::detail {

struct InlineRun {
  QString text;
  bool strong = false;
  bool emphasis = false;
  bool strikethrough = false;
  bool code = false;
  std::optional<QString> link;
  std::optional<QString> imageSource;  // the run text is then the alternative text
};

// Label (normalised) -> destination.
using ReferenceDefinitions = QHash<QString, QString>;

QString normalizeReferenceLabel(const QString& label);
ReferenceDefinitions parseReferenceDefinitions(const QString& text);
QList<InlineRun> parseInline(const QString& text, const ReferenceDefinitions& definitions);

}  // namespace tessaril::markdown::detail
