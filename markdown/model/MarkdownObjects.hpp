#pragma once

#include "markdown/model/AttributedText.hpp"
#include "markdown/model/MarkdownDisplayTable.hpp"
#include "markdown/model/MarkdownVocabulary.hpp"

#include <QHash>
#include <QImage>
#include <QList>
#include <QMetaType>
#include <QSizeF>
#include <QUrl>

#include <functional>
#include <memory>

class QPainter;

// Values that the attributed document carries besides plain text, numbers and fonts: paragraph styles,
// source slices and text attachments (rendered extensions and note images).
namespace tessaril::markdown {

// The paragraph settings of one block, in points. A "text block" is the box of a code block, a callout or
// a table cell.
struct MarkdownParagraphStyle {
  double minimumLineHeight = 0;
  double maximumLineHeight = 0;
  double lineSpacing = 0;
  double paragraphSpacing = 0;        // after
  double paragraphSpacingBefore = 0;  // before
  double firstLineHeadIndent = 0;
  double headIndent = 0;
  double tailIndent = 0;  // negative: kept free at the trailing edge
  int alignment = 0;      // 0 left, 1 centre, 2 right
  QList<double> tabStops;
  bool hasTextBlock = false;
  double blockWidthPercent = 0;
  double blockPaddingTop = 0, blockPaddingLeft = 0, blockPaddingBottom = 0, blockPaddingRight = 0;
  // The cell of a rendered table this paragraph is, with the table that lays it out and draws it.
  std::optional<MarkdownTableCellBlock> tableCell;

  bool operator==(const MarkdownParagraphStyle&) const = default;
};

inline size_t qHash(const MarkdownParagraphStyle& style, size_t seed = 0) {
  const size_t h = qHashMulti(seed, style.minimumLineHeight, style.maximumLineHeight, style.paragraphSpacing,
                              style.paragraphSpacingBefore, style.firstLineHeadIndent, style.headIndent, style.alignment,
                              style.blockPaddingRight, style.blockWidthPercent);
  // The cells of tables differ in little else: without their cell, every cell style of a note would share
  // one hash.
  if (!style.tableCell) return h;
  return qHashMulti(h, static_cast<const void*>(style.tableCell->table.get()), style.tableCell->row, style.tableCell->column);
}

// The Markdown of a block as it was read, with the attributed text it stood for. Only the meaning-carrying
// attributes of `semanticContent` count (MarkdownCodec::hasSemanticContent): the serialiser writes `source`
// back while the block's semantic content is unchanged. Other attributes may be present and are ignored.
// The block's text and runs as they were read: a range of the whole document as the parser left it, which
// every slice of one parse shares, so that a slice costs no copy of its block until one is asked for.
class MarkdownSliceContent {
 public:
  MarkdownSliceContent() = default;
  MarkdownSliceContent(std::shared_ptr<const AttributedText> document, TextRange range)
      : document_(std::move(document)), range_(clipRange(range, document_ ? document_->length() : 0)) {}
  // The document the block was read into (an empty one when there is none) and the block's range in it.
  const AttributedText& document() const {
    static const AttributedText empty;
    return document_ ? *document_ : empty;
  }
  TextRange range() const { return range_; }
  qsizetype length() const { return range_.length; }
  // The block's text and runs, copied out.
  AttributedText text() const { return document().substring(range_); }

