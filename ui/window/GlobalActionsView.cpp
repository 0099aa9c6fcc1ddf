/*
 * Runs the collapsible search field of the window: the shell holds the search text and the line
 * edit mirrors it. Typing goes from the edit to the shell, and the shell's named notifications
 * come back through published, which syncs the text or opens and closes the field. Opening and
 * closing go through setSearchExpanded, which moves one expansion value between 0 and 1; relayout
 * derives the widths, the exit button's opacity and the drag strip from it. The voice drawer is
 * attached by an installer registered from outside, and reports its state through
 * setVoiceInputState.
 */
#include "ui/window/GlobalActionsView.hpp"

#include <QEvent>
#include <QHideEvent>
#include <QShowEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QSignalBlocker>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "localization/L10n.hpp"
#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/ChromeButton.hpp"
#include "ui/kit/Glass.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/window/WindowDragRegion.hpp"

namespace tessaril::ui {

namespace {

constexpr int kCollapsedWidth = 269;
constexpr int kFieldHeight = 32;
constexpr int kExpansionMilliseconds = 280;

// Looks the key up in the language current at the time of the call, so a text fetched once goes
// stale after a language change; the constructor therefore sets its texts inside
// retranslateOnLanguageChange.
QString text(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

// The rounded field behind the text: a navigation glass pill of chromeFieldFill, radius 13.
class SearchFieldBackground final : public QWidget {
public:
    explicit SearchFieldBackground(QWidget* parent) : QWidget(parent) { setObjectName("global.search.field"); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The half-pixel inset on each side keeps the shape inside the widget: a 269 × 32 field
        // paints a 268 × 31 pill.
        const QPainterPath shape = continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 13);
        paintGlass(painter, shape, palette::chromeFieldFill(), GlassRole::navigation);
    }
};

constexpr int kHighlightFadeMilliseconds = 120;

ChromeButton* iconButton(const char* objectName, const char* symbol, double size, std::function<bool()> highlightable,
                         QWidget* parent) {
    ChromeButton::Look look;
    look.highlightFadeMilliseconds = kHighlightFadeMilliseconds;
    // The open voice drawer holds every icon of the field unlit.
    look.highlightable = std::move(highlightable);
    look.symbol = symbol;
    look.symbolSize = size;
    look.side = 22;
    look.cornerRadius = 6;
    look.strokeWidth = 2.2;
    // A disabled icon is never highlighted (a blank text's magnifier, the microphone while the drawer is open).
    look.foreground = [](bool enabled, bool hovered) {
        return enabled && hovered ? palette::primaryText() : palette::secondaryText();
    };
    return new ChromeButton(objectName, look, parent);
}

// A function-local static is built on first use, so the installer can be registered before any
// view exists, and all views share it.
std::function<void(GlobalActionsView&, AppShellState&)>& voiceSearchInstaller() {
    static std::function<void(GlobalActionsView&, AppShellState&)> installer;
    return installer;
}

}  // namespace

// The installer is read when a view is first shown. Registering one later does not reach views
// that have already appeared, and an empty function leaves new views without it.
void GlobalActionsView::setVoiceSearchInstaller(std::function<void(GlobalActionsView&, AppShellState&)> installer) {
    voiceSearchInstaller() = std::move(installer);
}

GlobalActionsView::GlobalActionsView(AppShellState& shell, QWidget* parent)
    : QWidget(parent), shell_(shell), field_(new SearchFieldBackground(this)), edit_(new QLineEdit(field_)) {
    setObjectName("global.actions");
    ChromeButton::Look exitLook;
    exitLook.symbol = "xmark";
    exitLook.symbolSize = 17;
    exitLook.strokeWidth = 2.4;
    exitLook.foreground = [](bool, bool) { return palette::secondaryText(); };
    exit_ = new ChromeButton("global.search.exit", exitLook, this);
    connect(exit_, &QAbstractButton::clicked, this, &GlobalActionsView::closeSearch);
    dragStrip_ = new WindowDragRegion(this);
    // The collapsed row's drag area only moves the window.
    letChildrenHideFromAccessibility(this);
    setHiddenFromAccessibility(dragStrip_, true);

    // Captures the view rather than a copy of the flag, so the buttons see the drawer's current
    // state whenever they ask. Nothing notifies them of a change, which is why setVoiceInputState
    // refreshes the highlights.
    const auto highlightable = [this] { return !voiceDrawerPresented_; };
    submit_ = iconButton("global.search.submit", "magnifyingglass", 12, highlightable, field_);
    connect(submit_, &QAbstractButton::clicked, this, &GlobalActionsView::submitTypedSearch);
    clear_ = iconButton("global.search.clear", "delete.backward", 13, highlightable, field_);
    connect(clear_, &QAbstractButton::clicked, this, [this] {
        edit_->clear();
        // QLineEdit::clear does not emit textEdited, so the handler for typing stays silent and
        // the shell has to be told here.
        searchFacet(shell_).assignGlobalSearchTextFromField("");
        edit_->setFocus();
    });
    {
        ChromeButton::Look look;
        look.symbol = "mic";
        look.symbolSize = 12;
        look.side = 22;
        look.cornerRadius = 6;
        look.strokeWidth = 2.2;
        look.highlightFadeMilliseconds = kHighlightFadeMilliseconds;
        look.highlightable = highlightable;
        look.foreground = [this](bool enabled, bool hovered) {
            // Tested before the enabled state, because updateButtons disables this button while
            // the drawer is open and it would otherwise turn secondary.
            if (voiceDrawerPresented_) return palette::accent();
            return enabled && hovered ? palette::primaryText() : palette::secondaryText();
        };
        voice_ = new ChromeButton("global.voice-search", look, field_);
    }
    connect(voice_, &QAbstractButton::clicked, this, [this] {
        if (onStartVoiceInput) onStartVoiceInput();
    });
    // Voice search and the way out of a search are reached by Tab like the field itself.
    for (ChromeButton* button : {exit_, voice_}) button->setFocusPolicy(Qt::TabFocus);

    edit_->setObjectName("global.search");
    edit_->setFrame(false);
    edit_->setFont(uiFont(12));
    edit_->setStyleSheet("QLineEdit { background: transparent; border: none; }");
    // The text sits 1 point above the field's centre line.
    edit_->setTextMargins(0, 0, 0, 2);
    applyFieldColors();
    edit_->installEventFilter(this);
    // textEdited fires for the user's edits but not for setText, so text written by syncText is
    // not sent back to the shell.
    connect(edit_, &QLineEdit::textEdited, this, [this](const QString& value) {
        searchFacet(shell_).assignGlobalSearchTextFromField(value.toStdString());
        // Has to follow the assignment: the magnifier's state is computed from the shell's text,
        // not from the edit.
        updateButtons();
    });
    connect(edit_, &QLineEdit::returnPressed, this, &GlobalActionsView::submitTypedSearch);

    auto* row = new QHBoxLayout(field_);
    row->setContentsMargins(14, 0, 14, 0);
    row->setSpacing(10);
    row->addWidget(submit_);
    row->addWidget(edit_, 1);
    auto* trailing = new QHBoxLayout;
    trailing->setSpacing(6);
    trailing->addWidget(clear_);
    trailing->addWidget(voice_);
    row->addLayout(trailing);

    QEasingCurve easeInOut(QEasingCurve::BezierSpline);
    easeInOut.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
    expansionAnimation_.setEasingCurve(easeInOut);
    connect(&expansionAnimation_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { setExpansion(value.toDouble()); });

    retranslateOnLanguageChange(this, [this] {
        exit_->setTooltipText(text("结束搜索并返回"));
        submit_->setTooltipText(text("搜索"));
        clear_->setTooltipText(text("清空搜索文字"));
        voice_->setTooltipText(text("语音搜索"));
        edit_->setPlaceholderText(text("自然语言搜索，按回车…"));
        edit_->setAccessibleName(text("自然语言搜索"));
    });
    connect(&shell_, &AppShellState::published, this, &GlobalActionsView::published);
    // Seeded with the current page so that the first selectedPage notification is compared with a
    // real previous page.
    lastPage_ = static_cast<int>(shell_.selectedPage());
    syncText();
    relayout();
}

// Reads the shell's text, not the edit's, so callers judge blankness by what a search would
// submit.
QString GlobalActionsView::trimmedText() const {
    return QString::fromStdString(searchFacet(shell_).state().globalSearchText).trimmed();
}

void GlobalActionsView::syncText() {
    const QString value = QString::fromStdString(searchFacet(shell_).state().globalSearchText);
    // Writing an equal text again would move the cursor to the end, so a change that came from
    // typing must leave the edit alone.
    if (edit_->text() != value) edit_->setText(value);
    updateButtons();
}

void GlobalActionsView::updateButtons() {
    // Clearing depends on the raw text and submitting on the trimmed one: with three spaces typed,
    // the clear button shows while the magnifier stays disabled.
    clear_->setVisible(!edit_->text().isEmpty());
    clear_->setEnabled(!textInputDisabled_);
    submit_->setEnabled(!textInputDisabled_ && !trimmedText().isEmpty());
    edit_->setEnabled(!textInputDisabled_);
    voice_->setEnabled(!voiceDrawerPresented_);
    voice_->setSymbol(voiceDrawerPresented_ ? "waveform" : "mic");
}

void GlobalActionsView::setVoiceInputState(bool drawerPresented, bool textInputDisabled) {
    voiceDrawerPresented_ = drawerPresented;
    textInputDisabled_ = textInputDisabled;
    updateButtons();
    // Comes after the flags are stored, since the highlight condition of these buttons reads
    // voiceDrawerPresented_.
    for (ChromeButton* button : {submit_, clear_, voice_}) button->refreshHighlight();
}

// Interpolates between the collapsed and the expanded width. With an expanded width of 500 and an
// expansion of 0.5 this is 269 + 231 × 0.5 = 384.5, rounded to 385. An expanded width below 269
// counts as 269, so expanding never shrinks the field.
int GlobalActionsView::fieldWidth() const {
    const double expandedWidth = std::max(expandedWidth_, static_cast<double>(kCollapsedWidth));
    return static_cast<int>(std::lround(kCollapsedWidth + (expandedWidth - kCollapsedWidth) * expansion_));
}

// Takes effect at once, without animation. While collapsed, the expansion of 0 cancels the new
// width and the field stays at 269.
void GlobalActionsView::setExpandedSearchWidth(double width) {
    expandedWidth_ = width;
    relayout();
}

void GlobalActionsView::setSearchExpanded(bool expanded) {
    // Focus, notifications and page changes can ask for the same state repeatedly; the early
    // return keeps them from restarting the animation or emitting the signal again.
    if (expanded_ == expanded) return;
    expanded_ = expanded;
    expansionAnimation_.stop();
    const double target = expanded ? 1 : 0;
    // A hidden view jumps straight to the end state, as nobody would see the movement.
    if (!isVisible()) {
        setExpansion(target);
    } else {
        // Starts from the present value, so a reversal halfway continues from there instead of
        // jumping. The duration stays the full 280 ms even for the shorter way.
        const double from = expansion_;
        {
            // A stopped animation re-evaluates its value when its ends change: not worth a layout.
            const QSignalBlocker quiet(&expansionAnimation_);
            expansionAnimation_.setStartValue(from);
            expansionAnimation_.setEndValue(target);
            expansionAnimation_.setDuration(kExpansionMilliseconds);
        }
        expansionAnimation_.start();
        // Lays out immediately because expanded_ has already flipped: the exit button's mouse
        // handling and the drag strip depend on it, not just on the expansion value.
        setExpansion(from);
    }
    // Sent when the change begins. Listeners that need the width on the way follow widthChanged
    // instead.
    emit searchExpandedChanged(expanded);
}

void GlobalActionsView::setExpansion(double value) {
    expansion_ = std::clamp(value, 0.0, 1.0);
    relayout();
}

void GlobalActionsView::relayout() {
    const int fieldWidthNow = fieldWidth();
    // The field starts after the 26 point drag strip when collapsed and after the 40 point exit
    // button plus a gap of 6 when expanded: 26 at 0, 36 at 0.5, 46 at 1.
    const int lead = static_cast<int>(std::lround(26 + (40 + 6 - 26) * expansion_));
    // Must be read before setFixedSize, which resizes the widget at once; otherwise the comparison
    // at the end would never see a change.
    const int oldWidth = width();
    setFixedSize(lead + fieldWidthNow, 40);
    // The exit button fades in with the expansion and out with the collapse; the drag strip is there only
    // while collapsed.
    exit_->setVisible(expanded_ || expansion_ > 0);
    // From the start of a collapse the fading button lets clicks through, while the drag strip is
    // already back in the same corner.
    exit_->setAttribute(Qt::WA_TransparentForMouseEvents, !expanded_);
    // The opacity effect exists only during the fade. isVisibleTo asks about the button's own
    // state, so the result also holds while the window itself is hidden.
    if (expansion_ >= 1 || !exit_->isVisibleTo(this)) {
        if (exit_->graphicsEffect()) exit_->setGraphicsEffect(nullptr);
    } else {
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(exit_->graphicsEffect());
        if (!effect) {
            effect = new QGraphicsOpacityEffect(exit_);
            exit_->setGraphicsEffect(effect);
        }
        effect->setOpacity(expansion_);
    }
    dragStrip_->setVisible(!expanded_);
    exit_->setGeometry(0, 0, 40, 40);
    dragStrip_->setGeometry(0, 0, 26, 40);
    field_->setGeometry(lead, (40 - kFieldHeight) / 2, fieldWidthNow, kFieldHeight);
    updateGeometry();
    if (width() != oldWidth) emit widthChanged();
}

// Leaves the search from any page: on the search page with its tab open the tab is closed,
// elsewhere just the text is emptied. If closing the tab already collapsed the field through
// published, the final setSearchExpanded does nothing.
void GlobalActionsView::closeSearch() {
    if (onCancelVoiceInput) onCancelVoiceInput();
    edit_->clearFocus();
    if (shell_.isSearchTabOpen() && shell_.selectedPage() == AppPageID::search) shell_.closeSearchTab();
    else shell_.setGlobalSearchText("");
    // The exit button fades out with the collapse: without its hover fill, though the pointer stays on it.
    exit_->clearHover();
    setSearchExpanded(false);
}

void GlobalActionsView::submitTypedSearch() {
    if (onCancelVoiceInput) onCancelVoiceInput();
    shell_.submitSearch(searchFacet(shell_).state().globalSearchText, false, {}, false, false);
}

void GlobalActionsView::published(const QString& name) {
    if (name == QLatin1String("globalSearchText")) {
        syncText();
    } else if (name == QLatin1String("searchFocusRequestID")) {
        // Expanding first means that the focus-in event caught by eventFilter finds the field
        // already open.
        setSearchExpanded(true);
        edit_->setFocus(Qt::OtherFocusReason);
    } else if (name == QLatin1String("contentAreaTapID")) {
        const AppPageID page = shell_.selectedPage();
        const bool listed = page == AppPageID::files || page == AppPageID::links || page == AppPageID::shares ||
                            page == AppPageID::backup || page == AppPageID::analytics;
        // A tap on the content closes an open search only when the text is blank, the voice drawer
        // is closed and one of the listed pages is showing, so typed words are not lost.
        if (expanded_ && !voiceDrawerPresented_ && trimmedText().isEmpty() && listed) closeSearch();
    } else if (name == QLatin1String("selectedPage")) {
        const int old = lastPage_;
        const auto page = shell_.selectedPage();
        lastPage_ = static_cast<int>(page);
        if (old == lastPage_) return;
        // Leaving the search page collapses the field even if text remains; moves between other
        // pages collapse it only when the text is blank.
        if (old == static_cast<int>(AppPageID::search) && page != AppPageID::search) {
            if (onCancelVoiceInput) onCancelVoiceInput();
            edit_->clearFocus();
            setSearchExpanded(false);
        } else if (page != AppPageID::search && trimmedText().isEmpty()) {
            // Numbers the page changes so that only the latest deferred check acts. Going files,
            // links, files in one turn queues checks 1, 2 and 3; the first would match the page
            // again, but its number is outdated.
            const int revision = ++pageRevision_;
            QTimer::singleShot(0, this, [this, revision, page] {
                // The text is tested again because it may have been set between the page change
                // and this turn of the event loop; the field then stays open.
                if (revision != pageRevision_ || shell_.selectedPage() != page || !trimmedText().isEmpty()) return;
                edit_->clearFocus();
                setSearchExpanded(false);
            });
        }
    }
}

// The field's text follows the appearance; the platform's palette would keep it dark on the dark field.
void GlobalActionsView::applyFieldColors() {
    QPalette colors = edit_->palette();
    colors.setColor(QPalette::Text, palette::primaryText());
    colors.setColor(QPalette::PlaceholderText, palette::secondaryText());
    edit_->setPalette(colors);
}

bool GlobalActionsView::event(QEvent* event) {
    if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) &&
        coloredAppearance_ != currentAppearance()) {
        // Remembering the appearance limits recolouring to real switches between light and dark;
        // other palette events pass through.
        coloredAppearance_ = currentAppearance();
        applyFieldColors();
    }
    return QWidget::event(event);
}

bool GlobalActionsView::eventFilter(QObject* watched, QEvent* event) {
    // Reacts to the focus without consuming the event, so the edit still handles it normally.
    // Focus by click, Tab or code therefore opens the field alike.
    if (watched == edit_ && event->type() == QEvent::FocusIn) setSearchExpanded(true);
    return QWidget::eventFilter(watched, event);
}

void GlobalActionsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A window coming back from the minimised state is no new appearance of the field.
    if (event->spontaneous()) return;
    if (!appeared_) {
        appeared_ = true;
        // Once the view sits in its window: voice search hangs its drawer over the window's content.
        if (voiceSearchInstaller()) voiceSearchInstaller()(*this, shell_);
    }
    // Each appearance (the first, and again when a document closes) starts unfocused, expanded only on the
    // search page.
    QTimer::singleShot(0, this, [this] {
        if (!isVisible()) return;
        edit_->clearFocus();
        setSearchExpanded(shell_.selectedPage() == AppPageID::search);
    });
}

}  // namespace tessaril::ui
