/*
 * Keeps the sheets and overlays above the window's content in step with the shell state. Two
 * sorted tables drive it: rows say when a layer is shown and how it is made, and blocking
 * conditions say when the main content is covered. Reading either table first adds the rows and
 * conditions of this file. RootLayerHost::refresh() then compares the rows with the layers it
 * holds in present_, removes, makes and updates widgets, and restacks them. Closing a layer
 * therefore means changing the shell state and letting a refresh follow, not deleting the widget.
 */
#include "ui/window/RootLayers.hpp"

#include <QApplication>

#include <QAbstractButton>
#include <QGridLayout>
#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>

#include <algorithm>

#include "app/shell/AppShellState.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/kit/LoadingOverlay.hpp"
#include "ui/window/CustomLinkPicker.hpp"
#include "ui/window/FileMetadataModal.hpp"
#include "ui/window/ModalClose.hpp"
#include "ui/window/MoveDestinationPicker.hpp"
#include "ui/window/TagPickerModal.hpp"
#include "ui/window/TagManagerModal.hpp"
#include "ui/window/SummaryPreviewOverlay.hpp"
#include "localization/L10n.hpp"
#include "ui/detail/MeaningEditorModal.hpp"  // detail views
#include "ui/window/StandardModalOverlay.hpp"  // detail views
#include "vault/StoreHelpers.hpp"

