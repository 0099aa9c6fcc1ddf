#pragma once

#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QKeyEvent>
#include <QListWidget>
#include <QObject>
#include <QPainter>
#include <QPainterPath>
#include <QStyledItemDelegate>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "pdf/PDFAnnotationIndex.hpp"
#include "pdf/PDFMarkupVocabulary.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Theme.hpp"

// The rows of the reading page's sidebar: one annotation entry drawn like the markup it stands for, the
// annotation list that holds them, one page thumbnail with its number and selection ring, and the thumbnail
// list's arrow keys. Main thread only.
namespace tessaril::ui {

inline constexpr int kEntryPadding = 8;
inline constexpr int kEntrySpacing = 4;
inline constexpr int kSnippetLines = 4;
// The caption text style of the annotation list: its page lines, snippets and empty-list text.
inline constexpr int kCaptionSize = 10;
// The item data role holding a row's thumbnail image.
inline constexpr int kThumbnailImageRole = Qt::UserRole + 3;

QFont pageLineFont();
QFont snippetFont();

// The snippet laid out in at most four lines of the given width.
struct SnippetLayout {
    std::unique_ptr<QTextLayout> layout;
    double height = 0;
};
SnippetLayout layoutSnippet(const QString& snippet, double width);

// One entry of the annotation list, drawn like the markup it stands for.
class AnnotationEntryDelegate : public QStyledItemDelegate {
public:
    AnnotationEntryDelegate(const std::vector<pdf::PDFAnnotationIndexEntry>& entries, QObject* parent)
        : QStyledItemDelegate(parent), entries_(entries) {}
    void setShowsNotes(bool notes) { notes_ = notes; }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        if (index.row() >= static_cast<int>(entries_.size())) return {};
        const double width = option.rect.width() > 0 ? option.rect.width() : 200;
        const double inner = width - 2 * kEntryPadding - (notes_ ? 20 : 0);
        const auto layout = layoutSnippet(entries_[static_cast<std::size_t>(index.row())].snippet, inner);
        const double pageLine = QFontMetricsF(pageLineFont()).height();
        const double snippet = layout.height + (notes_ ? 20 : 0);
        return QSize(static_cast<int>(width), static_cast<int>(std::ceil(2 * kEntryPadding + pageLine + kEntrySpacing + snippet)) + kEntrySpacing);
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        if (index.row() >= static_cast<int>(entries_.size())) return;
        const auto& entry = entries_[static_cast<std::size_t>(index.row())];
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRectF card = QRectF(option.rect).adjusted(0, 0, 0, -kEntrySpacing);
        if (option.state & QStyle::State_Selected) {
            const QPainterPath path = continuousRoundedRect(card, notes_ ? 16 : 6);
            painter->fillPath(path, palette::withOpacity(palette::accent(), 0.15));
        }
        const QRectF content = card.adjusted(kEntryPadding, kEntryPadding, -kEntryPadding, -kEntryPadding);
        painter->setFont(pageLineFont());
        painter->setPen(palette::secondaryText());
        const double pageLine = QFontMetricsF(pageLineFont()).height();
        painter->drawText(QRectF(content.left(), content.top(), content.width(), pageLine), Qt::AlignLeft | Qt::AlignVCenter,
                          pdf::localizedText("PDF annotation page {0}").replace("{0}", QString::number(entry.pageIndex + 1)));
        QPointF origin(content.left(), content.top() + pageLine + kEntrySpacing);
        const double inner = content.width() - (notes_ ? 20 : 0);
        const auto laid = layoutSnippet(entry.snippet, inner);
        if (notes_) {
            // The note's text in black on its colour.
            const QPainterPath path = continuousRoundedRect(QRectF(origin, QSizeF(content.width(), laid.height + 20)), 16);
            painter->fillPath(path, entry.color);
            origin += QPointF(10, 10);
            painter->setPen(Qt::black);
            laid.layout->draw(painter, origin);
            painter->restore();
            return;
        }
        const auto tool = index.data(Qt::UserRole + 2).toInt();
        for (int i = 0; i < laid.layout->lineCount(); ++i) {
            const QTextLine line = laid.layout->lineAt(i);
            const QRectF r = line.naturalTextRect().translated(origin);
            const double baseline = origin.y() + line.y() + line.ascent();
            if (tool == static_cast<int>(pdf::PDFMarkupTool::highlight)) {
                painter->fillRect(r, entry.color);
            }
            painter->setPen(tool == static_cast<int>(pdf::PDFMarkupTool::highlight) ? QColor(Qt::black) : palette::primaryText());
            line.draw(painter, origin);
            painter->setPen(QPen(entry.color, 1));
            if (tool == static_cast<int>(pdf::PDFMarkupTool::underline)) {
                if (entry.underlineStyle == pdf::PDFUnderlineStyle::squiggly) {
                    // A wave of period 4 and amplitude 0.75 one pixel above the line box's bottom.
                    const double y0 = r.bottom() - 1;
                    QPainterPath wave(QPointF(r.left(), y0));
                    for (double x = r.left() + 1; x <= r.right(); x += 1)
                        wave.lineTo(x, y0 + std::sin((x - r.left()) * M_PI / 2) * 0.75);
                    painter->setBrush(Qt::NoBrush);
                    painter->drawPath(wave);
                } else {
                    painter->drawLine(QPointF(r.left(), baseline + 2), QPointF(r.right(), baseline + 2));
                }
            } else if (tool == static_cast<int>(pdf::PDFMarkupTool::strikeOut)) {
                const double middle = baseline - QFontMetricsF(snippetFont()).xHeight() / 2;
                painter->drawLine(QPointF(r.left(), middle), QPointF(r.right(), middle));
            }
        }
        painter->restore();
    }

private:
    const std::vector<pdf::PDFAnnotationIndexEntry>& entries_;
    bool notes_ = false;
};

