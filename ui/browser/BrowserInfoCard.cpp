/*
 * Builds a floating card with the facts of one file or folder and works out where it goes beside
 * its item. The free functions do the geometry: one picks a side and a frame, the other derives
 * the arrow from that frame and the anchor. The widget stores both, sizes itself around card and
 * arrow, and paints the two as one shape behind its child labels. For a folder it also starts a
 * size refresh, and it rereads the values when that ends or when the shell publishes its size
 * cache. Placement is in page coordinates, and the widget's own position converts them to local
 * ones.
 */
#include "ui/browser/BrowserInfoCard.hpp"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "thumbnails/ThumbnailKinds.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "ui/browser/CachedThumbnailView.hpp"
#include "ui/browser/ImportReceptionRing.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui::browser {

namespace {

QString text(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

// Adds up the overlap with each placed card, so an area under two of them counts twice and is
// avoided more strongly.
double overlapArea(const QRectF& frame, const std::vector<QRectF>& placed) {
    double area = 0;
    for (const auto& other : placed) {
        const QRectF common = frame.intersected(other);
        if (!common.isEmpty()) area += common.width() * common.height();
    }
    return area;
}

constexpr double kGap = 18;

}  // namespace

// Gives nothing when the card is larger than the usable page, when the anchor lies off the page,
// or when no side has room for the card and its gap.
std::optional<BrowserInfoPlacement::Result> BrowserInfoPlacement::place(const QRectF& anchor,
                                                                         const std::vector<QRectF>& placed, QSizeF size,
                                                                         const QRectF& page) {
    const QRectF usable = page.adjusted(12, 12, -12, -12);
    const double w = size.width(), h = size.height();
    if (w > usable.width() || h > usable.height() || !anchor.intersects(page)) return std::nullopt;
    struct Candidate {
        Side side;
        QPointF origin;
        double room;
        double needed;
    };
    // On a page of 800 by 600, an anchor from (300, 200) to (400, 300) and a card of 240 by 200
    // leave 388 on the right and 288 on the left, where 258 is needed, and 288 below and 188
    // above, where 218 is needed. Above drops out; with no other cards open, right wins by its
    // room and the frame starts at (418, 150).
    const Candidate candidates[] = {
        {Side::right, {anchor.right() + kGap, anchor.center().y() - h / 2}, usable.right() - anchor.right(), w + kGap},
        {Side::left, {anchor.left() - kGap - w, anchor.center().y() - h / 2}, anchor.left() - usable.left(), w + kGap},
        {Side::bottom, {anchor.center().x() - w / 2, anchor.bottom() + kGap}, usable.bottom() - anchor.bottom(), h + kGap},
        {Side::top, {anchor.center().x() - w / 2, anchor.top() - kGap - h}, anchor.top() - usable.top(), h + kGap},
    };
    std::optional<Result> best;
    double bestOverlap = 0, bestRoom = 0;
    for (const auto& candidate : candidates) {
        if (candidate.room < candidate.needed) continue;
        // Slides the card along the anchor's edge to stay on the page; the room check has already
        // settled the other axis. The size check above keeps the lower limit from passing the
        // upper one.
        const double x = std::min(std::max(candidate.origin.x(), usable.left()), usable.right() - w);
        const double y = std::min(std::max(candidate.origin.y(), usable.top()), usable.bottom() - h);
        const QRectF frame(x, y, w, h);
        const double overlap = overlapArea(frame, placed);
        // Least overlap comes first, then most room. On a full tie the earlier candidate stays, so
        // the order right, left, bottom, top is the preference.
        if (!best || overlap < bestOverlap || (overlap == bestOverlap && candidate.room > bestRoom)) {
            best = Result{frame, candidate.side};
            bestOverlap = overlap;
            bestRoom = candidate.room;
        }
    }
    return best;
}

// The tip sits 2 off the anchor at its midpoint, and the base lies on the card edge that faces the
// anchor: a card on the right is met at its left edge.
QPolygonF browserInfoArrow(const QRectF& a, const BrowserInfoPlacement::Result& placement) {
    using Side = BrowserInfoPlacement::Side;
    const QRectF& card = placement.frame;
    switch (placement.side) {
        case Side::right:
        case Side::left: {
            // Keeps the base's centre 18 from the card's corners while the tip stays on the
            // anchor's midline, so the arrow slants once the card has been slid. For a card from
            // 100 to 300 and an anchor centred at 90, the base runs from 110 to 126 and the tip
            // stays at 90.
            const double c = std::min(std::max(a.center().y(), card.top() + 18), card.bottom() - 18);
            const bool right = placement.side == Side::right;
            const double edge = right ? card.left() : card.right();
            return QPolygonF({QPointF(right ? a.right() + 2 : a.left() - 2, a.center().y()), QPointF(edge, c - 8),
                              QPointF(edge, c + 8)});
        }
        case Side::bottom:
        case Side::top: {
            const double c = std::min(std::max(a.center().x(), card.left() + 18), card.right() - 18);
            const bool below = placement.side == Side::bottom;
            const double edge = below ? card.top() : card.bottom();
            return QPolygonF({QPointF(a.center().x(), below ? a.bottom() + 2 : a.top() - 2), QPointF(c - 8, edge),
                              QPointF(c + 8, edge)});
        }
    }
    return {};
}

QString browserLocationText(const std::string& managedPath) {
    std::string path = managedPath;
    // The exact name and the prefix with its slash are tested apart, so a sibling such as
    // "inbox2/a" keeps its full name and becomes "/inbox2/a". An empty path gives "/".
    if (path == "inbox") path.clear();
    else if (path.rfind("inbox/", 0) == 0) path = path.substr(6);
    if (path.empty() || path.front() != '/') path = "/" + path;
    return QString::fromStdString(path);
}

namespace {

// Plain text is forced because file names reach these labels, and a name that looks like markup
// would otherwise be rendered as rich text.
QLabel* selectableLabel(const QString& value, const QFont& font, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(value, parent);
    label->setFont(font);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setCursor(Qt::IBeamCursor);
    QPalette colours = label->palette();
    colours.setColor(QPalette::WindowText, colour);
    label->setPalette(colours);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

// Changes a copy of the label's own palette, which leaves its other colour roles as they were.
void setTextColour(QLabel* label, const QColor& colour) {
    QPalette colours = label->palette();
    colours.setColor(QPalette::WindowText, colour);
    label->setPalette(colours);
}

// The header's folder symbol in the secondary colour, padded 3 in its 26-point frame.
class InfoCardFolderIcon final : public QWidget {
public:
    explicit InfoCardFolderIcon(QWidget* parent) : QWidget(parent) { setFixedSize(26, 26); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        Symbols::paint(painter, QRectF(rect()).adjusted(3, 3, -3, -3), "folder.fill", 20, palette::secondaryText());
    }
};

}  // namespace

// The subject decides the layout: a string is a folder's path, otherwise it holds a file's item.
// The card gets no position here; place() does that.
BrowserInfoCard::BrowserInfoCard(AppShellState& shell, BrowserInfoTarget target, QWidget* parent)
    : QWidget(parent), shell_(shell), target_(std::move(target)) {
    setObjectName("browser.info.card");
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
    // The card's column: header, divider, fact rows and, for a folder, the size note; 16 in, 12 apart.
    content_ = new QWidget(this);
    // This column lays out only the content widget. The card itself has no layout, because it also
    // covers the arrow, and place() sets the content's geometry by hand.
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    QString name;
    if (const auto* folder = std::get_if<std::string>(&target_.subject)) {
        // The part after the last slash: "inbox/Reports" gives "Reports", and a path without a
        // slash is used whole.
        name = QString::fromStdString(folder->substr(folder->rfind('/') == std::string::npos ? 0 : folder->rfind('/') + 1));
        header->addWidget(new InfoCardFolderIcon(content_), 0, Qt::AlignVCenter);
    } else {
        const VaultItem& item = std::get<VaultItem>(target_.subject);
        name = QString::fromStdString(item.name);
        auto* icon = new CachedThumbnailView(shell_, 26, content_);
        icon->setObjectName("browser.info.icon");
        icon->setFillsAndRounds(4);
        const QString extension = QString::fromStdString(item.fileExtension).toUpper();
        // The extension is captured by value because the placeholder is painted long after this
        // constructor's locals are gone.
        icon->setPlaceholder([extension](QPainter& painter, const QRectF& box) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(palette::withOpacity(palette::secondaryText(), 0.1));
            painter.drawPath(continuousRoundedRect(box, 4));
            painter.setPen(palette::secondaryText());
            painter.setFont(uiFont(7, QFont::Medium));
            painter.drawText(box, Qt::AlignCenter | Qt::TextSingleLine,
                             painter.fontMetrics().elidedText(extension, Qt::ElideRight, int(box.width())));
        });
        // A picture the caches do not hold yet is asked of the shell, for the kinds that have one.
        if (thumbnails::showsPreviewImage(item.fileExtension))
            icon->setCacheMissAction([shell = &shell_, item] { shell->loadThumbnail(item); });
        // Set last, so that the placeholder and the miss action are in place for any lookup this
        // starts.
        icon->setItem(item);
        header->addWidget(icon, 0, Qt::AlignVCenter);
    }
    nameLabel_ = selectableLabel(name, uiFont(14, QFont::DemiBold), palette::primaryText(), content_);
    nameLabel_->setObjectName("browser.info.name");
    nameLabel_->setMaximumHeight(2 * QFontMetrics(nameLabel_->font()).lineSpacing());  // at most two lines
    header->addWidget(nameLabel_, 1, Qt::AlignVCenter);
    column->addLayout(header);
    divider_ = new QWidget(content_);
    divider_->setFixedHeight(1);
    column->addWidget(divider_);
    // The labels are stored in row order, which showValues() relies on to match them with new
    // values.
    for (const auto& [label, value] : rows()) {
        auto* row = new QHBoxLayout;
        row->setSpacing(12);
        auto* title = new QLabel(label, content_);
        title->setFont(uiFont(11));
        title->setFixedWidth(62);
        title->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        setTextColour(title, palette::secondaryText());
        auto* shown = selectableLabel(value, uiFont(11), palette::primaryText(), content_);
        row->addWidget(title, 0, Qt::AlignTop);
        row->addWidget(shown, 1, Qt::AlignTop);
        column->addLayout(row);
        titleLabels_.push_back(title);
        valueLabels_.push_back(shown);
    }
    if (const auto* folder = std::get_if<std::string>(&target_.subject)) {
        auto* note = new QHBoxLayout;
        note->setSpacing(6);
        refreshIndicator_ = new ImportReceptionRing(content_);  // the small spinning indicator
        refreshIndicator_->setObjectName("browser.info.refreshing");
        sizeNote_ = new QLabel(content_);
        sizeNote_->setObjectName("browser.info.sizeNote");
        sizeNote_->setFont(uiFont(10));
        sizeNote_->setWordWrap(true);
        setTextColour(sizeNote_, palette::secondaryText());
        note->addWidget(refreshIndicator_, 0, Qt::AlignVCenter);
        note->addWidget(sizeNote_, 1, Qt::AlignVCenter);
        column->addLayout(note);
        // Set before the request goes out, so that an answer arriving at once still leaves the
        // flag false.
        isRefreshingFolderSize_ = true;
        showRefreshState();
        // The card may be closed before the answer comes; the guarded pointer turns null then and
        // the callback does nothing.
        QPointer<BrowserInfoCard> self(this);
        shell_.refreshDirectorySize(*folder, [self](std::optional<std::int64_t>) {
            if (!self) return;
            // The byte count handed in is ignored: showValues() reads the size through rows() from
            // the shell's cache. The note changes even when no size was found.
            self->isRefreshingFolderSize_ = false;
            self->showRefreshState();
            self->showValues();
        });
    }
    column->addStretch(1);
    // With the card as context, the connection ends when the card is destroyed.
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        if (name == "directorySizeCache") showValues();
    });
    // The shadow of the card: black at 16 %, radius 4, 2 below.
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(QColor(0, 0, 0, 41));
    shadow->setBlurRadius(8);
    shadow->setOffset(0, 2);
    setGraphicsEffect(shadow);
}

