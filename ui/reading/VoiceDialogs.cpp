#include "ui/reading/VoiceDialogs.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QMimeData>
#include <QMimeDatabase>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QUuid>
#include <QVBoxLayout>

#include <cmath>

#include "app/shell/AppShellState.hpp"
#include "app/voices/SpeechVoiceManager.hpp"
#include "localization/L10n.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/kit/BusySpinner.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/ChromeButton.hpp"
#include "ui/kit/EditorOverlayFlags.hpp"
#include "ui/kit/MonospacedDigits.hpp"
#include "ui/kit/SegmentedPicker.hpp"
#include "ui/kit/TintedPanel.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/window/ModalClose.hpp"
#include "ui/window/RootLayers.hpp"
#include "ui/window/StandardModalOverlay.hpp"
#include "vault/organisation/SpeechVoiceChecks.hpp"
#include "ui/reading/VoiceDialogParts.hpp"

namespace tessaril::ui {

namespace {

using namespace palette;
using namespace voice_parts;

// A whole number written for the interface's locale.
std::string appLocaleNumber(long value) { return QLocale(QString::fromStdString(L10n::currentLanguageCode())).toString(qlonglong(value)).toStdString(); }

}  // namespace

QStringList voiceImportDropFiles(const QList<QUrl>& urls) {
    // Only file URLs count: a web link dragged along with a file is no second file.
    QStringList files;
    for (const QUrl& url : urls)
        if (url.isLocalFile()) files.append(url.toLocalFile());
    return files;
}

bool isVoiceImportDrop(const QList<QUrl>& urls) {
    const QStringList files = voiceImportDropFiles(urls);
    if (files.size() != 1) return false;
    const QString& path = files.front();
    static const QStringList extensions{"wav", "wave", "mp3", "m4a", "aac", "aif", "aiff", "aifc", "caf", "flac", "mp4", "m4v", "mov"};
    const QString extension = QFileInfo(path).suffix().toLower();
    if (extensions.contains(extension)) return true;
    if (extension.isEmpty()) return false;
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    return type.isValid() && !type.isDefault() &&
           (type.name().startsWith("audio/") || type.name().startsWith("video/"));
}

// MARK: Menu and overlay

namespace {

constexpr const char* kVoiceMenuEntryPrefix = "voice.menu.";

bool isVoiceMenuEntry(const QAction* action) { return action->objectName().startsWith(kVoiceMenuEntryPrefix); }

QAction* makeVoiceMenuEntry(SpeechVoiceManager& manager, const SpeechVoice& voice, QMenu* menu) {
    auto* action = new QAction(menu);
    action->setObjectName(q(kVoiceMenuEntryPrefix + voice.id));
    action->setCheckable(true);
    // Choosing the checked voice again leaves it checked and changes nothing.
    QObject::connect(action, &QAction::triggered, menu, [&manager, voice, action] {
        if (voice.id == manager.selectedID()) {
            action->setChecked(true);
            return;
        }
        manager.select(voice);
    });
    return action;
}

// The voice entries as the manager has them now: the same voices in the same order keep their entries (so the
// highlighted one stays highlighted), any other list replaces them all.
void syncVoiceMenuEntries(SpeechVoiceManager& manager, QMenu* menu) {
    QList<QAction*> entries;
    for (QAction* action : menu->actions())
        if (isVoiceMenuEntry(action)) entries.append(action);
    const auto& voices = manager.voices();
    bool same = entries.size() == static_cast<qsizetype>(voices.size());
    for (std::size_t index = 0; same && index < voices.size(); ++index)
        same = entries[static_cast<qsizetype>(index)]->objectName() == q(kVoiceMenuEntryPrefix + voices[index].id);
    if (!same) {
        QAction* before = nullptr;
        for (QAction* action : menu->actions())
            if (!isVoiceMenuEntry(action)) {
                before = action;
                break;
            }
        for (QAction* entry : entries) {
            menu->removeAction(entry);
            entry->deleteLater();
        }
        entries.clear();
        for (const SpeechVoice& voice : voices) {
            QAction* entry = makeVoiceMenuEntry(manager, voice, menu);
            menu->insertAction(before, entry);
            entries.append(entry);
        }
    }
    for (std::size_t index = 0; index < voices.size(); ++index) {
        QAction* entry = entries[static_cast<qsizetype>(index)];
        entry->setText(q(manager.displayName(voices[index])));
        entry->setChecked(voices[index].id == manager.selectedID());
        entry->setEnabled(!manager.unavailableIDs().contains(voices[index].id));
    }
}

}  // namespace

QMenu* makeVoiceMenu(SpeechVoiceManager& manager, std::function<void()> manage, QWidget* parent,
                     std::function<void()> openSettings) {
    auto* menu = new QMenu(parent);
    menu->setObjectName("voice.menu");
    syncVoiceMenuEntries(manager, menu);
    // While open the entries follow the manager: a choice made elsewhere, a reload that finds a recording
    // missing, a voice added or removed.
    QObject::connect(&manager, &SpeechVoiceManager::changed, menu, [&manager, menu] { syncVoiceMenuEntries(manager, menu); });
    menu->addSeparator();
    QAction* manageAction = menu->addAction(localized("voice.manage"));
    manageAction->setObjectName("voice.manage");
    QObject::connect(manageAction, &QAction::triggered, menu, [&manager, manage] {
        manager.refresh();
        if (manage) manage();
    });
    QAction* settingsAction = menu->addAction(localized("reading.openSettings"));
    settingsAction->setObjectName("reading.openSettings");
    QObject::connect(settingsAction, &QAction::triggered, menu, [openSettings] {
        if (openSettings) openSettings();
    });
    return menu;
}

namespace {

// The label of the voice menu: name (11 pt), 4 apart, chevron (8.6 pt, semibold); it never stretches.
class VoiceMenuButton final : public QAbstractButton {
public:
    VoiceMenuButton(SpeechVoiceManager& manager, std::function<QMenu*(QWidget*)> menu, QWidget* parent)
        : QAbstractButton(parent), manager_(manager), menu_(std::move(menu)) {
        setObjectName("detail.speech.voiceMenu");
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        setCursor(Qt::ArrowCursor);
        connect(&manager_, &SpeechVoiceManager::changed, this, [this] { follow(); });
        connect(this, &QAbstractButton::clicked, this, [this] {
            QMenu* shown = menu_ ? menu_(this) : nullptr;
            if (!shown) return;
            shown->setAttribute(Qt::WA_DeleteOnClose);
            shown->popup(mapToGlobal(QPoint(0, height())));
        });
        follow();
    }
    QSize sizeHint() const override {
        const QFontMetrics metrics(uiFont(11));
        return {metrics.horizontalAdvance(text()) + 4 + 9, std::max(metrics.height(), 10)};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(isDown() ? 0.65 : 1.0);
        const QColor colour = secondaryText();
        painter.setPen(colour);
        painter.setFont(uiFont(11));
        const int chevron = 9;
        const QRectF name(0, 0, width() - 4 - chevron, height());
        painter.drawText(name, Qt::AlignLeft | Qt::AlignVCenter, text());
        Symbols::paint(painter, QRectF(width() - chevron, 0, chevron, height()), "chevron.down", 8.6, colour, 3);
    }
    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::LanguageChange) follow();
        QAbstractButton::changeEvent(event);
    }

private:
    // The first listed voice with the selected id; the default voice's text when none matches.
    void follow() {
        QString shown = localized("pdf.speechReading.defaultVoice");
        for (const SpeechVoice& voice : manager_.voices())
            if (voice.id == manager_.selectedID()) {
                shown = q(manager_.displayName(voice));
                break;
            }
        if (shown != text()) {
            setText(shown);
            setAccessibleName(shown);
            updateGeometry();
        }
        attachTooltip(this, localized("voice.choose"), TooltipPlacement::bottom);
        update();
    }
    SpeechVoiceManager& manager_;
    std::function<QMenu*(QWidget*)> menu_;
};

}  // namespace

