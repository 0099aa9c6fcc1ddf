/*
 * Keeps formulas, diagrams and images of a document at a steady size while their pictures are made
 * in the background. An extension attachment starts as a placeholder card, sized from the
 * footprint cache when an earlier render of the same source left a record there. renderIfNeeded()
 * then asks the shared renderer for a picture, moves the bounds to the new size at once or in
 * steps, and stores that size for the next time. Late answers are recognised by comparing keys or
 * URLs with what the attachment currently waits for, so that state must be set before a request
 * goes out. Image attachments decode on first use and show a placeholder for SVG files until a
 * preview arrives.
 */
#include "markdown/model/MarkdownObjects.hpp"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>

#include <algorithm>
#include <cmath>

#include "markdown/images/MarkdownSVGPreview.hpp"
#include "markdown/model/MarkdownImages.hpp"
#include "markdown/model/MarkdownLocalization.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "platform/PrivateFolders.hpp"
#include "platform/Paths.hpp"

namespace tessaril::markdown {
namespace {
std::shared_ptr<MarkdownExtensionRenderer>& rendererSlot() {
  static std::shared_ptr<MarkdownExtensionRenderer> renderer;
  return renderer;
}
std::function<bool()>& reducedMotionSlot() {
  static std::function<bool()> query;
  return query;
}
}  // namespace

std::shared_ptr<MarkdownExtensionRenderer> sharedExtensionRenderer() { return rendererSlot(); }
void setSharedExtensionRenderer(std::shared_ptr<MarkdownExtensionRenderer> renderer) {
  rendererSlot() = std::move(renderer);
}
void setReducedMotionQuery(std::function<bool()> query) { reducedMotionSlot() = std::move(query); }
// Without an installed query motion counts as not reduced.
bool motionIsReduced() {
  const auto& query = reducedMotionSlot();
  return query && query();
}

// Rounds and clamps to 120 to 1000: 80 gives 120, 640.4 gives 640 and 2000 gives 1000. The finite
// test comes first because clamp() would hand a NaN through.
double MarkdownExtensionRenderer::effectiveWidth(double width) {
  if (!std::isfinite(width)) return 120;
  return std::clamp(std::round(width), 120.0, 1000.0);
}

// Uses the effective width, so requests that differ only within the rounding or beyond the limits
// share a key. The background counts for mermaid alone; other kinds leave that field empty but
// keep its colon. The source stands last, so colons inside it cannot be taken for field
// separators.
QString MarkdownExtensionRenderer::renderKey(const Request& request) {
  return rawValue(request.kind) + u':' + decimalWithFraction(effectiveWidth(request.width)) + u':' +
         (request.dark ? QStringLiteral("true") : QStringLiteral("false")) + u':' +
         (request.kind == MarkdownExtensionKind::mermaid ? rawValue(request.background) : QString()) + u':' +
         request.source;
}

// Writes the shortest text that reads back as the same number and marks whole numbers as decimals:
// 14 becomes "14.0", 14.5 stays. The letter tests leave exponents, "inf" and "nan" without a
// suffix. Both render keys and footprint keys contain this text, so a change here changes the
// keys.
QString decimalWithFraction(double value) {
  QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
  if (!text.contains(u'.') && !text.contains(u'e') && !text.contains(u'n') && !text.contains(u'i'))
    text += QStringLiteral(".0");
  return text;
}

// ---- footprints

namespace {

// Seconds from 1970 to 2001-01-01 00:00 UTC, the epoch the footprint file counts from.
constexpr double kReferenceEpoch = 978307200.0;

double referenceSeconds(platform::Clock::WallTime time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count() - kReferenceEpoch;
}

// The font's size as the design gives it (logical pixels).
double pointSize(const QFont& font) { return MarkdownTheme::designSize(font); }

// Bounds are stored as origin and size pairs, [[x, y], [width, height]]; decode() expects exactly
// this nesting.
QJsonObject encode(const MarkdownExtensionFootprintCache::Record& record) {
  const QRectF& b = record.bounds;
  return QJsonObject{{QStringLiteral("bounds"), QJsonArray{QJsonArray{b.x(), b.y()}, QJsonArray{b.width(), b.height()}}},
                     {QStringLiteral("renderWidth"), record.renderWidth},
                     {QStringLiteral("updated"), record.updated}};
}

// Checks shape and types only. Ranges are left to isValid(), because load() treats the two cases
// differently: a wrong shape rejects the whole file, a value out of range just that record.
std::optional<MarkdownExtensionFootprintCache::Record> decode(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject object = value.toObject();
  const QJsonValue bounds = object.value(QStringLiteral("bounds"));
  const QJsonValue width = object.value(QStringLiteral("renderWidth"));
  const QJsonValue updated = object.value(QStringLiteral("updated"));
  if (!bounds.isArray() || !width.isDouble() || !updated.isDouble()) return std::nullopt;
  const QJsonArray pair = bounds.toArray();
  if (pair.size() != 2 || !pair[0].isArray() || !pair[1].isArray()) return std::nullopt;
  const QJsonArray origin = pair[0].toArray(), size = pair[1].toArray();
  if (origin.size() != 2 || size.size() != 2) return std::nullopt;
  for (const QJsonValue& v : {origin[0], origin[1], size[0], size[1]})
    if (!v.isDouble()) return std::nullopt;
  MarkdownExtensionFootprintCache::Record record;
  record.bounds = QRectF(origin[0].toDouble(), origin[1].toDouble(), size[0].toDouble(), size[1].toDouble());
  record.renderWidth = width.toDouble();
  record.updated = updated.toDouble();
  return record;
}

}  // namespace

bool MarkdownExtensionFootprintCache::Record::isValid() const {
  const double x = bounds.x(), y = bounds.y(), w = bounds.width(), h = bounds.height();
  // The later comparisons do not look at the update time, so this loop is what keeps a NaN out of
  // it; trim() sorts by that time and needs values that can be ordered.
  for (double v : {x, y, w, h, renderWidth, updated})
    if (!std::isfinite(v)) return false;
  // The render width limits match those of effectiveWidth(), so a width that store() has clamped
  // passes here. The origin may be negative, as it is for inline formulas that reach below the
  // baseline.
  return w > 0 && w <= 1100 && h > 0 && h <= 5000 && std::abs(x) <= 1100 && std::abs(y) <= 5000 &&
         renderWidth >= 120 && renderWidth <= 1000;
}

std::filesystem::path MarkdownExtensionFootprintCache::defaultFile() {
  return platform::dataHome() / "com.tessaril.app" / "markdown-render-footprints-v1.json";
}

// The cache is made, and its file read, on the first call. That call should come after the
// application object exists, since the constructor connects the write at quit only then.
std::shared_ptr<MarkdownExtensionFootprintCache> MarkdownExtensionFootprintCache::shared() {
  static auto cache = [] {
    return std::make_shared<MarkdownExtensionFootprintCache>(defaultFile());
  }();
  return cache;
}

MarkdownExtensionFootprintCache::MarkdownExtensionFootprintCache(std::optional<std::filesystem::path> file,
                                                                 const platform::Clock& clock)
    : file_(std::move(file)), clock_(clock) {
  load();
  // The last changes reach the disk when the application quits.
  if (auto* app = QCoreApplication::instance()) {
    // This object is the connection's context: it is destroyed with the cache, which ends the
    // connection before the captured pointer could dangle.
    quitHook_ = std::make_unique<QObject>();
    QObject::connect(app, &QCoreApplication::aboutToQuit, quitHook_.get(), [this] { flush(); });
  }
}

// Nothing is written here. A change still waiting for its timer needs flush() beforehand if it is
// to be kept.
MarkdownExtensionFootprintCache::~MarkdownExtensionFootprintCache() = default;

// Hashes everything the size is taken to depend on: the leading version text, font family and
// size, kind and source. QFontInfo gives the family really in use, not the one asked for. A change
// in any part yields another key, so older records are no longer found and remain until trim()
// drops them. The hex digest has 64 characters, which load() checks.
QString MarkdownExtensionFootprintCache::footprintKey(MarkdownExtensionKind kind, const QString& source) {
  const QFont font = kind == MarkdownExtensionKind::mermaid ? MarkdownTheme::codeFont() : MarkdownTheme::bodyFont();
  const QString text = QStringLiteral("mermaid12.3-katex0.19.1-layout2:") + QFontInfo(font).family() + u':' +
                       decimalWithFraction(pointSize(font)) + u':' + rawValue(kind) + u':' + source;
  return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

std::optional<MarkdownExtensionFootprintCache::Record> MarkdownExtensionFootprintCache::record(
    MarkdownExtensionKind kind, const QString& source) const {
  const auto found = records_.constFind(footprintKey(kind, source));
  if (found == records_.constEnd()) return std::nullopt;
  return *found;
}

// Fills the records from the file, or leaves them as they were when the file is absent, too large
// or malformed. Entries are gathered in a separate table first, so a file rejected halfway leaves
// nothing behind.
void MarkdownExtensionFootprintCache::load() {
  if (!file_) return;
  QFile file(QString::fromStdString(file_->string()));
  if (!file.exists() || file.size() > largestFile || !file.open(QIODevice::ReadOnly)) return;
  // Asks for one byte more than allowed, so a file that grew after the size test is still noticed.
  const QByteArray data = file.read(largestFile + 1);
  if (data.size() > largestFile) return;
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(data, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return;
  QHash<QString, Record> loaded;
  const QJsonObject object = document.object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    const auto record = decode(it.value());
    if (!record) return;  // one malformed record makes the file unreadable
    if (it.key().size() == 64 && record->isValid()) loaded.insert(it.key(), *record);
  }
  records_ = std::move(loaded);
  trim();
}

// Keeps the newest records: sorted by falling update time, those from index limit onwards go. With
// two records too many, the two oldest are removed.
void MarkdownExtensionFootprintCache::trim() {
  if (records_.size() <= limit) return;
  QList<std::pair<double, QString>> byAge;
  for (auto it = records_.cbegin(); it != records_.cend(); ++it) byAge.append({it->updated, it.key()});
  std::sort(byAge.begin(), byAge.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (qsizetype i = limit; i < byAge.size(); ++i) records_.remove(byAge[i].second);
}

void MarkdownExtensionFootprintCache::store(const QRectF& bounds, double renderWidth, MarkdownExtensionKind kind,
                                            const QString& source) {
  // A width that is no number gives no valid record (the renderer itself falls back to its narrowest).
  if (!std::isfinite(renderWidth)) return;
  // Stores the clamped width, so a request for 2000 is recorded as 1000 and stays valid.
  Record record{bounds, MarkdownExtensionRenderer::effectiveWidth(renderWidth), referenceSeconds(clock_.now())};
  if (!record.isValid()) return;
  records_.insert(footprintKey(kind, source), record);
  trim();
  if (!file_) return;
  // Each store moves the due time, so a burst of renders ends in one write 250 ms after its last
  // store.
  writeDue_ = clock_.steadyNow() + std::chrono::milliseconds(250);
  // A timer needs an application. Without one the due time is still set, but no write starts by
  // itself.
  if (!writeTimer_ && QCoreApplication::instance()) {
    writeTimer_ = std::make_unique<QTimer>();
    writeTimer_->setSingleShot(true);
    QObject::connect(writeTimer_.get(), &QTimer::timeout, [this] { runScheduledWrite(); });
  }
  if (writeTimer_) writeTimer_->start(250);
}

void MarkdownExtensionFootprintCache::runScheduledWrite() {
  if (!writeDue_) return;
  const auto now = clock_.steadyNow();
  if (now < *writeDue_) {
    // A later store moved the write: wait for the rest of its time.
    if (writeTimer_) {
      // Rounds up so the timer does not fire early again: with 9.2 ms left it waits 10 ms.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*writeDue_ - now).count();
      writeTimer_->start(static_cast<int>(std::max<qint64>(left, 1)));
    }
    return;
  }
  writeDue_.reset();
  write();
}

// Writes at once, without regard to the due time.
void MarkdownExtensionFootprintCache::flush() { write(); }

// Writes the complete table, not just the changes. The folder must exist before the file is
// opened, because QSaveFile puts its temporary file beside the target. The old file is replaced
// only on commit, so a failure on the way leaves it as it was, and the counter rises only for
// writes that succeeded.
void MarkdownExtensionFootprintCache::write() {
  if (!file_) return;
  QJsonObject object;
  for (auto it = records_.cbegin(); it != records_.cend(); ++it) object.insert(it.key(), encode(*it));
  std::error_code error;
  if (!platform::makePrivateFolder(file_->parent_path(), {}, error)) return;
  QSaveFile file(QString::fromStdString(file_->string()));
  if (!file.open(QIODevice::WriteOnly)) return;
  file.write(QJsonDocument(object).toJson(QJsonDocument::Compact));
  if (file.commit()) ++writes_;
}

// ---- attachment

QSizeF MarkdownExtensionAttachment::placeholderSize(MarkdownExtensionKind kind) {
  return kind == MarkdownExtensionKind::mathInline ? QSizeF(190, 34) : QSizeF(320, 34);
}

MarkdownExtensionAttachment::MarkdownExtensionAttachment(MarkdownExtensionKind kind, QString source,
                                                         std::shared_ptr<MarkdownExtensionFootprintCache> cache)
    : kind(kind), source(std::move(source)), cache_(std::move(cache)) {
  if (cache_) {
    // The parameters of the same names have been moved from or hide the members, hence this->. The
    // recorded size and the flag must be set before showPlaceholder(), which would otherwise
    // choose the default size.
    if (const auto record = cache_->record(this->kind, this->source)) {
      bounds = record->bounds.size();
      boundsY = record->bounds.y();
      retainsRenderingFootprint = true;
    }
  }
  showPlaceholder(false);
}

// Kind and source are left out because they belong to the attachment. The width is rounded but not
// clamped: 640.2 and 640.4 both give "640.0", so resizing within a pixel starts no new render.
QString MarkdownExtensionAttachment::renderKey(bool dark, double width) const {
  QString key = decimalWithFraction(std::isfinite(width) ? std::round(width) : 0) + u':' + (dark ? QStringLiteral("true") : QStringLiteral("false"));
  if (kind == MarkdownExtensionKind::mermaid) key += u':' + rawValue(diagramBackground);
  return key;
}

// Names the content regardless of width and appearance. The null characters keep kind, source and
// background apart without clashing with ordinary text.
QString MarkdownExtensionAttachment::identityKey() const {
  QString key = rawValue(kind) + QChar(0) + source;
  if (kind == MarkdownExtensionKind::mermaid) key += QChar(0) + rawValue(diagramBackground);
  return key;
}

// Takes over the size of another attachment of the same kind, so that replacing it does not make
// the text jump. An empty size is refused, and the picture itself is not taken.
void MarkdownExtensionAttachment::adoptFootprint(const MarkdownExtensionAttachment& other) {
  if (other.kind != kind || !(other.bounds.width() > 0 && other.bounds.height() > 0)) return;
  bounds = other.bounds;
  boundsY = other.boundsY;
  retainsRenderingFootprint = true;
  showPlaceholder(false);
}

void MarkdownExtensionAttachment::showPlaceholder(bool failed) {
  failedCard_ = failed;
  image = QImage();
  showsRenderedPicture = false;
  // A retained footprint keeps its size, so the card fills the place the picture had or will have.
  // Otherwise the default size for the kind applies.
  if (!retainsRenderingFootprint || bounds.isEmpty()) {
    const QSizeF size = placeholderSize(kind);
    bounds = size;
    // Centres the inline card on the capital letters. With a cap height of 10 and a card height of
    // 34 the offset is -12, so the card spans -12 to 22 around the baseline and its middle lies at
    // 5.
    boundsY = kind == MarkdownExtensionKind::mathInline
                  ? (QFontMetricsF(MarkdownTheme::bodyFont()).capHeight() - size.height()) * 0.5
                  : 0;
  }
  // Remembers the size before a narrow column may shrink the bounds, so placeholderCard() still
  // lays out its text at full size.
  cardSize_ = bounds;
}

QImage MarkdownExtensionAttachment::placeholderCard(qreal scale) const {
  const QString text = localization::localizedString(failedCard_ ? QStringLiteral("markdown.render.failed")
                                                                 : QStringLiteral("markdown.render.loading"));
  const QSizeF size = !cardSize_.isEmpty() ? cardSize_ : bounds.isEmpty() ? placeholderSize(kind) : bounds;
  // The image has device pixels while painting uses logical ones: a 320 by 34 card at scale 2 is
  // 640 by 68 pixels. The lower bound of 1 avoids a null image, on which no painter could work.
  QImage card(QSize(std::max(1, qRound(size.width() * scale)), std::max(1, qRound(size.height() * scale))),
              QImage::Format_ARGB32_Premultiplied);
  card.setDevicePixelRatio(scale);
  card.fill(Qt::transparent);
  QPainter painter(&card);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(MarkdownTheme::isDarkAppearance() ? QColor(22, 27, 34) : QColor(246, 248, 250));
  painter.drawRoundedRect(QRectF(QPointF(0, 0), size), 6, 6);
  QFont font = painter.font();
  font.setPixelSize(12);
  painter.setFont(font);
  painter.setPen(MarkdownTheme::secondaryLabelColor());
  const QRectF room(12, 0, std::max(size.width() - 24, 1.0), size.height());
  const double h = painter.boundingRect(room, Qt::AlignHCenter | Qt::TextWordWrap, text).height();
  // Centres the wrapped text vertically: 15 high in a card of 34 starts at 9.5. Text taller than
  // the card starts at the top.
  painter.drawText(QRectF(12, std::max((size.height() - h) / 2, 0.0), room.width(), std::min(h, size.height())),
                   Qt::AlignHCenter | Qt::TextWordWrap, text);
  return card;
}

namespace {
// Not owned: a clock set here must outlive its use, or be reset to null, which selects the system
// clock.
const platform::Clock* gAnimationClock = nullptr;
const platform::Clock& animationClock() { return gAnimationClock ? *gAnimationClock : platform::systemClock(); }
}  // namespace

void MarkdownExtensionAttachment::setAnimationClock(const platform::Clock* clock) { gAnimationClock = clock; }

bool MarkdownExtensionAttachment::renderIfNeeded(bool dark, double width, const std::function<void()>& invalidate) {
  // Runs without animation, so the result of the frame function has no effect here.
  return renderIfNeeded(dark, width, false, [invalidate] {
    if (invalidate) invalidate();
    return true;
  });
}

// Returns false only when no renderer is installed; true means the key is shown, has failed or is
// on its way, not that a picture is ready. The attachment must be owned by a shared_ptr, or the
// weak reference is empty and the answer is dropped.
bool MarkdownExtensionAttachment::renderIfNeeded(bool dark, double width, bool animated,
                                                 const std::function<bool()>& frame) {
  auto renderer = sharedExtensionRenderer();
  if (!renderer) return false;
  const QString key = renderKey(dark, width);
  if (key == renderingKey) return true;
  if (key == renderedKey) {
    // Back to what is shown: a render for another key still on its way would place a picture of the wrong size.
    renderingKey.clear();
    return true;
  }
  // Something has been shown before, so its size is held while the new render runs and also if
  // that render fails.
  if (!renderedKey.isEmpty()) retainsRenderingFootprint = true;
  // Set before render() is called, so an answer given within that call matches too.
  renderingKey = key;
  const QRectF oldBounds(0, boundsY, bounds.width(), bounds.height());
  const bool animates = animated && retainsRenderingFootprint && !motionIsReduced();
  MarkdownExtensionRenderer::Request request{kind, source, dark, diagramBackground, width};
  std::weak_ptr<MarkdownExtensionFootprintCache> weakCache = cache_;
  // The renderer may answer after the document is gone: hold the attachment weakly.
  std::weak_ptr<MarkdownAttachment> weakSelf = weak_from_this();
  renderer->render(request, [weakSelf, key, width, frame, weakCache, oldBounds, animates](const MarkdownExtensionRenderer::Output& out) {
    auto strong = weakSelf.lock();
    if (!strong) return;
    auto* self = static_cast<MarkdownExtensionAttachment*>(strong.get());
    if (self->renderingKey != key) return;  // a newer render took over
    self->renderingError = out.error;
    if (!out.hasImage()) {
      self->targets.clear();
      self->showPlaceholder(true);
      if (!self->retainsRenderingFootprint && width < self->bounds.width() && self->bounds.width() > 0) {
        // Fits the default card into a narrow column with its proportions kept: 320 by 34 at width
        // 160 becomes 160 by 17.
        const double scale = width / self->bounds.width();
        self->bounds = QSizeF(width, self->bounds.height() * scale);
      }
      self->renderingKey.clear();
      // A failure also counts as the result for this key, so asking for the same key again does
      // not start another attempt.
      self->renderedKey = key;
      if (frame) frame();
      return;
    }
    self->image = out.image;
    self->showsRenderedPicture = true;
    // The earlier picture (or failure card) is gone: asking for its key again must render it again.
    self->renderedKey.clear();
    self->targets = out.targets;
    double y = 0;
    if (self->kind == MarkdownExtensionKind::mathInline)
      y = out.baselineFromBottom ? -*out.baselineFromBottom : -QFontMetricsF(MarkdownTheme::bodyFont()).descent();
    const QRectF newBounds(0, y, out.size.width(), out.size.height());
    // Settles the final size, whether directly or after the animation. The key is compared again
    // because another render may have begun between two steps. The frame call comes last, so the
    // view sees the finished state.
    auto finish = [weakSelf, key, width, weakCache, newBounds, frame] {
      auto strong = weakSelf.lock();
      if (!strong) return;
      auto* self = static_cast<MarkdownExtensionAttachment*>(strong.get());
      if (self->renderingKey != key) return;
      self->bounds = newBounds.size();
      self->boundsY = newBounds.y();
      if (auto cache = weakCache.lock()) cache->store(newBounds, width, self->kind, self->source);
      self->retainsRenderingFootprint = false;
      self->renderingKey.clear();
      self->renderedKey = key;
      if (frame) frame();
    };
    // Differences of up to half a pixel are not worth animating and are applied at once.
    const bool differs = std::abs(newBounds.height() - oldBounds.height()) > 0.5 ||
                         std::abs(newBounds.width() - oldBounds.width()) > 0.5 ||
                         std::abs(newBounds.y() - oldBounds.y()) > 0.5;
    if (!animates || !differs || !QCoreApplication::instance()) {
      finish();
      return;
    }
    // One step of the size change; false once it is over (finished, overtaken or gone).
    const auto start = animationClock().steadyNow();
    auto step = [weakSelf, key, oldBounds, newBounds, frame, finish, start]() -> bool {
      auto strong = weakSelf.lock();
      if (!strong) return false;
      auto* self = static_cast<MarkdownExtensionAttachment*>(strong.get());
      if (self->renderingKey != key) return false;  // overtaken: the bounds reached stay
      const double elapsed = std::chrono::duration<double>(animationClock().steadyNow() - start).count();
      const double p = std::min(std::max(elapsed, 0.0) / kSizeAnimationSeconds, 1.0);
      // Eases in and out: a quarter of the time gives about 0.16 of the way, half the time gives
      // 0.5.
      const double e = p * p * (3 - 2 * p);
      self->bounds = QSizeF(oldBounds.width() + (newBounds.width() - oldBounds.width()) * e,
                            oldBounds.height() + (newBounds.height() - oldBounds.height()) * e);
      self->boundsY = oldBounds.y() + (newBounds.y() - oldBounds.y()) * e;
      // A frame function that returns false ends the animation early; finish() then jumps to the
      // final size.
      if ((frame && !frame()) || p >= 1) {
        finish();
        return false;
      }
      return true;
    };
    // The first step runs at once, so the new picture appears at about the old size without
    // waiting for the timer.
    if (!step()) return;
    // Owned by the application, not the attachment. It stops itself at the first step that reports
    // the end, which includes the attachment being gone.
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(33);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, step] {
      if (!step()) {
        timer->stop();
        timer->deleteLater();
      }
    });
    timer->start();
  });
  return true;
}

void MarkdownImageAttachment::setDisplaySize(double width, double height) {
  if (sourceImage.isNull()) return;
  bounds = QSizeF(width, height);
}

// Clearing the requested URL lets the new source ask for its own preview and makes a late answer
// for the old one fail its check. The bounds stay as they are.
void MarkdownImageAttachment::resetSource(const QImage& image, const QUrl& url) {
  sourceImage = image;
  decodedImage = QImage();
  requestedSVG = QUrl();
  svgPreviewFailed = false;
  sourceURL = url;
}

// Goes by the file name alone, in any letter case, and only for local files; a remote SVG address
// gives false.
bool MarkdownImageAttachment::isSVGSource() const {
  return sourceURL.isLocalFile() && QFileInfo(sourceURL.toLocalFile()).suffix().toLower() == u"svg";
}

QImage MarkdownImageAttachment::preparedImage() {
  if (!decodedImage.isNull()) return decodedImage;
  // The placeholder is returned without being kept in decodedImage, where it would pass for the
  // finished preview.
  if (isSVGSource()) return MarkdownImages::svgPlaceholderImage(svgPreviewFailed);
  if (sourceURL.isLocalFile()) decodedImage = MarkdownImages::decodedBitmap(sourceURL.toLocalFile());
  if (decodedImage.isNull() && !sourceImage.isNull()) {
    // Works in logical pixels: a 400 by 200 image with ratio 2 counts as 200 by 100. Scaling only
    // ever shrinks, and each side keeps at least one pixel, so a very thin image does not vanish.
    const QSizeF natural = sourceImage.deviceIndependentSize();
    const double longest = std::max(natural.width(), natural.height());
    if (std::isfinite(longest) && longest > 0) {
      const double scale = std::min(MarkdownImages::kLongestDecodedSide / longest, 1.0);
      const QSize target(std::max(1, int(natural.width() * scale)), std::max(1, int(natural.height() * scale)));
      decodedImage = sourceImage.size() == target
                         ? sourceImage
                         : sourceImage.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
      decodedImage.setDevicePixelRatio(1);
    }
  }
  return decodedImage;
}

bool MarkdownImageAttachment::drawPrepared(QPainter& painter, const QRectF& rect) {
  const QImage image = preparedImage();
  if (image.isNull()) return false;
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addRoundedRect(rect, 16, 16);
  // Intersects with the clip already set, so the rounded corners do not let the image paint
  // outside the caller's area.
  painter.setClipPath(clip, Qt::IntersectClip);
  painter.drawImage(rect, image);
  painter.restore();
  return true;
}

void MarkdownImageAttachment::requestSVGPreviewIfNeeded(const std::function<void()>& didRender) {
  if (!isSVGSource() || requestedSVG == sourceURL) return;
  // Set before loading: it prevents a second request for the same source, even after a failure,
  // and the answer is accepted only while it matches.
  requestedSVG = sourceURL;
  std::weak_ptr<bool> alive = alive_;
  const QUrl url = sourceURL;
  // The success value is ignored because a failure needs a redraw too, to show the failed
  // placeholder.
  loadSVGPreview([this, alive, url, didRender](bool) {
    // Only a preview that was applied to this source makes the view draw again.
    if (!alive.expired() && requestedSVG == url && didRender) didRender();
  });
}

// Relies on requestedSVG already holding the current source; otherwise the answer is dropped and
// reported as false. The callback is not called at all once the attachment is gone.
void MarkdownImageAttachment::loadSVGPreview(const std::function<void(bool)>& done) {
  const QUrl url = sourceURL;
  if (!isSVGSource()) {
    done(false);
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  MarkdownSVGPreview::image(url.toLocalFile(), QCoreApplication::instance(), [this, alive, url, done](const QImage& image) {
    // A result for a source that was replaced meanwhile is dropped.
    if (alive.expired() || requestedSVG.isEmpty() || requestedSVG != url) {
      if (!alive.expired()) done(false);
      return;
    }
    svgPreviewFailed = image.isNull();
    decodedImage = image;
    done(!decodedImage.isNull());
  });
}

}  // namespace tessaril::markdown
