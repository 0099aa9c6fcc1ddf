/*
 * Draws the settings as a sidebar of checkable rows beside one pane and enters them into the
 * window's root layers. A click on a row writes the section to the shell; the shell's published
 * signal brings control back to showSection, which checks the matching row and swaps the pane.
 * Panes come from factories in one process-wide map, so a section has to be registered before it
 * is shown or it gets a placeholder. Dismissal runs through the shell too, whose state the root
 * layer's condition reads.
 */
#include "ui/settings/SettingsOverlay.hpp"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/EditorOverlayFlags.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/settings/BackupSettingsPane.hpp"
#include "ui/settings/GeneralSettingsPane.hpp"
#include "ui/settings/LinkSettingsPane.hpp"
#include "ui/window/ModalClose.hpp"
#include "ui/window/RootLayers.hpp"
#include "ui/window/StandardModalOverlay.hpp"

namespace tessaril::ui {

using namespace palette;

namespace {

// Looks the key up in the language current at the call. The result is a fixed string, so a text
// that outlives a language change has to be set again, as the handler in the constructor does.
QString qtext(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

// Shared by the layout, the painted divider and the drag options, so that all three agree where
// the sidebar ends.
constexpr int sidebarWidth = 168;

// The map is created on first use, so a registration finds it ready however early it runs.
std::map<TessarilSettingsSection, SettingsPaneFactory>& paneFactories() {
    static std::map<TessarilSettingsSection, SettingsPaneFactory> factories;
    return factories;
}

const char* sectionSymbol(TessarilSettingsSection section) {
    switch (section) {
    case TessarilSettingsSection::general: return "gearshape";
    case TessarilSettingsSection::link: return "point.3.connected.trianglepath.dotted";
    case TessarilSettingsSection::reading: return "speaker.wave.2";
    case TessarilSettingsSection::backup: return "externaldrive.badge.icloud";
    case TessarilSettingsSection::aiAssistants: return "AIRelayHandshake";
    }
    // Reached only by a value outside the enumerators. The switch has no default, which lets a
    // compiler warn when a new section lacks its symbol.
    return "gearshape";
}

// One sidebar row: icon and title, the selected fill before the hover fill.
class SectionRow : public QAbstractButton {
public:
    // The object name is built from the raw value with its length passed along, so the bytes need
    // no terminator. The title is used both for painting and as the accessible name.
    SectionRow(TessarilSettingsSection section, QWidget* parent) : QAbstractButton(parent), section_(section) {
        setObjectName(QStringLiteral("settings.section.%1")
                          .arg(QString::fromUtf8(settings_section::rawValue(section).data(),
                                                 static_cast<int>(settings_section::rawValue(section).size()))));
        setText(QString::fromStdString(settings_section::title(section)));
        setAccessibleName(text());
        setFixedHeight(44);
        // The check mark carries the selection. The rows are not exclusive by themselves;
        // showSection sets the state of each one.
        setCheckable(true);
    }
    TessarilSettingsSection section() const { return section_; }
    bool isHovered() const { return hovered_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPainterPath path = continuousRoundedRect(QRectF(rect()), 7);
        if (isChecked()) painter.fillPath(path, withOpacity(accent(), 0.14));
        else if (hovered_) painter.fillPath(path, withOpacity(primaryText(), 0.055));
        // Tab reaches the rows: the keyboard's place is a ring, the fills belong to the choice and the pointer.
        if (hasFocus()) {
            // The inset of 0.75 is half the pen's 1.5, so the stroke's outer edge falls on the
            // widget's edge and is not clipped.
            const QPainterPath ring = continuousRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 6.5);
            painter.strokePath(ring, QPen(accent(), 1.5));
        }
        // Centred in height: at 44 high the icon starts at y = (44 - 18) / 2 = 13.
        const QRectF icon(10, (height() - 18) / 2.0, 18, 18);
        Symbols::paint(painter, icon, sectionSymbol(section_), section_ == TessarilSettingsSection::aiAssistants ? 14 : 13,
                       primaryText());
        painter.setFont(uiFont(13, isChecked() ? QFont::Medium : QFont::Normal));
        painter.setPen(primaryText());
        // The text starts 8 after the icon (10 + 18 + 8 = 36) and ends 10 before the right edge.
        // In a sidebar of 168 with margins of 12 the row is 144 wide, which leaves 98 for the
        // title.
        painter.drawText(QRect(36, 0, width() - 46, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    }
    void enterEvent(QEnterEvent*) override {
        hovered_ = true;
        update();
    }
    void leaveEvent(QEvent*) override {
        hovered_ = false;
        update();
    }

private:
    TessarilSettingsSection section_;
    bool hovered_ = false;
};

// A section whose pane is built elsewhere and not yet registered.
QWidget* placeholderPane(TessarilSettingsSection section, QWidget* parent) {
    auto* pane = new QWidget(parent);
    pane->setObjectName("settings.pane.placeholder");
    auto* column = new QVBoxLayout(pane);
    column->setContentsMargins(28, 28, 28, 28);
    auto* title = new QLabel(QString::fromStdString(settings_section::title(section)), pane);
    title->setFont(uiFont(22, QFont::DemiBold));
    column->addWidget(title);
    column->addStretch();
    return pane;
}

}  // namespace

// A second registration for a section replaces the first. A pane already on show stays until
// showSection next builds that section.
void registerSettingsPane(TessarilSettingsSection section, SettingsPaneFactory factory) {
    paneFactories()[section] = std::move(factory);
}

// The shell is kept by reference and must outlive the view. Sidebar, pane host and close button
// are created before the first showSection, which uses all three.
TessarilSettingsView::TessarilSettingsView(AppShellState& shell, std::function<void()> onDismiss, QWidget* parent)
    : QWidget(parent), shell_(shell), onDismiss_(std::move(onDismiss)) {
    setObjectName("settings.view");
    // Views under the overlay give up their own cursors while it is shown.
    setCursor(Qt::ArrowCursor);
    // Set here and cleared in the destructor without counting, so the flag describes one view at a
    // time. cursorsChanged follows the assignment in both places, so that whoever reacts to it
    // reads the new value.
    EditorOverlayFlags::shared().settingsOverlayShown = true;
    EditorOverlayFlags::cursorsChanged();
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    sidebar_ = new QWidget(this);
    sidebar_->setObjectName("settings.sidebar");
    sidebar_->setFixedWidth(sidebarWidth);
    auto* rows = new QVBoxLayout(sidebar_);
    rows->setContentsMargins(12, 24, 12, 12);
    rows->setSpacing(4);
    for (const auto section : settings_section::allCases()) {
        auto* sectionRow = new SectionRow(section, sidebar_);
        rows->addWidget(sectionRow);
        connect(sectionRow, &QAbstractButton::clicked, this, [this, section] {
            shell_.settingsSection = section;
            // This runs on a click in the sidebar only; a section set through the shell from
            // elsewhere does not refresh the key state here.
            if (section == TessarilSettingsSection::backup && !shell_.hasBackupKeyInMemory()) shell_.refreshBackupKeyState();
        });
    }
    rows->addStretch();
    row->addWidget(sidebar_);

    paneHost_ = new QWidget(this);
    paneHost_->setObjectName("settings.content");
    auto* hostLayout = new QVBoxLayout(paneHost_);
    hostLayout->setContentsMargins(0, 0, 0, 0);
    row->addWidget(paneHost_, 1);

    // The button is in no layout. resizeEvent places it and showSection raises it, both finding it
    // by the object name set below.
    auto* close = makeModalCloseButton(qtext("Close Settings"), this);
    close->setObjectName("settings.close");
    attachTooltip(close, qtext("Close Settings"), TooltipPlacement::bottom);
    connect(close, &QAbstractButton::clicked, this, [this] {
        if (onDismiss_) onDismiss_();
    });
    close->raise();
    // Escape closes the front-most modal of the window: the exclusions list above the settings, else these.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // Window context lets the key work whichever widget of the window has the focus.
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, [this] { ModalCloseCoordinator::shared().closeTopmostModal(window()); });
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        if (name == QLatin1String("settingsSection")) showSection();
    });
    showSection();
    resize(1020, 690);
    // A new interface language: the rows and the close button take their texts again and the pane shown is
    // built anew, in the new language.
    retranslateOnLanguageChange(this, [this, close] {
        // The cast relies on the sidebar holding no buttons other than SectionRow. The class has
        // no Q_OBJECT, so qobject_cast cannot check it; another kind of button here would need a
        // different search.
        for (auto* rowWidget : sidebar_->findChildren<QAbstractButton*>()) {
            auto* sectionRow = static_cast<SectionRow*>(rowWidget);
            sectionRow->setText(QString::fromStdString(settings_section::title(sectionRow->section())));
            sectionRow->setAccessibleName(sectionRow->text());
        }
        close->setText(qtext("Close Settings"));
        close->setAccessibleName(qtext("Close Settings"));
        attachTooltip(close, qtext("Close Settings"), TooltipPlacement::bottom);
        if (!pane_) return;
        // Clearing the remembered section gets showSection past its early return, which would
        // otherwise keep the pane with the old texts.
        shownSection_.reset();
        showSection();
    });
}