// A file's card has no note or indicator, so there is nothing to switch.
void BrowserInfoCard::showRefreshState() {
    if (!sizeNote_) return;
    refreshIndicator_->setVisible(isRefreshingFolderSize_);
    sizeNote_->setText(text(isRefreshingFolderSize_ ? "正在后台更新大小…" : "大小来自数据库记录，不含回收站项目"));
}

// Pairs rows and labels by index. This holds because the target isn't changed after construction,
// and one kind of subject gives the same number of rows each time: three for a folder, five for a
// file.
void BrowserInfoCard::showValues() {
    const auto values = rows();
    for (size_t i = 0; i < values.size() && i < valueLabels_.size(); ++i)
        if (valueLabels_[i]->text() != values[i].second) valueLabels_[i]->setText(values[i].second);
}

// Builds the rows afresh on each call from the shell's cache and the current language, so a caller
// gets the present values and not those the card opened with.
std::vector<std::pair<QString, QString>> BrowserInfoCard::rows() const {
    std::vector<std::pair<QString, QString>> rows;
    const std::string locale = L10n::appLocale().identifier;
    if (const auto* folder = std::get_if<std::string>(&target_.subject)) {
        rows.emplace_back(text("种类"), text("文件夹"));
        const auto& sizes = shell_.directorySizeCache();
        auto it = sizes.find(*folder);
        // The dash stands for a folder that isn't in the cache or has no byte count yet. Presence
        // is what is tested, so a known size of 0 is shown as a size.
        rows.emplace_back(text("总大小"), it != sizes.end() && it->second.byteCount
                                              ? QString::fromStdString(L10n::byteCountString(*it->second.byteCount))
                                              : QStringLiteral("—"));
        rows.emplace_back(text("位置"), browserLocationText(*folder));
        return rows;
    }
    const VaultItem& item = std::get<VaultItem>(target_.subject);
    auto date = [&](std::optional<std::int64_t> time) {
        // An empty result, whatever led to it, is shown as the "unknown" text instead of a blank
        // row.
        const std::string formatted = formatVaultDateTime(time, locale);
        return formatted.empty() ? text("未知") : QString::fromStdString(formatted);
    };
    rows.emplace_back(text("種類"), item.fileExtension.empty() ? text("文件")
                                                               : QString::fromStdString(item.fileExtension).toUpper());
    rows.emplace_back(text("大小"), QString::fromStdString(L10n::byteCountString(item.sizeBytes)));
    rows.emplace_back(text("创建日期"), date(item.fileCreatedAt));
    rows.emplace_back(text("修改日期"), date(item.fileModifiedAt));
    rows.emplace_back(text("位置"), browserLocationText(item.managedPath));
    return rows;
}

