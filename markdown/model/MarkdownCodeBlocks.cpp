/*
 * Finds code fences and code blocks in attributed text, restores the attributes of those blocks
 * after edits, and works out their plain source and indentation edits. A block isn't stored
 * anywhere: it is a run of paragraphs whose kind, block ID and language agree, and block()
 * rebuilds it from those attributes on each call. Both blocks() overloads walk paragraph by
 * paragraph and hand over to block() at the first code paragraph, while normalize and tabEdits
 * build on their result. Offsets are UTF-16 positions in the text, so code that changes lengths
 * works from the last range to the first.
 */
#include "markdown/model/MarkdownCodeBlocks.hpp"

#include "markdown/model/MarkdownTheme.hpp"
#include "markdown/model/MarkdownVocabulary.hpp"

#include <QSet>
#include <QUuid>

#include <algorithm>

namespace tessaril::markdown {
namespace K = MarkdownAttributeKey;

namespace {
bool isHorizontalSpace(QChar c) { return c != u'\n' && c != u'\r' && c.isSpace(); }

QString trimHorizontal(const QString& s) {
  qsizetype start = 0, end = s.size();
  while (start < end && isHorizontalSpace(s[start])) ++start;
  while (end > start && isHorizontalSpace(s[end - 1])) --end;
  return s.mid(start, end - start);
}
}  // namespace

std::optional<MarkdownCodeFence> MarkdownCodeFence::parse(const QString& line) {
  qsizetype i = 0;
  while (i < line.size() && line[i] == u' ') ++i;
  // Four or more leading spaces rule out a fence, and so does a line of nothing but spaces, which
  // also keeps line[i] below in range.
  if (i >= 4 || i >= line.size()) return std::nullopt;
  const QChar c = line[i];
  if (c != u'`' && c != u'~') return std::nullopt;
  qsizetype run = 0;
  while (i + run < line.size() && line[i + run] == c) ++run;
  if (run < 3) return std::nullopt;
  const QString info = trimHorizontal(line.mid(i + run));
  // A backtick in the info string means the line is inline code such as ```` ```a``` ````; a tilde
  // fence has no such clash and may carry backticks.
  if (c == u'`' && info.contains(u'`')) return std::nullopt;
  return MarkdownCodeFence{c, static_cast<int>(run), info};
}

bool MarkdownCodeFence::isClosed(const QString& line) const {
  qsizetype i = 0;
  while (i < line.size() && line[i] == u' ') ++i;
  if (i >= 4) return false;
  qsizetype run = 0;
  while (i + run < line.size() && line[i + run] == character) ++run;
  // The closing run may be longer than the opening one but not shorter: a block opened with four
  // backticks treats a line of three as code.
  if (run < count) return false;
  for (qsizetype j = i + run; j < line.size(); ++j)
    if (line[j] != u' ' && line[j] != u'\t') return false;
  return true;
}

// Returns a fence one backtick longer than the longest run inside the code, and at least three, so
// no line of the code can close it. Code holding a run of three gets four; code with none, or with
// single backticks, gets three.
QString MarkdownCodeFence::backtickFence(const QString& code) {
  qsizetype longest = 0, current = 0;
  for (QChar c : code) {
    current = c == u'`' ? current + 1 : 0;
    longest = std::max(longest, current);
  }
  return QString(std::max<qsizetype>(longest + 1, 3), u'`');
}

namespace MarkdownCodeBlocks {

namespace {
std::optional<QString> textValue(const QVariant& v) {
  if (v.typeId() == QMetaType::QString) return v.toString();
  return std::nullopt;
}
}  // namespace

// Extends from `at` over the following paragraphs while kind, ID and language stay the same. `at`
// must be the start of a paragraph. If that paragraph isn't code the loop stops at once and the
// range is empty, which is why callers test the kind first.
Block block(qsizetype at, const AttributedText& text) {
  const Attributes& start = text.attributesAt(at);
  const std::optional<QString> id = textValue(start.value(K::codeBlockID()));
  const QString language = textValue(start.value(K::codeLanguage())).value_or(QString());
  qsizetype position = at;
  while (position < text.length()) {
    const Attributes& a = text.attributesAt(position);
    if (a.value(K::blockKind()).toString() != QStringLiteral("codeBlock")) break;
    // The IDs are compared as optionals, so neighbouring paragraphs that both lack an ID still
    // form one block, while one with an ID and one without do not.
    if (textValue(a.value(K::codeBlockID())) != id) break;
    if (textValue(a.value(K::codeLanguage())).value_or(QString()) != language) break;
    position = text.paragraphRange(position).end();
  }
  return Block{TextRange{at, position - at}, id, language};
}

QList<Block> blocks(const AttributedText& text) {
  QList<Block> result;
  qsizetype position = 0;
  while (position < text.length()) {
    const TextRange paragraph = text.paragraphRange(position);
    if (text.attribute(K::blockKind(), paragraph.location).toString() == QStringLiteral("codeBlock")) {
      const Block b = block(paragraph.location, text);
      result.append(b);
      position = std::max(b.range.end(), paragraph.end());
    } else {
      position = paragraph.end();
    }
  }
  return result;
}

QList<Block> blocks(const AttributedText& text, TextRange within) {
  QList<Block> result;
  const qsizetype length = text.length();
  if (length == 0) return result;
  const auto isCode = [&](qsizetype at) {
    return text.attribute(K::blockKind(), at).toString() == QStringLiteral("codeBlock");
  };
  // Back to a paragraph that follows no code (or the start): blocks() splits the code from there on as a
  // scan from the start would. From the character before the window, as a block that ends where the
  // window starts meets it.
  qsizetype position = text.paragraphRange(std::clamp<qsizetype>(within.location - 1, 0, length - 1)).location;
  while (position > 0 && isCode(position) && isCode(position - 1)) position = text.paragraphRange(position - 1).location;
  // `<=` here and `>=` below let in blocks that only touch the window: for a window of 10 to 20, a
  // block ending at 10 and one starting at 20 are both returned.
  while (position < length && position <= within.end()) {
    const TextRange paragraph = text.paragraphRange(position);
    if (isCode(paragraph.location)) {
      const Block b = block(paragraph.location, text);
      if (b.range.end() >= within.location) result.append(b);
      position = std::max(b.range.end(), paragraph.end());
    } else {
      position = paragraph.end();
    }
  }
  return result;
}

// Gives each block a unique ID and resets its fonts, colour and paragraph style to those of code
// at the given zoom. The unzoomed font is stored beside the zoomed one. Only attributes change,
// not characters, so the ranges taken from blocks() at the start stay valid through the loop.
void normalize(AttributedText& text, double zoom) {
  QSet<QString> used;
  const QFont base = MarkdownTheme::codeFont();
  QFont zoomed = base;
  zoomed.setPointSizeF(base.pointSizeF() * zoom);
  MarkdownParagraphStyle style = MarkdownTheme::paragraphStyle(MarkdownBlockKind::codeBlock);
  style.minimumLineHeight *= zoom;
  style.maximumLineHeight *= zoom;
  for (const Block& b : blocks(text)) {
    QString id;
    // When two separate blocks carry the same ID, as a copied block would, the first in the text
    // keeps it and the later one gets a new UUID.
    if (b.id && !used.contains(*b.id))
      id = *b.id;
    else
      id = upperCaseUuid(QUuid::WithoutBraces);
    used.insert(id);
    Attributes added;
    added.insert(K::codeBlockID(), id);
    added.insert(K::readingZoomBaseFont(), base);
    added.insert(DisplayKey::font, zoomed);
    added.insert(DisplayKey::paragraphStyle, QVariant::fromValue(style));
    added.insert(DisplayKey::foreground, MarkdownTheme::codeTextColor());
    text.addAttributes(added, b.range);
    // Code shows its characters literally, so inline marks and the decoration they bring are taken
    // off the whole block.
    for (MarkdownInlineMark mark : allInlineMarks()) text.removeAttribute(K::inlineMarkKey(mark), b.range);
    for (const QString* key : {&DisplayKey::background, &DisplayKey::link, &DisplayKey::strikethroughStyle,
                               &DisplayKey::underlineStyle, &DisplayKey::underlineColor})
      text.removeAttribute(*key, b.range);
  }
}

// Lists the stretches that stand for some other source text, in ascending order, each with that
// source. Callers replace the stretch by the string to get the source back.
QList<std::pair<TextRange, QString>> inlineSourceRuns(const AttributedText& text, TextRange range) {
  QList<std::pair<TextRange, QString>> result;
  range = clipRange(range, text.length());
  qsizetype position = range.location;
  while (position < range.end()) {
    const TextRange run = text.longestEffectiveRange(K::inlineSource(), position, range);
    const QVariant source = text.attribute(K::inlineSource(), position);
    if (source.typeId() == QMetaType::QString) {
      // A token can be split into several runs of the source attribute; its ID holds them
      // together, so the token yields one replacement instead of one for each run.
      TextRange extent = run;
      if (text.attribute(K::inlineTokenID(), position).isValid())
        extent = text.longestEffectiveRange(K::inlineTokenID(), position, range);
      result.append({extent, source.toString()});
      position = std::max(extent.end(), position + 1);
    } else {
      position = std::max(position + 1, run.end());
    }
  }
  return result;
}

// Works on a copy of the range: placeholder characters are removed first, then inline tokens are
// swapped for their source. The runs are looked up only after the removal, since it shifts the
// offsets.
QString plainSource(TextRange range, const AttributedText& text) {
  range = clipRange(range, text.length());
  AttributedText copy = text.substring(range);
  std::vector<TextRange> placeholders;
  copy.enumerateAttribute(K::codeEmptyPlaceholder(), TextRange{0, copy.length()}, [&](TextRange r, const QVariant& v) {
    if (v.toBool()) placeholders.push_back(r);
  });
  // Removing from the back leaves the earlier ranges correct; the replacements below go backwards
  // for the same reason.
  for (auto it = placeholders.rbegin(); it != placeholders.rend(); ++it) copy.remove(*it);
  const auto runs = inlineSourceRuns(copy, TextRange{0, copy.length()});
  for (auto it = runs.crbegin(); it != runs.crend(); ++it) copy.replace(it->first, it->second);
  QString result = copy.string();
  // The last line feed only separates the block from the paragraph after it, so it isn't part of
  // the code. At the end of the text nothing follows and it is kept.
  if (range.end() < text.length() && result.endsWith(u'\n')) result.chop(1);
  return result;
}

std::optional<TabResult> tabEdits(const AttributedText& text, TextRange selection, bool backtab) {
  if (text.isEmpty()) return std::nullopt;
  qsizetype caret = selection.location;
  // Past a final line feed the caret is on an empty line with no paragraph of its own to ask, so
  // the key is left unhandled.
  if (caret >= text.length() && text.string().endsWith(u'\n')) return std::nullopt;
  caret = std::min(caret, text.length() - 1);
  if (text.attribute(K::blockKind(), text.paragraphRange(caret).location).toString() != QStringLiteral("codeBlock"))
    return std::nullopt;
  TabResult result;
  result.selection = selection;
  if (!backtab && selection.length == 0) {
    result.edits.append(TabEdit{TextRange{selection.location, 0}, QStringLiteral("    ")});
    result.selection = TextRange{selection.location + 4, 0};
    return result;
  }
  // The code block holding the selection start.
  const qsizetype probe = std::min(text.length() - 1, selection.location);
  std::optional<Block> holder;
  for (const Block& b : blocks(text))
    if (b.range.contains(probe)) holder = b;
  // A selection that reaches outside its block counts as handled but changes nothing, so the empty
  // edit list is returned with the selection as it was.
  if (!holder || selection.location < holder->range.location || selection.end() > holder->range.end()) return result;
  // The selection's end is exclusive. One that stops right at the start of a line therefore
  // doesn't indent that line.
  const qsizetype last = selection.length > 0 ? selection.end() - 1 : selection.location;
  struct Edit {
    qsizetype at;
    qsizetype removed;
    qsizetype inserted;
  };
  QList<Edit> edits;
  qsizetype line = text.paragraphRange(selection.location).location;
  const QString& s = text.string();
  while (line <= last && line < holder->range.end()) {
    const TextRange paragraph = text.paragraphRange(line);
    if (!backtab) {
      edits.append(Edit{line, 0, 4});
    } else if (line < s.size() && s[line] == u'\t') {
      edits.append(Edit{line, 1, 0});
    } else {
      // Shift-Tab takes up to four leading spaces: a line with two loses two, and a line with none
      // gets no edit.
      qsizetype spaces = 0;
      while (spaces < 4 && line + spaces < s.size() && s[line + spaces] == u' ') ++spaces;
      if (spaces > 0) edits.append(Edit{line, spaces, 0});
    }
    if (paragraph.end() <= line) break;
    line = paragraph.end();
  }
  if (edits.isEmpty()) return result;
  // Carries an offset of the old text over to the edited text. With Tab on lines starting at 0 and
  // 5, offset 7 becomes 15. When four spaces are removed at 0, offset 2 moves back by only 2, to
  // 0, so a position inside the removed spaces lands on the line start.
  auto map = [&](qsizetype position) {
    qsizetype mapped = position;
    for (const Edit& e : edits) {
      if (e.inserted > 0 && e.at <= position) mapped += e.inserted;
      if (e.removed > 0 && e.at < position) mapped -= std::min(e.removed, position - e.at);
    }
    return mapped;
  };
  const qsizetype start = map(selection.location);
  const qsizetype end = map(selection.end());
  // The edits go out last first because their ranges refer to the unedited text; applied in this
  // order, none shifts a range still to come.
  for (auto it = edits.crbegin(); it != edits.crend(); ++it)
    result.edits.append(TabEdit{TextRange{it->at, it->removed}, it->inserted > 0 ? QStringLiteral("    ") : QString()});
  result.selection = TextRange{start, std::max<qsizetype>(end - start, 0)};
  return result;
}

std::optional<Attributes> attributesAtSelection(const AttributedText& text, TextRange selection,
                                                const Attributes& typingAttributes) {
  const qsizetype length = text.length();
  if (selection.location < 0 || selection.end() > length) return std::nullopt;
  // The length test must come first, as back() may not be called on an empty string.
  const bool onEmptyLastLine = length == 0 || (selection.location == length && text.string().back() == u'\n');
  const Attributes attributes =
      onEmptyLastLine ? typingAttributes
                      : text.attributesAt(text.paragraphRange(std::min(length - 1, selection.location)).location);
  if (attributes.value(K::blockKind()).toString() != QStringLiteral("codeBlock")) return std::nullopt;
  return attributes;
}

}  // namespace MarkdownCodeBlocks
}  // namespace tessaril::markdown
