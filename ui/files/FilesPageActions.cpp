#include "ui/files/FilesPageActions.hpp"

#include <QAccessible>
#include <QCursor>
#include <QDynamicPropertyChangeEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "sharing/phone/PhoneImportModel.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/ControlGroupFade.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/MonospacedDigits.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/window/PageViews.hpp"
#include "ui/window/WindowDragRegion.hpp"

namespace tessaril::ui::files {

namespace {

QString localizedText(const char* key) {
    return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode()));
}
// A template with its placeholders filled in ("{0}", "{1}" … by the arguments in order).
QString filled(const char* key, const std::vector<std::string>& arguments) {
    return QString::fromStdString(
        L10n::fillPlaceholders(L10n::localizedTemplate(key, L10n::currentLanguageCode(), arguments), arguments));
}

// The bar's glyphs, drawn as strokes in a 24-unit square scaled into `box`.
void paintGlyph(QPainter& painter, const QString& glyph, const QRectF& box, const QColor& colour) {
    painter.save();
    painter.translate(box.topLeft());
    painter.scale(box.width() / 24.0, box.height() / 24.0);
    QPen pen(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    if (glyph == "heart" || glyph == "heart.fill") {
        const QPainterPath heart = heartGlyphPath();
        if (glyph == "heart.fill") painter.setBrush(colour);
        painter.drawPath(heart);
    } else if (glyph == "clock") {
        painter.drawEllipse(QPointF(12, 12), 9.5, 9.5);
        painter.drawPolyline(QPolygonF({QPointF(12, 6.5), QPointF(12, 12), QPointF(15.5, 14)}));
    } else if (glyph == "tag") {
        QPainterPath tag;
        tag.moveTo(3, 3);
        tag.lineTo(11.5, 3);
        tag.lineTo(21, 12.5);
        tag.lineTo(12.5, 21);
        tag.lineTo(3, 11.5);
        tag.closeSubpath();
        painter.drawPath(tag);
        painter.drawEllipse(QPointF(7.5, 7.5), 1.2, 1.2);
    } else if (glyph == "plus.circle") {
        painter.drawEllipse(QPointF(12, 12), 9.5, 9.5);
        painter.drawLine(QPointF(12, 7.5), QPointF(12, 16.5));
        painter.drawLine(QPointF(7.5, 12), QPointF(16.5, 12));
    } else if (glyph == "folder.badge.plus") {
        QPainterPath folder;
        folder.moveTo(2.5, 6);
        folder.lineTo(9, 6);
        folder.lineTo(11, 8);
        folder.lineTo(21.5, 8);
        folder.lineTo(21.5, 19.5);
        folder.lineTo(2.5, 19.5);
        folder.closeSubpath();
        painter.drawPath(folder);
        painter.drawLine(QPointF(12, 11), QPointF(12, 17));
        painter.drawLine(QPointF(9, 14), QPointF(15, 14));
    } else if (glyph == "square.and.pencil") {
        painter.drawRoundedRect(QRectF(3, 5, 15, 15), 2, 2);
        painter.drawLine(QPointF(10, 14), QPointF(20, 4));
    }
    painter.restore();
}

QIcon glyphIcon(const QString& glyph) {
    QPixmap pixmap(QSize(18, 18) * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    paintGlyph(painter, glyph, QRectF(1, 1, 16, 16), palette::primaryText());
    return QIcon(pixmap);
}

// The size of the count badge: at least 16 × 16, 4 points of padding each side of its text.
QFont badgeFont() { return withMonospacedDigits(uiFont(9, QFont::DemiBold)); }

QSize badgeSize(const QString& label) {
    return {std::max(16, QFontMetrics(badgeFont()).horizontalAdvance(label) + 8), 16};
}

// The count badge over a top-bar button: takes no clicks and is not heard (the button's value says it).
class CountBadgeView final : public QWidget {
public:
    explicit CountBadgeView(QWidget* parent) : QWidget(parent) {
        setObjectName("toolbar.badge");
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
    }
    void setLabel(const QString& label) {
        if (label_ == label) return;
        label_ = label;
        update();
    }
    const QString& label() const { return label_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgbF(0.35, 0.35, 0.35));
        painter.drawPath(continuousRoundedRect(QRectF(rect()), 8));
        painter.setFont(badgeFont());
        painter.setPen(Qt::white);
        painter.drawText(rect(), Qt::AlignCenter, label_);
    }

private:
    QString label_;
};

// One tag chip: its name and usage count in a capsule.
class TagChip final : public QAbstractButton {
public:
    TagChip(const VaultTag& tag, QWidget* parent) : QAbstractButton(parent), tag_(tag) {
        setObjectName(QString::fromStdString("tags.filter.chip." + tag.id));
        setCursor(Qt::PointingHandCursor);
        // Reached with Tab; a click leaves the focus where it was, so the chips rebuilt after it hand no
        // focus ring to their neighbour.
        setFocusPolicy(Qt::TabFocus);
    }
    void setState(bool selected, bool highlighted) {
        selected_ = selected;
        highlighted_ = highlighted;
        setAccessibleName(filled("files.tagAccessibility", {tag_.name, std::to_string(tag_.usageCount)}));
        setAccessibleDescription(localizedText(selected ? "已选择" : "未选择"));
        updateGeometry();
        update();
    }
    const VaultTag& tag() const { return tag_; }
    bool isHighlighted() const { return highlighted_; }
    QSize sizeHint() const override {
        const QFontMetrics name(nameFont());
        const QFontMetrics count(countFont());
        return {10 + name.horizontalAdvance(QString::fromStdString(tag_.name)) + 6 +
                    count.horizontalAdvance(QString::number(tag_.usageCount)) + 10,
                28};
    }
    QFont nameFont() const { return uiFont(11, selected_ ? QFont::DemiBold : QFont::Normal); }
    // The usage count keeps one width per digit, so chips do not shift as counts change.
    QFont countFont() const { return withMonospacedDigits(nameFont()); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF capsule = QRectF(rect()).adjusted(1, 1, -1, -1);
        const QColor accent = palette::accent();
        painter.setBrush(highlighted_ ? palette::withOpacity(accent, 0.16)
                         : selected_  ? palette::themeControlFillColor()
                                      : palette::withOpacity(palette::primaryText(), 0.045));
        painter.setPen(highlighted_ ? QPen(accent, 2)
                       : selected_  ? QPen(palette::withOpacity(palette::primaryText(), 0.2), 1)
                                    : QPen(palette::withOpacity(palette::themeControlBorderColor(), 0.55), 1));
        painter.drawPath(continuousRoundedRect(capsule, capsule.height() / 2));
        painter.setFont(nameFont());
        const QString name = QString::fromStdString(tag_.name);
        const int nameWidth = painter.fontMetrics().horizontalAdvance(name);
        painter.setPen(palette::primaryText());
        painter.drawText(QRect(10, 0, nameWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, name);
        painter.setFont(countFont());
        painter.setPen(selected_ ? palette::primaryText() : palette::secondaryText());
        painter.drawText(QRect(10 + nameWidth + 6, 0, width(), height()), Qt::AlignVCenter | Qt::AlignLeft,
                         QString::number(tag_.usageCount));
    }

private:
    VaultTag tag_;
    bool selected_ = false;
    bool highlighted_ = false;
};


}  // namespace

VaultCreationMenuButton::VaultCreationMenuButton(QWidget* parent) : QToolButton(parent) {
    setPopupMode(QToolButton::InstantPopup);
    setAttribute(Qt::WA_Hover);
}

void VaultCreationMenuButton::attachMenu(QMenu* menu) {
    setMenu(menu);
    connect(menu, &QMenu::aboutToShow, this, [this] { setMenuOpen(true); });
    connect(menu, &QMenu::aboutToHide, this, [this] { setMenuOpen(false); });
}

void VaultCreationMenuButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QToolButton::enterEvent(event);
}

void VaultCreationMenuButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QToolButton::leaveEvent(event);
}

void VaultCreationMenuButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (hovered_ || menuOpen_) painter.fillPath(continuousRoundedRect(QRectF(rect()), 9), palette::themeControlFillColor());
    paintGlyph(painter, QStringLiteral("plus.circle"), QRectF(width() / 2.0 - 11, height() / 2.0 - 11, 22, 22),
               palette::secondaryText());
    if (hasFocus()) {
        painter.setPen(QPen(palette::accent(), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(continuousRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8));
    }
}

void VaultCreationMenuButton::setMenuOpen(bool open) {
    menuOpen_ = open;
    // The open menu had the pointer to itself, so the control heard no enter or leave meanwhile: on closing,
    // the fill follows where the pointer is now.
    if (!open) hovered_ = rect().contains(mapFromGlobal(QCursor::pos()));
    update();
}

QIcon toolbarGlyphIcon(const QString& glyph) { return glyphIcon(glyph); }

int transferringPhoneBatchCount(const std::vector<PhoneTransferSnapshot>& transfers) {
    return int(std::count_if(transfers.begin(), transfers.end(), [](const PhoneTransferSnapshot& transfer) {
        return transfer.status == PhoneTransferStatus::transferring;
    }));
}

namespace {
bool tagPanelChangeAnimated = false;
}  // namespace

