#include "ui/previews/PresentationPreview.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QScrollBar>
#include <QTextEdit>
#include <QTextFrame>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtConcurrent/QtConcurrentRun>

#include <poppler-qt6.h>

#include <algorithm>
#include <cmath>

#include "app/shell/AppShellState.hpp"
#include "extraction/OfficeConverter.hpp"
#include "extraction/SpeakerNotes.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/RectShadow.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/ZoomControls.hpp"
#include "ui/previews/KeynotePDFConverter.hpp"
#include "ui/previews/ContentPreview.hpp"
#include "ui/previews/PreviewCommon.hpp"

namespace tessaril::ui::previews {

namespace {

constexpr int kToolbarHeight = 42;
constexpr int kRailWidth = 130;
// The rail's slides: 110 points wide, 10 apart, 10 in from the sides and 12 from the ends.
constexpr int kThumbnailWidth = 110;
constexpr int kRowSpacing = 10;
constexpr int kSidePadding = 10;
constexpr int kEndPadding = 12;

bool reducesMotion() { return AccessibilityPrefs::shared().reduceMotion(); }

}  // namespace

namespace {

// Height over width, the height alone for a page narrower than 1 point, within 0.1 … 4 (not a number: 0.1).
double thumbnailAspect(QSizeF page) {
    double aspect = page.width() >= 1 ? page.height() / page.width() : page.height();
    if (!(aspect >= 0.1)) aspect = 0.1;
    return std::min(aspect, 4.0);
}

// One page of a PDF at `dpi`, on any thread; null when the file or the page cannot be read.
QImage renderPDFPage(const std::filesystem::path& pdf, int page, double dpi) {
    const auto document = Poppler::Document::load(QString::fromStdString(pdf.string()));
    if (!document) return {};
    document->setRenderHint(Poppler::Document::Antialiasing);
    document->setRenderHint(Poppler::Document::TextAntialiasing);
    const auto each = document->page(page);
    return each ? each->renderToImage(dpi, dpi) : QImage();
}

}  // namespace

int presentationThumbnailHeight(QSizeF page) {
    return static_cast<int>(std::round(kThumbnailWidth * thumbnailAspect(page)));
}

QString presentationPageCounter(int page, int count) {
    return QString::fromStdString(L10n::format("preview.pageCounter", {std::to_string(page + 1), std::to_string(count)}));
}

// MARK: Deck

SlideDeck::SlideDeck(std::filesystem::path pdf, std::vector<QSizeF> pageSizes)
    : pdf_(std::move(pdf)), pageSizes_(std::move(pageSizes)) {}

std::vector<QSizeF> SlideDeck::readPageSizes(const std::filesystem::path& pdf) {
    std::vector<QSizeF> sizes;
    const auto document = Poppler::Document::load(QString::fromStdString(pdf.string()));
    if (!document || document->isLocked()) return sizes;
    for (int page = 0; page < document->numPages(); ++page) {
        const auto each = document->page(page);
        sizes.push_back(each ? each->pageSizeF() : QSizeF());
    }
    return sizes;
}

QSizeF SlideDeck::pageSize(int page) const {
    return page >= 0 && page < pageCount() ? pageSizes_[static_cast<std::size_t>(page)] : QSizeF();
}

QImage SlideDeck::picture(int page, int width) {
    if (page < 0 || page >= pageCount() || width < 1) return {};
    const qint64 key = (static_cast<qint64>(page) << 20) | std::min(width, (1 << 20) - 1);
    if (const auto found = pictures_.find(key); found != pictures_.end()) return *found;
    // The nearest picture of the page drawn so far stands in until this one is ready.
    QImage nearest;
    for (auto each = pictures_.begin(); each != pictures_.end(); ++each)
        if ((each.key() >> 20) == page && (nearest.isNull() || std::abs(each->width() - width) < std::abs(nearest.width() - width)))
            nearest = *each;
    const std::pair<int, int> request{page, width};
    if (std::find(wanted_.begin(), wanted_.end(), request) == wanted_.end()) {
        wanted_.push_front(request);  // the newest request first
        if (wanted_.size() > 8) wanted_.pop_back();
    }
    renderNext();
    return nearest;
}

void SlideDeck::renderNext() {
    if (rendering_ || wanted_.empty()) return;
    rendering_ = true;
    const auto [page, width] = wanted_.front();
    wanted_.pop_front();
    const QSizeF size = pageSize(page);
    const double dpi = 72.0 * width / std::max(size.width(), 1.0);
    auto* watcher = new QFutureWatcher<QImage>(this);
    connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher, page = page, width = width] {
        watcher->deleteLater();
        rendering_ = false;
        const QImage image = watcher->result();
        if (!image.isNull()) {
            if (pictures_.size() > 48) pictures_.clear();
            pictures_.insert((static_cast<qint64>(page) << 20) | std::min(width, (1 << 20) - 1), image);
            emit pictureReady(page);
        }
        renderNext();
    });
    watcher->setFuture(QtConcurrent::run([pdf = pdf_, page = page, dpi] { return renderPDFPage(pdf, page, dpi); }));
}

// MARK: Rail thumbnails

SlideThumbnails::SlideThumbnails(std::shared_ptr<SlideDeck> deck, QObject* parent)
    : QObject(parent), deck_(std::move(deck)) {
    const auto count = static_cast<std::size_t>(deck_->pageCount());
    images_.resize(count);
    states_.assign(count, State::none);
    renders_.assign(count, 0);
}

QSize SlideThumbnails::pixelSize(QSizeF page) {
    return QSize(kPixelWidth, static_cast<int>(std::round(kPixelWidth * thumbnailAspect(page))));
}

int SlideThumbnails::renderCount(int page) const {
    return page >= 0 && page < static_cast<int>(renders_.size()) ? renders_[static_cast<std::size_t>(page)] : 0;
}

QImage SlideThumbnails::thumbnail(int page) {
    if (page < 0 || page >= static_cast<int>(states_.size())) return {};
    const auto at = static_cast<std::size_t>(page);
    if (states_[at] == State::drawn) return images_[at];
    if (states_[at] == State::none) {
        states_[at] = State::waiting;
        wanted_.push_front(page);  // the row shown last first
        // Rows scrolled past long ago wait no more; shown again, they ask again.
        while (wanted_.size() > 16) {
            states_[static_cast<std::size_t>(wanted_.back())] = State::none;
            wanted_.pop_back();
        }
        renderNext();
    }
    return {};
}