// The annotation list. Its selection is the chosen entry and nothing else: arrow keys, drags and modifier
// clicks leave it where it is (they move at most the list's current row), and the page selects a row itself
// when an entry is chosen, or kept over a reload.
class AnnotationEntryList : public QListWidget {
public:
    using QListWidget::QListWidget;

protected:
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex&, const QEvent*) const override {
        return QItemSelectionModel::NoUpdate;
    }
};

// One page row: the page's picture fitted into 128 × 148 (scaled with the sidebar), a ring while it is the
// current page (the accent while the list has the focus, grey otherwise) and the page number below. Rows are
// 12 apart (6 of it on each row) and the column has 12 above the first row and below the last.
class ThumbnailDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    double scale = 1;
    static constexpr int kRowSpacing = 12;
    static constexpr int kColumnPadding = 12;

    // The extra room above the first row and below the last, beyond each row's half of the spacing.
    static int extraAbove(const QModelIndex& index) { return index.row() == 0 ? kColumnPadding - kRowSpacing / 2 : 0; }
    static int extraBelow(const QModelIndex& index) {
        return index.model() && index.row() == index.model()->rowCount() - 1 ? kColumnPadding - kRowSpacing / 2 : 0;
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        return QSize(option.rect.width() > 0 ? option.rect.width() : static_cast<int>(220 * scale),
                     static_cast<int>(std::ceil(148 * scale + 12 + 20 + kRowSpacing)) + extraAbove(index) + extraBelow(index));
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& given, const QModelIndex& index) const override {
        QStyleOptionViewItem option = given;
        option.rect.adjust(0, extraAbove(index), 0, -extraBelow(index));
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
        const bool selected = option.state & QStyle::State_Selected;
        const bool focused = option.state & QStyle::State_HasFocus || (option.widget && option.widget->hasFocus());
        const QSizeF room(128 * scale, 148 * scale);
        const QRectF box(option.rect.center().x() - room.width() / 2 - 6, option.rect.top() + 6, room.width() + 12, room.height() + 12);
        const QImage image = index.data(kThumbnailImageRole).value<QImage>();
        double labelWidth = room.width();
        if (!image.isNull() && image.width() > 0 && image.height() > 0) {
            const double f = std::min(room.width() / image.width(), room.height() / image.height());
            const QSizeF fitted(image.width() * f, image.height() * f);
            labelWidth = fitted.width();
            const QRectF target(box.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted);
            const QPainterPath clip = continuousRoundedRect(target, 16);
            for (int i = 4; i >= 1; --i) {
                QPainterPath ring;
                ring.addRoundedRect(target.adjusted(-i, -i + 2, i, i + 2), 16 + i, 16 + i);
                painter->fillPath(ring, QColor(0, 0, 0, static_cast<int>(255 * 0.18 / 4)));
            }
            painter->fillPath(clip, Qt::white);
            painter->setClipPath(clip);
            painter->drawImage(target, image);
            painter->setClipping(false);
        } else {
            // While loading and after a failure: the page symbol in the tertiary colour, in the thumbnail's room.
            const QRectF frame(box.center() - QPointF(room.width() / 2, room.height() / 2), room);
            Symbols::paint(*painter, frame, "doc.text.image", 18, palette::withOpacity(palette::secondaryText(), 0.5));
        }
        if (selected) {
            // A 6-point ring inside the box's rounded border (radius 22), over the 6-point padding.
            painter->setPen(QPen(focused ? palette::accent() : QColor::fromRgbF(0.36f, 0.36f, 0.36f), 6));
            painter->setBrush(Qt::NoBrush);
            painter->drawPath(continuousRoundedRect(box.adjusted(3, 3, -3, -3), 22 - 3));
        }
        painter->setFont(uiFont(11, selected ? QFont::DemiBold : QFont::Normal));
        painter->setPen(selected ? palette::primaryText() : palette::secondaryText());
        painter->drawText(QRectF(option.rect.center().x() - labelWidth / 2, box.bottom(), labelWidth, 20), Qt::AlignCenter,
                          QString::number(index.row() + 1));
        painter->restore();
    }
};

// The thumbnail list's keys: up and down step from the current page (not past either end) through `step`;
// the list's other moves (left, right, home, end, page up and down) choose nothing. Installed on the list's
// viewport too, it tells `released` of every mouse release there (after the list has handled it).
class ThumbnailKeys : public QObject {
public:
    ThumbnailKeys(std::function<void(int delta)> step, std::function<void()> released, QObject* parent)
        : QObject(parent), step_(std::move(step)), released_(std::move(released)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease && released_) {
            QMetaObject::invokeMethod(this, [this] { released_(); }, Qt::QueuedConnection);
            return false;
        }
        if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->modifiers() & ~Qt::KeypadModifier) return false;
        switch (key->key()) {
            case Qt::Key_Up: step_(-1); return true;
            case Qt::Key_Down: step_(1); return true;
            case Qt::Key_Left:
            case Qt::Key_Right:
            case Qt::Key_Home:
            case Qt::Key_End:
            case Qt::Key_PageUp:
            case Qt::Key_PageDown: return true;
            default: return false;
        }
    }

private:
    std::function<void(int)> step_;
    std::function<void()> released_;
};

}  // namespace tessaril::ui