bool isTagPanelChangeAnimated() { return tagPanelChangeAnimated; }

QString countBadgeText(int count) {
    if (count < 1) return {};
    return count < 100 ? QString::number(count) : QStringLiteral("99+");
}

QSize flowSizeThatFits(const std::vector<QSize>& sizes, int spacing, std::optional<int> width) {
    int rowWidth = 0, widest = 0, height = 0, rowHeight = 0;
    for (const QSize& size : sizes) {
        const int candidate = rowWidth == 0 ? size.width() : rowWidth + spacing + size.width();
        if (width && candidate > *width && rowWidth > 0) {
            widest = std::max(widest, rowWidth);
            height += rowHeight + spacing;
            rowWidth = size.width();
            rowHeight = size.height();
        } else {
            rowWidth = candidate;
            rowHeight = std::max(rowHeight, size.height());
        }
    }
    return {width ? *width : std::max(widest, rowWidth), height + rowHeight};
}

std::vector<QRect> flowPlacement(const std::vector<QSize>& sizes, int spacing, const QRect& bounds) {
    std::vector<QRect> frames;
    int x = bounds.left(), y = bounds.top(), rowHeight = 0;
    const int maxX = bounds.left() + bounds.width();
    for (const QSize& size : sizes) {
        if (x > bounds.left() && x + size.width() > maxX) {
            x = bounds.left();
            y += rowHeight + spacing;
            rowHeight = 0;
        }
        frames.emplace_back(QPoint(x, y), size);
        rowHeight = std::max(rowHeight, size.height());
        x += size.width() + spacing;
    }
    return frames;
}

// MARK: flow layout

TagFilterFlowLayout::TagFilterFlowLayout(QWidget* parent, int spacing) : QLayout(parent), gap_(spacing) {
    setContentsMargins(0, 0, 0, 0);
}

TagFilterFlowLayout::~TagFilterFlowLayout() {
    for (auto* item : items_) delete item;
}

void TagFilterFlowLayout::addItem(QLayoutItem* item) { items_.push_back(item); }

QLayoutItem* TagFilterFlowLayout::itemAt(int index) const {
    return index >= 0 && index < int(items_.size()) ? items_[size_t(index)] : nullptr;
}

QLayoutItem* TagFilterFlowLayout::takeAt(int index) {
    if (index < 0 || index >= int(items_.size())) return nullptr;
    QLayoutItem* item = items_[size_t(index)];
    items_.erase(items_.begin() + index);
    return item;
}

std::vector<QSize> TagFilterFlowLayout::sizes() const {
    std::vector<QSize> result;
    for (auto* item : items_)
        if (!item->isEmpty()) result.push_back(item->sizeHint());
    return result;
}

QSize TagFilterFlowLayout::sizeHint() const { return flowSizeThatFits(sizes(), gap_, std::nullopt); }
QSize TagFilterFlowLayout::minimumSize() const { return {0, flowSizeThatFits(sizes(), gap_, 0).height() > 0 ? 28 : 0}; }
int TagFilterFlowLayout::heightForWidth(int width) const { return flowSizeThatFits(sizes(), gap_, width).height(); }

void TagFilterFlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    std::vector<QLayoutItem*> shown;
    for (auto* item : items_)
        if (!item->isEmpty()) shown.push_back(item);
    const auto frames = flowPlacement(sizes(), gap_, rect);
    for (size_t i = 0; i < shown.size(); ++i) shown[i]->setGeometry(frames[i]);
}

// MARK: buttons

FilterToolbarButton::FilterToolbarButton(const QString& glyph, QWidget* parent) : QAbstractButton(parent), glyph_(glyph) {
    setFixedSize(40, 40);
    setCursor(Qt::PointingHandCursor);
    // Reached with Tab like the bar's other buttons; a click leaves the focus where it was.
    setFocusPolicy(Qt::TabFocus);
}

void FilterToolbarButton::setGlyph(const QString& glyph) {
    glyph_ = glyph;
    update();
}

void FilterToolbarButton::setActive(bool active) {
    active_ = active;
    setAccessibleDescription(localizedText(active ? "已启用" : "未启用"));
    update();
}

FilterToolbarButton::~FilterToolbarButton() {
    if (badgeView_) delete badgeView_.data();
}