void SlideThumbnails::renderNext() {
    if (rendering_ || wanted_.empty()) return;
    rendering_ = true;
    const int page = wanted_.front();
    wanted_.pop_front();
    const auto at = static_cast<std::size_t>(page);
    states_[at] = State::drawing;
    ++renders_[at];
    const QSizeF size = deck_->pageSize(page);
    const QSize pixels = pixelSize(size);
    const double dpi = 72.0 * kPixelWidth / std::max(size.width(), 1.0);
    auto* watcher = new QFutureWatcher<QImage>(this);
    connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher, page, at] {
        watcher->deleteLater();
        rendering_ = false;
        images_[at] = watcher->result();
        // A page that cannot be drawn keeps its placeholder; it is not tried again.
        states_[at] = State::drawn;
        if (!images_[at].isNull()) emit thumbnailReady(page);
        renderNext();
    });
    watcher->setFuture(QtConcurrent::run([pdf = deck_->pdf(), page, dpi, pixels] {
        QImage image = renderPDFPage(pdf, page, dpi);
        if (!image.isNull() && image.size() != pixels)
            image = image.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        return image;
    }));
}

// MARK: Slide view

PresentationSlideView::PresentationSlideView(std::shared_ptr<SlideDeck> deck, QWidget* parent)
    : QWidget(parent), deck_(std::move(deck)) {
    setObjectName("presentation.slide");
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
    connect(deck_.get(), &SlideDeck::pictureReady, this, [this](int page) { if (page == page_) update(); });
    // The slide keys work while any control of the slide's window has the keyboard.
    qApp->installEventFilter(this);
}

bool PresentationSlideView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return QWidget::eventFilter(watched, event);
    QWidget* top = window();
    if (static_cast<QWidget*>(watched)->window() != top || !top->isActiveWindow() || isHidden() ||
        visibleRegion().isEmpty())
        return QWidget::eventFilter(watched, event);
    const int step = navigationStep(static_cast<QKeyEvent*>(event));
    if (step == 0) return QWidget::eventFilter(watched, event);
    // Taken even without a receiver, so the focused control never moves as well.
    if (onNavigate) onNavigate(step);
    return true;
}

void PresentationSlideView::setPage(int page) {
    if (page == page_) return;
    page_ = page;
    panOffset_ = {};
    update();
}

void PresentationSlideView::setScale(double scale) {
    if (std::abs(scale - scale_) <= 0.001) return;
    scale_ = scale;
    clampPan();
    update();
}

void PresentationSlideView::resetPan() {
    panOffset_ = {};
    update();
}

void PresentationSlideView::setSlideOffset(double offset) {
    slideOffset_ = offset;
    update();
}

QRectF PresentationSlideView::pageRect() const {
    const QSizeF size = deck_->pageSize(page_) * scale_;
    return QRectF(QPointF(panOffset_.x() + (width() - size.width()) / 2, panOffset_.y() + (height() - size.height()) / 2 + slideOffset_),
                  size);
}

void PresentationSlideView::clampPan() {
    const QSizeF size = deck_->pageSize(page_);
    if (size.isEmpty()) return;
    const double limitX = std::max(0.0, (size.width() * scale_ - width()) / 2);
    const double limitY = std::max(0.0, (size.height() * scale_ - height()) / 2);
    panOffset_ = QPointF(std::clamp(panOffset_.x(), -limitX, limitX), std::clamp(panOffset_.y(), -limitY, limitY));
}

void PresentationSlideView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette::themeChromeColor());
    if (deck_->pageSize(page_).isEmpty()) return;
    const qreal ratio = devicePixelRatioF();
    const QRectF page = pageRect();
    const QRectF snapped(std::floor(page.x() * ratio) / ratio, std::floor(page.y() * ratio) / ratio,
                         (std::ceil(page.right() * ratio) - std::floor(page.left() * ratio)) / ratio,
                         (std::ceil(page.bottom() * ratio) - std::floor(page.top() * ratio)) / ratio);
    // The page casts its shadow 4 points down, blurred by 8 (a deviation of 4), black at 0.28; then the page.
    QColor shadow(Qt::black);
    shadow.setAlphaF(0.28f);
    paintRectShadow(painter, snapped.translated(0, 4), 4, shadow);
    painter.fillRect(snapped, Qt::black);
    const QImage picture = deck_->picture(page_, static_cast<int>(std::ceil(snapped.width() * ratio)));
    if (!picture.isNull()) {
        // Drawn 2 device pixels larger on every side and cut at the black page, so no seam shows at its edge.
        painter.save();
        painter.setClipRect(snapped);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(snapped.adjusted(-2 / ratio, -2 / ratio, 2 / ratio, 2 / ratio), picture);
        painter.restore();
    }
}

void PresentationSlideView::resizeEvent(QResizeEvent*) { clampPan(); }

void PresentationSlideView::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    pressPoint_ = event->position();
    lastDragPoint_ = event->position();
    swiping_ = false;
}

void PresentationSlideView::mouseMoveEvent(QMouseEvent* event) {
    if (!pressPoint_) return;
    const QPointF total = event->position() - *pressPoint_;
    if (!swiping_ && swipesTurnPages && swipesTurnPages() && std::hypot(total.x(), total.y()) >= 5) swiping_ = true;
    if (swiping_) {
        if (onSwipe) onSwipe(total.y());
        return;
    }
    if (!swipesTurnPages || !swipesTurnPages()) {
        panOffset_ += event->position() - *lastDragPoint_;
        lastDragPoint_ = event->position();
        clampPan();
        update();
    }
}

void PresentationSlideView::mouseReleaseEvent(QMouseEvent* event) {
    if (swiping_ && pressPoint_ && onSwipeEnded) onSwipeEnded(event->position().y() - pressPoint_->y());
    pressPoint_.reset();
    lastDragPoint_.reset();
    swiping_ = false;
}

