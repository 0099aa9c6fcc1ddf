/*
 * Shows the tags as a grid of tiles, most used first, and asks the shell for a tag's files when
 * its tile is activated. render rebuilds the whole section from the shell's tag list, but returns
 * early while the tags, language and appearance match the last build. A tile paints itself from
 * its hover and focus state and emits clicked for mouse and keyboard alike; the section ties that
 * signal to the shell. A tag with a usage count of zero gets a tile that does not react.
 */
#include "ui/overview/TagOverviewSection.hpp"

#include <QKeyEvent>

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/overview/AdaptiveGridLayout.hpp"
#include "ui/overview/ElidedLabel.hpp"

namespace tessaril::ui {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }
QString localizedText(std::string_view key) { return qs(L10n::localizedString(key, L10n::currentLanguageCode())); }

void colour(QWidget* widget, const QColor& value) {
    QPalette colours = widget->palette();
    colours.setColor(QPalette::WindowText, value);
    widget->setPalette(colours);
}

}  // namespace

namespace overview {

std::vector<VaultTag> tagsInOverviewOrder(const std::vector<VaultTag>& tags) {
    auto ordered = tags;
    // The sort is stable, so tags with equal counts keep the order they came in: counts 2, 5, 2
    // become 5, 2, 2 with the earlier 2 still ahead.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const VaultTag& a, const VaultTag& b) { return a.usageCount > b.usageCount; });
    return ordered;
}

QColor analyticsHoverColour() {
    if (currentAppearance() == ThemeAppearance::dark) return palette::withOpacity(palette::primaryText(), 0.18);
    return QColor::fromRgbF(0.93, 0.93, 0.93);
}

}  // namespace overview

AnalyticsTagTile::AnalyticsTagTile(const VaultTag& tag, QWidget* parent) : QWidget(parent), interactive_(tag.usageCount > 0) {
    setObjectName(qs("analytics.tag." + tag.id));
    // A tile that opens files is reached by Tab and runs on Return or Space, and is named by its tag and count.
    if (interactive_) setFocusPolicy(Qt::TabFocus);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(17, 15, 17, 15);
    layout->setSpacing(8);
    auto* name = new ElidedLabel(qs(tag.name), Qt::ElideRight, this);
    name->setObjectName("analytics.tagName");
    name->setFont(uiFont(12, QFont::Medium));
    colour(name, palette::primaryText());
    // The stretch gives the name the spare width and leaves the count its own size, so a long name
    // is cut instead of pushing the count out.
    layout->addWidget(name, 1);
    layout->addSpacing(8);
    const std::string count = std::to_string(tag.usageCount);
    auto* countLabel = new QLabel(qs(L10n::fillPlaceholders(
                                      L10n::localizedTemplate("analytics.fileCount", L10n::currentLanguageCode(), {count}), {count})),
                                  this);
    countLabel->setObjectName("analytics.tagCount");
    setAccessibleName(qs(tag.name) + ", " + countLabel->text());
    countLabel->setFont(uiFont(11));
    colour(countLabel, palette::secondaryText());
    layout->addWidget(countLabel);
}

void AnalyticsTagTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool lit = interactive_ && (hovered_ || hasFocus());
    painter.fillPath(continuousRoundedRect(QRectF(rect()), 9),
                     lit ? overview::analyticsHoverColour() : palette::withOpacity(palette::primaryText(), 0.035));
    // The ring is pulled in by 0.75, half of the 1.5 pen, so the whole stroke falls inside the
    // widget; drawn on the edge, its outer half would be clipped.
    if (hasFocus())
        painter.strokePath(continuousRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 9),
                           QPen(palette::accent(), 1.5));
}

void AnalyticsTagTile::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    update();
}

void AnalyticsTagTile::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    update();
}

void AnalyticsTagTile::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    // Auto-repeat is excluded so that holding the key down emits clicked once. Keys not handled
    // here go to the base class, which lets the parent have them.
    if (interactive_ && (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) && !event->isAutoRepeat()) {
        event->accept();
        emit clicked();
        return;
    }
    QWidget::keyPressEvent(event);
}

void AnalyticsTagTile::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    if (!interactive_ || hovered_) return;
    hovered_ = true;
    setCursor(Qt::PointingHandCursor);
    update();
}

void AnalyticsTagTile::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    if (!interactive_ || !hovered_) return;
    hovered_ = false;
    setCursor(Qt::ArrowCursor);
    update();
}

void AnalyticsTagTile::mouseReleaseEvent(QMouseEvent* event) {
    // Releasing outside the tile emits nothing, so a press can be called off by dragging away. The
    // event is accepted either way and does not travel on to the parent.
    if (event->button() == Qt::LeftButton && interactive_ && rect().contains(event->position().toPoint())) emit clicked();
    event->accept();
}

TagOverviewSection::TagOverviewSection(AppShellState& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    setObjectName("analytics.tags");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    render();
}

void TagOverviewSection::render() {
    // Texts and colours are fixed when the widgets are built, so language and appearance belong to
    // the check: without them, a theme switch with unchanged tags would leave the old colours.
    const std::string look = L10n::currentLanguageCode() + "|" + std::to_string(static_cast<int>(currentAppearance()));
    if (rendered_ && renderedTags_ == shell_.allTags() && renderedLook_ == look) return;
    rendered_ = true;
    renderedTags_ = shell_.allTags();
    renderedLook_ = look;
    auto* column = static_cast<QVBoxLayout*>(layout());
    // takeAt hands the item over to the caller but leaves the widget with its parent, so both are
    // deleted here. Deleting the grid also deletes its tiles, which are its children.
    while (auto* item = column->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    auto* title = new QLabel(localizedText("标签"), this);
    title->setObjectName("analytics.tags.title");
    title->setFont(uiFont(16, QFont::DemiBold));
    colour(title, palette::primaryText());
    column->addWidget(title);
    const auto& tags = shell_.allTags();
    if (tags.empty()) {
        auto* empty = new QLabel(localizedText("创建的标签会显示在这里"), this);
        empty->setObjectName("analytics.tags.empty");
        empty->setFont(uiFont(12));
        empty->setContentsMargins(0, 4, 0, 4);
        colour(empty, palette::tertiaryText());
        column->addWidget(empty);
        return;
    }
    auto* grid = new QWidget(this);
    grid->setObjectName("analytics.tags.grid");
    auto* gridLayout = new AdaptiveGridLayout(180, 10, 10, grid);
    for (const auto& tag : overview::tagsInOverviewOrder(tags)) {
        auto* tile = new AnalyticsTagTile(tag, grid);
        // The id and count are captured by value because the loop runs over a temporary sorted
        // copy, which is gone by the time a tile is clicked; a reference would dangle.
        connect(tile, &AnalyticsTagTile::clicked, this,
                [this, id = tag.id, count = tag.usageCount] { shell_.showFilesTagged(id, count); });
        gridLayout->addWidget(tile);
    }
    column->addWidget(grid);
}

}  // namespace tessaril::ui