void FilterToolbarButton::setBadgeCount(int count) {
    badge_ = count;
    placeBadge();
}

void FilterToolbarButton::placeBadge() {
    const QString label = countBadgeText(badge_);
    QWidget* host = window();
    // Without a window of its own to lay it over (the button alone), or while the button is not shown: none.
    if (label.isEmpty() || host == this || !isVisible()) {
        if (badgeView_) badgeView_->hide();
        return;
    }
    if (badgeView_ && badgeView_->parentWidget() != host) delete badgeView_.data();
    if (!badgeView_) {
        // Made after the bar, so above it; sheets and overlays opened later still cover it.
        badgeView_ = new CountBadgeView(host);
        badgeView_->raise();
    }
    auto* view = static_cast<CountBadgeView*>(badgeView_.data());
    view->setLabel(label);
    const QSize size = badgeSize(label);
    // Aligned with the square's top-right corner, then 4 points right and 4 up.
    const QPoint topRight = mapTo(host, QPoint(width(), 0));
    view->setGeometry(QRect(QPoint(topRight.x() - size.width() + 4, topRight.y() - 4), size));
    view->show();
}

bool FilterToolbarButton::event(QEvent* event) {
    const bool handled = QAbstractButton::event(event);
    switch (event->type()) {
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::ParentChange:
        case QEvent::Paint:  // a bar laid out anew repaints the button where it now is
            placeBadge();
            break;
        default: break;
    }
    return handled;
}

void FilterToolbarButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void FilterToolbarButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void FilterToolbarButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (active_ || hovered_) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(active_ ? palette::themeControlFillColor() : palette::withOpacity(palette::primaryText(), 0.045));
        painter.drawPath(continuousRoundedRect(QRectF(rect()), 9));
    }
    const QColor colour = active_ ? palette::primaryText() : palette::secondaryText();
    static const std::set<QString> drawnHere{"heart", "heart.fill", "clock", "tag", "plus.circle", "folder.badge.plus",
                                             "square.and.pencil"};
    if (drawnHere.count(glyph_))
        paintGlyph(painter, glyph_, QRectF(11, 11, 18, 18), colour);
    else
        Symbols::paint(painter, QRectF(rect()), glyph_.toStdString(), 20, colour);
    if (hasFocus()) {  // the keyboard's place is a ring, as on the bar's other buttons; the fill is the pointer's
        painter.setPen(QPen(palette::accent(), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(continuousRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8));
    }
}

ItemFilterControls::ItemFilterControls(AppShellState& shell, QWidget* parent, bool forLinks)
    : QWidget(parent), shell_(shell), forLinks_(forLinks) {
    setObjectName("filter.controls");
    letChildrenHideFromAccessibility(this);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    favorites_ = new FilterToolbarButton("heart", this);
    favorites_->setObjectName("filter.favorites");
    recent_ = new FilterToolbarButton("clock", this);
    recent_->setObjectName("filter.recent");
    tags_ = new FilterToolbarButton("tag", this);
    tags_->setObjectName("filter.tags");
    const auto gap = [this] {
        auto* region = new WindowDragRegion(this);
        region->setFixedSize(6, 40);
        // A gap between the buttons that moves the window: nothing for assistive tools.
        setHiddenFromAccessibility(region, true);
        return region;
    };
    row->addWidget(favorites_);
    row->addWidget(gap());
    row->addWidget(recent_);
    row->addWidget(gap());
    row->addWidget(tags_);
    setFixedWidth(132);
    connect(favorites_, &QAbstractButton::clicked, this, [this] {
        auto& facet = searchFacet(shell_);
        if (forLinks_) return facet.setLinkFavoritesOnly(!facet.state().linkFavoritesOnly);
        facet.setFavoritesOnly(!facet.state().favoritesOnly);
        shell_.refreshFilterTags();
    });
    connect(recent_, &QAbstractButton::clicked, this, [this] {
        auto& facet = searchFacet(shell_);
        if (forLinks_) return facet.setLinkRecentOnly(!facet.state().linkRecentOnly);
        facet.setRecentOnly(!facet.state().recentOnly);
        shell_.refreshFilterTags();
    });
    connect(tags_, &QAbstractButton::clicked, this, [this] {
        auto& facet = searchFacet(shell_);
        if (forLinks_) return facet.setLinkTagFilterPanelExpanded(!facet.state().isLinkTagFilterPanelExpanded);
        tagPanelChangeAnimated = true;  // the page hears of the flip while it is made
        facet.setTagFilterPanelExpanded(!facet.state().isTagFilterPanelExpanded);
        tagPanelChangeAnimated = false;
    });
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        if (forLinks_ ? name == "linkFavoritesOnly" || name == "linkRecentOnly" || name == "selectedLinkFilterTagIDs" ||
                            name == "isLinkTagFilterPanelExpanded"
                      : name == "favoritesOnly" || name == "recentOnly" || name == "selectedFilterTagIDs" ||
                            name == "isTagFilterPanelExpanded")
            refresh();
    });
    refresh();
}