bool PresentationSlideView::event(QEvent* event) {
    if (event->type() == QEvent::NativeGesture) {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            // Each step of a pinch scales the zoom shown now; the owner passes the new zoom back in.
            if (onScaleChanged) onScaleChanged(std::min(4.0, std::max(0.5, scale_ * (1.0 + gesture->value()))));
            return true;
        }
        if (gesture->gestureType() == Qt::BeginNativeGesture || gesture->gestureType() == Qt::EndNativeGesture) return true;
    }
    return QWidget::event(event);
}

void PresentationSlideView::wheelEvent(QWheelEvent* event) {
    if (event->modifiers() & Qt::ControlModifier) {
        event->accept();
        if (const auto wanted = wheelZoomStep(wheelZoomRemainder_, event->angleDelta().y(), scale_); wanted && onScaleChanged)
            onScaleChanged(*wanted);
        return;
    }
    const double dy = event->pixelDelta().isNull() ? event->angleDelta().y() / 8.0 : event->pixelDelta().y();
    const QSizeF size = deck_->pageSize(page_);
    if (!size.isEmpty() && size.height() * scale_ > height() - 24) {
        // The wheel's upward delta moves the page up (y grows downward here).
        panOffset_.ry() -= dy;
        clampPan();
        update();
        return;
    }
    if (std::abs(dy) < 3) return;
    // One turn per 0.3 s: the events of a burst inside the window are dropped without moving it on.
    const auto now = clock_->steadyNow();
    if (lastWheelNavigation_ && now - *lastWheelNavigation_ <= std::chrono::milliseconds(300)) return;
    lastWheelNavigation_ = now;
    if (onNavigate) onNavigate(dy < 0 ? 1 : -1);
}

int PresentationSlideView::navigationStep(const QKeyEvent* event) {
    if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return 0;  // Shift is allowed
    return keyStep(event);
}

int PresentationSlideView::keyStep(const QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_PageUp:
        case Qt::Key_Up: return -1;
        case Qt::Key_PageDown:
        case Qt::Key_Down: return 1;
        default: return 0;
    }
}

void PresentationSlideView::keyPressEvent(QKeyEvent* event) {
    // With the keyboard here the slide keys turn whatever is held: the window-wide filter above lets the
    // modified ones through to the focused control, and that is this view.
    const int step = keyStep(event);
    if (step == 0) return QWidget::keyPressEvent(event);
    if (onNavigate) onNavigate(step);
}

// MARK: Thumbnail rail

namespace {

QAccessibleInterface* railAccessibleFactory(const QString&, QObject* object);

// Every slide as a small picture in a 130-point column; only the visible ones are drawn. A click selects;
// screen readers meet a list of the slides by number.
class ThumbnailRail : public QAbstractScrollArea {
public:
    ThumbnailRail(std::shared_ptr<SlideDeck> deck, std::function<int()> selected, std::function<void(int)> select, QWidget* parent)
        : QAbstractScrollArea(parent), deck_(std::move(deck)), selected_(std::move(selected)), select_(std::move(select)) {
        static const bool accessible = [] {
            QAccessible::installFactory(railAccessibleFactory);
            return true;
        }();
        Q_UNUSED(accessible);
        setObjectName("presentation.thumbnails");
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // A thin indicator beside the slides (130 = 10 + 110 + 10), not a bar that would cover their edge.
        verticalScrollBar()->setStyleSheet(QStringLiteral(
            "QScrollBar:vertical { width: 6px; background: transparent; margin: 2px 0 2px 0; }"
            "QScrollBar::handle:vertical { background: rgba(128, 128, 128, 0.45); border-radius: 3px; min-height: 24px; }"
            "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
            "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
        // Each slide keeps its own page's aspect: the rows' tops are summed once, the deck's sizes being fixed.
        tops_.reserve(static_cast<std::size_t>(deck_->pageCount()) + 1);
        tops_.push_back(kEndPadding);
        for (int page = 0; page < deck_->pageCount(); ++page)
            tops_.push_back(tops_.back() + presentationThumbnailHeight(deck_->pageSize(page)) + kRowSpacing);
        thumbnails_ = new SlideThumbnails(deck_, this);
        thumbnails_->setObjectName("presentation.thumbnails.store");
        connect(thumbnails_, &SlideThumbnails::thumbnailReady, viewport(), [this] { viewport()->update(); });
        // A new selection scrolls its row to the middle, easing out over 0.18 s.
        scroll_.setDuration(180);
        scroll_.setEasingCurve(easeOutCurve());
        connect(&scroll_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) { verticalScrollBar()->setValue(value.toInt()); });
    }
    int thumbnailHeight(int page) const { return tops_[page + 1] - tops_[page] - kRowSpacing; }
    QRect thumbnailRect(int page) const {
        return QRect(kSidePadding, tops_[page] - verticalScrollBar()->value(), kThumbnailWidth, thumbnailHeight(page));
    }
    // The row at a height of the viewport (a slide and the spacing after it), clamped to the deck's rows.
    int pageAt(int y) const {
        const auto after = std::upper_bound(tops_.begin(), tops_.end() - 1, y + verticalScrollBar()->value());
        return std::clamp(static_cast<int>(after - tops_.begin()) - 1, 0, std::max(0, deck_->pageCount() - 1));
    }
    // The slide's row in the middle of the rail, as far as the rail scrolls.
    void centre(int page) {
        if (page < 0 || page >= deck_->pageCount()) return;
        const int middle = tops_[page] + thumbnailHeight(page) / 2;
        const int wanted = std::clamp(middle - viewport()->height() / 2, verticalScrollBar()->minimum(), verticalScrollBar()->maximum());
        scroll_.stop();
        if (wanted == verticalScrollBar()->value()) return;
        scroll_.setStartValue(verticalScrollBar()->value());
        scroll_.setEndValue(wanted);
        scroll_.start();
    }

protected:
    void resizeEvent(QResizeEvent*) override {
        const int content = tops_.back() - kRowSpacing + kEndPadding;
        verticalScrollBar()->setRange(0, std::max(0, content - viewport()->height()));
        verticalScrollBar()->setPageStep(viewport()->height());
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(viewport());
        painter.fillRect(viewport()->rect(), palette::themeChromeColor());
        painter.setRenderHint(QPainter::Antialiasing);
        if (deck_->pageCount() == 0) return;
        const int first = pageAt(0);
        const int last = pageAt(viewport()->height());
        for (int page = first; page <= last; ++page) {
            const QRectF frame = thumbnailRect(page);
            const QPainterPath shape = continuousRoundedRect(frame, 9);
            painter.save();
            painter.setClipPath(shape);
            // The text background of the appearance stands in until the picture is drawn.
            painter.fillRect(frame, palette().color(QPalette::Base));
            // Twice the shown width, sharp on a high-density screen; drawn once, the first time the row shows.
            const QImage picture = thumbnails_->thumbnail(page);
            if (!picture.isNull()) {
                painter.setRenderHint(QPainter::SmoothPixmapTransform);
                painter.drawImage(frame, picture);
            }
            painter.restore();
            if (page == selected_()) {
                // 2.5 points inside the edge; the other slides have no border.
                painter.setBrush(Qt::NoBrush);
                painter.setPen(QPen(palette::accent(), 2.5));
                painter.drawPath(continuousRoundedRect(frame.adjusted(1.25, 1.25, -1.25, -1.25), 7.75));
            }
        }
    }
    void mousePressEvent(QMouseEvent* event) override {
        const int page = pageAt(static_cast<int>(event->position().y()));
        // A press counts inside the slide's rounded shape only.
        if (page < deck_->pageCount() && continuousRoundedRect(QRectF(thumbnailRect(page)), 9).contains(event->position()))
            select_(page);
    }

public:
    int pageCount() const { return deck_->pageCount(); }
    int selectedPage() const { return selected_(); }
    void choose(int page) {
        if (page >= 0 && page < deck_->pageCount()) select_(page);
    }

private:
    std::shared_ptr<SlideDeck> deck_;
    std::function<int()> selected_;
    std::function<void(int)> select_;
    std::vector<int> tops_;  // each row's top in the content, then the end of the last row's spacing
    SlideThumbnails* thumbnails_ = nullptr;
    QVariantAnimation scroll_;
};

// One slide of the rail as a screen reader meets it: a list item named by its number, selected when it is
// the slide shown; pressing it shows that slide.
class SlideThumbnailAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    SlideThumbnailAccessible(ThumbnailRail* rail, QAccessibleInterface* parent, int index) : rail_(rail), parent_(parent), index_(index) {}