QAbstractButton* makeVoiceMenuButton(SpeechVoiceManager& manager, std::function<QMenu*(QWidget* parent)> menu,
                                     QWidget* parent) {
    return new VoiceMenuButton(manager, std::move(menu), parent);
}

QWidget* makeVoiceSettingsSection(SpeechVoiceManager& manager, std::function<void()> present, QWidget* parent) {
    auto* section = new QWidget(parent);
    section->setObjectName("reading.voices");
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* heading = label("", 16, QFont::DemiBold, primaryText(), section, "reading.voices.heading");
    column->addWidget(heading);
    // The card of the reading settings: rounded 10, the primary colour at 4.5 %.
    auto* card = new TintedPanel(10, 0.045, section);
    card->setObjectName("reading.voices.card");
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(20, 20, 20, 20);
    row->setSpacing(8);
    // The row's text, then the number of voices in the secondary colour.
    auto* countLabel = label("", 13, QFont::Normal, primaryText(), card, "reading.voices.countLabel");
    countLabel->setWordWrap(false);
    row->addWidget(countLabel);
    auto* count = label("", 13, QFont::Normal, secondaryText(), card, "reading.voices.count");
    count->setWordWrap(false);
    row->addWidget(count);
    row->addStretch(1);
    auto* manage = button(ButtonStyle::hoverLink, "", "reading.voices.manage", card);
    row->addWidget(manage);
    column->addWidget(card);
    auto refresh = [&manager, section, heading, countLabel, count, manage] {
        heading->setText(localized("voice.manage"));
        setTextColor(heading, primaryText());
        countLabel->setText(localized("reading.voiceCount"));
        setTextColor(countLabel, primaryText());
        count->setText(QString::fromStdString(appLocaleNumber(static_cast<long>(manager.voices().size()))));
        setTextColor(count, secondaryText());
        manage->setText(localized("管理"));
        section->update();
    };
    QObject::connect(&manager, &SpeechVoiceManager::changed, section, refresh);
    QObject::connect(manage, &QAbstractButton::clicked, section, [&manager, present] {
        manager.refresh();
        if (present) present();
    });
    refresh();
    manager.reload();
    return section;
}

