#pragma once

#include "markdown/model/AttributedText.hpp"

#include <QList>
#include <QString>

#include <optional>

// Fenced code: the fence rules, the code blocks of a document, their normalisation after edits, their
// plain code, and the Tab and Shift-Tab edits inside code. Main thread only.
namespace tessaril::markdown {

struct MarkdownCodeFence {
  QChar character;
  int count = 0;
  QString language;

  static std::optional<MarkdownCodeFence> parse(const QString& line);
  bool isClosed(const QString& line) const;
  static QString backtickFence(const QString& code);
};

namespace MarkdownCodeBlocks {

struct Block {
  TextRange range;
  std::optional<QString> id;
  QString language;
};

Block block(qsizetype at, const AttributedText& text);
QList<Block> blocks(const AttributedText& text);
// The blocks among blocks(text) that meet `within` (touching its ends counts), found without reading the
// text before and after them.
QList<Block> blocks(const AttributedText& text, TextRange within);
void normalize(AttributedText& text, double readingZoom = 1);
QString plainSource(TextRange range, const AttributedText& text);
QList<std::pair<TextRange, QString>> inlineSourceRuns(const AttributedText& text, TextRange range);

// The edits of Tab (or Shift-Tab with `backtab`) in a code block, for the text view to apply as one
// undoable edit. None when the caret is not in a code block (the key is not handled); an empty edit list
// when the key is handled but changes nothing.
struct TabEdit {
  TextRange range;  // replaced range (empty for an insertion)
  QString text;     // inserted text
};
struct TabResult {
  QList<TabEdit> edits;  // from the last to the first
  TextRange selection;   // the mapped selection after the edits
};
std::optional<TabResult> tabEdits(const AttributedText& text, TextRange selection, bool backtab);

// The attributes of the code paragraph at the caret, or none outside code and when the selection reaches
// past the end. At the very end of a text that ends in a line feed (and in an empty text) the caret stands
// on a line without characters of its own: the typing attributes say whether it is code there.
std::optional<Attributes> attributesAtSelection(const AttributedText& text, TextRange selection,
                                                const Attributes& typingAttributes);

}  // namespace MarkdownCodeBlocks
}  // namespace tessaril::markdown