 private:
  std::shared_ptr<const AttributedText> document_;
  TextRange range_;
};

struct MarkdownSourceSlice {
  QString source;
  MarkdownSliceContent semanticContent;
};

// A shared, immutable slice as stored in an attribute; equal when it is the same object.
struct MarkdownSourceSliceRef {
  std::shared_ptr<const MarkdownSourceSlice> slice;
  bool operator==(const MarkdownSourceSliceRef& other) const { return slice == other.slice; }
};

class MarkdownAttachment : public std::enable_shared_from_this<MarkdownAttachment> {
 public:
  virtual ~MarkdownAttachment() = default;
  QSizeF bounds;
  QString toolTip;
};

// Extension renderer seam: diagrams and formulas are drawn by the extension renderer (an off-screen web
// page). The codec only creates attachments; rendering starts when a view asks for it.
class MarkdownExtensionRenderer {
 public:
  struct Request {
    MarkdownExtensionKind kind;
    QString source;
    bool dark = false;
    double width = 0;
    double fontSize = 16;
    QMap<QString, QString> palette;
  };
  using Completion = std::function<void(const QImage& image, const QString& error)>;
  virtual ~MarkdownExtensionRenderer() = default;
  virtual void render(const Request& request, Completion completion) = 0;
};

// The one shared renderer; none until the extension subsystem installs one.
std::shared_ptr<MarkdownExtensionRenderer> sharedExtensionRenderer();
void setSharedExtensionRenderer(std::shared_ptr<MarkdownExtensionRenderer> renderer);

// Sizes of rendered extensions by render key, shared by every attachment.
class MarkdownExtensionFootprintCache {
 public:
  static std::shared_ptr<MarkdownExtensionFootprintCache> shared();
  std::optional<QSizeF> size(const QString& key) const;
  void store(const QString& key, QSizeF size);

 private:
  QHash<QString, QSizeF> sizes_;
};

class MarkdownExtensionAttachment : public MarkdownAttachment {
 public:
  MarkdownExtensionAttachment(MarkdownExtensionKind kind, QString source,
                              std::shared_ptr<MarkdownExtensionFootprintCache> cache);
  MarkdownExtensionKind kind;
  QString source;
  MarkdownBlockBackground diagramBackground = MarkdownBlockBackground::blue;
  QString renderedKey;
  QString renderingKey;
  std::optional<QString> renderingError;
  QImage image;
  double fontSize = 16;

  QString renderKey(bool dark, double width) const;
  // Renders through the shared renderer unless this key is rendered or rendering; calls `invalidate` when
  // the image changed. Returns false when no renderer is installed.
  bool renderIfNeeded(bool dark, double width, const std::function<void()>& invalidate);

 private:
  std::shared_ptr<MarkdownExtensionFootprintCache> cache_;
};

class MarkdownImageAttachment : public MarkdownAttachment {
 public:
  // The image as loaded (its device-independent size is the natural size), or a placeholder picture.
  QImage sourceImage;
  // The local file it was loaded from; empty for placeholders.
  QUrl sourceURL;
  // The bitmap that is drawn, at most 2048 px on its long side; made at the first draw.
  QImage decodedImage;
  // The SVG file whose preview was asked for; a result for any other file is dropped.
  QUrl requestedSVG;
  bool svgPreviewFailed = false;
  // Gives the attachment its display bounds; no effect without a source image.
  void setDisplaySize(double width, double height);
  // A new source: forgets the drawn bitmap and any SVG preview state.
  void resetSource(const QImage& image, const QUrl& url);

  bool isSVGSource() const;
  // The bitmap to draw: the decoded file, the SVG preview or its placeholder, or the source picture.
  QImage preparedImage();
  // Draws preparedImage() into `rect` with rounded corners; false when there is nothing to draw.
  bool drawPrepared(QPainter& painter, const QRectF& rect);
  // Asks once per source for the SVG preview; `didRender` runs on the main thread once it was applied.
  void requestSVGPreviewIfNeeded(const std::function<void()>& didRender);
  // Renders the SVG preview now; `done(true)` when a preview bitmap is available.
  void loadSVGPreview(const std::function<void(bool)>& done);

 private:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // expires with the attachment
};

struct MarkdownAttachmentRef {
  std::shared_ptr<MarkdownAttachment> object;
  bool operator==(const MarkdownAttachmentRef& other) const { return object == other.object; }
};

}  // namespace tessaril::markdown

Q_DECLARE_METATYPE(tessaril::markdown::MarkdownParagraphStyle)
// A shared pointer moves as its bytes: values keep it inside the variant instead of in a block of its own.
Q_DECLARE_TYPEINFO(tessaril::markdown::MarkdownSourceSliceRef, Q_RELOCATABLE_TYPE);
Q_DECLARE_METATYPE(tessaril::markdown::MarkdownSourceSliceRef)
Q_DECLARE_METATYPE(tessaril::markdown::MarkdownAttachmentRef)