void ItemFilterControls::refresh() {
    const auto& state = searchFacet(shell_).state();
    const bool favoritesOnly = forLinks_ ? state.linkFavoritesOnly : state.favoritesOnly;
    const bool recentOnly = forLinks_ ? state.linkRecentOnly : state.recentOnly;
    const bool expanded = forLinks_ ? state.isLinkTagFilterPanelExpanded : state.isTagFilterPanelExpanded;
    favorites_->setGlyph(favoritesOnly ? "heart.fill" : "heart");
    favorites_->setActive(favoritesOnly);
    favorites_->setToolTip(localizedText("只显示收藏"));
    favorites_->setAccessibleName(localizedText("只显示收藏"));
    recent_->setActive(recentOnly);
    recent_->setToolTip(localizedText("最近 7 天"));
    recent_->setAccessibleName(localizedText("最近 7 天"));
    const int selected = int((forLinks_ ? state.selectedLinkFilterTagIDs : state.selectedFilterTagIDs).size());
    tags_->setActive(expanded || selected > 0);
    tags_->setBadgeCount(selected);
    tags_->setToolTip(localizedText("按标签筛选"));
    tags_->setAccessibleName(localizedText("标签筛选"));
    tags_->setAccessibleDescription(filled(expanded ? "files.expandedSelectedTags"
                                                                          : "files.collapsedSelectedTags",
                                           {std::to_string(selected)}));
}

// MARK: tag panel

TagFilterInlinePanel::TagFilterInlinePanel(AppShellState& shell, QWidget* parent, bool forLinks)
    : QWidget(parent), shell_(shell), forLinks_(forLinks) {
    setObjectName("filter.tags.panel");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 12, 28, 12);
    column->setSpacing(8);
    auto* header = new QHBoxLayout;
    auto* title = new QLabel(this);
    title->setObjectName("filter.tags.title");
    title->setFont(uiFont(12, QFont::DemiBold));
    auto* manage = new KitButton(ButtonStyle::hoverLink, QString(), this);
    manage->setObjectName("tags.filter.open-manager");
    manage->setLabelFont(uiFont(12));
    connect(manage, &QPushButton::clicked, this, [this] {
        if (!shell_.store) return;
        shell_.tagPickerRequest = std::nullopt;
        shell_.isTagManagerPresented = true;
    });
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(manage);
    column->addLayout(header);
    empty_ = new QLabel(this);
    empty_->setObjectName("filter.tags.empty");
    empty_->setFont(uiFont(12));
    column->addWidget(empty_);
    area_ = new QWidget(this);
    flow_ = new TagFilterFlowLayout(area_, 8);
    column->addWidget(area_);
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        // The Links page's tags are those its filtered items use, so they follow the items and link filters.
        if (forLinks_ ? name == "filterTags" || name == "selectedLinkFilterTagIDs" || name == "linkFavoritesOnly" ||
                            name == "linkRecentOnly" || name == "items"
                      : name == "filterTags" || name == "selectedFilterTagIDs")
            rebuild();
    });
    retranslateOnLanguageChange(this, [this, title, manage] {
        title->setText(localizedText("标签"));
        manage->setText(localizedText("管理标签"));
        empty_->setText(localizedText("没有可用标签"));
        rebuild();
    });
}