    bool isValid() const override { return rail_ && index_ < rail_->pageCount(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return parent_->window(); }
    QAccessibleInterface* parent() const override { return parent_; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    // Qt 6.4 has no identifier text, so the slide's "presentation.thumbnail.N" (0-based) rides on UserText,
    // as the painted rows of the item lists carry theirs in a model role.
    QString text(QAccessible::Text kind) const override {
        if (!isValid()) return {};
        if (kind == QAccessible::Name) return QString::number(index_ + 1);
        if (kind == QAccessible::UserText) return QStringLiteral("presentation.thumbnail.") + QString::number(index_);
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!isValid()) return {};
        const QRect local = rail_->thumbnailRect(index_);
        return QRect(rail_->viewport()->mapToGlobal(local.topLeft()), local.size());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override {
        QAccessible::State state;
        if (!isValid()) return state;
        state.selectable = true;
        state.selected = rail_->selectedPage() == index_;
        state.invisible = !rail_->isVisible() || !rail_->viewport()->rect().intersects(rail_->thumbnailRect(index_));
        return state;
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        if (name == pressAction() && isValid()) rail_->choose(index_);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QPointer<ThumbnailRail> rail_;
    QAccessibleInterface* parent_;
    int index_;
};

// The rail: a list whose items are the slides, made on first use, keyed by index and kept with the rail's
// own interface.
class ThumbnailRailAccessible final : public QAccessibleWidget {
public:
    explicit ThumbnailRailAccessible(ThumbnailRail* rail) : QAccessibleWidget(rail, QAccessible::List) {}
    ~ThumbnailRailAccessible() override {
        for (const QAccessible::Id id : slides_) QAccessible::deleteAccessibleInterface(id);
    }
    int childCount() const override { return rail()->pageCount(); }
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= childCount()) return nullptr;
        while (static_cast<int>(slides_.size()) <= index) {
            auto* slide = new SlideThumbnailAccessible(rail(), const_cast<ThumbnailRailAccessible*>(this), static_cast<int>(slides_.size()));
            slides_.push_back(QAccessible::registerAccessibleInterface(slide));
        }
        return QAccessible::accessibleInterface(slides_[static_cast<std::size_t>(index)]);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        for (std::size_t index = 0; index < slides_.size(); ++index)
            if (QAccessible::accessibleInterface(slides_[index]) == child) return static_cast<int>(index);
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        const QPoint local = rail()->viewport()->mapFromGlobal(QPoint(x, y));
        const int page = rail()->pageAt(local.y());
        if (page >= childCount() || !rail()->thumbnailRect(page).contains(local)) return nullptr;
        return child(page);
    }

private:
    ThumbnailRail* rail() const { return static_cast<ThumbnailRail*>(widget()); }
    mutable std::vector<QAccessible::Id> slides_;
};

QAccessibleInterface* railAccessibleFactory(const QString&, QObject* object) {
    if (auto* rail = dynamic_cast<ThumbnailRail*>(object)) return new ThumbnailRailAccessible(rail);
    return nullptr;
}

}  // namespace

QWidget* makePresentationThumbnailRail(std::shared_ptr<SlideDeck> deck, std::function<int()> selected,
                                       std::function<void(int)> select, QWidget* parent) {
    return new ThumbnailRail(std::move(deck), std::move(selected), std::move(select), parent);
}

namespace {

// The notes pane's grip: two short bars; dragging it up makes the notes taller.
class NotesGrip : public QWidget {
public:
    NotesGrip(std::function<void(double)> drag, std::function<void()> end, QWidget* parent)
        : QWidget(parent), drag_(std::move(drag)), end_(std::move(end)) {
        setObjectName("presentation.notesGrip");
        setCursor(Qt::SizeVerCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), palette::themeChromeColor());
        painter.fillRect(QRect(0, 0, width(), 1), palette::separatorColor());
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette::withOpacity(palette::secondaryText(), 0.65));
        // Two 22 × 2 capsules 3 apart, centred in the bar.
        painter.drawPath(continuousRoundedRect(QRectF(width() / 2.0 - 11, 2.5, 22, 2), 1));
        painter.drawPath(continuousRoundedRect(QRectF(width() / 2.0 - 11, 7.5, 22, 2), 1));
    }
    void mousePressEvent(QMouseEvent* event) override {
        start_ = event->globalPosition().y();
        dragging_ = false;
    }
    // The drag begins 2 points away from the press and then follows every move, back past the start too.
    void mouseMoveEvent(QMouseEvent* event) override {
        if (!start_) return;
        const double dy = event->globalPosition().y() - *start_;
        if (!dragging_ && std::abs(dy) < 2) return;
        dragging_ = true;
        drag_(dy);
    }
    void mouseReleaseEvent(QMouseEvent*) override {
        start_.reset();
        dragging_ = false;
        end_();
    }

private:
    std::function<void(double)> drag_;
    std::function<void()> end_;
    std::optional<double> start_;
    bool dragging_ = false;
};

}  // namespace