TessarilSettingsView::~TessarilSettingsView() {
    EditorOverlayFlags::shared().settingsOverlayShown = false;
    EditorOverlayFlags::cursorsChanged();
}

// Brings the view in line with the shell's section. The rows are set even when the pane stays,
// because a click has already toggled the checkable row by itself.
void TessarilSettingsView::showSection() {
    const auto section = shell_.settingsSection();
    for (auto* rowWidget : sidebar_->findChildren<QAbstractButton*>()) {
        auto* row = static_cast<SectionRow*>(rowWidget);
        row->setChecked(row->section() == section);
        row->update();
    }
    // Every change builds the pane anew (also a click on the selected row keeps the one shown).
    if (shownSection_ == section && pane_) return;
    shownSection_ = section;
    if (pane_) {
        // deleteLater acts only once control is back in the event loop, so the old pane is hidden
        // first and takes no room beside the new one. The delay also lets a control in the old
        // pane finish the signal that led here.
        pane_->hide();
        pane_->deleteLater();
    }
    // A factory must return a widget, never null, since it is added and shown without a test. The
    // pane host is passed as its parent.
    const auto found = paneFactories().find(section);
    pane_ = found != paneFactories().end() ? found->second(shell_, paneHost_) : placeholderPane(section, paneHost_);
    paneHost_->layout()->addWidget(pane_);
    pane_->show();
    if (auto* close = findChild<QAbstractButton*>("settings.close")) close->raise();
}

