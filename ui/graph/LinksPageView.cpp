#include "ui/graph/LinksPageView.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDialog>
#include <QDrag>
#include <QFileDialog>
#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "graph/layout/RelationshipMapLayout.hpp"
#include "localization/L10n.hpp"
#include "platform/OpenWith.hpp"
#include "sharing/phone/PhoneImportModel.hpp"
#include "ui/browser/CachedThumbnailView.hpp"
#include "ui/files/FilesPageActions.hpp"
#include "ui/graph/DrawerResizeHandle.hpp"
#include "ui/graph/GraphView.hpp"
#include "ui/graph/RelationshipScene.hpp"
#include "ui/graph/SceneCoordinates.hpp"
#include "ui/graph/SceneShellWiring.hpp"
#include "ui/kit/Glass.hpp"
#include "ui/kit/LoadingOverlay.hpp"
#include "ui/kit/RelationshipGraphFind.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/sharing/PhoneImportPopover.hpp"
#include "ui/sharing/ShareViews.hpp"

namespace tessaril::ui::links {

namespace fs = std::filesystem;
using namespace palette;

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}
QString text(const char* key) {
    return qs(L10n::localizedString(key, L10n::currentLanguageCode()));
}
graph::ArrowDirection graphArrow(tessaril::BrowserArrow arrow) {
    switch (arrow) {
    case tessaril::BrowserArrow::up: return graph::ArrowDirection::up;
    case tessaril::BrowserArrow::down: return graph::ArrowDirection::down;
    case tessaril::BrowserArrow::left: return graph::ArrowDirection::left;
    case tessaril::BrowserArrow::right: break;
    }
    return graph::ArrowDirection::right;
}
QString templated(const char* key, const std::vector<std::string>& arguments) {
    return qs(L10n::fillPlaceholders(L10n::localizedTemplate(key, L10n::currentLanguageCode(), arguments),
                                     arguments));
}

QPainterPath roundedPath(const QRectF& rect, double radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

// A painted glass background for a floating control.
class GlassBox : public QWidget {
public:
    GlassBox(const char* name, double radius, QWidget* parent) : QWidget(parent), radius_(radius) {
        setObjectName(name);
        setAttribute(Qt::WA_TranslucentBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const double r = radius_ < 0 ? height() / 2.0 : radius_;
        paintGlass(p, roundedPath(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), r), themePanelSurfaceColor(),
                   GlassRole::floating);
    }

private:
    double radius_;
};

// A 28 × 28 icon button of the floating controls.
QPushButton* iconButton(const char* name, const QString& glyph, const QString& tip, QWidget* parent) {
    auto* button = new QPushButton(glyph, parent);
    button->setObjectName(name);
    button->setFixedSize(28, 28);
    button->setFlat(true);
    button->setToolTip(tip);
    // The glyph is no name to hear: the tip says what the button does.
    if (!tip.isEmpty()) button->setAccessibleName(tip);
    button->setFont(uiFont(17));
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; color: %1; background: transparent; }"
                                         "QPushButton:hover { color: %2; }"
                                         "QPushButton:disabled { color: %3; }")
                              .arg(withOpacity(secondaryText(), 0.75).name(QColor::HexArgb),
                                   secondaryText().name(QColor::HexArgb),
                                   withOpacity(secondaryText(), 0.35).name(QColor::HexArgb)));
    return button;
}

QLabel* label(const char* name, const QString& value, double size, QWidget* parent,
              QFont::Weight weight = QFont::Normal) {
    auto* result = new QLabel(value, parent);
    result->setObjectName(name);
    result->setFont(uiFont(size, weight));
    return result;
}

std::optional<std::vector<std::string>> droppedGraphItems(const QMimeData* mime) {
    if (!mime || !mime->hasFormat(kGraphItemsMime)) return std::nullopt;
    return graph::graphItemIDs(mime->data(kGraphItemsMime).toStdString());
}

// The link-inspection lines from the selected drawer tile to the nodes its file is linked to. Only the thin
// strokes around manual lines take clicks (double click or menu: disconnect).
class InspectionOverlay final : public QWidget {
public:
    InspectionOverlay(LinksPageModel& model, QWidget* parent) : QWidget(parent), model_(model) {
        setObjectName("links.inspection");
        setAttribute(Qt::WA_TranslucentBackground);
    }
    void setLines(QPointF anchor, QRectF tile, std::vector<DrawerInspectionSegment> segments, QRectF clip) {
        anchor_ = anchor;
        tile_ = tile;
        segments_ = std::move(segments);
        clip_ = clip;
        QRegion region;
        for (const auto& segment : segments_)
            if (segment.isManual) region += hitPath(segment).toFillPolygon().toPolygon();
        if (region.isEmpty()) region = QRegion(-2, -2, 1, 1);
        setMask(region);
        update();
    }
    const std::vector<DrawerInspectionSegment>& segments() const { return segments_; }
    std::pair<QPointF, QPointF> ends(const DrawerInspectionSegment& segment) const {
        const QPointF delta = segment.target - anchor_;
        const double distance = std::max(std::hypot(delta.x(), delta.y()), 1.0);
        const QPointF unit = delta / distance;
        const QPointF start(anchor_.x() + unit.x() * tile_.width() * 0.5,
                            anchor_.y() + unit.y() * tile_.height() * 0.5);
        return {start, segment.target - unit * segment.targetRadius};
    }

protected:
    QPainterPath hitPath(const DrawerInspectionSegment& segment) const {
        const auto [from, to] = ends(segment);
        QPainterPath line(from);
        line.lineTo(to);
        QPainterPathStroker stroker;
        stroker.setWidth(14);
        return stroker.createStroke(line);
    }
    std::optional<std::string> manualAt(QPointF p) const {
        for (const auto& segment : segments_)
            if (segment.isManual && hitPath(segment).contains(p)) return segment.linkID;
        return std::nullopt;
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        for (const auto& segment : segments_) {
            const auto [from, to] = ends(segment);
            QPen pen(segment.isManual ? withOpacity(QColor(10, 132, 255), 0.85)
                                      : withOpacity(QColor(142, 142, 147), 0.75),
                     2.5);
            pen.setCapStyle(Qt::FlatCap);
            if (!segment.isManual) pen.setDashPattern({5 / 2.5, 4 / 2.5});
            p.setPen(pen);
            p.drawLine(from, to);
        }
    }
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        if (const auto id = manualAt(event->position())) model_.disconnectManualLink(*id);
    }
    void contextMenuEvent(QContextMenuEvent* event) override {
        const auto id = manualAt(event->pos());
        if (!id) return;
        QMenu menu(this);
        menu.setObjectName("links.inspectionMenu");
        menu.addAction(text("断开连接"), this, [this, linkID = *id] { model_.disconnectManualLink(linkID); });
        menu.exec(event->globalPos());
    }

private:
    LinksPageModel& model_;
    QPointF anchor_;
    QRectF tile_;
    QRectF clip_;
    std::vector<DrawerInspectionSegment> segments_;
};

// The dragged nodes while they touch a drawer: their links as lines and their pictures at their on-screen
// size, over the drawers, in the canvas's view points shifted by `offset`. Takes no input.
class DrawerDragPreviewOverlay final : public QWidget {
public:
    explicit DrawerDragPreviewOverlay(QWidget* parent) : QWidget(parent) {
        setObjectName("links.drawerDragPreview");
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_TranslucentBackground);
        hide();
    }
    void setPreview(std::vector<canvas::GraphDrawerDragPreview> previews,
                    std::vector<canvas::GraphDrawerDragLine> lines, QPointF offset) {
        previews_ = std::move(previews);
        lines_ = std::move(lines);
        offset_ = offset;
        setVisible(!previews_.empty() || !lines_.empty());
        raise();
        update();
    }
    const std::vector<canvas::GraphDrawerDragPreview>& previews() const { return previews_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(offset_);
        for (const auto& line : lines_) {
            QPen pen(line.color, line.width);
            pen.setCapStyle(Qt::FlatCap);
            if (!line.dash.empty() && line.width > 0) {
                QList<qreal> pattern;
                for (double d : line.dash) pattern.push_back(d / line.width);
                pen.setDashPattern(pattern);
            }
            p.setPen(pen);
            p.drawLine(line.from, line.to);
        }
        for (const auto& preview : previews_) p.drawImage(preview.frame, preview.image);
    }

private:
    std::vector<canvas::GraphDrawerDragPreview> previews_;
    std::vector<canvas::GraphDrawerDragLine> lines_;
    QPointF offset_;
};

LinkRetraction linkRetraction(const canvas::RelationshipLinkRetraction& drawn) {
    return {drawn.linkID, drawn.center, drawn.remote, drawn.lineWidth, drawn.kind};
}

// What the model reaches of the drawn scene.
class SceneAccess final : public LinksSceneAccess {
public:
    explicit SceneAccess(canvas::RelationshipScene& scene) : scene_(scene) {}
    // The drawn line's ends and width; none for a link the scene does not draw.
    std::optional<LinkRetraction> retractionSnapshot(const std::string& linkID) override {
        const auto snapshot = scene_.retractionSnapshot(linkID);
        if (!snapshot) return std::nullopt;
        return linkRetraction(*snapshot);
    }
    void clearSelection() override { scene_.clearSelection(); }
    void clearHover() override { scene_.setHoveredID(std::nullopt); }
    void focusItem(const std::string& id, bool) override { scene_.focusFindMatch(id, true); }

private:
    canvas::RelationshipScene& scene_;
};

// The scene shared with the find bridge, which holds it weakly.
std::shared_ptr<canvas::RelationshipScene> sharedScene(std::unique_ptr<canvas::RelationshipScene>& owned) {
    return std::shared_ptr<canvas::RelationshipScene>(owned.get(), [](canvas::RelationshipScene*) {});
}

}  // namespace

// MARK: drawer body

namespace {
constexpr double kGridPadding = 18;
constexpr double kRowSpacing = 24;
}  // namespace

DrawerBody::DrawerBody(LinksPageView& page, bool isStash, QWidget* parent)
    : QWidget(parent), page_(page), isStash_(isStash) {
    setObjectName(isStash ? "links.stashDrawer.body" : "links.groupDrawer.body");
    setFocusPolicy(Qt::StrongFocus);
    setAcceptDrops(true);
    setMouseTracking(true);
}

std::optional<std::string> DrawerBody::groupID() const {
    return isStash_ ? std::nullopt : page_.model().openGroupID();
}

void DrawerBody::setItems(std::vector<VaultItem> items, double cell, int columns) {
    items_ = std::move(items);
    cell_ = cell;
    columns_ = std::max(columns, 1);
    const int rows = (static_cast<int>(items_.size()) + columns_ - 1) / columns_;
    setMinimumHeight(static_cast<int>(2 * kGridPadding + rows * cell_ + std::max(rows - 1, 0) * kRowSpacing));
    update();
}

QRectF DrawerBody::tileRect(int index) const {
    const int row = index / columns_;
    const int column = index % columns_;
    return {kGridPadding + column * cell_, kGridPadding + row * (cell_ + kRowSpacing), cell_, cell_};
}

QRectF DrawerBody::thumbnailRect(int index) const {
    const QRectF tile = tileRect(index);
    const double d = page_.model().nodeDiameter(items_[static_cast<std::size_t>(index)].id);
    const double top = tile.top() + (tile.height() - d - 8 - 18) / 2;
    return {tile.center().x() - d / 2, top, d, d};
}

std::optional<int> DrawerBody::indexAt(QPointF point) const {
    for (int i = 0; i < static_cast<int>(items_.size()); ++i)
        if (tileRect(i).contains(point)) return i;
    return std::nullopt;
}

void DrawerBody::recordFrames(int index) {
    // Only laid-out (painted) tiles report their frames, as a lazily built grid would.
    auto& store = page_.model().drawerFrameStore;
    const auto& id = items_[static_cast<std::size_t>(index)].id;
    const QRectF disc = thumbnailRect(index);
    store.tile[id] = tileRect(index);
    store.thumbnail[id] = disc;
    store.item[id] = QRectF(mapTo(&page_, disc.topLeft().toPoint()), disc.size());
}