void TagFilterInlinePanel::rebuild() {
    while (QLayoutItem* item = flow_->takeAt(0)) {
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    const auto& state = searchFacet(shell_).state();
    const std::vector<VaultTag> tags = forLinks_ ? shell_.linkFilterTags() : state.filterTags;
    const auto& selected = forLinks_ ? state.selectedLinkFilterTagIDs : state.selectedFilterTagIDs;
    empty_->setVisible(tags.empty());
    area_->setVisible(!tags.empty());
    for (const auto& tag : tags) {
        auto* chip = new TagChip(tag, area_);
        chip->setState(selected.count(tag.id) > 0, dropTargetTagID_ == tag.id || flashTagID_ == tag.id);
        connect(chip, &QAbstractButton::clicked, this, [this, id = tag.id] {
            if (dropTargetTagID_) return;  // a drag is choosing a tag
            if (forLinks_) shell_.toggleLinkFilterTag(id);
            else shell_.toggleFilterTag(id);
        });
        flow_->addWidget(chip);
    }
    if (!tags.empty() && !selected.empty()) {
        auto* clear = new QPushButton(localizedText("清除"), area_);
        clear->setObjectName("filter.tags.clear");
        clear->setFlat(true);
        clear->setFont(uiFont(11));
        clear->setFixedHeight(28);
        clear->setFocusPolicy(Qt::TabFocus);
        clear->setAutoDefault(false);
        clear->setFixedWidth(QFontMetrics(clear->font()).horizontalAdvance(clear->text()) + 2 * 8);  // 8 each side
        clear->setStyleSheet("QPushButton { border: none; padding: 0; background: transparent; }");
        connect(clear, &QPushButton::clicked, this, [this] {
            // Emptied in one step: the listing filters once, not once per tag.
            auto& facet = searchFacet(shell_);
            if (forLinks_) facet.setSelectedLinkFilterTagIDs({});
            else facet.setSelectedFilterTagIDs({});
        });
        flow_->addWidget(clear);
    }
    applyTextColours();
    updateGeometry();
    if (layout()) layout()->activate();
}

void TagFilterInlinePanel::applyTextColours() {
    // The texts in the secondary colour, the title in the primary one, of the look in force.
    const QColor secondary = palette::secondaryText(), primaryColour = palette::primaryText();
    textColoursKey_ = secondary.name(QColor::HexArgb) + primaryColour.name(QColor::HexArgb);
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, secondary);
    colours.setColor(QPalette::ButtonText, secondary);
    for (auto* child : findChildren<QWidget*>()) child->setPalette(colours);
    if (auto* title = findChild<QLabel*>("filter.tags.title")) {
        QPalette primary = colours;
        primary.setColor(QPalette::WindowText, primaryColour);
        title->setPalette(primary);
    }
}

void TagFilterInlinePanel::setDropTargetTagID(const std::optional<std::string>& tagID) {
    if (dropTargetTagID_ == tagID) return;
    dropTargetTagID_ = tagID;
    restyleChips();
}

void TagFilterInlinePanel::setFlashTagID(const std::optional<std::string>& tagID) {
    if (flashTagID_ == tagID) return;
    flashTagID_ = tagID;
    restyleChips();
}

namespace {
// The chips the flow lays out now, in its order: not the clear button beside them, nor the chips of an earlier
// rebuild still waiting to be deleted.
std::vector<TagChip*> chipsIn(const QLayout& flow) {
    std::vector<TagChip*> chips;
    for (int index = 0; index < flow.count(); ++index)
        if (auto* chip = dynamic_cast<TagChip*>(flow.itemAt(index)->widget())) chips.push_back(chip);
    return chips;
}
}  // namespace

void TagFilterInlinePanel::restyleChips() {
    const auto& state = searchFacet(shell_).state();
    const auto& selected = forLinks_ ? state.selectedLinkFilterTagIDs : state.selectedFilterTagIDs;
    for (auto* chip : chipsIn(*flow_))
        chip->setState(selected.count(chip->tag().id) > 0,
                       dropTargetTagID_ == chip->tag().id || flashTagID_ == chip->tag().id);
    update();  // the drop ring
}

std::vector<std::pair<std::string, QRect>> TagFilterInlinePanel::chipFrames() const {
    std::vector<std::pair<std::string, QRect>> frames;
    for (auto* chip : chipsIn(*flow_))
        frames.emplace_back(chip->tag().id, QRect(chip->mapTo(this, QPoint(0, 0)), chip->size()));
    return frames;
}

void TagFilterInlinePanel::paintEvent(QPaintEvent*) {
    // A switch between light and dark repaints the panel: its texts take the new look's colours.
    if (textColoursKey_ != palette::secondaryText().name(QColor::HexArgb) + palette::primaryText().name(QColor::HexArgb))
        applyTextColours();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Rounded on the leading side only.
    const QPainterPath shape = continuousRoundedRect(QRectF(rect()), CornerRadii{.topLeft = 8, .bottomLeft = 8});
    painter.fillPath(shape, palette::themeChromeColor());
    // The chip a drag aims at has a ring 4 points outside it, in the gap around the chip (the chip itself
    // cannot draw past its edge).
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(palette::withOpacity(palette::accent(), 0.48), 2));
    for (auto* chip : chipsIn(*flow_)) {
        if (!chip->isHighlighted() || !chip->isVisible()) continue;
        const QRectF ring = QRectF(QRect(chip->mapTo(this, QPoint(0, 0)), chip->size())).adjusted(-4, -4, 4, 4);
        painter.drawPath(continuousRoundedRect(ring, ring.height() / 2));
    }
}