// MARK: Document view

PresentationDocumentView::PresentationDocumentView(AppShellState* shell, const std::filesystem::path& url, std::string itemID,
                                                   QWidget* parent, PresentationSource source)
    : QWidget(parent), shell_(shell), url_(url), itemID_(std::move(itemID)), source_(source) {
    setObjectName("presentation.document");
    setAttribute(Qt::WA_OpaquePaintEvent);
    progress_ = makeLocalizedPreviewProgress("正在载入预览…", this);
    for (Motion* motion : {&offsetMotion_, &railMotion_, &notesMotion_})
        connect(&motion->animation, &QVariantAnimation::valueChanged, this, [motion](const QVariant& value) {
            if (motion->step) motion->step(value.toDouble());
        });
    turnStep_.setSingleShot(true);
    connect(&turnStep_, &QTimer::timeout, this, [this] {
        if (const auto next = std::move(turnNext_)) next();
    });
    start();
}

PresentationDocumentView::~PresentationDocumentView() {
    stop_.request_stop();
    if (watcher_) watcher_->disconnect(this);
    if (playback_) {
        playback_->disconnect(this);
        delete playback_.data();  // the show closes with its viewer at once
    }
}

void PresentationDocumentView::showFile(const std::filesystem::path& url, const std::string& itemID) {
    if (url == url_ && itemID == itemID_) return;
    stop_.request_stop();
    ++generation_;
    if (watcher_) {
        watcher_->disconnect(this);
        watcher_->deleteLater();
        watcher_ = nullptr;
    }
    if (playback_) {
        playback_->disconnect(this);
        delete playback_.data();
    }
    for (Motion* motion : {&offsetMotion_, &railMotion_, &notesMotion_}) motion->animation.stop();
    turnStep_.stop();
    turnNext_ = nullptr;
    for (QWidget* part : std::initializer_list<QWidget*>{progress_, failure_, rail_, slide_, grip_, notesText_, toolbar_})
        delete part;
    progress_ = failure_ = rail_ = grip_ = toolbar_ = nullptr;
    slide_ = nullptr;
    notesText_ = nullptr;
    thumbnailsToggle_ = notesToggle_ = playButton_ = nullptr;
    counter_ = nullptr;
    zoomControls_ = nullptr;
    url_ = url;
    itemID_ = itemID;
    stop_ = std::stop_source();
    loading_ = true;
    deck_.reset();
    notes_.clear();
    pageIndex_ = 0;
    showsThumbnails_ = true;
    railFraction_ = 1;
    notesFraction_ = showsNotes_ ? 1 : 0;
    manualZoom_.reset();
    notesDragStart_.reset();
    dragZoom_.reset();
    turningPage_ = false;
    errorMessage_.reset();
    failureError_ = nullptr;
    progress_ = makeLocalizedPreviewProgress("正在载入预览…", this);
    progress_->setGeometry(rect());
    progress_->show();
    start();
    update();
}

void PresentationDocumentView::start() {
    if (source_ != PresentationSource::keynote) return convert(std::nullopt);
    // Keynote decks try the program's own renderer page first; any failure of it goes to the office converter.
    QPointer<PresentationDocumentView> self(this);
    const int generation = generation_;
    KeynotePDFConverter::pdfURL(url_, stop_.get_token(), [self, generation](std::optional<std::filesystem::path> pdf, std::exception_ptr) {
        if (self && self->generation_ == generation && !self->stop_.stop_requested()) self->convert(pdf);
    });
}

void PresentationDocumentView::convert(std::optional<std::filesystem::path> rendered) {
    const auto url = url_;
    const auto stop = stop_.get_token();
    const std::string cache = source_ == PresentationSource::keynote ? "KeynoteLibreOfficePreviews" : "PresentationPreviews";
    watcher_ = new QFutureWatcher<Outcome>(this);
    connect(watcher_, &QFutureWatcher<Outcome>::finished, this, [this] { finish(watcher_->result()); });
    watcher_->setFuture(QtConcurrent::run([url, stop, cache, rendered]() -> Outcome {
        Outcome outcome;
        // The speaker notes are read alongside the conversion; they stop with the load, or when the
        // conversion fails, and the deck waits for them before it shows.
        std::stop_source notesStop;
        const std::stop_callback forward(stop, [&notesStop] { notesStop.request_stop(); });
        QFuture<std::vector<std::string>> notes =
            QtConcurrent::run([url, token = notesStop.get_token()]() -> std::vector<std::string> {
                try {
                    return extraction::loadSpeakerNotes(url, token);
                } catch (...) {
                    return {};  // notes that cannot be read are none; the deck still shows
                }
            });
        const struct AwaitNotes {
            std::stop_source& stop;
            QFuture<std::vector<std::string>>& notes;
            ~AwaitNotes() {
                stop.request_stop();
                notes.waitForFinished();
            }
        } awaitNotes{notesStop, notes};
        try {
            if (rendered) {
                outcome.pdf = *rendered;
                outcome.pageSizes = SlideDeck::readPageSizes(*rendered);
            }
            if (outcome.pageSizes.empty()) {
                const auto pdf = extraction::WordPDFPreviewConverter::convertedPDF(url, cache, "pdf:impress_pdf_Export", stop);
                outcome.pdf = pdf;
                outcome.pageSizes = SlideDeck::readPageSizes(pdf);
            }
            if (outcome.pageSizes.empty())
                throw extraction::WordPDFPreviewConverter::Failure(extraction::WordPDFPreviewConverter::Failure::Case::conversionFailed);
            notes.waitForFinished();
            outcome.notes = notes.result();
        } catch (const std::exception& error) {
            outcome.pageSizes.clear();
            if (!stop.stop_requested()) {
                outcome.failure = QString::fromStdString(L10n::userMessage(error));
                outcome.error = std::current_exception();
            }
        }
        return outcome;
    }));
}