void DrawerBody::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    p.fillRect(event->rect(), themePanelSurfaceColor());
    p.setRenderHint(QPainter::Antialiasing);
    auto& model = page_.model();
    const QRect visible = event->rect();
    const QColor plate = themeRaisedSurfaceColor();
    // Only the rows in the painted area.
    const double pitch = cell_ + kRowSpacing;
    const int firstRow = std::max(0, static_cast<int>((visible.top() - kGridPadding) / pitch) - 1);
    const int lastRow = static_cast<int>((visible.bottom() - kGridPadding) / pitch) + 1;
    const int end = std::min(static_cast<int>(items_.size()), (lastRow + 1) * columns_);
    for (int i = firstRow * columns_; i < end; ++i) {
        const QRectF tile = tileRect(i);
        if (!tile.intersects(visible)) continue;
        recordFrames(i);
        const auto& item = items_[static_cast<std::size_t>(i)];
        const bool selected = model.selectedDrawerItemIDs().count(item.id) > 0;
        const QRectF disc = thumbnailRect(i);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 20));
        p.drawEllipse(disc.translated(0, 2));
        p.setBrush(plate);
        p.drawEllipse(disc);
        const QRectF inner = disc.adjusted(3, 3, -3, -3);
        if (const auto image = page_.thumbnails().image(item)) {
            // The round picture is made once per picture and size, then only drawn.
            auto& cached = discs_[item.id];
            const QSize size = inner.size().toSize();
            if (cached.key != image->cacheKey() || cached.pixmap.size() != size) {
                QPixmap disc(size);
                disc.fill(Qt::transparent);
                QPainter painter(&disc);
                painter.setRenderHint(QPainter::Antialiasing);
                QPainterPath clip;
                clip.addEllipse(QRectF(QPointF(0, 0), QSizeF(size)));
                painter.setClipPath(clip);
                const QImage scaled =
                    image->scaled(size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
                painter.drawImage(
                    QPointF((size.width() - scaled.width()) / 2.0, (size.height() - scaled.height()) / 2.0),
                    scaled);
                cached = {image->cacheKey(), disc};
            }
            p.drawPixmap(inner.topLeft(), cached.pixmap);
        } else {
            p.setPen(secondaryText());
            p.setFont(uiFont(std::max(11.0, disc.height() * 0.22), QFont::DemiBold));
            const QString kind =
                item.fileExtension.empty() ? QStringLiteral("•") : qs(item.fileExtension).toUpper().left(4);
            p.drawText(inner, Qt::AlignCenter, kind);
        }
        if (selected) {
            p.setPen(QPen(accent(), 4));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(disc.adjusted(-1, -1, 1, 1));
        }
        if (model.renamingDrawerItemID() == item.id) continue;  // the rename field covers the name
        QRectF name(tile.left() + 5, disc.bottom() + 8, tile.width() - 10, 18);
        const QFont font = uiFont(11);
        p.setFont(font);
        const QString elided =
            QFontMetricsF(font).elidedText(qs(item.name), Qt::ElideMiddle, tile.width() - 18);
        if (selected) {
            const double w = QFontMetricsF(font).horizontalAdvance(elided) + 8;
            p.setPen(Qt::NoPen);
            p.setBrush(accent());
            p.drawRoundedRect(QRectF(name.center().x() - w / 2, name.top(), w, name.height()), 4, 4);
            p.setPen(Qt::white);
        } else {
            p.setPen(primaryText());
        }
        p.drawText(name, Qt::AlignCenter, elided);
    }
    if (const auto& marquee = model.marqueeRect()) {
        p.setPen(QPen(accent(), 1));
        p.setBrush(withOpacity(accent(), 0.12));
        p.drawRect(*marquee);
    }
}

void DrawerBody::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    if (event->button() != Qt::LeftButton) return;
    pressPoint_ = event->position();
    pressIndex_ = indexAt(event->position());
    dragging_ = false;
    auto& model = page_.model();
    if (!pressIndex_) return;
    const auto& item = items_[static_cast<std::size_t>(*pressIndex_)];
    const bool wasOnlySelection = model.selectedDrawerItemIDs() == std::set<std::string>{item.id};
    const bool onName = event->position().y() > thumbnailRect(*pressIndex_).bottom() + 4;
    if (onName && wasOnlySelection && event->modifiers() == Qt::NoModifier) {
        model.beginDrawerRename(item);
        return;
    }
    model.selectDrawerItem(item.id, event->modifiers() & Qt::ControlModifier, true);
}

void DrawerBody::mouseMoveEvent(QMouseEvent* event) {
    if (!pressPoint_ || !(event->buttons() & Qt::LeftButton)) return;
    const QPointF delta = event->position() - *pressPoint_;
    if (std::hypot(delta.x(), delta.y()) < 6) return;
    if (pressIndex_ && !dragging_) {
        dragging_ = true;
        startDrag(*pressIndex_);
        pressPoint_.reset();
        return;
    }
    std::set<std::string> shown;
    for (const auto& item : items_) shown.insert(item.id);
    page_.model().updateDrawerMarquee(*pressPoint_, event->position(),
                                      event->modifiers() & Qt::ControlModifier, shown);
    update();
}

void DrawerBody::mouseReleaseEvent(QMouseEvent* event) {
    auto& model = page_.model();
    if (model.isMarqueeDragging()) {
        model.endDrawerMarquee(items_);
    } else if (pressPoint_ && !pressIndex_ && event->button() == Qt::LeftButton) {
        // A click on empty drawer space clears both selections.
        model.resetDrawerSelection();
        if (model.scene) model.scene->clearSelection();
    } else {
        model.endDrawerMarquee(items_);
    }
    pressPoint_.reset();
    pressIndex_.reset();
    update();
}

void DrawerBody::mouseDoubleClickEvent(QMouseEvent* event) {
    const auto index = indexAt(event->position());
    if (!index) return;
    const auto item = items_[static_cast<std::size_t>(*index)];
    page_.model().selectDrawerItem(item.id, false, true);
    page_.shell().openItem(item, std::nullopt, std::vector<std::string>{item.id});
}

bool DrawerBody::eventFilter(QObject* watched, QEvent* event) {
    if (watched == renameField_ && event->type() == QEvent::KeyPress) {
        // Handled here, so that the key does not reach the tiles (Return there would start a new rename).
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Escape) {
            page_.model().cancelDrawerRename();
            return true;
        }
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            page_.model().commitDrawerRename();
            return true;
        }
    }
    if (watched == renameField_ && event->type() == QEvent::FocusOut && page_.model().renamingDrawerItemID())
        page_.model().commitDrawerRename();
    return QWidget::eventFilter(watched, event);
}

void DrawerBody::keyPressEvent(QKeyEvent* event) {
    auto& model = page_.model();
    if (model.renamingDrawerItemID()) return;
    const auto selected = model.selectedDrawerItemID();
    const auto current = std::find_if(items_.begin(), items_.end(),
                                      [&](const VaultItem& i) { return selected && i.id == *selected; });
    if (event->key() == Qt::Key_Space && current != items_.end()) {
        page_.shell().toggleQuickLook(current->managedPath, true);
        return;
    }
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && current != items_.end()) {
        model.beginDrawerRename(*current);
        return;
    }
    if (event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
        return;
    std::optional<MoveDirection> direction;
    switch (event->key()) {
        case Qt::Key_Up:
            direction = MoveDirection::up;
            break;
        case Qt::Key_Down:
            direction = MoveDirection::down;
            break;
        case Qt::Key_Left:
            direction = MoveDirection::left;
            break;
        case Qt::Key_Right:
            direction = MoveDirection::right;
            break;
        default:
            QWidget::keyPressEvent(event);
            return;
    }
    model.moveDrawerSelection(*direction, items_, columns_);
}

void DrawerBody::syncRenameField() {
    auto& model = page_.model();
    const auto& renaming = model.renamingDrawerItemID();
    std::optional<int> index;
    for (int i = 0; renaming && i < static_cast<int>(items_.size()); ++i)
        if (items_[static_cast<std::size_t>(i)].id == *renaming) index = i;
    if (!index) {
        if (renameField_) renameField_->deleteLater();
        renameField_ = nullptr;
        return;
    }
    if (renameField_) return;
    const QRectF tile = tileRect(*index);
    auto* field = new QLineEdit(qs(model.drawerRenameDraft), this);
    field->setObjectName("links.drawerRename");
    field->setFont(uiFont(11));
    field->setAlignment(Qt::AlignCenter);
    const double width = std::min(220.0, std::max(tile.width() - 10, 80.0));
    field->setGeometry(static_cast<int>(tile.center().x() - width / 2),
                       static_cast<int>(thumbnailRect(*index).bottom() + 6), static_cast<int>(width), 22);
    field->selectAll();
    connect(field, &QLineEdit::textChanged, this,
            [this](const QString& value) { page_.model().drawerRenameDraft = value.toStdString(); });
    field->installEventFilter(this);
    renameField_ = field;
    field->show();
    field->setFocus();
}

std::unique_ptr<QMenu> DrawerBody::buildMenu(int index) {
    auto& model = page_.model();
    const auto item = items_[static_cast<std::size_t>(index)];
    auto entries = model.drawerMenu(item, items_, groupID());
    auto owned = std::make_unique<QMenu>(this);
    QMenu& menu = *owned;
    menu.setObjectName("links.drawerMenu");
    std::function<void(QMenu&, const std::vector<DrawerMenuEntry>&)> fill = [&](QMenu& target,
                                                                                const auto& list) {
        for (const auto& entry : list) {
            switch (entry.kind) {
                case DrawerMenuEntry::Kind::divider:
                    target.addSeparator();
                    break;
                case DrawerMenuEntry::Kind::disabled:
                    target.addAction(qs(entry.title))->setEnabled(false);
                    break;
                case DrawerMenuEntry::Kind::action: {
                    auto* action = target.addAction(qs(entry.title));
                    action->setObjectName(qs("links.menu." + entry.id));
                    QObject::connect(action, &QAction::triggered, &target, entry.action);
                    break;
                }
                case DrawerMenuEntry::Kind::submenu: {
                    QMenu* sub = nullptr;
                    if (entry.id == "share") {
                        std::vector<std::string> paths;
                        for (const auto& id : model.actionTargets(item.id, items_))
                            for (const auto& candidate : items_)
                                if (candidate.id == id) paths.push_back(candidate.managedPath);
                        sub = makeFileSharingMenu(page_.shell(), paths, &target);
                        sub->setTitle(qs(entry.title));
                        target.addMenu(sub);
                    } else if (entry.id == "openWith") {
                        sub = target.addMenu(qs(entry.title));
                        AppShellState& shell = page_.shell();
                        auto& cache = model.drawerOpenWithCache();
                        const auto choices = cache.options(item, [&shell, &item] {
                            return OpenWithCache::choicesForFile(shell.managedFileURL(item.managedPath));
                        });
                        const auto& defaultApp = choices.defaultApplication;
                        sub->addAction(defaultApp ? templated("graph.defaultApp", {cache.applicationName(*defaultApp).toStdString()})
                                                  : text("用默认应用打开"),
                                       [&shell, item] { shell.openItemInDefaultApplication(item); });
                        sub->addSeparator();
                        if (choices.otherApplications.empty()) {
                            sub->addAction(text("没有其他可用应用"))->setEnabled(false);
                        } else {
                            for (const auto& application : choices.otherApplications) {
                                QAction* entry = sub->addAction(cache.applicationIcon(application),
                                                                cache.applicationName(application),
                                                                [&shell, item, path = application.desktopFile] {
                                                                    shell.openItemWithApplication(item, path);
                                                                });
                                entry->setData(QString::fromStdString(application.desktopFile.string()));
                            }
                        }
                        sub->addSeparator();
                        sub->addAction(text("选择其他应用…"),
                                       [&shell, item] { shell.chooseApplicationForItem(item); });
                    } else {
                        sub = target.addMenu(qs(entry.title));
                        fill(*sub, entry.entries);
                    }
                    sub->setObjectName(qs("links.menu." + entry.id));
                    break;
                }
            }
        }
    };
    fill(menu, entries);
    return owned;
}

void DrawerBody::openMenu(int index, QPoint globalPosition) {
    const auto menu = buildMenu(index);
    menu->exec(globalPosition);
}

void DrawerBody::contextMenuEvent(QContextMenuEvent* event) {
    if (const auto index = indexAt(event->pos())) openMenu(*index, event->globalPos());
}