// The anchor and placement are stored even when the card hides, so frame() reports nothing for a
// hidden card and the next paint uses the new pair.
void BrowserInfoCard::place(const QRectF& anchor, const std::optional<BrowserInfoPlacement::Result>& placement) {
    anchor_ = anchor;
    placement_ = placement;
    if (!placement) {
        hide();
        return;
    }
    const QRectF arrowBounds = browserInfoArrow(anchor, *placement).boundingRect();
    // Must come before the content and the button are placed, as both subtract the new pos(). For
    // a card at (418, 150) whose arrow tip is at x 402, the widget starts at (398, 146) and the
    // content at (20, 4) within it.
    setGeometry(placement->frame.united(arrowBounds).toAlignedRect().adjusted(-4, -4, 4, 6));
    content_->setGeometry(placement->frame.translated(-QPointF(pos())).toAlignedRect());
    // The button is 24 square and sits 5 in from the card's top and right edges. It is raised so
    // that the content doesn't cover it.
    if (closeButton_) {
        const QPointF corner = placement->frame.topRight() - QPointF(pos()) + QPointF(-5 - 24, 5);
        closeButton_->setGeometry(QRect(corner.toPoint(), QSize(24, 24)));
        closeButton_->raise();
    }
    show();
    raise();
    // The arrow can change while the geometry stays the same, and then only this asks for a
    // repaint.
    update();
}

