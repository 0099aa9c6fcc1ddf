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
#include <QRectF>
#include <QTimer>

#include <filesystem>
#include <optional>

#include "platform/Clock.hpp"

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

// A clickable element of a rendered diagram, in points of the picture (origin top left, y down).
struct MarkdownDiagramTarget {
  QString id;
  QString kind;  // "edge" for connectors (traced by `points`), anything else outlined by `contours`
  QString label;
  int line = 0;  // 0-based line of the diagram source that defines the element
  QRectF rect;
  QList<QPointF> points;
  QList<QList<QPointF>> contours;
  bool operator==(const MarkdownDiagramTarget&) const = default;
};

// Diagrams, formulas and callouts are drawn by the extension renderer (an off-screen web page); the
// codec only creates attachments and rendering starts when a view asks for it.
class MarkdownExtensionRenderer {
 public:
  struct Request {
    MarkdownExtensionKind kind = MarkdownExtensionKind::mermaid;
    QString source;
    bool dark = false;
    MarkdownBlockBackground background = MarkdownBlockBackground::blue;  // diagrams only
    double width = 0;                                                    // layout width in points
  };
  // One render: a picture whose device-independent size is `size` (points), or an error text.
  struct Output {
    QImage image;
    QSizeF size;
    std::optional<QString> error;
    std::optional<double> baselineFromBottom;
    QList<MarkdownDiagramTarget> targets;
    bool hasImage() const { return !image.isNull(); }
  };
  using Completion = std::function<void(const Output& output)>;
  virtual ~MarkdownExtensionRenderer() = default;
  // Never fails to its caller: the completion runs exactly once on the main thread, later or at once.
  virtual void render(const Request& request, Completion completion) = 0;

  // The width a render happens at: rounded (halves away from zero) and kept within 120...1000.
  static double effectiveWidth(double width);
  // The in-memory key of a render: kind, effective width ("640.0"), dark, background (diagrams only), source.
  static QString renderKey(const Request& request);
};

// The one shared renderer; none until the extension subsystem installs one.
std::shared_ptr<MarkdownExtensionRenderer> sharedExtensionRenderer();
void setSharedExtensionRenderer(std::shared_ptr<MarkdownExtensionRenderer> renderer);
// Whether the desktop asks to reduce motion, read when a rendered attachment's size change starts (with it on,
// sizes change at once). The interface installs its accessibility setting; unset, motion is not reduced.
void setReducedMotionQuery(std::function<bool()> query);
bool motionIsReduced();

// A width, height or point size in the shortest decimal form, always with a fractional part ("640.0").
QString decimalWithFraction(double value);

// The sizes rendered extensions last had, kept across launches so that a note opens at its final layout.
// Keyed by a digest of the kind, the source and the font the renderer lays out with; one small JSON file
// written 0.25 s after the last change and again when the application quits. Main thread only; every
// failure leaves the cache working in memory.
class MarkdownExtensionFootprintCache {
 public:
  struct Record {
    QRectF bounds;  // x 0, y the offset of the bottom edge from the baseline
    double renderWidth = 0;
    double updated = 0;  // seconds since 2001-01-01 00:00 UTC
    bool isValid() const;
  };
  static constexpr int limit = 256;
  static constexpr qint64 largestFile = 524288;

  // The shared cache over `dataHome()/com.tessaril.app/markdown-render-footprints-v1.json`.
  static std::shared_ptr<MarkdownExtensionFootprintCache> shared();
  static std::filesystem::path defaultFile();
  // A cache over `file` (none: memory only), timed by `clock`.
  explicit MarkdownExtensionFootprintCache(std::optional<std::filesystem::path> file,
                                           const platform::Clock& clock = platform::systemClock());
  ~MarkdownExtensionFootprintCache();

  static QString footprintKey(MarkdownExtensionKind kind, const QString& source);
  std::optional<Record> record(MarkdownExtensionKind kind, const QString& source) const;
  const QHash<QString, Record>& records() const { return records_; }
  void store(const QRectF& bounds, double renderWidth, MarkdownExtensionKind kind, const QString& source);
  // Writes at once (the quit hook); a scheduled write stays scheduled.
  void flush();
  // Runs the scheduled write when its time has come by the clock (the debounce timer's check).
  void runScheduledWrite();
  bool hasScheduledWrite() const { return writeDue_.has_value(); }
  int writeCount() const { return writes_; }
  // Forgets every footprint in memory; the file changes with the next write.
  void clear() { records_.clear(); }

 private:
  void load();
  void trim();
  void write();

  std::optional<std::filesystem::path> file_;
  const platform::Clock& clock_;
  QHash<QString, Record> records_;
  std::optional<platform::Clock::SteadyTime> writeDue_;
  std::unique_ptr<QTimer> writeTimer_;
  std::unique_ptr<QObject> quitHook_;  // the connection to the application's quit, gone with the cache
  int writes_ = 0;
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
  // The rendered picture (none while the loading or failure card shows) and its place: `bounds` is its
  // size in points and `boundsY` the offset of its bottom edge from the text baseline (negative: below it).
  QImage image;
  double boundsY = 0;
  bool retainsRenderingFootprint = false;
  bool showsRenderedPicture = false;
  QList<MarkdownDiagramTarget> targets;

  // "640.0:false" for formulas and callouts, "640.0:true:blue" for diagrams.
  QString renderKey(bool dark, double width) const;
  // Kind, NUL, source, and for diagrams NUL and the background: equal keys show the same picture.
  QString identityKey() const;
  // Takes over the size of the attachment this one replaces while its own picture is made.
  void adoptFootprint(const MarkdownExtensionAttachment& other);
  void showPlaceholder(bool failed);
  bool showsFailureCard() const { return failedCard_; }
  // The loading or failure card at the attachment's size, drawn on demand in the current appearance.
  QImage placeholderCard(qreal scale = 2) const;
  // Renders through the shared renderer unless this key is rendered or rendering; calls `invalidate` when
  // the picture or size changed. Returns false when no renderer is installed.
  bool renderIfNeeded(bool dark, double width, const std::function<void()>& invalidate);
  // As above; when `animated` and the attachment keeps a footprint, a new size is reached over 0.3 s in
  // steps of about 33 ms (smoothstep). `frame` runs after every step and at the end; false from it (the
  // attachment left the text) sets the final size at once.
  bool renderIfNeeded(bool dark, double width, bool animated, const std::function<bool()>& frame);
  static constexpr double kSizeAnimationSeconds = 0.3;
  // The clock the size animation reads; the system clock unless a test sets another (nullptr restores it).
  static void setAnimationClock(const platform::Clock* clock);
  // The placeholder card's size for a kind: 190 x 34 for inline formulas, 320 x 34 otherwise.
  static QSizeF placeholderSize(MarkdownExtensionKind kind);

 private:
  std::shared_ptr<MarkdownExtensionFootprintCache> cache_;
  bool failedCard_ = false;
  // The card's own size, drawn into `bounds` (scaled down when a failure at a narrow width shrank them).
  QSizeF cardSize_;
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
