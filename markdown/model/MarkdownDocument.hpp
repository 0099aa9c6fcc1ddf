#pragma once

#include "markdown/model/AttributedText.hpp"
#include "markdown/model/MarkdownObjects.hpp"

#include <QTextCharFormat>
#include <QTextBlock>
#include <QTextDocument>

#include <chrono>
#include <memory>
#include <optional>

// The attributed document as the editor holds it: a QTextDocument whose character formats carry the
// model's attribute keys as user properties. Offsets are UTF-16 positions, as in the working form: each
// paragraph separator of the working form is one QTextDocument block separator, and the attributes of a
// paragraph's line feed are the format of that separator (the next block's charFormat()).
//
// Display attributes map onto Qt's own: font, foreground, background, underline, strike-out, anchor
// (links), tool tip and letter spacing (kern). Paragraph styles become QTextBlockFormat settings and are
// kept whole in a property. Attachments are object-replacement characters with an attachment property.
namespace tessaril::markdown::MarkdownDocument {

// The property id that carries a model key ("Tessaril.Markdown.…"), or none for other names.
std::optional<int> propertyID(const QString& key);
// The model key stored under a property id, or none.
std::optional<QString> keyForProperty(int propertyID);

inline constexpr int kAttachmentProperty = QTextFormat::UserProperty + 200;
inline constexpr int kParagraphStyleProperty = QTextFormat::UserProperty + 201;
inline constexpr int kBaselineOffsetProperty = QTextFormat::UserProperty + 202;
inline constexpr int kSeparatorProperty = QTextFormat::UserProperty + 203;
inline constexpr int kAttachmentObjectType = QTextFormat::UserObject + 34;

// Formats of a document's text: custom values (source slices, attachments, paragraph styles) are kept in
// a registry owned by `document` and stored in the format by id. Without a document they are stored as
// they are (for formats that never enter a document).
QTextCharFormat charFormat(const Attributes& attributes);
QTextCharFormat charFormat(const Attributes& attributes, QTextDocument* document);
Attributes attributes(const QTextCharFormat& format);
Attributes attributes(const QTextCharFormat& format, const QTextDocument* document);

// The paragraph style a block was written with; none for a block without one.
std::optional<MarkdownParagraphStyle> paragraphStyle(const QTextBlock& block);

// Replaces the document's content with `text`.
void write(const AttributedText& text, QTextDocument& document);

// Replaces the document's content with `text` a piece at a time, in order, so that its start can be shown
// before the rest is in. The runs are converted on threads of its own from the start (it keeps a copy of
// the text); the document is touched only inside the calls below, on the document's thread, and holds a
// prefix of the text in between. Destroying it before it finished leaves the rest out.
class ProgressiveWrite {
 public:
  ProgressiveWrite(const AttributedText& text, QTextDocument& document);
  ~ProgressiveWrite();
  ProgressiveWrite(const ProgressiveWrite&) = delete;
  ProgressiveWrite& operator=(const ProgressiveWrite&) = delete;

  // Fills until the document holds at least the first `length` characters of the text, or all of it.
  void fillTo(qsizetype length);
  // Fills for about `budget` (at least one batch of insertions).
  void fillFor(std::chrono::microseconds budget);
  // Fills the rest.
  void finish();
  bool finished() const;
  // How many characters of the text the document holds.
  qsizetype filledLength() const;
  qsizetype length() const;

  class Filling;

 private:
  std::unique_ptr<Filling> filling_;
};
AttributedText read(const QTextDocument& document);

// Text view: edits a document in place. Replaces `range` of `document` with `replacement`; `result` is the
// working form after the same replacement, from which the block formats of the touched paragraphs are taken.
// Positions outside the edited paragraphs keep their layout.
void replace(QTextDocument& document, TextRange range, const AttributedText& replacement, const AttributedText& result);

// Text view: sets the formats of `range` of `document` to those of `restyled`, which holds the same characters,
// without replacing any of them (cursors, layout of other paragraphs and attachments stay); `result` is the
// working form afterwards, from which the block formats of the paragraphs in the range are taken.
void restyle(QTextDocument& document, TextRange range, const AttributedText& restyled, const AttributedText& result);

}  // namespace tessaril::markdown::MarkdownDocument