namespace tessaril::ui {

namespace {

// Both fades last this long. motionDuration() is only asked whether the result is zero, in which
// case layers come and go without an animation.
constexpr int kFadeMilliseconds = 160;

std::vector<RootLayerRow>& rows() {
    static std::vector<RootLayerRow> table;
    return table;
}

std::vector<BlockingCondition>& conditions() {
    static std::vector<BlockingCondition> table;
    return table;
}

// The summary of the open item as the preview shows it; empty when there is none to show.
std::string cleanedSummary(const AppShellState& shell) {
    // The summary row uses this result both to decide whether it is shown and as its content, so a
    // text that normalises to nothing opens no empty preview.
    const auto& text = shell.summaryState().summaryText;
    return text ? normalizedSummaryText(*text) : std::string();
}

// Called by the functions that read the tables, not by those that add to them, so registering from
// here does not come back into this function. The flag keeps later reads from inserting the same
// rows again.
void registerOwnRows() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    registerRootLayer(RootLayerRow{
        1, "layer.summaryPreview", 10, true,
        [](const AppShellState& shell) { return shell.isSummaryPreviewPresented() && !cleanedSummary(shell).empty(); },
        [](AppShellState& shell, QWidget* parent) -> QWidget* {
            // The layer's callback can outlive the shell, so it holds a guarded pointer and does
            // nothing once the shell is gone. It only clears the flag; the widget goes at the next
            // refresh, when the row's test fails.
            QPointer<AppShellState> guard(&shell);
            return new SummaryPreviewOverlay(QString::fromStdString(cleanedSummary(shell)),
                                             [guard] {
                                                 if (guard) guard->isSummaryPreviewPresented = false;
                                             },
                                             parent);
        },
        nullptr, nullptr, nullptr});
    registerRootLayer(RootLayerRow{
        2, "layer.move", 20, true, [](const AppShellState& shell) { return shell.moveRequest().has_value(); },
        [](AppShellState& shell, QWidget* parent) { return makeMoveDestinationLayer(shell, parent); }, nullptr, nullptr,
        nullptr});
    // library sheets: the move check, the link picker, the tag picker and the file metadata sheet
    registerRootLayer(RootLayerRow{
        3, "layer.moveCheck", 40, true, [](const AppShellState& shell) { return shell.isCheckingMove(); },
        [](AppShellState&, QWidget* parent) -> QWidget* {
            auto* layer = new QWidget(parent);
            // Ctrl+W is taken while the check runs and does nothing, so nothing behind the panel closes.
            auto* host = new ModalCloseShortcutHost(40, [] {}, layer);
            // fadeOut() looks for this object name to hide the host at once, while the rest of the
            // layer may still be fading. Renaming it here alone would leave the host visible until
            // the fade ends.
            host->setObjectName("modal.closeHost");
            auto* panel = new LoadingIndicatorPanel(QString::fromStdString(L10n::localizedString("正在检查", L10n::currentLanguageCode())), layer);
            auto* centre = new QGridLayout(layer);
            // Both widgets share the one grid cell: the host stretches over the whole layer and
            // the panel keeps its own size in the middle, on top.
            centre->addWidget(host, 0, 0);
            centre->addWidget(panel, 0, 0, Qt::AlignCenter);
            panel->raise();
            return layer;
        },
        nullptr, nullptr, nullptr});
    registerRootLayer(RootLayerRow{
        4, "layer.linkPicker", 21, true, [](const AppShellState& shell) { return shell.linkPickerRequest().has_value(); },
        [](AppShellState& shell, QWidget* parent) { return makeLinkPickerLayer(shell, parent); }, nullptr, nullptr,
        nullptr});
    registerRootLayer(RootLayerRow{
        5, "layer.tagPicker", 21, false, [](const AppShellState& shell) { return shell.tagPickerRequest().has_value(); },
        [](AppShellState& shell, QWidget* parent) { return makeTagPickerLayer(shell, parent); }, nullptr, nullptr,
        nullptr});
    registerRootLayer(RootLayerRow{
        11, "layer.fileMetadata", 23, false,
        [](const AppShellState& shell) { return shell.fileMetadataRequest().has_value(); },
        [](AppShellState& shell, QWidget* parent) { return makeFileMetadataLayer(shell, parent); }, nullptr, nullptr,
        nullptr});
    // Layers and blocking conditions are registered separately, and neither implies the other:
    // this condition has no row of its own, and the summary preview has a row here but no
    // condition. The note is tested first because its id can only be read when there is one.
    registerBlockingCondition({1, "relayBusyIDs", [](const AppShellState& shell) {
                                   return shell.activeNote() && shell.relayBusyIDs().contains(shell.activeNote()->id);
                               }});
    registerBlockingCondition({2, "isCheckingMove", [](const AppShellState& shell) { return shell.isCheckingMove(); }});
    registerBlockingCondition({3, "moveRequest", [](const AppShellState& shell) { return shell.moveRequest().has_value(); }});
    registerBlockingCondition(
        {4, "linkPickerRequest", [](const AppShellState& shell) { return shell.linkPickerRequest().has_value(); }});
    registerBlockingCondition(
        {5, "tagPickerRequest", [](const AppShellState& shell) { return shell.tagPickerRequest().has_value(); }});
    registerBlockingCondition(
        {6, "fileMetadataRequest", [](const AppShellState& shell) { return shell.fileMetadataRequest().has_value(); }});
    registerBlockingCondition(
        {7, "isTagManagerPresented", [](const AppShellState& shell) { return shell.isTagManagerPresented(); }});
    // end of library sheets
    registerRootLayer(RootLayerRow{
        7, "layer.tagManager", 21, false, [](const AppShellState& shell) { return shell.isTagManagerPresented(); },
        [](AppShellState& shell, QWidget* parent) { return makeTagManagerLayer(shell, parent); }, nullptr, nullptr,
        nullptr});
    // detail views: the meaning editor of the shown note or item, fresh for each item.
    registerRootLayer(RootLayerRow{
        8, "layer.meaningEditor", 22, true,
        [](const AppShellState& shell) {
            // The flag alone is not enough: with neither a note nor an item open there is nothing
            // to edit, and the layer stays away or is removed.
            return shell.isMeaningEditorPresented() && (shell.activeNote() || shell.activeItem());
        },
        [](AppShellState& shell, QWidget* parent) -> QWidget* {
            StandardModalOptions options;
            QPointer<AppShellState> guard(&shell);
            options.onDismiss = [guard] {
                if (guard) guard->discardMeaningDraft();
            };
            options.closePriority = 22;
            options.width = 520;
            options.maxHeight = 520;
            options.usesContentHeight = true;
            MeaningEditorFrameButtons frame;
            frame.close = [](const QString& label, QWidget* owner) { return makeModalCloseButton(label, owner); };
            frame.action = [](const QString& title, bool isPrimary, QWidget* owner) {
                return makeModalActionButton(title, isPrimary, owner);
            };
            return new StandardModalOverlay(options, new MeaningEditorModal(shell, nullptr, std::move(frame)), parent);
        },
        [](const AppShellState& shell) {
            // The note comes before the item, the same pair the shown test looks at. If the open
            // item changes from "a" to "b" while the editor is up, the identity differs and
            // refresh() replaces the widget, so an editor made for "a" is not kept for "b".
            const auto item = shell.activeNote() ? shell.activeNote() : shell.activeItem();
            return item ? item->id : std::string();
        },
        nullptr, nullptr});
    // end of detail views
    // The other sheets that take the window: nothing behind them is reached by the keyboard or shows a tooltip.
    registerBlockingCondition(
        {8, "isVoiceManagerPresented", [](const AppShellState& shell) { return shell.isVoiceManagerPresented(); }});
    registerBlockingCondition(
        {9, "isMeaningEditorPresented", [](const AppShellState& shell) { return shell.isMeaningEditorPresented(); }});
    registerBlockingCondition({13, "isSettingsPresented", [](const AppShellState& shell) { return shell.isSettingsPresented(); }});
    registerBlockingCondition(
        {14, "isRelayCreationPresented", [](const AppShellState& shell) { return shell.isRelayCreationPresented(); }});
    registerBlockingCondition(
        {15, "isShareCreationPresented", [](const AppShellState& shell) { return shell.isShareCreationPresented(); }});
    registerBlockingCondition({16, "isBackupDiagnosticPickerPresented",
                               [](const AppShellState& shell) { return shell.isBackupDiagnosticPickerPresented(); }});
    registerBlockingCondition(
        {17, "isBackupRestorePresented", [](const AppShellState& shell) { return shell.isBackupRestorePresented(); }});
    registerBlockingCondition({18, "isBackupTargetRemovalConfirmationPresented", [](const AppShellState& shell) {
                                   return shell.isBackupTargetRemovalConfirmationPresented();
                               }});
}

}  // namespace