// MARK: creation

FilesNewFolderPrompt::FilesNewFolderPrompt(AppShellState& shell, QWidget* parent) : QDialog(parent), shell_(shell) {
    setObjectName("files.newFolderPrompt");
    setWindowTitle(localizedText("新建文件夹"));
    auto* column = new QVBoxLayout(this);
    auto* title = new QLabel(localizedText("新建文件夹"), this);
    title->setFont(uiFont(13, QFont::DemiBold));
    auto* message = new QLabel(localizedText("文件夹将创建在当前目录。"), this);
    message->setWordWrap(true);
    name_ = new QLineEdit(localizedText("新建文件夹"), this);
    name_->setObjectName("files.newFolderName");
    name_->setPlaceholderText(localizedText("文件夹名称"));
    auto* buttons = new QHBoxLayout;
    auto* cancel = new QPushButton(localizedText("取消"), this);
    cancel->setObjectName("files.newFolderCancel");
    auto* create = new QPushButton(localizedText("files.createFolderButton"), this);
    create->setObjectName("files.newFolderCreate");
    create->setDefault(true);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(create);
    column->addWidget(title);
    column->addWidget(message);
    column->addWidget(name_);
    column->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(create, &QPushButton::clicked, this, &FilesNewFolderPrompt::create);
}

void FilesNewFolderPrompt::create() {
    accept();
    if (!shell_.store) return;
    // The typed name as it stands: the store judges it; the name stays for the next time.
    shell_.createFolder(name_->text().toStdString(), shell_.currentDirectory(), [](std::exception_ptr) {});
}

FilesPageActionsView::FilesPageActionsView(AppShellState& shell, bool searchExpanded, QWidget* parent)
    : QWidget(parent), shell_(shell) {
    setObjectName("files.actions");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    filters_ = new ItemFilterControls(shell_, this);
    row->addWidget(filters_, 0, Qt::AlignVCenter);
    setFixedWidth(searchExpanded ? 132 : 236);
    // The creation controls stay built; expanding the search field fades them out (and back).
    creationGroup_ = new QWidget(this);
    creationGroup_->setObjectName("files.creationControls");
    auto* group = new QHBoxLayout(creationGroup_);
    group->setContentsMargins(0, 0, 0, 0);
    group->setSpacing(0);
    {
        // The creation control follows the tag button directly; 6 apart from the phone button.
        auto* creation = new VaultCreationMenuButton(this);
        creation_ = creation;
        creation_->setObjectName("global.add");
        creation_->setFixedSize(40, 40);
        creation_->setAccessibleName(localizedText("导入或新建文件"));
        creation_->setToolTip(localizedText("导入或新建文件"));
        menu_ = new QMenu(creation_);
        menu_->setObjectName("files.creationMenu");
        QAction* importFiles = menu_->addAction(filesMenuIcon("doc.on.doc"), localizedText("导入文件…"));
        importFiles->setObjectName("files.importFiles");
        connect(importFiles, &QAction::triggered, this,
                [this] { presentAddToVaultPanel(shell_, true, false, shell_.currentDirectory(), window()); });
        QAction* importFolder = menu_->addAction(filesMenuIcon("tray.full"), localizedText("导入文件夹…"));
        importFolder->setObjectName("files.importFolder");
        connect(importFolder, &QAction::triggered, this,
                [this] { presentAddToVaultPanel(shell_, false, true, shell_.currentDirectory(), window()); });
        menu_->addSeparator();
        QAction* folder = menu_->addAction(filesMenuIcon("folder.badge.plus"), localizedText("新建文件夹"));
        folder->setObjectName("files.newFolder");
        connect(folder, &QAction::triggered, this, &FilesPageActionsView::presentNewFolderPrompt);
        newNote_ = menu_->addAction(filesMenuIcon("square.and.pencil"), localizedText("新建 Markdown 文档"));
        newNote_->setObjectName("global.new");
        connect(newNote_, &QAction::triggered, this, [this] { shell_.createMarkdownNote(shell_.currentDirectory()); });
        newRelay_ = menu_->addAction(filesMenuIcon("AIRelayHandshake"), localizedText("relay.new"));
        newRelay_->setObjectName("global.newRelay");
        connect(newRelay_, &QAction::triggered, this, [this] { presentRelayCreation(shell_); });
        // The images are drawn in the menu's ink: drawn again as the menu opens, so they follow the look.
        const std::vector<std::pair<QAction*, const char*>> images = {
            {importFiles, "doc.on.doc"}, {importFolder, "tray.full"}, {folder, "folder.badge.plus"},
            {newNote_, "square.and.pencil"}, {newRelay_, "AIRelayHandshake"}};
        connect(menu_, &QMenu::aboutToShow, this, [images] {
            for (const auto& [action, symbol] : images) action->setIcon(filesMenuIcon(symbol));
        });
        creation->attachMenu(menu_);
        group->addWidget(creation_, 0, Qt::AlignVCenter);
        // The phone: a popover with the link the phone opens, for the current folder.
        group->addSpacing(6);
        phone_ = makePhoneImportButton(this);
        connect(phone_, &QAbstractButton::clicked, this, [this] {
            if (phonePopover_) {
                phonePopover_->close();
                return;
            }
            phonePopover_ = presentPhoneImportPopover(shell_, this, phone_->mapToGlobal(QPoint(20, 44)), shell_.currentDirectory());
        });
        group->addWidget(phone_, 0, Qt::AlignVCenter);
        prompt_ = new FilesNewFolderPrompt(shell_, this);
        connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
            if (name == "isCreatingNote" || name == "isCreatingRelay" || name == "isShareCreationPresented") refresh();
        });
    }
    row->addWidget(creationGroup_, 0, Qt::AlignVCenter);
    creationGroup_->setVisible(!searchExpanded);
    searchExpanded_ = searchExpanded;
    setProperty("searchExpanded", searchExpanded);
    row->addStretch(1);
    refresh();
}

