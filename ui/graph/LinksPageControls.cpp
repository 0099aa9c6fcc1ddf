// The Links page's floating controls and status layers: the undo capsule, the out-of-view notice, the empty
// state and the receiving badge, the link settings panel with its limit list, the creation menu of the empty
// canvas, and the zoom and help cluster.

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/shell/AppShellState.hpp"
#include "sharing/phone/PhoneImportModel.hpp"
#include "ui/browser/ImportReceptionRing.hpp"
#include "ui/files/FilesPageActions.hpp"
#include "ui/graph/LinksPageView_impl.hpp"
#include "ui/graph/SceneItems.hpp"
#include "ui/graph/SceneShellWiring.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/MonospacedDigits.hpp"
#include "ui/sharing/PhoneImportPopover.hpp"
#include "ui/window/StandardModalOverlay.hpp"

namespace tessaril::ui::links {

using namespace view_detail;

namespace {

// The per-item limit button: its label, then a small chevron 3 points after it, primary under the pointer and
// secondary otherwise.
class SemanticLimitButton final : public QPushButton {
public:
    explicit SemanticLimitButton(QWidget* parent) : QPushButton(parent) {
        setObjectName("links.semanticLimit");
        setFlat(true);
        setFont(uiFont(11));
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
    }
    // The width is the label plus 1 point before it, a 3-point gap, the 8-point chevron and 1
    // point after it, which is how paintEvent lays them out: a label 40 points wide gives 53, with
    // the chevron from 44 to 52. The two methods have to change together, or the chevron is cut
    // off. The height comes to at least 16 points.
    QSize sizeHint() const override {
        const QFontMetrics metrics(font());
        return {metrics.horizontalAdvance(text()) + 3 + 8 + 2, std::max(metrics.height(), 14) + 2};
    }
    // With the full hint as the minimum, a layout cannot squeeze the button until its painted
    // label is clipped.
    QSize minimumSizeHint() const override { return sizeHint(); }
    bool isHovered() const { return hovered_; }

protected:
    void enterEvent(QEnterEvent* event) override {
        // The hover state is kept by hand because paintEvent draws the whole button and leaves out
        // the base class's look. Without update() the new colour would wait for the next repaint.
        hovered_ = true;
        update();
        QPushButton::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override {
        hovered_ = false;
        update();
        QPushButton::leaveEvent(event);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor colour = hovered_ ? primaryText() : secondaryText();
        p.setPen(colour);
        p.setFont(font());
        const QFontMetrics metrics(font());
        const int textWidth = metrics.horizontalAdvance(text());
        p.drawText(QRect(1, 0, textWidth, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
        Symbols::paint(p, QRectF(1 + textWidth + 3, (height() - 8) / 2.0, 8, 8), "chevron.down", 8, colour, 3);
    }

private:
    bool hovered_ = false;
};

// One row of the limit list: its label, at least 12 points of room, and a checkmark on the stored option;
// 10 × 6 points of padding; under the pointer a radius-6 accent fill with white text. `hovered` says whether
// the page's hovered option is this row's.
class SemanticLimitRow final : public QPushButton {
public:
    // The row keeps no hover state of its own: `hover` reports the pointer coming and going, and
    // `hovered` is asked again at each paint, so the owner decides which row is lit. Both are
    // called without a test for emptiness, so the caller must pass real functions. The expanding
    // width policy lets the row fill the list's width.
    SemanticLimitRow(int option, const QString& caption, bool checked, std::function<bool()> hovered,
                     std::function<void(bool)> hover, QWidget* parent)
        : QPushButton(caption, parent), hovered_(std::move(hovered)), hover_(std::move(hover)) {
        setObjectName(QStringLiteral("links.semanticLimit.%1").arg(option));
        setFlat(true);
        setCheckable(true);
        setChecked(checked);
        setFont(uiFont(12));
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // From left to right: 10 of padding, the label, 12 of room, the 12-point checkmark and 10 of
    // padding, so a label 70 points wide asks for 114. Unchecked rows reserve the checkmark's room
    // too, which keeps a row's size independent of the stored option. The 12 in the height is the
    // 6 points above and below that paintEvent takes off again.
    QSize sizeHint() const override {
        const QFontMetrics metrics(font());
        return {10 + metrics.horizontalAdvance(text()) + 12 + 12 + 10, metrics.height() + 12};
    }
    bool isHighlighted() const { return hovered_(); }
    QColor textColor() const { return isHighlighted() ? QColor(Qt::white) : primaryText(); }

protected:
    void enterEvent(QEnterEvent* event) override {
        hover_(true);
        QPushButton::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override {
        hover_(false);
        QPushButton::leaveEvent(event);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (isHighlighted()) {
            p.setPen(Qt::NoPen);
            p.setBrush(accent());
            p.drawPath(continuousRoundedRect(QRectF(rect()), 6));
        }
        const QRect inner = rect().adjusted(10, 6, -10, -6);
        p.setPen(textColor());
        p.setFont(font());
        p.drawText(inner, Qt::AlignVCenter | Qt::AlignLeft, text());
        if (isChecked())
            Symbols::paint(p, QRectF(inner.right() - 12, inner.center().y() - 6, 12, 12), "checkmark", 12, textColor());
    }

private:
    std::function<bool()> hovered_;
    std::function<void(bool)> hover_;
};

// The limit list below the limit button: the six rows, 160 points wide with 5 points around them. A press on
// the limit button while it is open only closes it, so that the button toggles the list.
class SemanticLimitList final : public QWidget {
public:
    // As a popup the list is a window of its own, and it deletes itself when it closes. The limit
    // button is remembered so that later presses can be compared with it, through a QPointer that
    // reads null if the button has been destroyed meanwhile.
    SemanticLimitList(QWidget* limitButton, QWidget* parent)
        : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint), limitButton_(limitButton) {
        setObjectName("links.semanticLimitList");
        setAttribute(Qt::WA_DeleteOnClose);
        setAttribute(Qt::WA_TranslucentBackground);
        setFixedWidth(160);
        auto* rows = new QVBoxLayout(this);
        rows->setContentsMargins(5, 5, 5, 5);
        rows->setSpacing(0);
    }
    // Called from hideEvent, so it runs whichever way the list goes away: a chosen row, the limit
    // button or a press somewhere else. It may be left empty.
    std::function<void()> closed;

protected:
    void mousePressEvent(QMouseEvent* event) override {
        // An open popup also receives presses that fall outside it, so the button's rectangle is
        // brought into global coordinates for the comparison. A button that no longer exists
        // counts as not pressed.
        const bool onButton =
            limitButton_ && QRect(limitButton_->mapToGlobal(QPoint(0, 0)), limitButton_->size())
                                .contains(event->globalPosition().toPoint());
        // Qt closes a popup on an outside press and then delivers the same press to the widget
        // beneath. Over the limit button that second delivery would open the list again at once,
        // so it is switched off for this press. The attribute is set afresh each time, which lets
        // a press on another control close the list and still act there. It comes before the base
        // handler, because that is where the closing happens.
        setAttribute(Qt::WA_NoMouseReplay, onButton);
        QWidget::mousePressEvent(event);
    }
    void hideEvent(QHideEvent* event) override {
        QWidget::hideEvent(event);
        if (closed) closed();
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        paintGlass(p, roundedPath(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10), themePanelSurfaceColor(),
                   GlassRole::floating);
    }

private:
    QPointer<QWidget> limitButton_;
};

// A check box of the settings panel, a little smaller than the system's (0.9) and filled with the colour of
// the link kind it switches (blue for manual links, grey for semantic ones) while on.
class LinkKindCheckBox final : public QCheckBox {
public:
    LinkKindCheckBox(QColor tint, QWidget* parent) : QCheckBox(parent), tint_(tint) {
        setCursor(Qt::PointingHandCursor);
    }
    QColor tint() const { return tint_; }
    QSize sizeHint() const override { return {kSide + 2, kSide + 2}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    // The style's own hit area is measured for the system's box, while this box is smaller and
    // placed by hand. Accepting the whole widget makes a click anywhere on it count.
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box(1, (height() - kSide) / 2.0, kSide, kSide);
        if (isChecked()) {
            p.setPen(Qt::NoPen);
            p.setBrush(tint_);
            p.drawRoundedRect(box, 3, 3);
            QPainterPath check;
            // The corners of the tick are fractions of the side, so it follows kSide. With 13 it
            // runs from about (3.3, 6.8) through (5.6, 9.1) to (9.9, 4.2), measured from the box's
            // top left corner.
            check.moveTo(box.left() + kSide * 0.25, box.top() + kSide * 0.52);
            check.lineTo(box.left() + kSide * 0.43, box.top() + kSide * 0.70);
            check.lineTo(box.left() + kSide * 0.76, box.top() + kSide * 0.32);
            QPen pen(Qt::white, 1.6);
            pen.setCapStyle(Qt::RoundCap);
            pen.setJoinStyle(Qt::RoundJoin);
            p.setPen(pen);
            p.setBrush(Qt::NoBrush);
            p.drawPath(check);
        } else {
            // The 1-point outline is centred on a rectangle half a point inside the box, so it
            // covers the same 13 points as the filled state. Without the inset the box would seem
            // to grow when it is switched off.
            p.setPen(QPen(withOpacity(secondaryText(), 0.6), 1));
            p.setBrush(themeChromeColor());
            p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
        }
        if (hasFocus()) {
            p.setPen(QPen(withOpacity(accent(), 0.6), 2));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(box.adjusted(-1, -1, 1, 1), 4, 4);
        }
    }

private:
    static constexpr int kSide = 13;  // 0.9 of the system's 14-point box, rounded
    QColor tint_;
};

}  // namespace

// Creates the layers once, as children of surface_, and keeps pointers to the parts that change
// later. The labels that carry changing text start empty, and neither the place nor the contents
// of a layer is decided here.
void LinksPageView::buildStatusLayers() {
    undoCapsule_ = new GlassBox("links.undoCapsule", -1, surface_);
    // It floats over the graph on a soft shadow: black at 0.12, 8 points soft, 3 points down.
    new SoftShadow(
        *undoCapsule_, [](const QRectF& r) { return continuousRoundedRect(r, r.height() / 2); }, 8, 0.12,
        QPoint(0, 3), surface_);
    auto* undoRow = new QHBoxLayout(undoCapsule_);
    undoRow->setContentsMargins(14, 9, 14, 9);
    undoRow->setSpacing(10);
    undoText_ = label("links.undoText", {}, 12, undoCapsule_);
    auto* undo = new QPushButton(text("撤销"), undoCapsule_);
    undo->setObjectName("links.undo");
    undo->setFlat(true);
    undo->setFont(uiFont(12));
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
    // The primary footer button of the modal panels.
    auto* recall = makeModalActionButton(text("一键召回"), true, notice_);
    recall->setObjectName("links.recall");
    recall->setAccessibleDescription(text("平移画布到最重要的文件，不改变缩放或布局"));
    connect(recall, &QAbstractButton::clicked, this, [this] { model_->recall(); });
    noticeColumn->addWidget(noticeText_);
    noticeColumn->addWidget(recall, 0, Qt::AlignHCenter);

    emptyState_ = new QWidget(surface_);
    emptyState_->setObjectName("links.emptyState");
    // Presses pass through the empty state to what lies beneath it, so the hint does not block
    // clicks or a context menu on the canvas.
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
    badgeRow->setSpacing(8);
    receivingRing_ = new browser::ImportReceptionRing(receivingBadge_);
    receivingRing_->setObjectName("links.receivingRing");
    receivingText_ = label("links.receivingText", {}, 12, receivingBadge_);
    receivingPercent_ = label("links.receivingPercent", {}, 12, receivingBadge_);
    // The percentage changes in place: its digits keep one width so that it does not jitter.
    receivingPercent_->setFont(withMonospacedDigits(receivingPercent_->font()));
    // A fixed width with right alignment also covers a change in the number of digits: going from
    // one digit to two or three leaves the badge's width and the text beside the number where they
    // are.
    receivingPercent_->setFixedWidth(36);
    receivingPercent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    badgeRow->addWidget(receivingRing_);
    badgeRow->addWidget(receivingText_);
    badgeRow->addWidget(receivingPercent_);
}

// Builds both faces of the panel. The rows and the collapse button sit in settingsContent_, while
// the expand button is a child of the panel itself, so one face can be hidden as a whole without
// taking the other with it. The two buttons change the model's isLinkPanelExpanded and ask for a
// refresh; they show or hide nothing themselves.
void LinksPageView::buildSettingsPanel() {
    settingsPanel_ = new GlassBox("links.settingsPanel", 16, surface_);
    settingsContent_ = new QWidget(settingsPanel_);
    settingsContent_->setObjectName("links.settingsContent");
    auto* row = new QHBoxLayout(settingsContent_);
    // The trailing margin is 0 because the collapse button ends the row, and its 32-point square
    // already leaves room around the 16-point symbol.
    row->setContentsMargins(14, 9, 0, 9);
    row->setSpacing(0);
    auto* block = new QVBoxLayout;
    block->setSpacing(7);
    // Makes one row of check box, line sample and count, and hands the box and the count label
    // back through the reference parameters, which are members of the page. `semantic` picks the
    // colours and the dashed sample. The row ends in a stretch, so a widget added later has to be
    // inserted ahead of it.
    const auto settingRow = [&](const char* boxName, const char* labelKey, const char* countName,
                                bool semantic, QCheckBox*& box, QLabel*& count) {
        auto* line = new QHBoxLayout;
        line->setSpacing(8);
        box = new LinkKindCheckBox(semantic ? canvas::items::systemGrey() : canvas::items::systemBlue(), settingsContent_);
        box->setObjectName(boxName);
        box->setAccessibleName(text(labelKey));
        auto* sample = new QLabel(settingsContent_);
        // The sample measures 18 × 4 points and is rendered at double density, 36 × 8 pixels. The
        // ratio is set before the painter opens, so the drawing below is in points and the line at
        // y = 2 runs through the middle.
        QPixmap pixmap(18 * 2, 4 * 2);
        pixmap.setDevicePixelRatio(2);
        pixmap.fill(Qt::transparent);
        {
            QPainter p(&pixmap);
            p.setRenderHint(QPainter::Antialiasing);
            QPen pen(semantic ? QColor(142, 142, 147) : accent(), 1.5);  // system grey and system blue
            pen.setCapStyle(Qt::FlatCap);
            // Qt counts dash lengths in pen widths, so dividing by the pen's 1.5 gives dashes of 4
            // points and gaps of 3. The flat cap matters as well: a square or round one would
            // lengthen every dash by 1.5 points and halve the gaps.
            if (semantic) pen.setDashPattern({4 / 1.5, 3 / 1.5});
            p.setPen(pen);
            p.drawLine(QPointF(0, 2), QPointF(18, 2));
        }
        sample->setPixmap(pixmap);
        count = label(countName, {}, 11, settingsContent_);
        count->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText().name(QColor::HexArgb)));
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
    semanticLimit_ = new SemanticLimitButton(settingsContent_);
    connect(semanticLimit_, &QPushButton::clicked, this, &LinksPageView::showSemanticLimitList);
    // The row holds the box, the sample, the count and the stretch, so count() - 1 is 3 and the
    // button lands right after the number. Appended instead, it would be pushed to the far edge by
    // the stretch.
    semanticLine->insertWidget(semanticLine->count() - 1, semanticLimit_);
    block->addLayout(semanticLine);
    row->addLayout(block);
    row->addSpacing(14);
    auto* divider = new QFrame(settingsContent_);
    divider->setFrameShape(QFrame::VLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setFixedHeight(28);
    divider->setStyleSheet(
        QStringLiteral("color: %1;").arg(withOpacity(secondaryText(), 0.25).name(QColor::HexArgb)));
    row->addWidget(divider);
    auto* collapse =
        new SymbolButton("links.collapseSettings", "chevron.left.2", 16, QString(), settingsContent_,
                         [] { return secondaryText(); }, [] { return secondaryText(); });
    // Only the expand button carries a tooltip; the collapse button is named for accessibility alone.
    collapse->setFixedSize(32, 32);
    collapse->setAccessibleName(text("收起连接设置"));
    row->addWidget(collapse);
    // The limit list goes first: it is a separate popup window and would not disappear with the
    // panel's content.
    connect(collapse, &QPushButton::clicked, this, [this] {
        closeSemanticLimitList();
        model_->isLinkPanelExpanded = false;
        scheduleRefresh();
    });
    expandSettings_ =
        new SymbolButton("links.expandSettings", "chevron.right.2", 16, text("展开连接设置"), settingsPanel_,
                         [] { return secondaryText(); }, [] { return secondaryText(); });
    expandSettings_->setAccessibleName(text("展开连接设置"));
    connect(expandSettings_, &QAbstractButton::clicked, this, [this] {
        model_->isLinkPanelExpanded = true;
        scheduleRefresh();
    });
    // toggled also fires when code sets the box, for instance to bring it in line with the model.
    // The comparison keeps such a change from being written back, so the setter runs only for a
    // real difference. The semantic box below follows the same rule.
    connect(showManual_, &QCheckBox::toggled, this, [this](bool on) {
        if (on != model_->showManualLinks()) model_->setShowManualLinks(on);
    });
    connect(showSemantic_, &QCheckBox::toggled, this, [this](bool on) {
        if (on != model_->showSemanticLinks()) model_->setShowSemanticLinks(on);
    });
}

// Toggles the list. If the model says it is open, this call closes it; otherwise a new list is
// built with one row for each option the model offers and shown below the limit button. The state
// lives in the model, as isSemanticLimitPresented and hoveredSemanticLimitOption, and the list's
// `closed` callback sets both back.
void LinksPageView::showSemanticLimitList() {
    model_->hoveredSemanticLimitOption.reset();
    if (model_->isSemanticLimitPresented) {
        closeSemanticLimitList();
        return;
    }
    auto* list = new SemanticLimitList(semanticLimit_, this);
    semanticLimitList_ = list;
    for (int option : LinksPageModel::semanticLimitOptions()) {
        auto* row = new SemanticLimitRow(
            option, templated("links.maxPerNode", {std::to_string(option)}), option == model_->semanticMaximumPerNode(),
            [this, option] { return model_->hoveredSemanticLimitOption == option; },
            [this, option, list](bool on) {
                // When the pointer crosses from one row to the next, the new row's enter may be
                // handled before the old row's leave. A leaving row therefore clears the hovered
                // option only while it is still its own; an unconditional reset could wipe out the
                // highlight that was just set.
                if (on)
                    model_->hoveredSemanticLimitOption = option;
                else if (model_->hoveredSemanticLimitOption == option)
                    model_->hoveredSemanticLimitOption.reset();
                // The rows read the highlight from the model when they paint, so the row that lost
                // it has to repaint as well as the one that gained it.
                for (auto* other : list->findChildren<QPushButton*>()) other->update();
            },
            list);
        list->layout()->addWidget(row);
        connect(row, &QPushButton::clicked, this, [this, option] {
            model_->setSemanticMaximumPerNode(option);
            closeSemanticLimitList();
        });
    }
    // The callback runs when the list hides, which can also happen while the page is being torn
    // down. The guarded pointer turns it into a no-op once the page is gone.
    QPointer<LinksPageView> self(this);
    list->closed = [self] {
        if (!self) return;
        self->model_->isSemanticLimitPresented = false;
        self->model_->hoveredSemanticLimitOption.reset();
    };
    model_->isSemanticLimitPresented = true;
    list->adjustSize();
    // The popup is placed in global coordinates, with its top left corner at the button's bottom
    // left one.
    list->move(semanticLimit_->mapToGlobal(QPoint(0, semanticLimit_->height())));
    list->show();
}

// May be called with no list open. Closing hides the list, whose hideEvent runs the `closed`
// callback; that sets the flag to the same value again and clears the hovered option too.
void LinksPageView::closeSemanticLimitList() {
    model_->isSemanticLimitPresented = false;
    if (semanticLimitList_) semanticLimitList_->close();
}

// Builds a menu for one showing. Which entries are enabled is read from the shell at this moment
// and does not follow later changes, so a menu kept for a second use would show old states. The
// caller owns the result, although the page is also its Qt parent.
std::unique_ptr<QMenu> LinksPageView::buildCreationMenu() {
    auto menu = std::make_unique<QMenu>(this);
    menu->setObjectName("links.creationMenu");
    auto* note = menu->addAction(text("新建 Markdown 文档"), this,
                                 [this] { shell_.createMarkdownNote("inbox", true); });
    note->setObjectName("links.creationMenu.note");
    note->setIcon(files::filesMenuIcon("square.and.pencil"));
    note->setEnabled(!shell_.isCreatingNote.get());
    auto* relay = menu->addAction(text("relay.new"), this, [this] {
        // The entry was enabled when the menu was built, but a creation may have begun since, so
        // the state is checked again at the click. The old error is cleared before the
        // presentation flag is raised, which keeps the last failure from showing up in the new
        // attempt.
        if (shell_.isCreatingRelay.get()) return;
        shell_.relayCreationError = std::nullopt;
        shell_.isRelayCreationPresented = true;
    });
    relay->setObjectName("links.creationMenu.relay");
    relay->setIcon(files::filesMenuIcon("AIRelayHandshake"));
    relay->setEnabled(!shell_.isCreatingRelay.get());
    menu->addSeparator();
    auto* import = menu->addAction(text("导入文件…"), this, [this] { presentLinksImportPanel(shell_, clock_, this); });
    import->setObjectName("links.creationMenu.import");
    import->setIcon(files::filesMenuIcon("doc.on.doc"));
    auto* phone = menu->addAction(text("从手机导入"), this, [this] {
        if (phoneImport_) return;  // already shown: it stays
        auto* popover =
            new PhoneImportPopover(shell_, PhoneImportModel::shared(), std::nullopt, &platform::systemClock(), this);
        popover->setObjectName("links.phoneImport");
        // As a popup it closes on a press outside it and is then deleted. adjustSize() has to come
        // before the move, because the centring uses the width: at 300 points the popover starts
        // 150 to the left of the pointer.
        popover->setWindowFlags(Qt::Popup);
        popover->setAttribute(Qt::WA_DeleteOnClose);
        popover->adjustSize();
        popover->move(QCursor::pos() - QPoint(popover->width() / 2, 0));
        phoneImport_ = popover;
        popover->show();
    });
    phone->setObjectName("links.creationMenu.phone");
    phone->setIcon(files::filesMenuIcon("iphone.radiowaves.left.and.right"));
    menu->addSeparator();
    auto* optimize = menu->addAction(text("优化布局"), this, [this] { shell_.optimizeGraphLayout(); });
    optimize->setObjectName("links.creationMenu.optimize");
    optimize->setIcon(files::filesMenuIcon("wand.and.rays"));
    // Needs a ready layout and no optimisation under way, so a menu opened during a run cannot
    // start a second one.
    optimize->setEnabled(shell_.isGraphLayoutReady.get() && !shell_.isGraphOptimizing.get());
    return menu;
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
    auto* zoomIn = new SymbolButton("links.zoomIn", "plus.magnifyingglass", 21, text("放大连接图"), zoomCluster_);
    auto* zoomOut = new SymbolButton("links.zoomOut", "minus.magnifyingglass", 21, text("缩小连接图"), zoomCluster_);
    resetZoom_ = new ScaleTextButton("links.resetZoom", QStringLiteral("1:1"), zoomCluster_);
    // The two steps are reciprocals, 0.8 × 1.25 = 1, so one step in and one step out cancel each
    // other as factors. The value below 1 is the one that zooms in. The 0 sent by the 1:1 button
    // is a separate request and not a factor.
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

}  // namespace tessaril::ui::links