void TessarilSettingsView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Both surfaces are painted here, beneath the child widgets. At 1020 wide the sidebar covers x
    // 0 to 167 and the pane 168 to 1019, with the divider on the pane's first column.
    painter.fillRect(QRect(0, 0, sidebarWidth, height()), themeSettingsSurfaceColor());
    painter.fillRect(QRect(sidebarWidth, 0, width() - sidebarWidth, height()), themeChromeColor());
    painter.setPen(themeBorderColor());
    painter.drawLine(sidebarWidth, 0, sidebarWidth, height());
}

void TessarilSettingsView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Keeps 20 from the top and right edges: in a view 1020 wide, a button 28 wide would land at x
    // = 972.
    if (auto* close = findChild<QAbstractButton*>("settings.close")) close->move(width() - close->width() - 20, 20);
}

// The callbacks hold the shell through a QPointer and do nothing once it is gone. onDismiss first
// asks settingsBackdropMayDismiss; onCommandClose and the view's own close button dismiss without
// asking.
QWidget* makeSettingsLayer(AppShellState& shell, QWidget* parent) {
    QPointer<AppShellState> guard(&shell);
    StandardModalOptions options;
    options.onDismiss = [guard] {
        if (guard && guard->settingsBackdropMayDismiss()) guard->dismissSettings();
    };
    options.onCommandClose = [guard] {
        if (guard) guard->dismissSettings();
    };
    // The same number as the z of the settings' root layer below, and one less than the z of the
    // exclusions list.
    options.closePriority = 40;
    options.width = 1020;
    options.maxHeight = 690;
    options.usesContentHeight = false;
    options.constrainsToViewport = true;
    options.isDraggable = true;
    options.dragSidebarWidth = sidebarWidth;
    auto* view = new TessarilSettingsView(shell, [guard] {
        if (guard) guard->dismissSettings();
    });
    return new StandardModalOverlay(options, view, parent);
}