void PresentationDocumentView::finish(Outcome outcome) {
    if (stop_.stop_requested()) return;
    loading_ = false;
    delete progress_;
    progress_ = nullptr;
    if (outcome.pageSizes.empty() && source_ == PresentationSource::keynote) {
        // A Keynote deck the converter cannot read shows the picture its package carries.
        errorMessage_ = outcome.failure;
        failure_ = new ContentPreviewView(url_, this);
        failure_->setGeometry(rect());
        failure_->show();
        return;
    }
    if (outcome.pageSizes.empty()) {
        errorMessage_ = outcome.failure;
        failureError_ = outcome.error;
        // The message in the primary colour, wrapped to the view's width, over the open button on the chrome.
        failure_ = new PreviewMessageView(QStringLiteral("presentation.error"), outcome.failure, url_,
                                          {[] { return palette::primaryText(); }, [] { return palette::themeChromeColor(); }, 20},
                                          this);
        failure_->setGeometry(rect());
        failure_->show();
        return;
    }
    deck_ = std::make_shared<SlideDeck>(outcome.pdf, std::move(outcome.pageSizes));  // made here: it lives on this thread
    notes_ = std::move(outcome.notes);
    if (shell_ && !itemID_.empty()) {
        pageIndex_ = shell_->savedReadingPage(itemID_, deck_->pageCount()).value_or(0);
        shell_->updateReadingProgress(itemID_, pageIndex_, deck_->pageCount());
    }
    build();
}

void PresentationDocumentView::build() {
    rail_ = makePresentationThumbnailRail(deck_, [this] { return pageIndex_; }, [this](int page) { selectPage(page); }, this);
    slide_ = new PresentationSlideView(deck_, this);
    slide_->setPage(pageIndex_);
    slide_->onNavigate = [this](int delta) { turnPage(delta, availableHeight()); };
    slide_->onScaleChanged = [this](double scale) { setZoom(scale); };
    slide_->swipesTurnPages = [this] { return zoom() <= fitZoom() + 0.01; };
    slide_->onSwipe = [this](double dy) {
        if (turningPage_) return;
        offsetMotion_.animation.stop();
        slide_->setSlideOffset((dy < 0 ? -1 : 1) * std::min(std::abs(dy) * 0.38, 75.0));
    };
    slide_->onSwipeEnded = [this](double dy) {
        if (turningPage_) return;
        if (std::abs(dy) > 32) return turnPage(dy < 0 ? 1 : -1, availableHeight());
        springOffsetBack();
    };
    grip_ = new NotesGrip(
        [this](double dy) {
            if (!notesDragStart_) {
                notesDragStart_ = notesHeight_;
                dragZoom_ = zoom();
            }
            notesHeight_ = std::min(std::max(*notesDragStart_ - dy, 65.0), 300.0);
            layoutParts();
        },
        [this] {
            notesDragStart_.reset();
            dragZoom_.reset();
            layoutParts();
        },
        this);
    notesText_ = new QTextEdit(this);
    notesText_->setObjectName("presentation.notes");
    notesText_->setReadOnly(true);
    notesText_->setFrameShape(QFrame::NoFrame);
    notesText_->setFont(uiFont(13));
    notesText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    notesText_->document()->setDocumentMargin(0);
    notesText_->setAutoFillBackground(false);
    notesText_->viewport()->setAutoFillBackground(false);  // the view's chrome shows through
    // The slide keys also work while the notes or the rail have the keyboard focus.

    toolbar_ = new QWidget(this);
    toolbar_->setObjectName("presentation.toolbar");
    auto* row = new QHBoxLayout(toolbar_);
    row->setContentsMargins(14, 0, 14, 0);
    row->setSpacing(5);
    const auto separator = [this, row] {
        auto* line = new QWidget(toolbar_);
        line->setObjectName("presentation.toolbar.separator");
        line->setFixedSize(9, 16);
        row->addWidget(line);
    };
    thumbnailsToggle_ = new PresentationControlButton(
        "presentation.toggleThumbnails",
        [this](QPainter& painter, const QRectF& frame, const QColor& color) {
            paintPresentationThumbnailsGlyph(painter, frame, showsThumbnails_, color);
        },
        toolbar_);
    connect(thumbnailsToggle_, &QAbstractButton::clicked, this, [this] { togglePane(true); });
    row->addWidget(thumbnailsToggle_);
    separator();
    counter_ = new QLabel(toolbar_);
    counter_->setObjectName("presentation.counter");
    counter_->setFont(uiFont(11));
    row->addWidget(counter_);
    row->addStretch(1);
    notesToggle_ = new PresentationControlButton(
        "presentation.toggleNotes",
        [this](QPainter& painter, const QRectF& frame, const QColor& color) {
            paintPresentationNotesGlyph(painter, frame, showsNotes_, color);
        },
        toolbar_);
    connect(notesToggle_, &QAbstractButton::clicked, this, [this] { togglePane(false); });
    row->addWidget(notesToggle_);
    separator();
    playButton_ = new PresentationControlButton("presentation.startPlayback", std::string("play.circle"), toolbar_);
    playButton_->setSymbolStyle(13, 1.5);  // 13 points, light
    connect(playButton_, &QAbstractButton::clicked, this, [this] { startPlayback(); });
    row->addWidget(playButton_);
    separator();
    zoomControls_ = new DocumentZoomControls("presentation", toolbar_);
    zoomControls_->setZoomRange({0.5, 4.0});
    retranslateToolbar();
    zoomControls_->onReset = [this] { resetZoom(); };
    zoomControls_->onSetZoom = [this](double value) { setZoom(value); };
    row->addWidget(zoomControls_);
    for (QWidget* part : {rail_, static_cast<QWidget*>(slide_), grip_, static_cast<QWidget*>(notesText_), toolbar_}) part->show();
    layoutParts();
    slide_->setFocus(Qt::OtherFocusReason);
}