namespace {

// Widgets whose own accessible tree hides one child (the manager under an open draft): assistive tools
// reach only the other children.
bool hidesFromAccessibility(const QWidget* widget) { return widget->property("tessaril.accessibilityHidden").toBool(); }

class PartlyHiddenAccessible final : public QAccessibleWidget {
public:
    explicit PartlyHiddenAccessible(QWidget* widget) : QAccessibleWidget(widget) {}
    int childCount() const override { return static_cast<int>(children().size()); }
    QAccessibleInterface* child(int index) const override {
        const auto list = children();
        if (index < 0 || index >= static_cast<int>(list.size())) return nullptr;
        return QAccessible::queryAccessibleInterface(list[static_cast<std::size_t>(index)]);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto list = children();
        for (std::size_t i = 0; i < list.size(); ++i)
            if (child && child->object() == list[i]) return static_cast<int>(i);
        return -1;
    }

private:
    std::vector<QWidget*> children() const {
        std::vector<QWidget*> result;
        for (QObject* object : widget()->children())
            if (auto* child = qobject_cast<QWidget*>(object); child && !child->isWindow() && !hidesFromAccessibility(child))
                result.push_back(child);
        return result;
    }
};

QAccessibleInterface* partlyHiddenFactory(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget && widget->objectName() == QLatin1String("voice.overlay")) return new PartlyHiddenAccessible(widget);
    return nullptr;
}

// The dimming between the manager and an open draft: black at 0.12 over the whole window; a click on it
// does nothing.
class DraftDimming final : public QWidget {
public:
    explicit DraftDimming(QWidget* parent) : QWidget(parent) {
        setObjectName("voice.overlay.dimming");
        hide();
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor::fromRgbF(0, 0, 0, 0.12)); }
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent* event) override { event->accept(); }
};

