#include "ui/browser/BrowserInlineRename.hpp"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/TypedText.hpp"

namespace tessaril::ui::browser {

namespace {

constexpr int kPaddingX = 8;
constexpr int kPaddingY = 5;
constexpr int kShadow = 2;  // room around the field for its accent shadow
constexpr int kExtensionGap = 3;
constexpr int kExtensionHeight = 16;

QFont fieldFont() { return uiFont(12); }

// The text frame grows by 16 per wrapped line from 18 for the first, whatever the font's own line spacing.
constexpr int kLineStep = 16;
constexpr int kFirstLineHeight = 18;

}  // namespace

// MARK: field

BrowserInlineRenameField::BrowserInlineRenameField(QWidget* parent) : QPlainTextEdit(parent) {
    setFont(fieldFont());
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document()->setDocumentMargin(0);
    QTextOption option = document()->defaultTextOption();
    option.setAlignment(Qt::AlignHCenter);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document()->setDefaultTextOption(option);
    setTabChangesFocus(true);
    // Lines wrap at the field's width, so nothing is ever scrolled sideways (a caret at the end of a full line
    // would otherwise push the text out at the leading edge).
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (value != 0) horizontalScrollBar()->setValue(0);
    });
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("background: transparent;"));
}

QString BrowserInlineRenameField::text() const { return typedText(*document()); }

void BrowserInlineRenameField::setText(const QString& text) {
    QString single = text;
    single.replace(QLatin1Char('\n'), QLatin1Char(' '));
    setTypedText(*this, single);
}

void BrowserInlineRenameField::keyPressEvent(QKeyEvent* event) {
    // Return ends the edit (never a line break); Escape drops it. Both are taken here.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        emit commitRequested();
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        emit cancelRequested();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void BrowserInlineRenameField::focusOutEvent(QFocusEvent* event) {
    QPlainTextEdit::focusOutEvent(event);
    // The field's own context menu takes the focus for a moment: that is no end of the edit.
    if (event->reason() == Qt::PopupFocusReason) return;
    QPointer<BrowserInlineRenameField> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self && self->isVisible() && !self->hasFocus()) emit self->commitRequested();
    });
}

void BrowserInlineRenameField::insertFromMimeData(const QMimeData* source) {
    // A pasted text of several lines becomes one name.
    if (!source || !source->hasText()) return;
    QString text = source->text();
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    insertPlainText(text);
}

// MARK: view

BrowserInlineRenameView::BrowserInlineRenameView(QWidget* parent) : QWidget(parent) {
    field_ = new BrowserInlineRenameField(this);
    extension_ = new QLabel(this);
    extension_->setFont(uiFont(11));
    extension_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    connect(field_, &BrowserInlineRenameField::commitRequested, this, &BrowserInlineRenameView::commitRequested);
    connect(field_, &BrowserInlineRenameField::cancelRequested, this, &BrowserInlineRenameView::cancelRequested);
    connect(field_, &QPlainTextEdit::textChanged, this, &BrowserInlineRenameView::relayout);
    hide();
}

int BrowserInlineRenameView::textFrameHeight(int lines) {
    const int n = std::clamp(lines, 1, maximumLines);
    return (n - 1) * kLineStep + kFirstLineHeight;
}

int BrowserInlineRenameView::wrappedLineCount(const QString& text, int width) {
    if (text.isEmpty() || width <= 0) return 1;
    QTextLayout layout(text, fieldFont());
    QTextOption option(Qt::AlignHCenter);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    while (lines < maximumLines) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        ++lines;
    }
    layout.endLayout();
    return std::clamp(lines, 1, maximumLines);
}

void BrowserInlineRenameView::begin(const QString& draft, const QString& extensionText, int width,
                                    const QPoint& topLeft) {
    width_ = width;
    field_->setText(draft);
    field_->selectAll();
    extension_->setText(extensionText);
    extension_->setVisible(!extensionText.isEmpty());
    applyColours();
    relayout();
    moveTopTo(topLeft);
    show();
    raise();
    field_->setFocus(Qt::OtherFocusReason);
}

void BrowserInlineRenameView::end() {
    hide();
}

void BrowserInlineRenameView::moveTopTo(const QPoint& topLeft) {
    QPoint corner = topLeft - QPoint(kShadow, kShadow);
    // A field wider than the tile under it stays inside the content it is laid over.
    if (parentWidget()) corner.setX(std::clamp(corner.x(), 0, std::max(0, parentWidget()->width() - width())));
    if (pos() != corner) move(corner);
}

void BrowserInlineRenameView::relayout() {
    const int textWidth = width_ - 2 * kPaddingX;
    lines_ = wrappedLineCount(field_->text(), textWidth);
    const int fieldHeight = textFrameHeight(lines_) + 2 * kPaddingY;
    field_->setGeometry(kShadow + kPaddingX, kShadow + kPaddingY, textWidth, textFrameHeight(lines_));
    int height = fieldHeight;
    if (extension_->isVisibleTo(this)) {
        extension_->setGeometry(kShadow, kShadow + fieldHeight + kExtensionGap, width_, kExtensionHeight);
        height += kExtensionGap + kExtensionHeight;
    }
    resize(width_ + 2 * kShadow, height + 2 * kShadow);
    field_->ensureCursorVisible();
    update();
}

void BrowserInlineRenameView::applyColours() {
    // Only what changed is set: an unchanged palette would ask for another paint each time.
    const auto set = [](QWidget* widget, std::initializer_list<std::pair<QPalette::ColorRole, QColor>> roles) {
        QPalette colours = widget->palette();
        bool changed = false;
        for (const auto& [role, colour] : roles) {
            if (colours.color(role) == colour) continue;
            colours.setColor(role, colour);
            changed = true;
        }
        if (changed) widget->setPalette(colours);
    };
    set(extension_, {{QPalette::WindowText, palette::secondaryText()}});
    set(field_, {{QPalette::Text, palette::primaryText()},
                 {QPalette::Highlight, palette::withOpacity(palette::accent(), 0.35)},
                 {QPalette::HighlightedText, palette::primaryText()}});
}

void BrowserInlineRenameView::paintEvent(QPaintEvent*) {
    // The text colours follow the appearance of the moment, as the painted field does.
    applyColours();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(kShadow, kShadow, width_, textFrameHeight(lines_) + 2 * kPaddingY);
    // The accent glow, then the text-field background inside the accent border.
    painter.setPen(QPen(palette::withOpacity(palette::accent(), 0.3), 2 * kShadow));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(continuousRoundedRect(box, 6));
    painter.setPen(QPen(palette::accent(), 1.5));
    painter.setBrush(palette::controlBackground());
    painter.drawPath(continuousRoundedRect(box.adjusted(0.75, 0.75, -0.75, -0.75), 6));
}

}  // namespace tessaril::ui::browser