// The notes pane counts with its text height alone here; its 12-point grip comes out of the slide's margin.
double PresentationDocumentView::availableHeight() const {
    return std::max(height() - (showsNotes_ ? notesHeight_ : 0.0) - kToolbarHeight, 1.0);
}

double PresentationDocumentView::fitZoomFor(QSizeF area, QSizeF slide, bool showsThumbnails, double notesHeight) {
    if (slide.isEmpty()) slide = QSizeF(960, 540);
    const double available = std::max(area.height() - notesHeight - kToolbarHeight, 1.0);
    const double heightScale = (available - 28) / std::max(slide.height(), 1.0);
    const double widthScale = ((showsThumbnails ? area.width() - kRailWidth : area.width()) - 36) / std::max(slide.width(), 1.0);
    return std::max(std::min(heightScale, widthScale), 0.5);
}

double PresentationDocumentView::fitZoom() const {
    return fitZoomFor(size(), deck_ ? deck_->pageSize(pageIndex_) : QSizeF(), showsThumbnails_, showsNotes_ ? notesHeight_ : 0);
}

double PresentationDocumentView::zoom() const {
    if (manualZoom_) return *manualZoom_;
    if (dragZoom_) return *dragZoom_;
    return fitZoom();
}

void PresentationDocumentView::setZoom(double value) {
    manualZoom_ = value;
    layoutParts();
}

void PresentationDocumentView::resetZoom() {
    manualZoom_.reset();
    if (slide_) slide_->resetPan();
    layoutParts();
}

void PresentationDocumentView::setPageIndex(int page) {
    if (page == pageIndex_) return;
    pageIndex_ = page;
    if (shell_ && !itemID_.empty() && deck_) shell_->updateReadingProgress(itemID_, page, deck_->pageCount());
    if (slide_) slide_->setPage(page);
    if (rail_) static_cast<ThumbnailRail*>(rail_)->centre(page);
    refresh();
    layoutParts();
}

void PresentationDocumentView::selectPage(int page) {
    if (!deck_ || page == pageIndex_ || page < 0 || page >= deck_->pageCount()) return;
    turnStep_.stop();
    turnNext_ = nullptr;
    offsetMotion_.animation.stop();
    slide_->setSlideOffset(0);
    turningPage_ = false;
    setPageIndex(page);
}

void PresentationDocumentView::runMotion(Motion& motion, double seconds, std::function<void(double)> step) {
    motion.animation.stop();
    motion.step = std::move(step);
    motion.animation.setStartValue(0.0);
    motion.animation.setEndValue(seconds);
    motion.animation.setDuration(std::max(1, static_cast<int>(std::lround(seconds * 1000))));
    motion.animation.start();
}

void PresentationDocumentView::animateOffset(double to, double seconds, std::function<double(double)> progress) {
    if (!slide_) return;
    const double from = slide_->slideOffset();
    runMotion(offsetMotion_, seconds, [this, from, to, seconds, progress = std::move(progress)](double t) {
        if (slide_) slide_->setSlideOffset(t >= seconds ? to : from + (to - from) * progress(t));
    });
}

void PresentationDocumentView::springOffsetBack() {
    if (reducesMotion()) {
        offsetMotion_.animation.stop();
        if (slide_) slide_->setSlideOffset(0);
        return;
    }
    const SpringMotion spring{0.3, 0.78};
    animateOffset(0, spring.settleSeconds(), [spring](double t) { return spring.progress(t); });
}

void PresentationDocumentView::togglePane(bool thumbnails) {
    bool& shown = thumbnails ? showsThumbnails_ : showsNotes_;
    double& fraction = thumbnails ? railFraction_ : notesFraction_;
    Motion& motion = thumbnails ? railMotion_ : notesMotion_;
    shown = !shown;
    const double to = shown ? 1 : 0;
    if (reducesMotion()) {
        motion.animation.stop();
        fraction = to;
        return layoutParts();
    }
    // The rail slides in from the left and fades; the notes pane springs up from the toolbar on a looser spring,
    // so it passes its resting place a little before it settles.
    const SpringMotion spring{0.34, thumbnails ? 0.78 : 0.72};
    const double from = fraction, seconds = spring.settleSeconds();
    runMotion(motion, seconds, [this, &fraction, from, to, spring, seconds](double t) {
        fraction = t >= seconds ? to : from + (to - from) * spring.progress(t);
        layoutParts();
    });
    layoutParts();
}

void PresentationDocumentView::turnPage(int delta, double distance) {
    if (!deck_ || turningPage_) return;
    const int target = pageIndex_ + delta;
    if (target < 0 || target >= deck_->pageCount()) return springOffsetBack();
    if (reducesMotion()) {
        offsetMotion_.animation.stop();
        setPageIndex(target);
        slide_->setSlideOffset(0);
        return;
    }
    turningPage_ = true;
    const double d = std::max(distance, 200.0);
    // The old slide leaves (ease-in, 0.18 s), the new one waits on the other side and springs in, then the
    // turn ends 0.42 s later; each step is a timer, so a selection in the rail can stop it.
    const QEasingCurve easeIn = easeInCurve();
    animateOffset(delta > 0 ? -d : d, 0.18, [easeIn](double t) { return easeIn.valueForProgress(t / 0.18); });
    turnNext_ = [this, delta, d, target] {
        offsetMotion_.animation.stop();
        setPageIndex(target);
        slide_->setSlideOffset(delta > 0 ? d : -d);
        turnNext_ = [this] {
            const SpringMotion spring{0.36, 0.86};
            animateOffset(0, spring.settleSeconds(), [spring](double t) { return spring.progress(t); });
            turnNext_ = [this] { turningPage_ = false; };
            turnStep_.start(420);
        };
        turnStep_.start(16);
    };
    turnStep_.start(185);
}

void PresentationDocumentView::startPlayback() {
    if (!deck_ || playback_) return;
    // The show opens from the window that has the keyboard, on its screen; without one there is nowhere to
    // return to, so nothing starts.
    QWidget* keyWindow = QApplication::activeWindow();
    if (!keyWindow) return;
    QScreen* screen = keyWindow->screen() ? keyWindow->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    turnStep_.stop();
    turnNext_ = nullptr;
    offsetMotion_.animation.stop();
    slide_->setSlideOffset(0);
    turningPage_ = false;
    QPointer<PresentationDocumentView> self(this);
    playback_ = new PresentationPlaybackWindow(deck_, pageIndex_, [self](int page) {
        if (self) self->finishPlayback(page);
    });
    playback_->present(keyWindow, screen);
    // Leaving the deck during the show (another item, another tab, the detail closed) ends the show at once
    // while the deck is still the shown item: the shell keeps only the shown item's progress, so the slide the
    // show stopped on is recorded as on an ordinary exit.
    if (shell_ && !itemID_.empty())
        shell_->captureDocumentPosition = [self] {
            if (self && self->playback_) self->playback_->dismiss(false);
        };
}