// Call it before place(), which gives the button its geometry; a child added to a widget already
// on screen also stays hidden until it is shown. The action is called unchecked, so it must not be
// empty.
void BrowserInfoCard::setCloseAction(std::function<void()> action) {
    auto* button = new QToolButton(this);
    button->setObjectName("browser.info.close");
    button->setAutoRaise(true);
    button->setCursor(Qt::ArrowCursor);
    button->setAccessibleName(QString::fromStdString(L10n::localizedString("关闭", L10n::currentLanguageCode())));
    button->setIconSize(QSize(10, 10));
    connect(button, &QToolButton::clicked, this, [action = std::move(action)] { action(); });
    closeButton_ = button;
    tintCloseButton();
}

void BrowserInfoCard::tintCloseButton() {
    // Drawn again only when the colour or the pixel ratio it was drawn for changed.
    auto* button = qobject_cast<QToolButton*>(closeButton_);
    if (!button) return;
    const QColor tint = palette::secondaryText();
    // An opaque mid grey at ratio 2 gives "#ff808080@2".
    const QString key = tint.name(QColor::HexArgb) + QLatin1Char('@') + QString::number(devicePixelRatioF());
    // This runs on every paint of a placed card, and setting an icon asks for a repaint, so
    // without the early return painting could keep triggering itself.
    if (key == closeIconKey_) return;
    closeIconKey_ = key;
    button->setIcon(QIcon(Symbols::pixmap("xmark", 10, tint, devicePixelRatioF(), 2.6)));
}