// Dims the window and holds the dialogs, the draft dialog above the manager while a draft is open.
class VoiceOverlay : public QWidget {
public:
    // `dismiss` asks the shell to close the overlay; the shell may instead have the manager ask the user
    // first, which the overlay then does.
    VoiceOverlay(SpeechVoiceManager& manager, QWidget* window, std::function<void()> dismiss)
        : QWidget(window), manager_(manager), dismiss_(std::move(dismiss)) {
        static const bool factory = [] {
            QAccessible::installFactory(partlyHiddenFactory);
            return true;
        }();
        (void)factory;
        setObjectName("voice.overlay");
        dialog_ = new VoiceManagerDialog(manager, this);
        dim_ = new DraftDimming(this);
        draft_ = new VoiceDraftDialog(manager, this);
        connect(dialog_, &VoiceManagerDialog::closeRequested, this, [this] { requestClose(); });
        // The close shortcut: the draft first (while it is open), then the dismissal steps of the manager.
        new ModalCloseShortcutHost(45, [this] { requestClose(); }, dialog_);
        new ModalCloseShortcutHost(46, [this] {
            if (!manager_.saving()) manager_.stop();
        }, draft_);
        // The draft floats above the dimmed manager on a soft shadow.
        auto* shadow = new QGraphicsDropShadowEffect(draft_);
        shadow->setColor(QColor::fromRgbF(0, 0, 0, 0.16));
        shadow->setBlurRadius(24);
        shadow->setOffset(0, 10);
        draft_->setGraphicsEffect(shadow);
        // Only the manager's tooltips show meanwhile, and none of the documents' behind.
        setProperty("tessaril.tooltipScope", scope_);
        TooltipPresenter::shared().beginModalScope(scope_);
        TooltipPresenter::shared().insertDocumentSuspension(scope_);
        // The draft's tooltips belong to a scope of their own, open only while the draft shows.
        draft_->setProperty("tessaril.tooltipScope", draftScope_);
        connect(&manager_, &SpeechVoiceManager::changed, this, [this] { layoutDialogs(); });
        window->installEventFilter(this);
        setGeometry(window->rect());
        layoutDialogs();
        show();
        raise();
        // The note editors keep the arrow cursor under the overlay.
        EditorOverlayFlags::shared().voiceManagementShown = true;
        editor::MarkdownNativeTextView::resetCursorRectsInAllWindows();
        EditorOverlayFlags::cursorsChanged();
    }
    ~VoiceOverlay() override {
        setDraftScopeOpen(false);
        TooltipPresenter::shared().endModalScope(scope_);
        TooltipPresenter::shared().removeDocumentSuspension(scope_);
        EditorOverlayFlags::shared().voiceManagementShown = false;
        editor::MarkdownNativeTextView::resetCursorRectsInAllWindows();
        EditorOverlayFlags::cursorsChanged();
    }

protected:
    // A click on the backdrop runs the dismissal steps; with a draft open the dimming takes it and does nothing.
    void mousePressEvent(QMouseEvent* event) override {
        pressOnBackdrop_ = event->button() == Qt::LeftButton && !manager_.isAdding();
        event->accept();
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        const bool backdrop = pressOnBackdrop_ && event->button() == Qt::LeftButton && !manager_.isAdding() &&
                              !dialog_->geometry().contains(event->position().toPoint());
        pressOnBackdrop_ = false;
        event->accept();
        if (backdrop) requestClose();
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parent() && event->type() == QEvent::Resize) {
            setGeometry(parentWidget()->rect());
            layoutDialogs();
        }
        return QWidget::eventFilter(watched, event);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The modal frame's backdrop, with the manager's panel on its soft shadow.
        paintModalBackdrop(painter, rect(), QRectF(dialog_->geometry()), 16);
    }