void PresentationDocumentView::finishPlayback(int page) {
    playback_ = nullptr;
    if (deck_) selectPage(std::clamp(page, 0, deck_->pageCount() - 1));
    if (window()) window()->activateWindow();
    if (slide_) slide_->setFocus(Qt::OtherFocusReason);
}

void PresentationDocumentView::refresh() {
    if (!deck_) return;
    thumbnailsToggle_->setTooltipText(previewText(showsThumbnails_ ? "隐藏缩略图" : "显示缩略图"));
    notesToggle_->setTooltipText(previewText(showsNotes_ ? "隐藏备注" : "显示备注"));
    thumbnailsToggle_->update();
    notesToggle_->update();
    counter_->setText(presentationPageCounter(pageIndex_, deck_->pageCount()));
    QPalette counterColour = counter_->palette();
    counterColour.setColor(QPalette::WindowText, palette::secondaryText());
    counter_->setPalette(counterColour);
    const QString note = pageIndex_ >= 0 && pageIndex_ < static_cast<int>(notes_.size())
                             ? QString::fromStdString(notes_[static_cast<std::size_t>(pageIndex_)])
                             : QString();
    if (notesText_->toPlainText() != note) {
        notesText_->setPlainText(note);
        // 16 points of padding at the sides, 10 above and below, inside the scrolled text.
        QTextFrameFormat padding = notesText_->document()->rootFrame()->frameFormat();
        padding.setLeftMargin(16);
        padding.setRightMargin(16);
        padding.setTopMargin(10);
        padding.setBottomMargin(10);
        notesText_->document()->rootFrame()->setFrameFormat(padding);
    }
    QPalette secondary = notesText_->palette();
    secondary.setColor(QPalette::Text, palette::secondaryText());
    notesText_->setPalette(secondary);
    zoomControls_->setZoom(zoom());
}

void PresentationDocumentView::layoutParts() {
    if (progress_) progress_->setGeometry(rect());
    if (failure_) failure_->setGeometry(rect());
    if (!deck_) return;
    const int contentHeight = std::max(0, height() - kToolbarHeight);
    // While a toggle springs, the rail and the notes pane are partly in: the rail moved out to the left and
    // faded, the notes pane lowered behind the toolbar.
    const int railIn = static_cast<int>(std::lround(kRailWidth * railFraction_));
    const int notesIn = static_cast<int>(std::lround((notesHeight_ + 12) * notesFraction_));
    const bool railShown = showsThumbnails_ || railFraction_ > 0.001;
    rail_->setVisible(railShown);
    if (railShown) {
        rail_->setGeometry(railIn - kRailWidth, 0, kRailWidth, contentHeight);
        const bool settled = std::abs(railFraction_ - (showsThumbnails_ ? 1.0 : 0.0)) < 1e-6;
        if (settled) {
            rail_->setGraphicsEffect(nullptr);
        } else {
            auto* fade = qobject_cast<QGraphicsOpacityEffect*>(rail_->graphicsEffect());
            if (!fade) {
                fade = new QGraphicsOpacityEffect(rail_);
                rail_->setGraphicsEffect(fade);
            }
            fade->setOpacity(std::clamp(railFraction_, 0.0, 1.0));
        }
    }
    const int x = std::max(railShown ? railIn : 0, 0);
    const int columnWidth = std::max(width() - x, 1);
    slide_->setGeometry(x, 0, columnWidth, std::max(contentHeight - notesIn, 1));
    const bool notesShown = showsNotes_ || notesFraction_ > 0.001;
    grip_->setVisible(notesShown);
    notesText_->setVisible(notesShown);
    if (notesShown) {
        grip_->setGeometry(x, contentHeight - notesIn, columnWidth, 12);
        notesText_->setGeometry(x, contentHeight - notesIn + 12, columnWidth, static_cast<int>(std::lround(notesHeight_)));
    }
    toolbar_->setGeometry(0, contentHeight, width(), kToolbarHeight);
    toolbar_->raise();
    slide_->setScale(zoom());
    refresh();
    update();
}

void PresentationDocumentView::resizeEvent(QResizeEvent*) { layoutParts(); }

void PresentationDocumentView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // A new appearance or language: the notes' colour and the toolbar's texts are read again.
    if (event->type() == QEvent::LanguageChange) {
        retranslateToolbar();
        // The failure's text is read again in the new language (its button follows on its own).
        if (failureError_ && errorMessage_) {
            errorMessage_ = QString::fromStdString(L10n::userMessage(failureError_));
            if (auto* message = failure_ ? failure_->findChild<QLabel*>("presentation.error.message") : nullptr)
                message->setText(*errorMessage_);
            if (failure_) failure_->setAccessibleName(*errorMessage_);
        }
    }
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::LanguageChange) refresh();
}

// The toolbar's fixed titles; the toggles' titles follow their state in refresh().
void PresentationDocumentView::retranslateToolbar() {
    if (!playButton_ || !zoomControls_) return;
    playButton_->setTooltipText(previewText("开始演示"));
    zoomControls_->setResetTitle(previewText("适应窗口"));
    zoomControls_->setZoomTitle(previewText("缩放画布"));
}

void PresentationDocumentView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette::themeChromeColor());
    if (!toolbar_) return;
    // The bar's top edge and its separators are hairlines in the separator colour, as the notes grip's edge.
    painter.fillRect(QRect(0, toolbar_->y(), width(), 1), palette::separatorColor());
    for (QWidget* line : toolbar_->findChildren<QWidget*>("presentation.toolbar.separator")) {
        const QRect frame = line->geometry().translated(toolbar_->pos());
        painter.fillRect(QRect(frame.center().x(), frame.top(), 1, frame.height()), palette::separatorColor());
    }
}

}  // namespace tessaril::ui::previews