void DrawerBody::startDrag(int index) {
    auto& model = page_.model();
    const auto& item = items_[static_cast<std::size_t>(index)];
    std::vector<std::string> ids;
    if (model.selectedDrawerItemIDs().count(item.id))
        ids.assign(model.selectedDrawerItemIDs().begin(), model.selectedDrawerItemIDs().end());
    else
        ids = {item.id};
    const auto payload = graph::graphItemsText(ids);
    auto* mime = new QMimeData;
    mime->setData(kGraphItemsMime, QByteArray::fromStdString(payload));
    mime->setText(qs(payload));
    auto* drag = new QDrag(this);
    drag->setMimeData(mime);
    QPixmap preview(static_cast<int>(thumbnailRect(index).width()) + 20,
                    static_cast<int>(thumbnailRect(index).height()) + 20);
    preview.fill(Qt::transparent);
    {
        QPainter p(&preview);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(themeRaisedSurfaceColor());
        p.setPen(QPen(accent(), 1.5));
        p.drawEllipse(QRectF(10, 10, preview.width() - 20, preview.height() - 20));
    }
    drag->setPixmap(preview);
    model.currentGraphDragItemIDs = ids;
    drag->exec(Qt::CopyAction | Qt::MoveAction);
    model.currentGraphDragItemIDs.clear();
}