bool FilesPageActionsView::event(QEvent* event) {
    if (event->type() == QEvent::DynamicPropertyChange &&
        static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName() == "searchExpanded")
        setSearchExpanded(property("searchExpanded").toBool());
    return QWidget::event(event);
}

void FilesPageActionsView::setSearchExpanded(bool expanded) {
    // The bar narrows to the filter buttons (or widens back) while the creation controls fade.
    if (expanded == searchExpanded_) return;
    searchExpanded_ = expanded;
    if (expanded && phonePopover_) phonePopover_->close();
    if (!creationFade_) {
        creationFade_ = new ControlGroupFade(creationGroup_, this);
        creationFade_->onStep([this](double shown) { setFixedWidth(int(std::lround(132 + (236 - 132) * shown))); });
    }
    creationFade_->fadeTo(!expanded);
}

void FilesPageActionsView::refresh() {
    if (newNote_) newNote_->setEnabled(!shell_.isCreatingNote());
    if (newRelay_) newRelay_->setEnabled(!shell_.isCreatingRelay());
    // No tooltip while a share is being created over the window.
    if (creation_) creation_->setToolTip(shell_.isShareCreationPresented() ? QString() : localizedText("导入或新建文件"));
}

FilterToolbarButton* makePhoneImportButton(QWidget* parent) {
    auto* phone = new FilterToolbarButton("iphone.radiowaves.left.and.right", parent);
    const auto refresh = [phone = QPointer<FilterToolbarButton>(phone)] {
        if (!phone) return;
        const int transferring = transferringPhoneBatchCount(PhoneImportModel::shared().transfers());
        phone->setBadgeCount(transferring);
        phone->setToolTip(localizedText("从手机导入"));
        phone->setAccessibleName(localizedText("从手机导入"));
        phone->setObjectName("toolbar." + localizedText("从手机导入"));  // a top-bar button is known by its title
        phone->setAccessibleDescription(
            transferring >= 1 ? filled("files.transferringBatches", {std::to_string(transferring)}) : QString());
    };
    const int observer = PhoneImportModel::shared().addObserver(refresh);
    QObject::connect(phone, &QObject::destroyed, [observer] { PhoneImportModel::shared().removeObserver(observer); });
    refresh();
    return phone;
}

void FilesPageActionsView::presentNewFolderPrompt() {
    if (!prompt_) return;
    prompt_->nameField()->selectAll();
    prompt_->open();
}

void registerFilesPageActions() {
    registerPageActions(AppPageID::files, [](PageStateStore&, AppShellState& shell, bool searchExpanded, QWidget* parent) -> QWidget* {
        return new FilesPageActionsView(shell, searchExpanded, parent);
    });
}

}  // namespace tessaril::ui::files