void BrowserInfoCard::paintEvent(QPaintEvent*) {
    if (!placement_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // From here on the painter works in page coordinates, the ones the placement and the anchor
    // are stored in.
    painter.translate(-QPointF(pos()));
    // The card and its arrow in one fill of the card colour; the effect lays the shadow under both.
    QPainterPath shape = continuousRoundedRect(placement_->frame, 12);
    shape.addPolygon(browserInfoArrow(anchor_, *placement_));
    // With this rule, card and arrow count as filled even where they overlap; simplifying then
    // merges them into one outline without a seam at the arrow's base.
    shape.setFillRule(Qt::WindingFill);
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette::themeSubtleFillColor());
    painter.drawPath(shape.simplified());
    // The colours follow the look at paint time.
    const QPointF divider = QPointF(divider_->mapTo(this, QPoint(0, 0))) + QPointF(pos());
    // The divider widget only reserves the space in the column; its line is drawn here. Its
    // position is mapped to the card and then moved by pos() to suit the shifted painter.
    painter.setBrush(palette::themeBorderColor());
    painter.drawRect(QRectF(divider, QSizeF(divider_->width(), 1)));
    const QColor primary = palette::primaryText(), secondary = palette::secondaryText();
    // The name's colour shows whether the labels still carry an older look. Palettes are touched
    // only then, because each change asks for another repaint.
    if (nameLabel_->palette().color(QPalette::WindowText) != primary) {
        setTextColour(nameLabel_, primary);
        for (auto* label : valueLabels_) setTextColour(label, primary);
        for (auto* label : titleLabels_) setTextColour(label, secondary);
        if (sizeNote_) setTextColour(sizeNote_, secondary);
    }
    tintCloseButton();
}

}  // namespace tessaril::ui::browser