void DrawerBody::dragEnterEvent(QDragEnterEvent* event) {
    if (droppedGraphItems(event->mimeData()) && !page_.model().activeGraphDragItemIDs().empty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void DrawerBody::dragMoveEvent(QDragMoveEvent* event) {
    // Tiles take any graph items (they are placed at the tile's item); the panel takes incoming ones.
    if (indexAt(event->position()) || page_.model().isGraphDragIncoming(groupID()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void DrawerBody::dropEvent(QDropEvent* event) {
    auto& model = page_.model();
    const std::string payload = event->mimeData()->data(kGraphItemsMime).toStdString();
    model.groupDrawerDropTargeted = false;
    bool taken = false;
    if (const auto index = indexAt(event->position()))
        taken = model.receiveTileDrop(payload, items_[static_cast<std::size_t>(*index)].id);
    else if (model.isGraphDragIncoming(groupID()))
        taken = model.receiveDrawerDrop(payload, groupID());
    if (taken)
        event->acceptProposedAction();
    else
        event->ignore();
}

// MARK: drawer panel

DrawerPanel::DrawerPanel(LinksPageView& page, bool isStash, QWidget* parent)
    : QWidget(parent), page_(page), isStash_(isStash) {
    setObjectName(isStash ? "links.stashDrawer" : "links.groupDrawer");
    setAttribute(Qt::WA_TranslucentBackground);
    setAcceptDrops(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, isStash ? 0 : 0, 0);
    layout->setSpacing(0);
    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(14, 14, 14, 14);
    title_ = label(isStash ? "links.stashDrawer.title" : "links.groupDrawer.title", {}, 17, header,
                   isStash ? QFont::DemiBold : QFont::Normal);
    count_ = label(isStash ? "links.stashDrawer.count" : "links.groupDrawer.count", {}, 15, header);
    close_ = iconButton(isStash ? "links.stashDrawer.close" : "links.groupDrawer.close", QStringLiteral("✕"),
                        text("关闭"), header);
    close_->setAccessibleName(text("关闭"));
    row->addWidget(title_);
    row->addSpacing(6);
    row->addWidget(count_);
    row->addStretch(1);
    row->addWidget(close_);
    layout->addWidget(header);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setStyleSheet(
        QStringLiteral("color: %1;").arg(withOpacity(secondaryText(), 0.2).name(QColor::HexArgb)));
    layout->addWidget(divider);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(isStash ? "links.stashDrawer.scroll" : "links.groupDrawer.scroll");
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    body_ = new DrawerBody(page, isStash, scroll_);
    // The body is opaque (it fills with the panel's colour), so that scrolling repaints only the body and not
    // the canvas and the panel behind it.
    scroll_->setAutoFillBackground(false);
    scroll_->viewport()->setAutoFillBackground(false);
    body_->setAttribute(Qt::WA_OpaquePaintEvent);
    scroll_->viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    scroll_->setWidget(body_);
    layout->addWidget(scroll_, 1);
    if (!isStash) layout->setContentsMargins(0, 0, 28, 0);
    connect(close_, &QPushButton::clicked, this, [this] { page_.model().closeDrawers(); });
    title_->installEventFilter(this);
    setMouseTracking(true);
    // The grip: the drawer follows a drag at once and snaps to whole rows or columns on release; the arrow
    // keys step one at a time.
    resize_ = new DrawerResizeHandle(isStash, this);
    resize_->setObjectName(isStash ? "links.stashDrawer.resize" : "links.groupDrawer.resize");
    resize_->setAccessibleName(text(isStash ? "调整收纳箱高度" : "调整分组宽度"));
    resize_->setToolTip(resize_->accessibleName());
    resize_->dragged = [this](double translation) {
        auto& model = page_.model();
        (isStash_ ? model.stashResizeTranslation : model.groupResizeTranslation) = translation;
        page_.placeLayers();
    };
    resize_->released = [this](double translation) {
        auto& model = page_.model();
        isStash_ ? model.endStashResize(translation) : model.endGroupResize(translation);
    };
    resize_->stepped = [this](int steps) {
        auto& model = page_.model();
        isStash_ ? model.endStashResize(steps * (model.stashCellSize() + 24))
                 : model.endGroupResize(steps * model.groupCellSize());
    };
}

bool DrawerPanel::eventFilter(QObject* watched, QEvent* event) {
    auto& model = page_.model();
    if (watched == title_ && !isStash_ && model.openGroupID()) {
        const auto groupID = *model.openGroupID();
        if (event->type() == QEvent::MouseButtonDblClick) {
            model.beginGroupRename(groupID, title_->text().toStdString());
            return true;
        }
        if (event->type() == QEvent::ContextMenu) {
            QMenu menu(this);
            menu.setObjectName("links.groupMenu");
            menu.addAction(text("重命名分组"), this, [this, groupID] {
                page_.model().beginGroupRename(groupID, title_->text().toStdString());
            });
            menu.addAction(text("解散分组"), this, [this, groupID] { page_.model().deleteGroup(groupID); });
            menu.exec(static_cast<QContextMenuEvent*>(event)->globalPos());
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void DrawerPanel::refresh() {
    auto& model = page_.model();
    std::vector<VaultItem> items;
    std::optional<std::string> groupID;
    double cell = model.stashCellSize();
    if (isStash_) {
        items = model.stashItems();
        title_->setText(text("收纳箱"));
    } else if (model.openGroupID()) {
        groupID = model.openGroupID();
        items = model.itemsInGroup(*groupID);
        cell = model.groupCellSize();
        for (const auto& group : model.shell().graphGroups.get())
            if (group.id == *groupID) title_->setText(qs(group.name));
    }
    count_->setText(QLocale().toString(static_cast<int>(items.size())));
    const double gridWidth = isStash_ ? width() : width() - 28;
    if (body_->items().empty() && !items.empty()) body_->setFocus();
    body_->setItems(std::move(items), cell, LinksPageModel::gridColumnCount(gridWidth, cell, kGridPadding));
    body_->syncRenameField();
    // A keyboard move or a focus request scrolls its tile into view unless it is already visible.
    if (const auto& request = model.drawerKeyboardRevealRequest();
        request && request->token != revealedToken_) {
        const auto& shown = body_->items();
        for (int i = 0; i < static_cast<int>(shown.size()); ++i) {
            if (shown[static_cast<std::size_t>(i)].id != request->id) continue;
            revealedToken_ = request->token;
            const QRectF tile = body_->tileRect(i);
            const int top = scroll_->verticalScrollBar()->value();
            const bool visible =
                tile.top() - top >= 0 && tile.bottom() - top <= scroll_->viewport()->height() - 60;
            if (!visible)
                scroll_->ensureVisible(static_cast<int>(tile.center().x()),
                                       static_cast<int>(tile.center().y()), 0,
                                       scroll_->viewport()->height() / 2);
        }
    }
    update();
}

QRect DrawerPanel::gripRect() const {
    if (isStash_) return {width() / 2 - 35, 0, 70, 28};
    return {width() - 28, height() / 2 - 35, 28, 70};
}

void DrawerPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(0.9);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // The outline runs along the inner edges only: the stash's left and top, the group's top, right and
    // bottom (the other edges lie against the window's sides). Closed, it is the panel's shape.
    QPainterPath outline;
    if (isStash_) {
        outline.moveTo(r.bottomLeft());
        outline.lineTo(r.left(), r.top() + 16);
        outline.quadTo(r.topLeft(), QPointF(r.left() + 16, r.top()));
        outline.lineTo(r.topRight());
    } else {
        outline.moveTo(r.topLeft());
        outline.lineTo(r.right() - 18, r.top());
        outline.quadTo(r.topRight(), QPointF(r.right(), r.top() + 18));
        outline.lineTo(r.right(), r.bottom() - 18);
        outline.quadTo(r.bottomRight(), QPointF(r.right() - 18, r.bottom()));
        outline.lineTo(r.bottomLeft());
    }
    QPainterPath shape = outline;
    if (isStash_) shape.lineTo(r.bottomRight());
    shape.closeSubpath();
    p.fillPath(shape, themePanelSurfaceColor());
    paintGlass(p, shape, themePanelSurfaceColor(), GlassRole::navigation);
    const auto& model = page_.model();
    const bool lit = model.groupDrawerDropTargeted;
    p.setPen(QPen(lit ? accent() : withOpacity(secondaryText(), 0.2), lit ? 3 : 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(outline);
}

void DrawerPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    resize_->move(gripRect().topLeft());
    resize_->raise();
    refresh();
}

void DrawerPanel::enterEvent(QEnterEvent*) {
    if (page_.model().scene) page_.model().scene->clearHover();
}

void DrawerPanel::dragEnterEvent(QDragEnterEvent* event) {
    if (droppedGraphItems(event->mimeData()) && !page_.model().activeGraphDragItemIDs().empty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void DrawerPanel::dragMoveEvent(QDragMoveEvent* event) {
    auto& model = page_.model();
    const auto groupID = isStash_ ? std::nullopt : model.openGroupID();
    const bool incoming = model.isGraphDragIncoming(groupID);
    if (model.groupDrawerDropTargeted != incoming) {
        model.groupDrawerDropTargeted = incoming;
        update();
    }
    if (incoming)
        event->acceptProposedAction();
    else
        event->ignore();
}

void DrawerPanel::dragLeaveEvent(QDragLeaveEvent*) {
    page_.model().groupDrawerDropTargeted = false;
    update();
}

void DrawerPanel::dropEvent(QDropEvent* event) {
    auto& model = page_.model();
    model.groupDrawerDropTargeted = false;
    const auto groupID = isStash_ ? std::nullopt : model.openGroupID();
    if (model.isGraphDragIncoming(groupID) &&
        model.receiveDrawerDrop(event->mimeData()->data(kGraphItemsMime).toStdString(), groupID))
        event->acceptProposedAction();
    else
        event->ignore();
    update();
}

// MARK: stash button

void SpringValue::follow(double target, graph::DampedSpring spring, bool reduceMotion) {
    // The spring's path is proportional to the distance it covers.
    animate(target, spring.settlingDuration(), reduceMotion, [spring](double elapsed) { return spring.value(1, 0, elapsed); });
}

void SpringValue::ease(double target, double seconds, bool reduceMotion) {
    animate(target, seconds, reduceMotion, [seconds](double elapsed) {
        return QEasingCurve(QEasingCurve::InOutQuad).valueForProgress(std::clamp(elapsed / seconds, 0.0, 1.0));
    });
}

void SpringValue::animate(double target, double seconds, bool reduceMotion, std::function<double(double)> fraction) {
    if (target == target_) return;
    target_ = target;
    if (reduceMotion || seconds <= 0) {
        runner_.remove(key_);
        value_ = target;
        if (changed_) changed_();
        return;
    }
    const double from = value_;
    runner_.run(
        key_, seconds,
        [this, from, target, fraction = std::move(fraction)](double elapsed) {
            value_ = from + (target - from) * fraction(elapsed);
            if (changed_) changed_();
        },
        [this, target] {
            value_ = target;
            if (changed_) changed_();
        });
}

StashButton::StashButton(LinksPageView& page, QWidget* parent) : QWidget(parent), page_(page) {
    setObjectName("links.stashButton");
    setAttribute(Qt::WA_TranslucentBackground);
    setAcceptDrops(true);
    setFixedSize(104, 104);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(text("收纳箱"));
    setFocusPolicy(Qt::TabFocus);
}

void StashButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    auto& model = page_.model();
    // While the stash drawer is open the button shrinks into the bottom-right corner and fades.
    const double presence = page_.stashButtonPresence();
    p.setOpacity(std::clamp(presence, 0.0, 1.0));
    p.translate(width() + 18 * (1 - presence), height() + 18 * (1 - presence));
    p.scale(std::max(presence, 0.01), std::max(presence, 0.01));
    p.translate(-width(), -height());
    const double scale = page_.stashButtonScale();
    p.translate(width() / 2.0, height() / 2.0);
    p.scale(scale, scale);
    p.rotate(page_.stashButtonRotation());
    const QRectF circle(-43, -43, 86, 86);
    // The soft shadow disc under the glass.
    QRadialGradient shadow(QPointF(0, 2), 47);
    shadow.setColorAt(0, QColor(0, 0, 0, 20));
    shadow.setColorAt(0.86, QColor(0, 0, 0, 20));
    shadow.setColorAt(1, QColor(0, 0, 0, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(shadow);
    p.drawEllipse(QPointF(0, 2), 47, 47);
    QPainterPath path;
    path.addEllipse(circle);
    paintGlass(p, path, themePanelSurfaceColor(), GlassRole::floating);
    if (model.stashDropTargeted) {
        p.setPen(QPen(accent(), 4));
        p.drawEllipse(circle);
        p.setPen(QPen(withOpacity(accent(), 0.65), 2));
        p.drawEllipse(QRectF(-50, -50, 100, 100));
    } else if (hasFocus()) {
        p.setPen(QPen(accent(), 2));
        p.drawEllipse(circle.adjusted(1, 1, -1, -1));
    } else {
        p.setPen(QPen(withOpacity(secondaryText(), 0.16), 0.5));
        p.drawEllipse(circle);
    }
    p.setPen(primaryText());
    p.setFont(uiFont(15));
    p.drawText(QRectF(-43, -22, 86, 22), Qt::AlignHCenter | Qt::AlignBottom,
               QLocale().toString(model.stashDisplayedCount()));
    p.setFont(uiFont(11, QFont::DemiBold));
    p.drawText(QRectF(-43, 3, 86, 18), Qt::AlignHCenter | Qt::AlignTop, text("收纳箱"));
}

void StashButton::enterEvent(QEnterEvent*) {
    page_.model().setStashHovered(true);
}
void StashButton::leaveEvent(QEvent*) {
    page_.model().setStashHovered(false);
}

void StashButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        page_.model().openStashDrawer();
}

void StashButton::keyPressEvent(QKeyEvent* event) {
    const bool press = event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (!press || event->modifiers() != Qt::NoModifier || event->isAutoRepeat()) return QWidget::keyPressEvent(event);
    page_.model().openStashDrawer();
}

void StashButton::dragEnterEvent(QDragEnterEvent* event) {
    if (droppedGraphItems(event->mimeData()) && !page_.model().activeGraphDragItemIDs().empty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void StashButton::dragMoveEvent(QDragMoveEvent* event) {
    auto& model = page_.model();
    const bool incoming = model.isGraphDragIncoming(std::nullopt);
    if (incoming != model.stashDropTargeted) {
        model.stashDropTargeted = incoming;
        model.setStashHovered(incoming);
    }
    update();
    if (incoming)
        event->acceptProposedAction();
    else
        event->ignore();
}

void StashButton::dragLeaveEvent(QDragLeaveEvent*) {
    page_.model().stashDropTargeted = false;
    update();
}

void StashButton::dropEvent(QDropEvent* event) {
    auto& model = page_.model();
    model.stashDropTargeted = false;
    if (model.isGraphDragIncoming(std::nullopt) &&
        model.receiveDrawerDrop(event->mimeData()->data(kGraphItemsMime).toStdString(), std::nullopt))
        event->acceptProposedAction();
    else
        event->ignore();
    update();
}

// MARK: surface

GraphSurface::GraphSurface(LinksPageView& page, QWidget* parent) : QWidget(parent), page_(page) {
    setObjectName("links.surface");
}

void GraphSurface::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    const QRectF r = rect();
    shape.moveTo(r.right(), r.top());
    shape.lineTo(r.left() + 8, r.top());
    shape.quadTo(r.topLeft(), QPointF(r.left(), r.top() + 8));
    shape.lineTo(r.left(), r.bottom() - 8);
    shape.quadTo(r.bottomLeft(), QPointF(r.left() + 8, r.bottom()));
    shape.lineTo(r.bottomRight());
    shape.closeSubpath();
    p.fillPath(shape, themeChromeColor());
}

void GraphSurface::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    page_.model().graphViewportSize = size();
    page_.placeLayers();
    page_.scheduleRefresh();
}

void GraphSurface::layoutLayers() {
    page_.placeLayers();
}

// MARK: page

QFileDialog* presentLinksImportPanel(AppShellState& shell, const platform::Clock& clock, QWidget* parent) {
    if (!shell.store) return nullptr;
    auto* panel = new QFileDialog(parent);
    panel->setObjectName("links.importPanel");
    panel->setWindowTitle(text("添加文件到 Tessaril"));
    panel->setFileMode(QFileDialog::ExistingFiles);
    panel->setLabelText(QFileDialog::Accept, text("添加"));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(panel, &QFileDialog::filesSelected, panel, [&shell, &clock](const QStringList& chosen) {
        std::vector<std::filesystem::path> urls;
        for (const QString& file : chosen) urls.emplace_back(file.toStdString());
        LinksPageModel::importChosenFiles(shell, urls, clock.now());
    });
    panel->open();
    return panel;
}

LinksPageView::LinksPageView(AppShellState& shell, const platform::Clock& clock, QWidget* parent)
    : QWidget(parent), shell_(shell), clock_(clock) {
    setObjectName("page.links");
    model_ = std::make_unique<LinksPageModel>(shell, clock, this);
    auto& runner = model_->actions();
    const auto repaintButton = [this] {
        if (stashButton_) stashButton_->update();
    };
    const auto replace = [this] {
        if (!findHost_) return;  // the layers are still being made
        placeLayers();
        updateOverlays();
    };
    stashHover_ = std::make_unique<SpringValue>(runner, "view.stashHover", 1, repaintButton);
    stashTilt_ = std::make_unique<SpringValue>(runner, "view.stashTilt", 0, repaintButton);
    stashReceipt_ = std::make_unique<SpringValue>(runner, "view.stashReceipt", 1, repaintButton);
    stashPresence_ = std::make_unique<SpringValue>(runner, "view.stashPresence", 0, replace);
    groupPresence_ = std::make_unique<SpringValue>(runner, "view.groupDrawer", 0, replace);
    stashDrawerPresence_ = std::make_unique<SpringValue>(runner, "view.stashDrawer", 0, replace);
    tagPresence_ = std::make_unique<SpringValue>(runner, "view.tagPanel", 0, [this] {
        if (tagPanel_) updateTagPanel();
    });
    settingsPresence_ = std::make_unique<SpringValue>(runner, "view.settingsPanel", 0, replace);
    noticePresence_ = std::make_unique<SpringValue>(runner, "view.notice", 0, replace);
    findPresence_ = std::make_unique<SpringValue>(runner, "view.findBar", 0, replace);
    scene_ = std::make_unique<canvas::RelationshipScene>(clock);
    sceneAccess_ = std::make_shared<SceneAccess>(*scene_);
    model_->scene = sceneAccess_.get();
    thumbnails_ = std::make_unique<browser::BrowserThumbnails>(shell);
    model_->findBridge.attach(sharedScene(scene_));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    tagPanel_ = new files::TagFilterInlinePanel(shell_, this, true);
    tagPanel_->setObjectName("links.tags.panel");
    layout->addWidget(tagPanel_);
    surface_ = new GraphSurface(*this, this);
    layout->addWidget(surface_, 1);

    canvas_ = new canvas::GraphView(*scene_, clock, surface_);
    buildStatusLayers();
    buildSettingsPanel();
    buildZoomCluster();
    loading_ = new QWidget(surface_);
    loading_->setObjectName("links.loading");
    loading_->setAutoFillBackground(true);
    loadingPanel_ = new LoadingIndicatorPanel(text("正在加载…"), loading_);
    notice_->raise();
    groupDrawer_ = new DrawerPanel(*this, false, surface_);
    stashDrawer_ = new DrawerPanel(*this, true, surface_);
    stashButton_ = new StashButton(*this, surface_);
    inspection_ = new InspectionOverlay(*model_, surface_);
    dragPreview_ = new DrawerDragPreviewOverlay(surface_);
    findHost_ = new QWidget(surface_);
    findHost_->setObjectName("links.findHost");
    new QVBoxLayout(findHost_);
    findHost_->layout()->setContentsMargins(0, 0, 0, 0);
    undoCapsule_->raise();

    // Scene callbacks.
    auto& scene = *scene_;
    scene.connect = [this](const std::string& center, const std::vector<std::string>& ids,
                           const std::optional<graph::RelationshipDropSeparation>& separation) {
        model_->connectItems(center, ids, separation);
    };
    scene.disconnectMany = [this](const std::string& node,
                                  const std::optional<std::vector<std::string>>& targets) {
        std::vector<LinkRetraction> retractions;
        for (const auto& link : shell_.allLinks.get()) {
            if (link.kind != ItemLink::Kind::manual ||
                (link.sourceItemID != node && link.targetItemID != node))
                continue;
            if (auto snapshot = sceneAccess_->retractionSnapshot(link.id)) retractions.push_back(*snapshot);
        }
        model_->proposeBulkDisconnection(node, targets, std::move(retractions));
    };
    // The drawn links of trashed items are taken before they go and pulled back once they are gone.
    scene.trash = [this](const std::vector<std::string>& ids) {
        std::vector<TrashRetractionSnapshot> snapshots;
        for (const auto& snapshot : scene_->trashSnapshots(std::set<std::string>(ids.begin(), ids.end())))
            snapshots.push_back({snapshot.removedItemID, linkRetraction(snapshot.link)});
        model_->moveItemsToTrash(ids, snapshots);
    };
    scene.trashDrop = scene.trash;
    scene.rename = [this](const VaultItem& item, const std::string& name) {
        if (shell_.store) shell_.renameItem(item, name, shell_.store);
    };
    scene.open = [this](const VaultItem& item, const std::vector<std::string>& order) {
        shell_.openItem(item, std::nullopt, order);
    };
    scene.favorite = [this](const std::string& id) { shell_.toggleFavorite(id); };
    scene.layoutApplied = [this](const canvas::RelationshipScene::PositionMap& positions, bool report) {
        std::map<std::string, GraphPoint> placed;
        for (const auto& [id, p] : positions) placed[id] = GraphPoint{p.x, p.y};
        std::vector<ItemLink> kept;
        const auto kind = model_->showManualLinks() ? ItemLink::Kind::manual : ItemLink::Kind::semantic;
        for (const auto& link : scene_->displayedLinks())
            if (link.kind == kind) kept.push_back(link);
        shell_.applyGraphLayout(placed, report, kept);
    };
    scene.cameraChanged = [this](graph::Point position, double scale) {
        model_->cameraChanged(position.x, position.y, scale);
    };
    scene.viewportVisibilityChanged = [this](int count, int total, bool final) {
        model_->viewportVisibilityChanged(count, total, final);
    };
    scene.canvasSelectionChanged = [this](const std::set<std::string>& selected) {
        model_->setCanvasSelection(selected);
    };
    scene.drawerSelection = [this] { return model_->selectedDrawerItemIDs(); };
    scene.clearDrawerSelection = [this] {
        if (!model_->selectedDrawerItemIDs().empty()) model_->resetDrawerSelection();
    };
    // The preview's arrow keys walk the graph as the canvas's own arrow keys do, the preview following.
    QPointer<canvas::RelationshipScene> previewed(&scene);
    scene.quickLook = [this, previewed](const VaultItem& item, bool togglesWhenVisible) {
        shell_.toggleQuickLook(item.managedPath, togglesWhenVisible, [previewed](tessaril::BrowserArrow arrow) {
            if (previewed) previewed->moveSelection(graphArrow(arrow), true);
        });
    };
    scene.isQuickLookVisible = [this] { return shell_.isQuickLookVisible(); };
    canvas_->externalDrop = [this](const std::vector<fs::path>& files,
                                   const std::optional<std::string>& target) {
        return model_->externalDrop(files, std::nullopt, target);
    };
    canvas_->restoreItem = [this](const std::vector<std::string>& ids, graph::Point at) {
        model_->restoreItems(ids, at, std::nullopt);
    };
    canvas_->restoreItemToGroup = [this](const std::vector<std::string>& ids, graph::Point at,
                                         const std::string& groupID) { model_->restoreItems(ids, at, groupID); };
    // Groups and drawers.
    scene.placeItems = [this](const std::vector<std::string>& ids, GraphItemPlacement::Location location,
                              const std::optional<std::string>& groupID) {
        model_->placeItems(ids, location, groupID);
    };
    // A drag moves some nodes: only theirs are merged into the stored positions.
    scene.movedBatch = [this](const canvas::RelationshipScene::PositionMap& positions) {
        std::map<std::string, GraphPoint> moved;
        for (const auto& [id, p] : positions) moved[id] = GraphPoint{p.x, p.y};
        shell_.saveGraphNodePositions(moved);
    };
    scene.moveGroups = [this](const std::map<std::string, graph::Point>& positions) {
        std::map<std::string, GraphPoint> moved;
        for (const auto& [id, p] : positions) moved[id] = GraphPoint{p.x, p.y};
        shell_.moveGraphGroups(moved);
    };
    scene.openGroup = [this](const std::string& groupID) { model_->openGroupDrawer(groupID); };
    scene.closeGroup = [this] { model_->closeDrawers(); };
    scene.renameGroup = [this](const std::string& groupID) { model_->beginGroupRename(groupID, ""); };
    scene.dissolveGroup = [this](const std::string& groupID) { model_->deleteGroup(groupID); };
    // Dragged nodes touching the open drawer light its edge; with no drawer open, the stash button.
    scene.drawerContactChanged = [this](bool contact) {
        if (model_->openGroupID() || model_->stashIsOpen()) {
            model_->groupDrawerDropTargeted = contact;
            groupDrawer_->update();
            stashDrawer_->update();
        } else if (model_->stashDropTargeted != contact) {
            model_->stashDropTargeted = contact;
            model_->setStashHovered(contact);
        }
    };
    scene.drawerDragPreviewChanged = [this](const std::vector<canvas::GraphDrawerDragPreview>& previews, bool,
                                            const std::vector<canvas::GraphDrawerDragLine>& lines) {
        const QPointF offset = canvas_->viewport()->mapTo(surface_, QPoint(0, 0));
        static_cast<DrawerDragPreviewOverlay*>(dragPreview_)->setPreview(previews, lines, offset);
    };
    scene.inspectionSegmentsChanged = [this](const std::vector<canvas::DrawerInspectionSegment>& segments) {
        const QPointF offset = canvas_->viewport()->mapTo(surface_, QPoint(0, 0));
        sceneInspectionSegments_.clear();
        for (const auto& segment : segments)
            sceneInspectionSegments_.push_back(
                {segment.linkID, segment.target + offset, segment.targetRadius, segment.isManual});
        updateInspectionSegments();
    };
    scene.tagDrop = [this](const std::vector<std::string>& ids, const std::string& tagID) {
        model_->tagDrop(ids, tagID);
    };
    scene.tagTargetChanged = [this](const std::optional<std::string>& tagID) { model_->tagTargetChanged(tagID); };
    // The node menu's page entries: a new group around the nodes, the stash.
    scene.createGroup = [this](const std::vector<std::string>& ids) {
        graph::Point centre;
        int count = 0;
        for (const auto& id : ids)
            if (auto node = scene_->graph().nodes.find(id); node != scene_->graph().nodes.end()) {
                centre.x += node->second.position.x;
                centre.y += node->second.position.y;
                ++count;
            }
        if (count == 0) return;
        model_->proposeGroup(ids, {centre.x / count, centre.y / count});
    };
    scene.stash = [this](const std::vector<std::string>& ids) {
        model_->placeItems(ids, GraphItemPlacement::Location::stash, std::nullopt);
    };
    // Open With, a copy, sharing, tags, pictures and reading progress are the shell's.
    wireSceneToShell(scene, shell_, this);
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        if (name == QLatin1String("allLinks") || name == QLatin1String("temporaryGraphManualLinkPairs"))
            feedManualPairs();
        if (name == QLatin1String("isLinkTagFilterPanelExpanded")) updateTagPanel();
    });
    feedManualPairs();
    updateTagPanel();
    connect(scene_.get(), &canvas::RelationshipScene::cameraMoved, this,
            [this] { updateInspectionSegments(); });
    canvas_->viewport()->installEventFilter(this);
    // Animations start when the state changes, not with the coalesced repaint after it.
    connect(model_.get(), &LinksPageModel::changed, this, &LinksPageView::followAnimations);
    connect(model_.get(), &LinksPageModel::changed, this, &LinksPageView::scheduleRefresh);
    connect(thumbnails_.get(), &browser::BrowserThumbnails::changed, this, [this] {
        groupDrawer_->body()->update();
        stashDrawer_->body()->update();
    });
    // The organisation is reloaded when the page appears, without the layout notice.
    if (shell_.store) shell_.reloadOrganizationData(false);
    refreshNow();
}

LinksPageView::~LinksPageView() {
    model_->scene = nullptr;
    model_->findBridge.reset();
    // Only a running optimisation is ended: publishing from here reaches views that are being torn down
    // with the window.
    if (shell_.isGraphOptimizing()) shell_.isGraphOptimizing = false;
    delete surface_;
    surface_ = nullptr;
    scene_.reset();
}

void LinksPageView::setPageActive(bool active) {
    model_->setActive(active);
    canvas_->setActive(active);
}

void LinksPageView::buildStatusLayers() {
    undoCapsule_ = new GlassBox("links.undoCapsule", -1, surface_);
    auto* undoRow = new QHBoxLayout(undoCapsule_);
    undoRow->setContentsMargins(14, 9, 14, 9);
    undoRow->setSpacing(10);
    undoText_ = label("links.undoText", {}, 12, undoCapsule_);
    auto* undo = new QPushButton(text("撤销"), undoCapsule_);
    undo->setObjectName("links.undo");
    undo->setFlat(true);
    undo->setFont(uiFont(12, QFont::DemiBold));
    undo->setStyleSheet(QStringLiteral("QPushButton { border: none; color: %1; }").arg(accent().name()));
    connect(undo, &QPushButton::clicked, this, [this] { shell_.undoGraphPlacement(); });
    undoRow->addWidget(undoText_);
    undoRow->addWidget(undo);

    notice_ = new QWidget(surface_);
    notice_->setObjectName("links.outOfView");
    auto* noticeColumn = new QVBoxLayout(notice_);
    noticeColumn->setSpacing(27);
    noticeText_ = label("links.outOfViewText", {}, 20, notice_);
    noticeText_->setAlignment(Qt::AlignCenter);
    auto* recall = new QPushButton(text("一键召回"), notice_);
    recall->setObjectName("links.recall");
    recall->setAccessibleDescription(text("平移画布到最重要的文件，不改变缩放或布局"));
    recall->setFont(uiFont(13, QFont::DemiBold));
    recall->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: white; border-radius: 8px; padding: 7px 18px; }")
            .arg(accent().name()));
    connect(recall, &QPushButton::clicked, this, [this] { model_->recall(); });
    noticeColumn->addWidget(noticeText_);
    noticeColumn->addWidget(recall, 0, Qt::AlignHCenter);

    emptyState_ = new QWidget(surface_);
    emptyState_->setObjectName("links.emptyState");
    emptyState_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* emptyColumn = new QVBoxLayout(emptyState_);
    emptyColumn->setSpacing(8);
    emptyTitle_ = label("links.emptyTitle", {}, 18, emptyState_, QFont::DemiBold);
    emptyHint_ = label("links.emptyHint", {}, 13, emptyState_);
    emptyTitle_->setAlignment(Qt::AlignCenter);
    emptyHint_->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(emptyTitle_);
    emptyColumn->addWidget(emptyHint_);

    receivingBadge_ = new GlassBox("links.receivingBadge", 8, surface_);
    auto* badgeRow = new QHBoxLayout(receivingBadge_);
    badgeRow->setContentsMargins(12, 8, 12, 8);
    receivingText_ = label("links.receivingText", {}, 12, receivingBadge_);
    badgeRow->addWidget(receivingText_);
}

void LinksPageView::buildSettingsPanel() {
    settingsPanel_ = new GlassBox("links.settingsPanel", 16, surface_);
    settingsContent_ = new QWidget(settingsPanel_);
    settingsContent_->setObjectName("links.settingsContent");
    auto* row = new QHBoxLayout(settingsContent_);
    row->setContentsMargins(14, 9, 0, 9);
    row->setSpacing(0);
    auto* block = new QVBoxLayout;
    block->setSpacing(7);
    const auto settingRow = [&](const char* boxName, const char* labelKey, const char* countName,
                                bool semantic, QCheckBox*& box, QLabel*& count) {
        auto* line = new QHBoxLayout;
        line->setSpacing(8);
        box = new QCheckBox(settingsContent_);
        box->setObjectName(boxName);
        box->setAccessibleName(text(labelKey));
        auto* sample = new QLabel(settingsContent_);
        QPixmap pixmap(18 * 2, 4 * 2);
        pixmap.setDevicePixelRatio(2);
        pixmap.fill(Qt::transparent);
        {
            QPainter p(&pixmap);
            p.setRenderHint(QPainter::Antialiasing);
            QPen pen(semantic ? QColor(142, 142, 147) : QColor(10, 132, 255), 1.5);
            pen.setCapStyle(Qt::FlatCap);
            if (semantic) pen.setDashPattern({4 / 1.5, 3 / 1.5});
            p.setPen(pen);
            p.drawLine(QPointF(0, 2), QPointF(18, 2));
        }
        sample->setPixmap(pixmap);
        count = label(countName, {}, 11, settingsContent_);
        count->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText().name()));
        line->addWidget(box);
        line->addWidget(sample);
        line->addWidget(count);
        line->addStretch(1);
        return line;
    };
    block->addLayout(settingRow("links.showManual", "显示手动连接", "links.manualCount", false, showManual_,
                                manualCount_));
    auto* semanticLine = settingRow("links.showSemantic", "显示语义连接", "links.semanticCount", true,
                                    showSemantic_, semanticCount_);
    semanticLimit_ = new QPushButton(settingsContent_);
    semanticLimit_->setObjectName("links.semanticLimit");
    semanticLimit_->setFlat(true);
    semanticLimit_->setFont(uiFont(11));
    semanticLimit_->setStyleSheet(
        QStringLiteral("QPushButton { border: none; color: %1; } QPushButton:hover { color: %2; }")
            .arg(secondaryText().name(), primaryText().name()));
    connect(semanticLimit_, &QPushButton::clicked, this, &LinksPageView::showSemanticLimitList);
    semanticLine->insertWidget(semanticLine->count() - 1, semanticLimit_);
    block->addLayout(semanticLine);
    row->addLayout(block);
    row->addSpacing(14);
    auto* divider = new QFrame(settingsContent_);
    divider->setFrameShape(QFrame::VLine);
    divider->setFixedHeight(28);
    row->addWidget(divider);
    auto* collapse =
        iconButton("links.collapseSettings", QStringLiteral("«"), text("收起连接设置"), settingsContent_);
    collapse->setFixedSize(32, 32);
    collapse->setAccessibleName(text("收起连接设置"));
    row->addWidget(collapse);
    connect(collapse, &QPushButton::clicked, this, [this] {
        model_->isSemanticLimitPresented = false;
        model_->isLinkPanelExpanded = false;
        scheduleRefresh();
    });
    expandSettings_ =
        iconButton("links.expandSettings", QStringLiteral("»"), text("展开连接设置"), settingsPanel_);
    expandSettings_->setAccessibleName(text("展开连接设置"));
    connect(expandSettings_, &QAbstractButton::clicked, this, [this] {
        model_->isLinkPanelExpanded = true;
        scheduleRefresh();
    });
    connect(showManual_, &QCheckBox::toggled, this, [this](bool on) {
        if (on != model_->showManualLinks()) model_->setShowManualLinks(on);
    });
    connect(showSemantic_, &QCheckBox::toggled, this, [this](bool on) {
        if (on != model_->showSemanticLinks()) model_->setShowSemanticLinks(on);
    });
}

void LinksPageView::showSemanticLimitList() {
    auto* menu = new QMenu(this);
    menu->setObjectName("links.semanticLimitList");
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setMinimumWidth(160);
    for (int option : LinksPageModel::semanticLimitOptions()) {
        auto* action = menu->addAction(templated("links.maxPerNode", {std::to_string(option)}));
        action->setObjectName(QStringLiteral("links.semanticLimit.%1").arg(option));
        action->setCheckable(true);
        action->setChecked(option == model_->semanticMaximumPerNode());
        connect(action, &QAction::triggered, this, [this, option] {
            model_->isSemanticLimitPresented = false;
            model_->setSemanticMaximumPerNode(option);
        });
    }
    model_->isSemanticLimitPresented = true;
    connect(menu, &QMenu::aboutToHide, this, [this] { model_->isSemanticLimitPresented = false; });
    menu->popup(semanticLimit_->mapToGlobal(QPoint(0, semanticLimit_->height())));
}

std::unique_ptr<QMenu> LinksPageView::buildCreationMenu() {
    auto menu = std::make_unique<QMenu>(this);
    menu->setObjectName("links.creationMenu");
    auto* note = menu->addAction(text("新建 Markdown 文档"), this,
                                 [this] { shell_.createMarkdownNote("inbox", true); });
    note->setObjectName("links.creationMenu.note");
    note->setEnabled(!shell_.isCreatingNote.get());
    auto* relay = menu->addAction(text("relay.new"), this, [this] {
        if (shell_.isCreatingRelay.get()) return;
        shell_.relayCreationError = std::nullopt;
        shell_.isRelayCreationPresented = true;
    });
    relay->setObjectName("links.creationMenu.relay");
    relay->setEnabled(!shell_.isCreatingRelay.get());
    menu->addSeparator();
    auto* import = menu->addAction(text("导入文件…"), this, [this] { presentLinksImportPanel(shell_, clock_, this); });
    import->setObjectName("links.creationMenu.import");
    auto* phone = menu->addAction(text("从手机导入"), this, [this] {
        if (phoneImport_) return;  // already shown: it stays
        auto* popover =
            new PhoneImportPopover(shell_, PhoneImportModel::shared(), std::nullopt, nullptr, this);
        popover->setObjectName("links.phoneImport");
        popover->setWindowFlags(Qt::Popup);
        popover->setAttribute(Qt::WA_DeleteOnClose);
        popover->adjustSize();
        popover->move(QCursor::pos() - QPoint(popover->width() / 2, 0));
        phoneImport_ = popover;
        popover->show();
    });
    phone->setObjectName("links.creationMenu.phone");
    menu->addSeparator();
    auto* optimize = menu->addAction(text("优化布局"), this, [this] { shell_.optimizeGraphLayout(); });
    optimize->setObjectName("links.creationMenu.optimize");
    optimize->setEnabled(shell_.isGraphLayoutReady.get() && !shell_.isGraphOptimizing.get());
    return menu;
}

QWidget* LinksPageView::tagPanel() const { return tagPanel_; }

void LinksPageView::followAnimations() {
    const auto& model = *model_;
    // The page starts in its state; only later changes move.
    const bool reduce = model.reduceMotion || !animationsPrimed_;
    animationsPrimed_ = true;
    const bool active = model.isActive();
    // The button's swell and tilt rise on a quick spring and settle on a soft one.
    const double hover = model.stashHoverScale();
    stashHover_->follow(hover, hover > 1 ? graph::DampedSpring{0.2, 0.55} : graph::DampedSpring{0.34, 0.45}, reduce);
    stashTilt_->follow(model.stashHoverRotation(),
                       model.stashHoverRotation() != 0 ? graph::DampedSpring{0.2, 0.55} : graph::DampedSpring{0.34, 0.45},
                       reduce);
    const double receipt = model.stashReceiptScale();
    stashReceipt_->follow(receipt, receipt > 1 ? graph::DampedSpring{0.16, 0.55} : graph::DampedSpring{0.32, 0.45}, reduce);
    // Presence follows the drawers alone; the page's activity shows or hides the layers at once.
    stashPresence_->follow(model.stashIsOpen() ? 0 : 1, {0.5, 0.65}, reduce);
    const bool groupOpen = model.openGroupID() &&
                           std::any_of(shell_.graphGroups->begin(), shell_.graphGroups->end(),
                                       [&](const GraphGroup& g) { return g.id == *model.openGroupID(); });
    groupPresence_->follow(groupOpen ? 1 : 0, {0.38, 0.86}, reduce);
    stashDrawerPresence_->follow(model.stashIsOpen() ? 1 : 0, {0.38, 0.86}, reduce);
    tagPresence_->follow(searchFacet(shell_).state().isLinkTagFilterPanelExpanded ? 1 : 0, {0.35, 1.0}, reduce);
    settingsPresence_->ease(model.isLinkPanelExpanded ? 1 : 0, 0.2, reduce);
    const bool showsNotice = active && shell_.isGraphLayoutReady.get() && !shell_.isGraphOptimizing.get() &&
                             model.offscreenGraphFileCount().has_value();
    noticePresence_->follow(showsNotice ? 1 : 0, {0.36, 0.88}, reduce);
}

void LinksPageView::applyPresence(QWidget* layer, double presence) {
    // An opacity effect only while the layer fades (it renders the layer off screen).
    if (presence >= 0.999 || !layer->isVisible()) {
        if (layer->graphicsEffect()) layer->setGraphicsEffect(nullptr);
        return;
    }
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(layer->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(layer);
        layer->setGraphicsEffect(effect);
    }
    effect->setOpacity(std::clamp(presence, 0.0, 1.0));
}

void LinksPageView::updateTagPanel() {
    const bool expanded = searchFacet(shell_).state().isLinkTagFilterPanelExpanded;
    const bool wasExpanded = model_->isTagPanelExpanded;
    model_->isTagPanelExpanded = expanded;
    if (expanded && !wasExpanded) tagPanel_->rebuild();
    tagPresence_->follow(expanded ? 1 : 0, {0.35, 1.0}, model_->reduceMotion || !animationsPrimed_);
    // It comes down from the top edge as it fades in, and goes back up as it fades out.
    const double presence = std::clamp(tagPresence_->value(), 0.0, 1.0);
    tagPanel_->setVisible(expanded || presence > 0.001);
    tagPanel_->setMaximumHeight(presence >= 0.999 ? QWIDGETSIZE_MAX
                                                  : static_cast<int>(std::lround(tagPanel_->sizeHint().height() * presence)));
    applyPresence(tagPanel_, presence);
    if (auto* column = qobject_cast<QVBoxLayout*>(layout()))
        column->setSpacing(static_cast<int>(std::lround(10 * presence)));
    updateTagTargetFrames();
}

void LinksPageView::updateTagTargetFrames() {
    std::map<std::string, QRectF> frames;
    if (model_->isTagPanelExpanded && tagPanel_->isVisible()) {
        QWidget* view = canvas_->viewport();
        for (const auto& [id, frame] : tagPanel_->chipFrames())
            frames[id] = QRectF(QRect(view->mapFromGlobal(tagPanel_->mapToGlobal(frame.topLeft())), frame.size()));
    }
    scene_->setTagTargetFrames(std::move(frames));
}

bool LinksPageView::eventFilter(QObject* watched, QEvent* event) {
    // A press may start a node drag towards the tag chips: they are measured where they are now.
    if (watched == canvas_->viewport() && event->type() == QEvent::MouseButtonPress) updateTagTargetFrames();
    // A right click on empty canvas opens the creation menu; nodes and links keep the scene's own menus.
    if (watched == canvas_->viewport() && event->type() == QEvent::ContextMenu) {
        auto* menuEvent = static_cast<QContextMenuEvent*>(event);
        const auto point = canvas_->scenePointAt(menuEvent->pos());
        if (!scene_->nodeAt(point) && !scene_->edgeAtPoint(point)) {
            buildCreationMenu()->exec(menuEvent->globalPos());
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void LinksPageView::buildZoomCluster() {
    zoomCluster_ = new GlassBox("links.zoomCluster", 16, surface_);
    auto* grid = new QVBoxLayout(zoomCluster_);
    grid->setContentsMargins(10, 10, 10, 10);
    grid->setSpacing(12);
    auto* first = new QHBoxLayout;
    auto* second = new QHBoxLayout;
    first->setSpacing(12);
    second->setSpacing(12);
    auto* zoomIn = iconButton("links.zoomIn", QStringLiteral("+"), text("放大连接图"), zoomCluster_);
    auto* zoomOut = iconButton("links.zoomOut", QStringLiteral("−"), text("缩小连接图"), zoomCluster_);
    resetZoom_ = iconButton("links.resetZoom", QStringLiteral("1:1"), {}, zoomCluster_);
    resetZoom_->setFont(uiFont(13, QFont::Medium));
    connect(zoomIn, &QPushButton::clicked, this, [this] { model_->requestZoom(0.8); });
    connect(zoomOut, &QPushButton::clicked, this, [this] { model_->requestZoom(1.25); });
    connect(resetZoom_, &QPushButton::clicked, this, [this] { model_->requestZoom(0); });
    first->addWidget(zoomIn);
    first->addWidget(zoomOut);
    second->addWidget(resetZoom_);
    helpButton_ = makeGraphHelpButton(zoomCluster_);
    second->addWidget(helpButton_);
    grid->addLayout(first);
    grid->addLayout(second);
}

void LinksPageView::scheduleRefresh() {
    if (refreshPending_) return;
    refreshPending_ = true;
    QMetaObject::invokeMethod(
        this, [this] { refreshNow(); }, Qt::QueuedConnection);
}

void LinksPageView::refreshNow() {
    refreshPending_ = false;
    if (!surface_) return;
    tagPanel_->setDropTargetTagID(model_->dropTargetTagID());
    tagPanel_->setFlashTagID(model_->flashingTagID());
    followAnimations();
    model_->graphCanvasFrame = QRectF(surface_->geometry());
    feedScene();
    feedGroups();
    playLinkRecords();
    applyCanvasRequests();
    updateOverlays();
    placeLayers();
    updateInspectionSegments();
    updateDialogs();
}

void LinksPageView::feedScene() {
    if (!shell_.isGraphDataReady.get()) return;
    canvas::RelationshipScene::GraphInput input;
    input.items = model_->canvasItems();
    std::optional<std::set<std::string>> visible;
    if (shell_.hasActiveLinkFilter()) visible = shell_.linkFilteredItemIDs();
    std::set<std::string> canvasIDs;
    for (const auto& item : input.items) canvasIDs.insert(item.id);
    // The Links filters narrow the canvas; without one every canvas item counts.
    input.links = model_->displayedLinks(visible ? *visible : canvasIDs);
    for (const auto& [id, score] : shell_.linkImportanceScores.get()) input.importance[id] = score;
    for (const auto& [id, point] : shell_.graphNodePositions.get())
        input.restoredPositions[id] = {point.x, point.y};
    input.refreshRevision = shell_.relationshipGraphRefreshRevision.get();
    input.forceOptimize = shell_.isGraphOptimizing.get();
    input.initialCamera = {shell_.relationshipGraphCamera.x, shell_.relationshipGraphCamera.y};
    input.initialScale = shell_.relationshipGraphScale;
    scene_->reduceMotion = model_->reduceMotion;
    scene_->applyGraphInput(std::move(input));
    scene_->setVisibleItemIDs(visible);
    canvas_->canAcceptExternalDrop = model_->canAcceptExternalDrop();
    canvas_->blocksKeyboardInput = shell_.isShareCreationPresented.get();
}

void LinksPageView::feedGroups() {
    std::map<std::string, std::string> memberships;
    std::set<std::string> stashed;
    for (const auto& [id, placement] : shell_.graphItemPlacements.get()) {
        if (placement.location == GraphItemPlacement::Location::stash)
            stashed.insert(id);
        else if (placement.groupID)
            memberships[id] = *placement.groupID;
    }
    scene_->setGroupMemberships(std::move(memberships));
    scene_->setStashedItemIDs(std::move(stashed));
    scene_->setGroupAnchorLinks(shell_.allLinks.get());
    scene_->applyGroups(shell_.graphGroups.get(), model_->groupItemCounts());
    // The drawer the page shows (its size follows in placeLayers).
    scene_->setOpenGroupID(model_->isActive() ? model_->openGroupID() : std::nullopt);
}

void LinksPageView::feedManualPairs() {
    graph::LinkPairSet stored;
    for (const auto& link : shell_.allLinks.get())
        if (link.kind == ItemLink::Kind::manual)
            stored.insert(graph::RelationshipLinkPair::of(link.sourceItemID, link.targetItemID));
    scene_->setExistingManualPairs(std::move(stored));
    graph::LinkPairSet temporary;
    for (const auto& pair : shell_.temporaryGraphManualLinkPairs.get())
        temporary.insert(graph::RelationshipLinkPair::of(pair.first, pair.second));
    scene_->setTemporaryManualLinkPairs(std::move(temporary));
}

void LinksPageView::playLinkRecords() {
    if (const auto& celebration = model_->connectionCelebration();
        celebration && celebration->id != playedCelebrationID_) {
        playedCelebrationID_ = celebration->id;
        scene_->celebrate({celebration->id, celebration->centerID, celebration->targetIDs, celebration->separation});
    }
    if (const auto& retraction = model_->disconnectionRetraction();
        retraction && retraction->id != playedRetractionID_) {
        playedRetractionID_ = retraction->id;
        canvas::RelationshipDisconnectionRetraction record{retraction->id, {}};
        for (const auto& link : retraction->links)
            record.links.push_back({link.linkID, link.center, link.remote, link.lineWidth, link.kind});
        scene_->retract(std::move(record));
    }
}

void LinksPageView::applyCanvasRequests() {
    if (model_->zoomRevision() != appliedZoomRevision_) {
        appliedZoomRevision_ = model_->zoomRevision();
        if (model_->zoomFactor() == 0) {
            auto camera = scene_->camera();
            camera.scale = 1;
            scene_->setCamera(camera);
        } else {
            scene_->zoom(model_->zoomFactor(), QPointF(canvas_->width() / 2.0, canvas_->height() / 2.0));
        }
        canvas_->applyCamera();
    }
    if (model_->recallRevision() != appliedRecallRevision_) {
        appliedRecallRevision_ = model_->recallRevision();
        // The most important shown item (a missing importance is the least; ties: the smaller id).
        const auto& nodes = scene_->graph().nodes;
        const std::optional<std::set<std::string>> visible =
            shell_.hasActiveLinkFilter() ? std::optional(shell_.linkFilteredItemIDs()) : std::nullopt;
        const graph::RelationshipMapLayout::Node* best = nullptr;
        for (const auto& [id, node] : nodes) {
            if (visible && !visible->count(id)) continue;
            const double value = node.importance.value_or(-std::numeric_limits<double>::infinity());
            const double bestValue =
                best ? best->importance.value_or(-std::numeric_limits<double>::infinity()) : 0;
            if (!best || value > bestValue || (value == bestValue && id < best->item.id)) best = &node;
        }
        if (best) scene_->glideCamera(best->position, scene_->camera().scale, 1.1, "recall");
    }
}

void LinksPageView::updateInspectionSegments() {
    auto* overlay = static_cast<InspectionOverlay*>(inspection_);
    const auto inspected = model_->inspectionDrawerItemID();
    const bool drawerOpen = model_->openGroupID() || model_->stashIsOpen();
    std::vector<DrawerInspectionSegment> segments;
    std::optional<std::string> selection;
    QPointF anchor;
    QRectF tile;
    if (model_->isActive() && drawerOpen && inspected && model_->selectedDrawerItemID() == inspected) {
        DrawerPanel* panel = model_->stashIsOpen() ? stashDrawer_ : groupDrawer_;
        const auto& items = panel->body()->items();
        for (int i = 0; i < static_cast<int>(items.size()); ++i) {
            if (items[static_cast<std::size_t>(i)].id != *inspected) continue;
            const QRectF disc = panel->body()->thumbnailRect(i);
            tile = QRectF(panel->body()->mapTo(surface_, disc.topLeft().toPoint()), disc.size());
        }
        anchor = tile.center();
        // The scene reports the lines to the linked nodes it shows outside the drawer.
        if (!tile.isEmpty() && model_->openDrawerRect().contains(anchor)) {
            selection = inspected;
            segments = sceneInspectionSegments_;
        }
    }
    scene_->setDrawerSelection(selection, selection ? model_->drawerInspectionLinks() : std::vector<ItemLink>{});
    scene_->setDrawerInspectionSource(selection ? std::optional<QPointF>(anchor) : std::nullopt);
    if (!selection) sceneInspectionSegments_.clear();
    model_->drawerInspectionSegments = segments;
    overlay->setVisible(!segments.empty());
    overlay->setLines(anchor, tile, std::move(segments), model_->openDrawerRect());
}

void LinksPageView::updateOverlays() {
    const auto& model = *model_;
    const bool active = model.isActive();
    // Layout and optimisation.
    const bool loading = !shell_.isGraphLayoutReady.get() || shell_.isGraphOptimizing.get();
    loading_->setVisible(loading);
    if (loading) {
        QPalette palette = loading_->palette();
        palette.setColor(QPalette::Window, shell_.isGraphOptimizing.get()
                                               ? withOpacity(themeChromeColor(), 0.18)
                                               : themeChromeColor());
        loading_->setPalette(palette);
        const QString title = text(shell_.isGraphOptimizing.get() ? "正在优化布局…" : "正在加载…");
        if (!loadingPanel_ || loadingPanel_->title() != title) {
            delete loadingPanel_;
            loadingPanel_ = new LoadingIndicatorPanel(title, loading_);
            loadingPanel_->setGeometry(loading_->rect());
            loadingPanel_->show();
        }
    }
    canvas_->setVisible(shell_.isGraphDataReady.get());
    // Drawers.
    const bool groupOpen = active && model.openGroupID() &&
                           std::any_of(shell_.graphGroups->begin(), shell_.graphGroups->end(),
                                       [&](const GraphGroup& g) { return g.id == *model.openGroupID(); });
    // Drawers and the stash button slide and fade in and out; a closing drawer keeps its last content.
    groupDrawer_->setVisible(groupOpen || (active && groupPresence_->value() > 0.001));
    if (groupOpen) groupDrawer_->refresh();
    applyPresence(groupDrawer_, groupPresence_->value());
    stashDrawer_->setVisible((active && model.stashIsOpen()) || (active && stashDrawerPresence_->value() > 0.001));
    if (model.stashIsOpen()) stashDrawer_->refresh();
    applyPresence(stashDrawer_, stashDrawerPresence_->value());
    stashButton_->setVisible(active && (!model.stashIsOpen() || stashPresence_->value() > 0.001));
    stashButton_->setAttribute(Qt::WA_TransparentForMouseEvents, model.stashIsOpen());
    // While the stash is open the button is on its way out: no click, no Tab stop.
    stashButton_->setFocusPolicy(model.stashIsOpen() ? Qt::NoFocus : Qt::TabFocus);
    stashButton_->update();
    // Undo capsule.
    const auto organized = model.organizedFilesText();
    undoCapsule_->setVisible(active && organized.has_value());
    if (organized) undoText_->setText(qs(*organized));
    // Off-screen notice or the empty state.
    const bool showsNotice = active && shell_.isGraphLayoutReady.get() && !shell_.isGraphOptimizing.get() &&
                             model.offscreenGraphFileCount().has_value();
    notice_->setVisible(showsNotice || (active && noticePresence_->value() > 0.001));
    applyPresence(notice_, noticePresence_->value());
    if (showsNotice)
        noticeText_->setText(
            templated("links.outOfView", {std::to_string(*model.offscreenGraphFileCount())}));
    const auto empty = active && !showsNotice ? model.emptyState() : std::nullopt;
    emptyState_->setVisible(empty.has_value());
    if (empty) {
        emptyTitle_->setText(qs(empty->first));
        emptyHint_->setText(qs(empty->second));
        emptyHint_->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText().name()));
        emptyTitle_->setStyleSheet(QStringLiteral("color: %1;").arg(primaryText().name()));
    }
    // Receiving badge.
    const bool receiving = model.isReceivingGraphDrop() || model.isImportingGraphDrop();
    receivingBadge_->setVisible(receiving);
    if (receiving) {
        QString status = text("正在接收拖入文件…");
        if (!model.isReceivingGraphDrop() && shell_.importStatus.get())
            status = qs(*shell_.importStatus.get());
        if (!model.isReceivingGraphDrop() && shell_.importReceptionProgress.get())
            status += QStringLiteral("  ") +
                      QLocale().toString(std::round(*shell_.importReceptionProgress.get() * 100), 'f', 0) +
                      QLocale().percent();
        receivingText_->setText(status);
    }
    // Find bar.
    if (active && model.isFindPresented())
        openFindBar();
    else
        closeFindBar();
    // Settings panel.
    const auto [manual, semantic] = model.filteredLinkCounts();
    manualCount_->setText(templated("links.manualCount", {std::to_string(manual)}));
    semanticCount_->setText(templated("links.semanticCount", {std::to_string(semantic)}));
    semanticLimit_->setText(qs(model.semanticLimitLabel()) + QStringLiteral(" ▾"));
    semanticLimit_->setAccessibleName(templated("links.semanticAccessibility", {model.semanticLimitLabel()}));
    showManual_->setChecked(model.showManualLinks());
    showSemantic_->setChecked(model.showSemanticLinks());
    // The content fades in as the panel widens; the expand button shows only while collapsed.
    settingsContent_->setVisible(model.isLinkPanelExpanded || settingsPresence_->value() > 0.001);
    applyPresence(settingsContent_, settingsPresence_->value());
    expandSettings_->setVisible(!model.isLinkPanelExpanded);
    // Zoom.
    resetZoom_->setEnabled(!model.isOriginalZoom());
    const QString zoomText = text(model.isOriginalZoom() ? "当前比例 1:1" : "恢复原始比例");
    resetZoom_->setToolTip(zoomText);
    resetZoom_->setAccessibleName(zoomText);
}

void LinksPageView::openFindBar() {
    if (findBar_ && findBarSession_ == model_->findSessionID()) return;
    delete findBar_;
    findBarSession_ = model_->findSessionID();
    findBar_ = new RelationshipGraphFindBar(
        shell_, std::nullopt, false, model_->findBridge,
        [this](const std::string& id) { model_->focusGraphItem(id, true); }, [this] { model_->closeFind(); },
        findHost_);
    findHost_->layout()->addWidget(findBar_);
    findHost_->show();
    findBar_->setFocus();
    findPresence_->ease(0, 0, true);  // every opening comes down from the top edge
    findPresence_->ease(1, 0.22, model_->reduceMotion);
}

void LinksPageView::closeFindBar() {
    if (findBar_) delete findBar_;
    findHost_->hide();
}

void LinksPageView::placeLayers() {
    if (!surface_) return;
    const auto& model = *model_;
    const QRect r = surface_->rect();
    const int W = r.width();
    const int H = r.height();
    canvas_->setGeometry(r);
    loading_->setGeometry(r);
    if (loadingPanel_) loadingPanel_->setGeometry(r);
    inspection_->setGeometry(r);
    dragPreview_->setGeometry(r);
    // The group drawer hangs below y 90 from the left edge; the stash rises in the bottom right.
    // The scene keeps dragged nodes and new items clear of the drawers, also while one is being resized.
    scene_->setGroupDrawerWidth(model.isActive() ? model.groupDrawerWidth() : 0);
    scene_->setStashDrawerHeight(model.isActive() ? model.stashDrawerHeight() : 0);
    const double groupCell = model.groupCellSize();
    const int groupWidth = static_cast<int>(std::max(model.groupDrawerWidth(), groupCell + 24));
    const double groupIn = std::clamp(groupPresence_->value(), 0.0, 1.0);
    groupDrawer_->setGeometry(static_cast<int>(std::lround(-(1 - groupIn) * groupWidth)), 90, groupWidth,
                              static_cast<int>(std::max(H - 216.0, 132.0)));
    const double stashCell = model.stashCellSize();
    const int stashWidth = static_cast<int>(std::max(stashCell + 36, W - 126.0));
    const int stashHeight = static_cast<int>(model.stashDrawerHeight());
    const double stashIn = std::clamp(stashDrawerPresence_->value(), 0.0, 1.0);
    stashDrawer_->setGeometry(W - stashWidth, H - stashHeight + static_cast<int>(std::lround((1 - stashIn) * stashHeight)),
                              stashWidth, stashHeight);
    stashButton_->move(W - 18 - 86 - 9, H - 18 - 86 - 9);
    undoCapsule_->adjustSize();
    undoCapsule_->move((W - undoCapsule_->width()) / 2, 60);
    notice_->adjustSize();
    notice_->move((W - notice_->width()) / 2, (H - notice_->height()) / 2);
    emptyState_->adjustSize();
    emptyState_->move((W - emptyState_->width()) / 2, (H - emptyState_->height()) / 2);
    receivingBadge_->adjustSize();
    receivingBadge_->move(W - 18 - receivingBadge_->width(), 18);
    // The find bar comes down from the top edge as it fades in.
    const int findWidth = static_cast<int>(LinksPageModel::findBarWidth(W));
    const int findHeight = findHost_->sizeHint().height();
    const double findIn = std::clamp(findPresence_->value(), 0.0, 1.0);
    findHost_->setGeometry((W - findWidth) / 2, static_cast<int>(std::lround(-(1 - findIn) * findHeight)), findWidth,
                           findHeight);
    if (findHost_->isVisible()) applyPresence(findHost_, findIn);
    // The settings panel: 48 wide collapsed, its content's natural width expanded, eased in between.
    const QSize content = settingsContent_->sizeHint();
    const double expanded = std::clamp(settingsPresence_->value(), 0.0, 1.0);
    const int panelWidth = 48 + static_cast<int>(std::lround((std::max(content.width(), 48) - 48) * expanded));
    settingsPanel_->setGeometry(18, 18, panelWidth, std::max(content.height(), 46));
    settingsContent_->setGeometry(0, 0, content.width(), std::max(content.height(), 46));
    expandSettings_->setFixedSize(48, std::max(content.height(), 46));
    expandSettings_->move(0, 0);
    zoomCluster_->adjustSize();
    zoomCluster_->move(18, H - 18 - zoomCluster_->height());
}

namespace {
QMessageBox* confirmation(QWidget* parent, const char* name, const QString& title, const QString& message) {
    // The title leads in bold (the message box has no title bar of its own offscreen or on some desktops).
    auto* box =
        new QMessageBox(QMessageBox::NoIcon, title, QStringLiteral("<b>%1</b>").arg(title.toHtmlEscaped()),
                        QMessageBox::NoButton, parent);
    box->setObjectName(name);
    box->setTextFormat(Qt::RichText);
    box->setInformativeText(message);
    box->setStyleSheet(QStringLiteral("QLabel { min-width: 320px; }"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}
}  // namespace

void LinksPageView::updateDialogs() {
    auto& model = *model_;
    // Import and connect.
    if (model.proposedExternalImport() && !importDialog_) {
        auto* box = confirmation(this, "links.importConfirm", text("导入并建立手动连接？"),
                                 qs(model.externalImportMessage()));
        auto* confirm = box->addButton(text("导入并建立连接"), QMessageBox::AcceptRole);
        confirm->setObjectName("links.importConfirm.confirm");
        auto* cancel = box->addButton(text("取消"), QMessageBox::RejectRole);
        cancel->setObjectName("links.importConfirm.cancel");
        box->setEscapeButton(cancel);
        box->setDefaultButton(cancel);
        connect(box, &QMessageBox::finished, this, [this, box, confirm] {
            if (box->clickedButton() == confirm)
                model_->confirmExternalImport();
            else if (model_->proposedExternalImport())
                model_->cancelExternalImport();
        });
        importDialog_ = box;
        box->open();
    } else if (!model.proposedExternalImport() && importDialog_) {
        importDialog_->close();
    }
    // Semantic exclusion.
    if (model.proposedSemanticExclusion() && !exclusionDialog_) {
        auto* box = confirmation(this, "links.exclusionConfirm", text("排除这条语义连接？"),
                                 qs(model.semanticExclusionMessage()));
        auto* exclude = box->addButton(text("排除"), QMessageBox::DestructiveRole);
        exclude->setObjectName("links.exclusionConfirm.exclude");
        auto* cancel = box->addButton(text("取消"), QMessageBox::RejectRole);
        cancel->setObjectName("links.exclusionConfirm.cancel");
        box->setEscapeButton(cancel);
        box->setDefaultButton(cancel);
        connect(box, &QMessageBox::finished, this, [this, box, exclude, cancel] {
            if (box->clickedButton() == exclude)
                model_->confirmSemanticExclusion();
            else if (box->clickedButton() == cancel)
                model_->cancelSemanticExclusion();
            else if (model_->proposedSemanticExclusion())
                model_->dismissSemanticExclusion();
        });
        exclusionDialog_ = box;
        box->open();
    } else if (!model.proposedSemanticExclusion() && exclusionDialog_) {
        exclusionDialog_->close();
    }
    // Manual disconnections.
    if (model.proposedBulkDisconnection() && !disconnectDialog_) {
        auto* box = confirmation(this, "links.disconnectConfirm", qs(model.bulkDisconnectionTitle()),
                                 qs(model.bulkDisconnectionMessage()));
        auto* disconnect = box->addButton(text("断开连接"), QMessageBox::DestructiveRole);
        disconnect->setObjectName("links.disconnectConfirm.disconnect");
        auto* cancel = box->addButton(text("取消"), QMessageBox::RejectRole);
        cancel->setObjectName("links.disconnectConfirm.cancel");
        box->setEscapeButton(cancel);
        box->setDefaultButton(cancel);
        connect(box, &QMessageBox::finished, this, [this, box, disconnect] {
            if (box->clickedButton() == disconnect)
                model_->confirmBulkDisconnection();
            else
                model_->cancelBulkDisconnection();
        });
        disconnectDialog_ = box;
        box->open();
    } else if (!model.proposedBulkDisconnection() && disconnectDialog_) {
        disconnectDialog_->close();
    }
    // The group name.
    if (model.isGroupAlertShown() && !groupDialog_) {
        auto* dialog = new QDialog(this);
        dialog->setObjectName("links.groupNameAlert");
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowTitle(qs(model.groupAlertTitle()));
        auto* column = new QVBoxLayout(dialog);
        auto* title =
            label("links.groupNameAlert.title", qs(model.groupAlertTitle()), 15, dialog, QFont::DemiBold);
        auto* field = new QLineEdit(qs(model.groupName), dialog);
        field->setObjectName("links.groupNameField");
        field->setPlaceholderText(text("分组名称"));
        connect(field, &QLineEdit::textChanged, this,
                [this](const QString& value) { model_->groupName = value.toStdString(); });
        auto* buttons = new QHBoxLayout;
        auto* cancel = new QPushButton(text("取消"), dialog);
        cancel->setObjectName("links.groupNameAlert.cancel");
        auto* save = new QPushButton(text("保存"), dialog);
        save->setObjectName("links.groupNameAlert.save");
        save->setDefault(true);
        buttons->addStretch(1);
        buttons->addWidget(cancel);
        buttons->addWidget(save);
        column->addWidget(title);
        column->addWidget(field);
        column->addLayout(buttons);
        connect(save, &QPushButton::clicked, dialog, [this, dialog] {
            model_->saveGroupName();
            dialog->close();
        });
        connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
        connect(dialog, &QDialog::finished, this, [this] {
            if (model_->isGroupAlertShown()) model_->cancelGroupName();
        });
        groupDialog_ = dialog;
        dialog->open();
        field->setFocus();
    } else if (!model.isGroupAlertShown() && groupDialog_) {
        groupDialog_->close();
    }
    // The quick tag.
    if (model.pendingQuickTagDrop() && !quickTagDialog_) {
        auto* box = confirmation(this, "links.quickTagAlert", qs(model.quickTagTitle()), {});
        auto* cancel = box->addButton(text("取消"), QMessageBox::RejectRole);
        auto* add = box->addButton(text("添加标签"), QMessageBox::AcceptRole);
        add->setObjectName("links.quickTagAlert.add");
        box->setEscapeButton(cancel);
        box->setDefaultButton(cancel);
        connect(box, &QMessageBox::finished, this, [this, box, add] {
            if (box->clickedButton() == add)
                model_->confirmQuickTag();
            else
                model_->cancelQuickTag();
        });
        quickTagDialog_ = box;
        box->open();
    } else if (!model.pendingQuickTagDrop() && quickTagDialog_) {
        quickTagDialog_->close();
    }
}

// MARK: registration and top-bar actions

namespace {

// The top bar's actions on this page: the Links filters, the creation controls (import, new note, new relay,
// the phone) while the search field is collapsed, and the optimise button.
class LinksPageActions final : public QWidget {
public:
    LinksPageActions(AppShellState& shell, bool searchExpanded, QWidget* parent) : QWidget(parent), shell_(shell) {
        setObjectName("links.actions");
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        auto* filters = new files::ItemFilterControls(shell_, this, true);
        filters->setObjectName("links.filter.controls");
        row->addWidget(filters, 0, Qt::AlignVCenter);
        row->addSpacing(6);
        if (!searchExpanded) {
            creation_ = new QToolButton(this);
            creation_->setObjectName("links.add");
            creation_->setFixedSize(40, 40);
            creation_->setAutoRaise(true);
            creation_->setPopupMode(QToolButton::InstantPopup);
            creation_->setStyleSheet("QToolButton::menu-indicator { image: none; width: 0; }");
            creation_->setIcon(files::toolbarGlyphIcon("plus.circle"));
            creation_->setIconSize(QSize(22, 22));
            creation_->setAccessibleName(text("导入或新建文件"));
            auto* menu = new QMenu(creation_);
            menu->setObjectName("links.addMenu");
            auto* import = menu->addAction(files::filesMenuIcon("doc.on.doc"), text("导入文件…"), this,
                                           [this] { presentLinksImportPanel(shell_, platform::systemClock(), window()); });
            import->setObjectName("links.addMenu.import");
            newNote_ = menu->addAction(files::toolbarGlyphIcon("square.and.pencil"), text("新建 Markdown 文档"), this,
                                       [this] { shell_.createMarkdownNote("inbox", true); });
            newNote_->setObjectName("links.addMenu.note");
            newRelay_ = menu->addAction(files::filesMenuIcon("AIRelayHandshake"), text("relay.new"), this,
                                        [this] { files::presentRelayCreation(shell_); });
            newRelay_->setObjectName("links.addMenu.relay");
            creation_->setMenu(menu);
            row->addWidget(creation_, 0, Qt::AlignVCenter);
            row->addSpacing(6);
            phone_ = new QToolButton(this);
            phone_->setObjectName("links.phoneImportButton");
            phone_->setFixedSize(40, 40);
            phone_->setAutoRaise(true);
            phone_->setIcon(files::filesMenuIcon("iphone.radiowaves.left.and.right"));
            phone_->setIconSize(QSize(20, 20));
            phone_->setAccessibleName(text("从手机导入"));
            connect(phone_, &QToolButton::clicked, this, [this] {
                if (phonePopover_) {
                    phonePopover_->close();
                    return;
                }
                phonePopover_ = files::presentPhoneImportPopover(shell_, this, phone_->mapToGlobal(QPoint(20, 44)));
            });
            row->addWidget(phone_, 0, Qt::AlignVCenter);
            row->addSpacing(6);
        }
        optimize_ = new QPushButton(QStringLiteral("✦"), this);
        optimize_->setObjectName("links.optimize");
        optimize_->setFixedSize(40, 40);
        optimize_->setFlat(true);
        optimize_->setFont(uiFont(19));
        optimize_->setToolTip(text("优化布局"));
        optimize_->setAccessibleName(text("优化布局"));
        row->addWidget(optimize_);
        connect(optimize_, &QPushButton::clicked, this, [this] { shell_.optimizeGraphLayout(); });
        connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
            if (name == QLatin1String("isGraphLayoutReady") || name == QLatin1String("isGraphOptimizing") ||
                name == QLatin1String("isCreatingNote") || name == QLatin1String("isCreatingRelay") ||
                name == QLatin1String("isShareCreationPresented"))
                refresh();
        });
        refresh();
    }

private:
    void refresh() {
        if (newNote_) newNote_->setEnabled(!shell_.isCreatingNote());
        if (newRelay_) newRelay_->setEnabled(!shell_.isCreatingRelay());
        // No tooltips while a share is being created over the window.
        const bool quiet = shell_.isShareCreationPresented();
        if (creation_) creation_->setToolTip(quiet ? QString() : text("导入或新建文件"));
        if (phone_) phone_->setToolTip(quiet ? QString() : text("从手机导入"));
        optimize_->setEnabled(shell_.isGraphLayoutReady.get() && !shell_.isGraphOptimizing.get());
        optimize_->setStyleSheet(
            QStringLiteral("QPushButton { border: none; border-radius: 9px; color: %1; }"
                           "QPushButton:hover { background: %2; }")
                .arg(withOpacity(secondaryText(), shell_.isGraphOptimizing.get() ? 0.45 : 1)
                         .name(QColor::HexArgb),
                     withOpacity(primaryText(), 0.045).name(QColor::HexArgb)));
    }
    AppShellState& shell_;
    QToolButton* creation_ = nullptr;
    QAction* newNote_ = nullptr;
    QAction* newRelay_ = nullptr;
    QToolButton* phone_ = nullptr;
    QPointer<QWidget> phonePopover_;
    QPushButton* optimize_;
};

}  // namespace

void registerLinksPageView() {
    registerPageView(AppPageID::links, [](AppShellState& shell, QWidget* parent) -> QWidget* {
        return new LinksPageView(shell, platform::systemClock(), parent);
    });
    registerPageActions(AppPageID::links, [](AppShellState& shell, bool searchExpanded, QWidget* parent) -> QWidget* {
        return new LinksPageActions(shell, searchExpanded, parent);
    });
}

}  // namespace tessaril::ui::links