const std::vector<RootLayerRow>& rootLayerRows() {
    registerOwnRows();
    return rows();
}

const RootLayerRow* rootLayerRow(const QString& name) {
    for (const auto& row : rootLayerRows())
        if (row.name == name) return &row;
    return nullptr;
}

void registerRootLayer(RootLayerRow row) {
    auto& table = rows();
    // Inserts before the first row with a greater order, so the table stays sorted whatever the
    // order of calls, and equal orders keep the order they came in. The tag manager (7) is
    // registered after the file metadata sheet (11) but lands before it. Register rows before any
    // layer is shown: the host keeps pointers to them, and an insertion can move the vector's
    // elements.
    const auto at = std::find_if(table.begin(), table.end(),
                                 [&](const RootLayerRow& other) { return other.tableOrder > row.tableOrder; });
    table.insert(at, std::move(row));
}

const std::vector<BlockingCondition>& blockingConditions() {
    registerOwnRows();
    return conditions();
}

void registerBlockingCondition(BlockingCondition condition) {
    auto& table = conditions();
    const auto at = std::find_if(table.begin(), table.end(),
                                 [&](const BlockingCondition& other) { return other.order > condition.order; });
    table.insert(at, std::move(condition));
}

// The condition with the lowest order wins. If a move is being checked (2) while its request is
// still set (3), the answer is "isCheckingMove"; an empty string means nothing blocks the content.
QString mainContentBlocker(const AppShellState& shell) {
    for (const auto& condition : blockingConditions())
        if (condition.holds(shell)) return condition.name;
    return {};
}

// The root widget is also the QObject parent, so the host is destroyed together with it.
RootLayerHost::RootLayerHost(AppShellState& shell, QWidget* root) : QObject(root), shell_(shell), root_(root) {
    letChildrenHideFromAccessibility(root_);
}

namespace {

// The six values an update animates on: while one of them changes, the fading layers that come or go in that
// update fade; every other change shows and hides layers at once.
std::string rootLayersAnimatedValues(const AppShellState& shell) {
    const auto flag = [](bool on) { return on ? '1' : '0'; };
    std::string values;
    // The parts are joined into one string so that a single comparison finds a change. A summary
    // preview with a move request of id "7" and nothing else gives "1|m7||000". Using the
    // request's id, not just its presence, makes a new request count as a change too.
    values += flag(shell.isSummaryPreviewPresented());
    values += '|' + (shell.moveRequest() ? "m" + shell.moveRequest()->id : std::string());
    values += '|' + (shell.linkPickerRequest() ? "l" + shell.linkPickerRequest()->id : std::string());
    values += '|';
    values += flag(shell.isMeaningEditorPresented());
    values += flag(shell.isBackupDiagnosticPickerPresented());
    values += flag(shell.isBackupTargetRemovalConfirmationPresented());
    return values;
}

}  // namespace

