/*
 * Shows a summary as read-only text in a panel centred over its parent. The constructor builds the
 * widgets once and covers the parent; resizeEvent() then places the panel, and paintEvent() and
 * the mouse handlers read that same geometry, so drawing and hit testing agree. The close button,
 * its Escape shortcut, the close host and a click on the backdrop end in dismiss_. The overlay
 * does not hide or delete itself: taking it down is left to that callback.
 */
#include "ui/window/SummaryPreviewOverlay.hpp"

#include <QAbstractButton>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QVBoxLayout>

#include <algorithm>

#include "localization/L10n.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/window/ModalClose.hpp"
#include "ui/window/StandardModalOverlay.hpp"

namespace tessaril::ui {

namespace {

QString text(const char* key) {
    return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode()));
}

class SummaryPanel final : public QWidget {
public:
    explicit SummaryPanel(QWidget* parent) : QWidget(parent) { setObjectName("summary.preview"); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(continuousRoundedRect(QRectF(rect()), 16), palette::themeChromeColor());
        // A pen 1 wide is centred on its path, so the path sits half a pixel inside: on a panel
        // 500 wide it runs from 0.5 to 499.5 and the stroke ends exactly at the edges. The radius
        // drops by the same half, from 16 to 15.5, to follow the fill.
        const QPainterPath border = continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 15.5);
        painter.strokePath(border, QPen(palette::withOpacity(palette::primaryText(), 0.08), 1));
    }
};

// The hairline under the header, in the separator colour of the appearance it is painted in.
class SummaryDivider final : public QWidget {
public:
    explicit SummaryDivider(QWidget* parent) : QWidget(parent) {
        setObjectName("summary.preview.divider");
        setFixedHeight(1);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), palette::separatorColor());
    }
};

}  // namespace

QSize SummaryPreviewOverlay::panelSize(const QSize& window) {
    // A 1000 × 500 window halves to 500 × 250; the height is raised to 280, so the panel is 500 ×
    // 280. A 2000 × 1400 window is cut to 760 × 560.
    const int width = std::min(std::max(window.width() / 2, 420), 760);
    const int height = std::min(std::max(window.height() / 2, 280), 560);
    return {width, height};
}

SummaryPreviewOverlay::SummaryPreviewOverlay(const QString& summary, std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent), dismiss_(std::move(dismiss)), panel_(new SummaryPanel(this)), text_(new QPlainTextEdit(panel_)) {
    setObjectName("layer.summaryPreview");
    new ModalCloseShortcutHost(10, [this] {
        if (dismiss_) dismiss_();
    }, this);

    auto* header = new QWidget(panel_);
    header->setFixedHeight(52);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(20, 0, 20, 0);
    headerLayout->setSpacing(12);
    auto* title = new QLabel(text("内容摘要"), header);
    title->setObjectName("summary.preview.title");
    title->setFont(uiFont(14, QFont::DemiBold));
    headerLayout->addWidget(title);
    headerLayout->addStretch(1);
    QAbstractButton* close = makeModalCloseButton(text("关闭内容摘要"), header);
    close->setObjectName("summary.preview.close");
    // Escape acts as a click on the button, so it takes the clicked path below, and only while the
    // button is enabled and visible.
    close->setShortcut(QKeySequence(Qt::Key_Escape));
    close->setCursor(Qt::PointingHandCursor);  // the arrow comes back when the pointer leaves the button
    attachTooltip(close, text("关闭内容摘要"), TooltipPlacement::bottom);
    connect(close, &QAbstractButton::clicked, this, [this] {
        if (dismiss_) dismiss_();
    });
    headerLayout->addWidget(close);

    auto* divider = new SummaryDivider(panel_);

    text_->setObjectName("summary.preview.text");
    text_->setAccessibleName(text("内容摘要"));  // the text takes the keyboard: it says what it holds
    text_->setReadOnly(true);
    // setReadOnly() sets interaction flags of its own, so these must come after it to keep
    // keyboard selection.
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text_->setFrameShape(QFrame::NoFrame);
    text_->setFont(uiFont(13));
    text_->document()->setDocumentMargin(22);
    text_->setStyleSheet("QPlainTextEdit { background: transparent; }");
    text_->setPlainText(summary);
    // The format is merged into the blocks that exist now, so this has to follow setPlainText().
    QTextCursor cursor(text_->document());
    cursor.select(QTextCursor::Document);
    QTextBlockFormat spacing;
    spacing.setLineHeight(4, QTextBlockFormat::LineDistanceHeight);
    cursor.mergeBlockFormat(spacing);

    auto* layout = new QVBoxLayout(panel_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(header);
    layout->addWidget(divider);
    layout->addWidget(text_, 1);
    if (parent) setGeometry(parent->rect());
}

void SummaryPreviewOverlay::resizeEvent(QResizeEvent*) {
    const QSize size = panelSize(this->size());
    panel_->setGeometry((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(), size.height());
}

void SummaryPreviewOverlay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintModalBackdrop(painter, rect(), QRectF(panel_->geometry()), 16);
}

// Press and release must both land outside the panel, so a drag that starts or ends inside it does
// not dismiss. Accepting the event keeps it from passing on to the parent underneath.
void SummaryPreviewOverlay::mousePressEvent(QMouseEvent* event) {
    pressOnBackdrop_ = !panel_->geometry().contains(event->position().toPoint());
    event->accept();
}

void SummaryPreviewOverlay::mouseReleaseEvent(QMouseEvent* event) {
    const bool onBackdrop = !panel_->geometry().contains(event->position().toPoint());
    if (pressOnBackdrop_ && onBackdrop && dismiss_) dismiss_();
    pressOnBackdrop_ = false;
    event->accept();
}

}  // namespace tessaril::ui