private:
    void layoutDialogs() {
        dialog_->move((width() - dialog_->width()) / 2, std::max(0, (height() - dialog_->height()) / 2));
        // Centred in a window of at least 664 high, else its top 12 below the window's top.
        draft_->move((width() - draft_->width()) / 2, std::max((height() - draft_->height()) / 2, 12));
        // With a draft open the manager lies under a light dimming that swallows its clicks.
        dim_->setGeometry(rect());
        dim_->setVisible(manager_.isAdding());
        dim_->raise();
        draft_->setVisible(manager_.isAdding());
        draft_->raise();
        setDraftScopeOpen(manager_.isAdding());
        // The manager under an open draft takes no input, shows no tooltips and is out of assistive tools' reach.
        const bool reachable = !manager_.isAdding();
        dialog_->setEnabled(reachable);
        if (tooltipsAllowed(dialog_) != reachable) setTooltipsAllowed(dialog_, reachable);
        if (hidesFromAccessibility(dialog_) == reachable) {
            dialog_->setProperty("tessaril.accessibilityHidden", !reachable);
            if (QAccessible::isActive()) {
                QAccessibleEvent event(this, QAccessible::ObjectReorder);
                QAccessible::updateAccessibility(&event);
            }
        }
        update();
        // The arrow over the backdrop, unless a draft or a rename is under way.
        if (!manager_.isAdding() && !manager_.pendingRename())
            setCursor(Qt::ArrowCursor);
        else
            unsetCursor();
    }
    // While the draft shows, only its own tooltips may show, and none of the documents'.
    void setDraftScopeOpen(bool open) {
        if (open == draftScopeOpen_) return;
        draftScopeOpen_ = open;
        if (open) {
            TooltipPresenter::shared().beginModalScope(draftScope_);
            TooltipPresenter::shared().insertDocumentSuspension(draftScope_);
        } else {
            TooltipPresenter::shared().endModalScope(draftScope_);
            TooltipPresenter::shared().removeDocumentSuspension(draftScope_);
        }
    }
    void requestClose() {
        if (dismiss_) dismiss_();
        if (manager_.confirmDiscard() && !discardQuestion_) askToDiscard();
    }
    void askToDiscard() {
        auto* ask = new QMessageBox(QMessageBox::Question, localized("voice.discard.title"), localized("voice.discard.title"),
                                    QMessageBox::NoButton, this);
        discardQuestion_ = ask;
        ask->setObjectName("voice.discard");
        ask->setAttribute(Qt::WA_DeleteOnClose);
        QAbstractButton* discard = ask->addButton(localized("voice.discard"), QMessageBox::DestructiveRole);
        discard->setObjectName("voice.discard.discard");
        ask->addButton(localized("取消"), QMessageBox::RejectRole)->setObjectName("voice.discard.cancel");
        connect(ask, &QMessageBox::finished, this, [this, ask, discard] {
            manager_.setConfirmDiscard(false);
            if (ask->clickedButton() != discard || manager_.saving()) return;
            manager_.stop();
            manager_.setPendingRename(false);
            requestClose();
        });
        ask->open();
    }
    SpeechVoiceManager& manager_;
    std::function<void()> dismiss_;
    QPointer<QMessageBox> discardQuestion_;
    bool pressOnBackdrop_ = false;
    const QString scope_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString draftScope_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
    bool draftScopeOpen_ = false;
    VoiceManagerDialog* dialog_;
    VoiceDraftDialog* draft_;
    DraftDimming* dim_;
};

}  // namespace

namespace {

// The manager the layer shows (the app has one; a later registration replaces it).
SpeechVoiceManager*& layerManager() {
    static SpeechVoiceManager* manager = nullptr;
    return manager;
}

}  // namespace

void registerVoiceManagerLayer(SpeechVoiceManager& manager) {
    layerManager() = &manager;
    static bool registered = false;
    if (registered) return;
    registered = true;
    registerRootLayer(RootLayerRow{
        6, "layer.voiceManager", 45, false,
        [](const AppShellState& shell) { return shell.isVoiceManagerPresented() && layerManager(); },
        [](AppShellState& shell, QWidget* parent) -> QWidget* {
            QPointer<AppShellState> guard(&shell);
            return new VoiceOverlay(*layerManager(), parent, [guard] {
                if (guard) guard->dismissVoiceManager();
            });
        },
        nullptr, nullptr, nullptr});
}

}  // namespace tessaril::ui