void registerSettingsOverlay() {
    // Makes further calls do nothing, so panes and layers are entered once.
    static bool registered = false;
    if (registered) return;
    registered = true;
    // The reading and assistants sections get no factory here; unless another caller registers
    // one, they show the placeholder.
    registerSettingsPane(TessarilSettingsSection::general,
                         [](AppShellState&, QWidget* parent) -> QWidget* { return new GeneralSettingsPane(parent); });
    registerSettingsPane(TessarilSettingsSection::link, [](AppShellState& shell, QWidget* parent) -> QWidget* {
        return new LinkSettingsPane(shell, parent);
    });
    registerSettingsPane(TessarilSettingsSection::backup, [](AppShellState& shell, QWidget* parent) -> QWidget* {
        return new BackupSettingsPane(shell, parent);
    });
    // Inert and silent while a sheet of its own lies above it.
    const auto uncovered = [](const AppShellState& shell) {
        // A new sheet that is to lie above the settings needs its condition here, and in
        // tooltipsOn as well if it should switch the tooltips off.
        return !shell.isSemanticLinkExclusionsPresented() && !shell.isVoiceManagerPresented() &&
               !shell.readingCuePickerPhase() && !shell.isDoubaoConfigurationPresented() &&
               !shell.isWorkBuddyConfigurationPresented() && !shell.assistantConfigurationClient() &&
               !shell.isRelayHelpPresented() && !shell.isDocumentHelpPresented();
    };
    // Its tooltips stay on under the exclusions list and the voice manager (their own scopes silence them
    // anyway); the help, configuration and cue sheets switch them off.
    const auto tooltipsOn = [](const AppShellState& shell) {
        return !shell.readingCuePickerPhase() && !shell.isDoubaoConfigurationPresented() &&
               !shell.isWorkBuddyConfigurationPresented() && !shell.assistantConfigurationClient() &&
               !shell.isRelayHelpPresented() && !shell.isDocumentHelpPresented();
    };
    registerRootLayer(RootLayerRow{
        13, "layer.settings", 40, false, [](const AppShellState& shell) { return shell.isSettingsPresented(); },
        [](AppShellState& shell, QWidget* parent) { return makeSettingsLayer(shell, parent); }, nullptr, uncovered,
        tooltipsOn});
    // Needs both conditions, so dismissing the settings also takes the list away, even if its own
    // flag is still set.
    registerRootLayer(RootLayerRow{
        20, "layer.semanticLinkExclusions", 41, false,
        [](const AppShellState& shell) { return shell.isSettingsPresented() && shell.isSemanticLinkExclusionsPresented(); },
        [](AppShellState& shell, QWidget* parent) { return makeSemanticLinkExclusionsLayer(shell, parent); }, nullptr,
        nullptr, nullptr});
}

}  // namespace tessaril::ui