void RootLayerHost::refresh() {
    const auto& table = rootLayerRows();
    const std::string values = rootLayersAnimatedValues(shell_);
    // The first refresh has nothing to compare with, so layers already due then appear at once.
    // After a change the flag stays set until the event loop runs the queued reset, so further
    // refreshes in the same turn still fade, although the values no longer differ for them.
    if (animatedValues_ && *animatedValues_ != values && !animatingUpdate_) {
        animatingUpdate_ = true;
        QMetaObject::invokeMethod(this, [this] { animatingUpdate_ = false; }, Qt::QueuedConnection);
    }
    animatedValues_ = values;
    const bool animated = animatingUpdate_;
    for (const auto& row : table) {
        const bool shown = row.isShown(shell_);
        auto found = present_.find(row.name);
        // The identity is only asked for while the row is shown, so its callback need not handle
        // the hidden state. A row without one gets an empty string each time and is not rebuilt
        // for a change of content.
        const std::string identity = row.identity && shown ? row.identity(shell_) : std::string();
        // A held layer goes for one of three reasons: its widget was destroyed elsewhere, the row
        // is no longer shown, or it now stands for something else. In the first and last cases a
        // row still shown is made anew below.
        if (found != present_.end() && (!found->second.widget || !shown || found->second.identity != identity)) {
            // Focus is given back before fadeOut(), which disables the widget and would make Qt
            // move the focus on by itself. Only a row that is really closing fades; a layer being
            // replaced goes at once, so the old and new versions are not seen together.
            giveFocusBack(found->second.widget, found->second.focusBefore);
            fadeOut(found->second.widget, row.fades && animated && !shown);
            present_.erase(found);
            found = present_.end();
        }
        if (shown && found == present_.end()) {
            // The window's own focus child (a menu that opened the layer is a window of its own); none while
            // the content under the layers is disabled: where it was before.
            QPointer<QWidget> focusBefore = root_->window()->focusWidget();
            if (!focusBefore) focusBefore = focusBeforeBlocking_;
            QWidget* widget = row.make(shell_, root_);
            // A layer keeps a name of its own; an unnamed one or a plain "modal.overlay" takes the
            // row's name. The property below always carries the row's name and marks the layer as
            // live until fadeOut() clears it.
            widget->setObjectName(widget->objectName() == QLatin1String("modal.overlay") || widget->objectName().isEmpty()
                                      ? row.name
                                      : widget->objectName());
            widget->setProperty("tessaril.layerName", row.name);
            widget->setGeometry(root_->rect());
            if (row.fades && animated && motionDuration(kFadeMilliseconds) > 0) {
                auto* effect = new QGraphicsOpacityEffect(widget);
                // No start value is given to the animation, so it runs from the effect's current
                // opacity, 0. When it ends the effect is removed, which also deletes it, and the
                // layer is painted directly again.
                effect->setOpacity(0);
                widget->setGraphicsEffect(effect);
                auto* animation = new QPropertyAnimation(effect, "opacity", widget);
                animation->setDuration(kFadeMilliseconds);
                animation->setEasingCurve(easeOutCurve());
                animation->setEndValue(1.0);
                connect(animation, &QPropertyAnimation::finished, widget, [widget] { widget->setGraphicsEffect(nullptr); });
                animation->start(QAbstractAnimation::DeleteWhenStopped);
            }
            widget->show();
            present_[row.name] = Present{widget, identity, &row, focusBefore};
        }
        // Runs on every refresh, for layers just made as well as for older ones, so clicks,
        // tooltips and content follow the state without a rebuild. A missing callback means
        // allowed.
        if (auto it = present_.find(row.name); it != present_.end() && it->second.widget) {
            const bool hits = !row.hitTestingAllowed || row.hitTestingAllowed(shell_);
            it->second.widget->setAttribute(Qt::WA_TransparentForMouseEvents, !hits);
            // A layer that takes no clicks lies under a sheet of its own: assistive tools skip it too.
            setHiddenFromAccessibility(it->second.widget, !hits);
            setTooltipsAllowed(it->second.widget, !row.tooltipsAllowed || row.tooltipsAllowed(shell_));
            if (row.update) row.update(shell_, it->second.widget);
        }
    }
    // Each raise puts a widget on top, so going from lowest to highest leaves the highest layer in
    // front. This is repeated each time because a new child widget starts on top whatever its z.
    // Layers fading out are no longer in present_ and end up beneath the live ones.
    for (QWidget* widget : stackedLayers()) widget->raise();
}

void RootLayerHost::giveFocusBack(QWidget* leaving, const QPointer<QWidget>& focusBefore) {
    // Not when another layer holds the keyboard (a sheet that follows keeps it). The leaving layer may have
    // been hidden already, which sent the focus on to the next widget of the window: that is taken back.
    if (QWidget* focus = QApplication::focusWidget())
        for (const auto& [name, present] : present_)
            if (present.widget && present.widget != leaving && (present.widget == focus || present.widget->isAncestorOf(focus)))
                return;
    // Nothing is done if the earlier widget was destroyed, is not visible, or sits inside the
    // layer that is leaving, where the focus would be lost again.
    if (!focusBefore || !focusBefore->isVisible() || (leaving && leaving->isAncestorOf(focusBefore))) return;
    focusBefore->setFocus(Qt::OtherFocusReason);
}

void RootLayerHost::fadeOut(QWidget* widget, bool fades) {
    if (!widget) return;
    // From here on the widget no longer counts as a live layer, so a new one of the same name can
    // be made while this one is still fading.
    widget->setProperty("tessaril.layerName", QVariant());
    widget->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    // A layer on its way out answers no shortcut (its Escape would clash with the next layer's).
    widget->setEnabled(false);
    for (auto* button : widget->findChildren<QAbstractButton*>()) button->setShortcut(QKeySequence());
    if (!fades || motionDuration(kFadeMilliseconds) == 0) {
        widget->hide();
        // Deletion waits for the event loop, so code of this layer that is still running can
        // finish first.
        widget->deleteLater();
        return;
    }
    // Hidden from the close coordinator and the tooltips at once; the picture fades for 0.16 s.
    for (QWidget* child : widget->findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    auto* effect = new QGraphicsOpacityEffect(widget);
    effect->setOpacity(1);
    // Installing this effect deletes the one of a fade-in still under way, so the fade-out starts
    // from full opacity.
    widget->setGraphicsEffect(effect);
    auto* animation = new QPropertyAnimation(effect, "opacity", widget);
    animation->setDuration(kFadeMilliseconds);
    animation->setEasingCurve(easeOutCurve());
    animation->setEndValue(0.0);
    connect(animation, &QPropertyAnimation::finished, widget, [widget] {
        widget->hide();
        widget->deleteLater();
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
    if (auto* overlay = widget->findChild<QWidget*>("modal.closeHost")) overlay->hide();
}

QWidget* RootLayerHost::layer(const QString& name) const {
    const auto found = present_.find(name);
    // Gives nullptr for a layer that is fading out, since refresh() has erased its entry, and for
    // one whose widget was destroyed but whose entry is still held.
    return found == present_.end() ? nullptr : found->second.widget.data();
}

std::vector<QWidget*> RootLayerHost::stackedLayers() const {
    std::vector<const Present*> shown;
    for (const auto& [name, present] : present_)
        if (present.widget) shown.push_back(&present);
    // present_ is keyed by name, which says nothing about stacking, so the entries are sorted by z
    // and then by table order. The link picker (4), tag picker (5) and tag manager (7) all have z
    // 21; if shown together, the tag manager is in front.
    std::stable_sort(shown.begin(), shown.end(), [](const Present* a, const Present* b) {
        if (a->row->z != b->row->z) return a->row->z < b->row->z;
        return a->row->tableOrder < b->row->tableOrder;
    });
    std::vector<QWidget*> result;
    for (const Present* present : shown) result.push_back(present->widget);
    return result;
}

void RootLayerHost::resizeLayers(const QRect& rect) {
    for (const auto& [name, present] : present_)
        if (present.widget) present.widget->setGeometry(rect);
    // The loop above reaches the layers still held; this one also finds those fading out, which
    // have lost the property but take no mouse events. The name prefixes keep other
    // mouse-transparent children of the root from being stretched over the window.
    for (QWidget* child : root_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (child->property("tessaril.layerName").isValid() || child->testAttribute(Qt::WA_TransparentForMouseEvents))
            if (child->objectName().startsWith("layer.") || child->objectName().startsWith("modal."))
                child->setGeometry(rect);
}

}  // namespace tessaril::ui
