/*
 * Lays out the Markdown editor's row of controls and turns clicks into calls on the editor's
 * controller and the app shell. State flows in through refresh, which runs on the controller's
 * selectionStateChanged and on certain names the shell publishes, rewrites the controls and ends
 * by fitting the action row into the width left over. Commands flow out through perform and the
 * click handlers. Menu choices run one turn of the event loop later, once the menu has closed. The
 * table, link and image popovers delete themselves on closing, and image insertion, which finishes
 * asynchronously, carries the note and insertion target captured at its start and checks them
 * again before inserting.
 */
#include "ui/editor/MarkdownEditorToolbar.hpp"
#include "ui/editor/MarkdownImagePicker.hpp"
#include "markdown/images/import/MarkdownImageDownloads.hpp"
#include <QFileDialog>

#include <QAccessibleWidget>
#include <QApplication>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QFrame>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QWidgetAction>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QLocale>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "speech/reading/ReaderState.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/editor/MarkdownPDFExportIcon.hpp"
#include "ui/editor/MarkdownSaveStatusView.hpp"
#include "ui/editor/MarkdownTableSizeGrid.hpp"
#include "ui/kit/DialogAnswers.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/OpenPanelPlace.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/CreationMenuIcons.hpp"
#include "ui/kit/SeparatorLine.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/kit/ZoomControls.hpp"
#include "vault/files/ImagePolicy.hpp"
#include "vault/files/markdown/MarkdownDocumentParser.hpp"

namespace tessaril::ui::editor {

namespace md = tessaril::markdown;

namespace {

// The caption style: the desktop's 10-point caption, the size the app's other captions use.
constexpr int kCaptionPixelSize = 10;

// Looks the key up in the language current at the time of the call. The result is a plain string
// that doesn't follow a later language change, so widgets that stay on screen set their words
// again through retranslateOnLanguageChange.
QString l10n(const QString& key) {
    return QString::fromStdString(L10n::localizedString(key.toStdString(), L10n::currentLanguageCode()));
}

// 22 high with 2 points on each side of its line, in the border grey of the appearance now shown (the same
// line the action row draws between its groups).
QWidget* makeDivider(QWidget* parent) {
    // The two-argument SeparatorLine here is the shared kit's. A class of the same name, with a
    // one-argument constructor, is declared further down in this namespace and hides the kit's
    // from there on, so this function has to stay above it.
    auto* line = new SeparatorLine(parent, false);
    line->setObjectName(QStringLiteral("markdown.toolbar.divider"));
    line->setFixedSize(5, 22);
    return line;
}

// Return or Enter that no child of `popup` took: the popup's default action.
class DefaultKey final : public QObject {
public:
    // The popup is the filter's parent, so the filter goes when the popup goes and needs no
    // separate clean-up.
    DefaultKey(QWidget* popup, std::function<void()> action) : QObject(popup), action_(std::move(action)) {}

protected:
    // The filter sits on the popup itself, so it sees a key press only after the focused child has
    // ignored it and Qt has passed it up to the popup. Returning true ends the event there;
    // whatever isn't a plain Return or Enter goes on to the usual handling.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
        const auto* key = static_cast<QKeyEvent*>(event);
        // The Enter key of the number pad carries KeypadModifier. Masking it out lets that key
        // count as unmodified, while Shift+Return or Ctrl+Return is still left alone.
        const auto modifiers = key->modifiers() & ~Qt::KeypadModifier;
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) || modifiers != Qt::NoModifier)
            return QObject::eventFilter(watched, event);
        action_();
        return true;
    }

private:
    std::function<void()> action_;
};

// A horizontal hairline in the system separator colour of the appearance now.
class SeparatorLine final : public QWidget {
public:
    explicit SeparatorLine(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("markdown.separatorLine"));
        setFixedHeight(1);
    }

protected:
    // The colour is read at each paint, so after an appearance switch a repaint is enough.
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), palette::separatorColor()); }
};

// Both strings are brought to composed form first, so an "é" typed as one character matches an "é"
// stored as "e" plus a combining accent. Case isn't handled here: callers lower both sides. An
// empty query matches nothing, which markdownLinkSuggestions relies on when the typed text is only
// "#".
bool containsFolded(const QString& text, const QString& query) {
    if (query.isEmpty()) return false;
    return text.normalized(QString::NormalizationForm_C).contains(query.normalized(QString::NormalizationForm_C));
}

// The new-document menu's button: its symbol with the menu's small indicator, and while the pointer is over
// it a rounded fill in the label colour at 10 %; the arrow cursor throughout.
class NewDocumentMenuButton final : public QToolButton {
public:
    explicit NewDocumentMenuButton(QWidget* parent) : QToolButton(parent) {
        setFixedSize(30, 28);
        // A click leaves keyboard focus where it was, so the text view keeps its caret and
        // selection. The toolbar's other buttons do the same.
        setFocusPolicy(Qt::NoFocus);
        // InstantPopup opens the menu on press, and the button has no click action of its own.
        setPopupMode(QToolButton::InstantPopup);
        setCursor(Qt::ArrowCursor);
    }
    bool isHovered() const { return hovered_; }

protected:
    // Paints the whole button without calling the base class, so the style's own frame and menu
    // arrow never appear. The hover fill goes first to lie under the symbols.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor ink = palette::primaryText();
        if (hovered_ && isEnabled()) paintPresentationControlHover(painter, QRectF(rect()), ink);
        // Medium weight, as the overflow button's ellipsis: a little heavier than the set's regular stroke.
        Symbols::paint(painter, QRectF(1, 0, 22, height()), "doc.badge.plus", 14, ink, 2.4);
        // The chevron's box starts at 21 and is 8 wide, ending one point inside the 30-point
        // button. It overlaps the main symbol's box, which runs from 1 to 23, by two points, and
        // sits one point lower.
        Symbols::paint(painter, QRectF(21, 0, 8, height()).translated(0, 1), "chevron.down", 7, ink);
    }
    void enterEvent(QEnterEvent* event) override {
        hovered_ = true;
        update();
        QToolButton::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override {
        hovered_ = false;
        update();
        QToolButton::leaveEvent(event);
    }

private:
    bool hovered_ = false;
};

}  // namespace

// MARK: Link suggestions

namespace {

// The suggestion for one vault item: Markdown notes only, linked by their path relative to the open note.
std::optional<MarkdownLinkSuggestion> vaultLinkSuggestion(const VaultItem& item, const std::filesystem::path& noteURL,
                                                          const std::filesystem::path& files) {
    // Works on a copy so the extension can be lowered for comparison: "README.MD" counts as
    // Markdown. An item of kind "note" passes whatever its extension, and other kinds pass only
    // with "md" or "markdown".
    std::string extension = item.fileExtension;
    std::transform(extension.begin(), extension.end(), extension.begin(), ::tolower);
    if (item.itemKind != "note" && extension != "md" && extension != "markdown") return std::nullopt;
    // The destination is worked out from the open note's own file, so the same item gets a
    // different address when suggested from a note in another folder.
    return MarkdownLinkSuggestion{QString::fromStdString(item.name),
                                  QString::fromStdString(MarkdownDocumentParser::relativePath(noteURL, files / item.managedPath))};
}

}  // namespace

// Offers up to 12 link targets for the typed address: first the open note's headings, then the
// vault's Markdown notes. Headings come first, so a note with twelve matching headings shows no
// other notes. Without a store or a file for the open note there is nothing to make relative paths
// from, and the headings alone are returned.
std::vector<MarkdownLinkSuggestion> markdownLinkSuggestions(const QString& typed,
                                                            const QList<md::MarkdownOutlineEntry>& outline,
                                                            const AppShellState& shell) {
    const QString query = typed.toLower();
    // Titles don't contain the "#" of an anchor address, so it is stripped for the title test and
    // kept for the destination test. Typing "#intro" looks for "intro" in titles and "#intro" in
    // destinations. Typing just "#" leaves an empty title query, which matches no title, so only
    // destinations containing "#" remain.
    QString titleQuery = query;
    while (titleQuery.startsWith(u'#')) titleQuery.remove(0, 1);
    while (titleQuery.endsWith(u'#')) titleQuery.chop(1);
    std::vector<MarkdownLinkSuggestion> result;
    // Adds the suggestion if its title or its destination contains the typed text; with nothing
    // typed it adds every one it is given. The limit isn't tested here, so both loops test it
    // before calling.
    const auto offer = [&](MarkdownLinkSuggestion suggestion) {
        if (!query.isEmpty() && !containsFolded(suggestion.title.toLower(), titleQuery) &&
            !containsFolded(suggestion.destination.toLower(), query))
            return;
        result.push_back(std::move(suggestion));
    };
    for (const auto& entry : outline) {
        if (result.size() >= 12) return result;
        offer({entry.title, u'#' + entry.anchor});
    }
    const auto& note = shell.activeNote();
    const auto& noteURL = shell.detailFileURL();
    if (!shell.store || !noteURL) return result;
    const std::filesystem::path files = shell.store->filesURL();
    for (const VaultItem& item : shell.items()) {
        if (result.size() >= 12) break;
        // The open note isn't offered as a link to itself; its headings have already been offered
        // above.
        if (note && note->id == item.id) continue;
        if (auto suggestion = vaultLinkSuggestion(item, *noteURL, files)) offer(std::move(*suggestion));
    }
    return result;
}

// MARK: Icon button

MarkdownToolbarIconButton::MarkdownToolbarIconButton(const QString& symbol, const QString& title, QWidget* parent)
    : QToolButton(parent), symbol_(symbol) {
    // The size depends on the symbol and is set once, so the symbol decides the width for the
    // button's whole life. widthFor doubles it for the export button, which draws a word beside
    // its icon.
    setFixedSize(widthFor(symbol), 28);
    setFocusPolicy(Qt::NoFocus);
    setTitle(title);
    setAutoRaise(true);
}

// Sets the tooltip and the accessible name together, except on the organize button, whose name
// stays the plain command. Its tooltip is also used to explain why it is disabled, and refresh
// therefore calls setToolTip directly instead of this method.
void MarkdownToolbarIconButton::setTitle(const QString& title) {
    setToolTip(title);
    setAccessibleName(symbol_ == u"tessaril.organizeText" ? l10n(QStringLiteral("文字整理")) : title);
}

int MarkdownToolbarIconButton::widthFor(const QString& symbol) { return symbol == u"tessaril.exportPDF" ? 60 : 30; }

double MarkdownToolbarIconButton::highlightOpacity(bool hovered, bool enabled, bool active) {
    if (hovered && enabled) return active ? 0.14 : 0.06;
    return active ? 0.10 : 0.0;
}

void MarkdownToolbarIconButton::setActive(bool active) {
    // Leaves early when nothing changes: the toolbar calls this for its buttons on every refresh,
    // and this spares a repaint.
    if (active_ == active) return;
    active_ = active;
    update();
}

void MarkdownToolbarIconButton::setActionEnabled(bool enabled) {
    // Kept beside Qt's own enabled flag: this value dims the icon in paintEvent, while isEnabled
    // governs clicks and the hover highlight.
    actionEnabled_ = enabled;
    setEnabled(enabled);
    update();
}

void MarkdownToolbarIconButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QToolButton::enterEvent(event);
}

void MarkdownToolbarIconButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QToolButton::leaveEvent(event);
}

void MarkdownToolbarIconButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor primary = palette::themeStrongTextColor();
    // The highlight is filled before the painter's opacity is lowered, so a disabled active button
    // keeps its full highlight under a dimmed icon.
    if (const double opacity = highlightOpacity(hovered_, isEnabled(), active_); opacity > 0) {
        QColor fill = primary;
        fill.setAlphaF(opacity);
        painter.fillPath(continuousRoundedRect(QRectF(rect()), 7), fill);
    }
    painter.setOpacity(actionEnabled_ ? 1.0 : 0.35);
    const QRectF bounds(rect());
    // Without its page glyph the export button falls through to a system symbol of its own name, which does
    // not exist: the button stays empty.
    if (symbol_.startsWith(u"tessaril.") && (symbol_ != u"tessaril.exportPDF" || MarkdownPDFExportIcon::exists())) {
        paintEditorGlyph(painter, bounds, symbol_, primary);
    } else {
        // These three sit a point low in their square: lifted by one.
        const bool lifted = symbol_ == u"square.and.pencil" || symbol_ == u"list.bullet" || symbol_ == u"strikethrough";
        // 14 points at medium weight, the set's stroke a little heavier, as the overflow button draws.
        Symbols::paint(painter, bounds.translated(0, lifted ? -1 : 0), symbol_.toStdString(), 14, primary, 2.4);
    }
}

// Draws one of the app's own glyphs centred in rect. The caller's pen, font and brush are put back
// at the end, so it can be used in the middle of other painting. The maths and text glyphs have
// fixed sizes of 24 and 20 units, so a caller wanting another size scales the painter, as
// rebuildMenu does. A symbol it doesn't know draws nothing.
void paintEditorGlyph(QPainter& painter, const QRectF& rect, const QString& symbol, const QColor& color) {
    painter.save();
    if (symbol == u"tessaril.mathInline" || symbol == u"tessaril.mathBlock") {
        const QRectF box(rect.center().x() - 12, rect.center().y() - 12, 24, 24);
        QFont font = painter.font();
        font.setPixelSize(14);
        font.setWeight(QFont::Medium);
        font.setLetterSpacing(QFont::AbsoluteSpacing, -0.5);
        painter.setFont(font);
        painter.setPen(color);
        painter.drawText(box, Qt::AlignCenter, QStringLiteral("\u0192x"));
        QPen pen(color, 1.15, Qt::SolidLine, Qt::RoundCap);
        painter.setPen(pen);
        // The strokes are placed on a 24-unit grid from the box's top left corner. Inline maths
        // has short strokes to the left and right of the letters at half height, and block maths
        // has long ones above and below them.
        const QPointF o = box.topLeft();
        if (symbol == u"tessaril.mathInline") {
            painter.drawLine(o + QPointF(0.75, 12), o + QPointF(4, 12));
            painter.drawLine(o + QPointF(20, 12), o + QPointF(23.25, 12));
        } else {
            painter.drawLine(o + QPointF(3.5, 2.5), o + QPointF(20.5, 2.5));
            painter.drawLine(o + QPointF(3.5, 21.5), o + QPointF(20.5, 21.5));
        }
    } else if (symbol == u"tessaril.organizeText") {
        // Three lines of text, a dot and a tick: tidied writing.
        painter.setPen(QPen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(organizeTextGlyphPath(QRectF(rect.center().x() - 10, rect.center().y() - 10, 20, 20)));
    } else if (symbol == u"tessaril.exportPDF") {
        // The page glyph and the word "PDF" side by side, 4 points apart, centred as one.
        QFont font = painter.font();
        font.setPixelSize(11);
        font.setWeight(QFont::Medium);
        const QString label = l10n(QStringLiteral("PDF"));
        const double labelWidth = QFontMetricsF(font).horizontalAdvance(label);
        // Half the combined width of icon, gap and word is taken off the centre, so the group
        // stays centred when a translated label is longer or shorter.
        const double left = rect.center().x() - (MarkdownPDFExportIcon::kSize + 4 + labelWidth) / 2;
        const QRectF icon(left, rect.center().y() - MarkdownPDFExportIcon::kSize / 2, MarkdownPDFExportIcon::kSize,
                          MarkdownPDFExportIcon::kSize);
        MarkdownPDFExportIcon::paint(painter, icon, color);
        painter.setFont(font);
        painter.setPen(color);
        // The extra point of width leaves room for rounding, so the last letter isn't cut at the
        // edge of the text box.
        painter.drawText(QRectF(icon.right() + 4, rect.top(), labelWidth + 1, rect.height()),
                         Qt::AlignVCenter | Qt::AlignLeft, label);
    }
    painter.restore();
}

// MARK: Action row

MarkdownActionRow::MarkdownActionRow(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("markdown.toolbar.actions"));
    // As wide as all fifteen at most; narrower when the toolbar is short of room, never wider.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Buttons are made in the order of allToolbarActions, and the rest of the class depends on it:
    // position i in buttons_ is taken to be action i in relayout, in update and in the language
    // callback.
    for (const auto action : allToolbarActions()) {
        auto* button = new MarkdownToolbarIconButton(toolbarSymbol(action), l10n(toolbarTitleKey(action)), this);
        button->setObjectName(QStringLiteral("markdown.toolbar.") + rawValue(action));
        connect(button, &QToolButton::clicked, this, [this, action] {
            // perform is read at the time of the click, so the owner can set it after
            // construction; until then a click does nothing.
            if (perform) perform(action);
        });
        buttons_.push_back(button);
    }
    overflow_ = new MarkdownOverflowButton(this);
    menu_ = new QMenu(overflow_);
    menu_->setObjectName(QStringLiteral("markdown.toolbar.moreMenu"));
    overflow_->setMenu(menu_);
    // Has to come after the buttons, the overflow button and the menu exist, since relayout
    // touches all three.
    relayout();
    retranslateOnLanguageChange(this, [this] {
        for (std::size_t i = 0; i < buttons_.size(); ++i) buttons_[i]->setTitle(l10n(toolbarTitleKey(allToolbarActions()[i])));
        overflow_->setToolTip(l10n(QStringLiteral("更多操作")));
        overflow_->setAccessibleName(l10n(QStringLiteral("更多操作")));
        // The menu's texts are fixed when its items are made, so a new language means new items.
        rebuildMenu();
    });
}

// Gives the width needed to show the first visibleCount actions. A button takes 30 points plus a
// gap of 4, and below fifteen the 30-point overflow button follows: two actions need 34 × 2 + 30 =
// 98. All fifteen need no overflow button and no last gap, 15 × 34 − 4 = 506, the same base as for
// fourteen. Each action that starts a group adds 9 for its divider. relayout must step by the same
// amounts.
double MarkdownActionRow::actionRowWidth(int visibleCount) {
    const int n = std::clamp(visibleCount, 0, 15);
    const double base = n == 15 ? 506 : 34.0 * n + 30;
    int dividers = 0;
    for (int i = 0; i < n; ++i)
        if (startsToolbarGroup(allToolbarActions()[std::size_t(i)])) ++dividers;
    return base + 9.0 * dividers;
}

// Tries counts from the largest down, so the first that fits is the most that can be shown.
// Leaving dividers aside, a width of 100 shows two actions, since three would need 132. Zero means
// that only the overflow button is left, and it is also the answer when even that doesn't fit.
int MarkdownActionRow::visibleActionCount(double width) {
    for (int n = 15; n >= 1; --n)
        if (actionRowWidth(n) <= width) return n;
    return 0;
}

QSize MarkdownActionRow::sizeHint() const { return {int(actionRowWidth(15)), 28}; }
QSize MarkdownActionRow::minimumSizeHint() const { return {int(actionRowWidth(0)), 28}; }

MarkdownToolbarIconButton* MarkdownActionRow::button(MarkdownToolbarAction action) const {
    // Uses the enum's value as the index, which holds only while the enum's order matches
    // allToolbarActions.
    return buttons_[std::size_t(action)];
}

// Lists the actions that don't fit, in toolbar order, with an empty entry standing for a
// separator. A separator is put before an action that starts a group, but not at the top, where it
// would have nothing to separate. With all fifteen visible the list is empty.
std::vector<std::optional<MarkdownToolbarAction>> MarkdownActionRow::overflowEntries() const {
    std::vector<std::optional<MarkdownToolbarAction>> entries;
    for (std::size_t i = std::size_t(visibleCount_); i < allToolbarActions().size(); ++i) {
        const auto action = allToolbarActions()[i];
        if (startsToolbarGroup(action) && !entries.empty()) entries.push_back(std::nullopt);
        entries.push_back(action);
    }
    return entries;
}

void MarkdownActionRow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    relayout();
}

// Works out from the row's current width how many buttons fit, places them from the left and hides
// the rest. The overflow button goes right after the last one shown, and the menu is rebuilt
// because its contents are exactly the hidden actions.
void MarkdownActionRow::relayout() {
    visibleCount_ = visibleActionCount(width());
    dividerXs_.clear();
    int x = 0;
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        const bool visible = int(i) < visibleCount_;
        buttons_[i]->setVisible(visible);
        if (!visible) continue;
        if (startsToolbarGroup(allToolbarActions()[i])) {
            // The divider is 5 wide (2 on each side of its line), then the row's spacing of 4.
            dividerXs_.push_back(x + 2);
            x += 9;
        }
        buttons_[i]->move(x, 0);
        // 30 points of button and 4 of spacing, the step that actionRowWidth counts with.
        x += 34;
    }
    overflow_->setVisible(visibleCount_ < 15);
    overflow_->move(x, 0);
    rebuildMenu();
    // Named with its class because this class has its own update, which takes a selection state.
    // This one asks for a repaint, needed because the dividers are painted at the positions just
    // collected.
    QWidget::update();
}

void MarkdownActionRow::rebuildMenu() {
    // clear deletes the items that the menu owns. Handlers therefore capture the action's value
    // and not the item, and run later, so a rebuild caused by the command can't pull the item from
    // under its own signal.
    menu_->clear();
    for (const auto& entry : overflowEntries()) {
        if (!entry) {
            menu_->addSeparator();
            continue;
        }
        const auto action = *entry;
        const QString symbol = toolbarSymbol(action);
        QIcon icon;
        if (symbol.startsWith(u"tessaril.")) {
            // The pixmap has as many real pixels as the screen needs, 32 × 32 at a ratio of 2, but
            // is drawn on in 16-point units. The scale of 16/24 then fits the 24-unit glyph into
            // it.
            QPixmap pixmap(QSize(16, 16) * devicePixelRatioF());
            pixmap.setDevicePixelRatio(devicePixelRatioF());
            pixmap.fill(Qt::transparent);
            QPainter painter(&pixmap);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.scale(16.0 / 24, 16.0 / 24);
            paintEditorGlyph(painter, QRectF(0, 0, 24, 24), symbol, palette::themeStrongTextColor());
            icon = QIcon(pixmap);
        } else {
            icon = QIcon(Symbols::pixmap(symbol.toStdString(), 16, palette::themeStrongTextColor(), devicePixelRatioF()));
        }
        QAction* item = menu_->addAction(icon, l10n(menuTitleKey(action)));
        item->setObjectName(rawValue(action));
        // Read from the state kept by the last update, since the menu is also rebuilt on resizes,
        // language changes and palette changes, when no new state is passed in.
        item->setEnabled(state_.enabledActions.count(action) > 0);
        // The row may be destroyed between the click and the delayed call, so the call goes
        // through a guarded pointer.
        QPointer<MarkdownActionRow> self(this);
        connect(item, &QAction::triggered, this, [self, action] {
            // Run after the menu has closed.
            QTimer::singleShot(0, [self, action] {
                if (self && self->perform) self->perform(action);
            });
        });
    }
}

void MarkdownActionRow::update(const MarkdownEditorController::SelectionState& state) {
    // Stored before rebuildMenu is called, because that method reads the enabled actions from
    // state_.
    state_ = state;
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        const auto action = allToolbarActions()[i];
        buttons_[i]->setActionEnabled(state.enabledActions.count(action) > 0);
        buttons_[i]->setActive(state.activeActions.count(action) > 0);
    }
    rebuildMenu();
}

void MarkdownActionRow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The menu's icons are pictures in the ink of the appearance they were made in: a switch makes them again.
    if (menu_ && (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange))
        rebuildMenu();
}

void MarkdownActionRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette::themeBorderColor());
    // The half-point offset centres the one-point line on a column of pixels, which keeps it
    // sharp. From 3 to 25 it is 22 high in the 28-point row.
    for (const int x : dividerXs_) painter.drawLine(QPointF(x + 0.5, 3), QPointF(x + 0.5, 25));
}

// MARK: Overflow button

MarkdownOverflowButton::MarkdownOverflowButton(QWidget* parent) : QToolButton(parent) {
    setObjectName(QStringLiteral("markdown.toolbar.more"));
    setFixedSize(30, 28);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
    // The press itself opens the menu that MarkdownActionRow has attached.
    setPopupMode(QToolButton::InstantPopup);
}

void MarkdownOverflowButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor ink = palette::themeStrongTextColor();
    // The shared hover highlight of the viewer controls: the label colour at 10 %.
    if (hovered_ && isEnabled()) paintPresentationControlHover(painter, QRectF(rect()), ink);
    // Medium weight: a little heavier than the symbol set's regular stroke.
    Symbols::paint(painter, QRectF(rect()), "ellipsis", 14, ink, 2.4);
}

void MarkdownOverflowButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QToolButton::enterEvent(event);
}

void MarkdownOverflowButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QToolButton::leaveEvent(event);
}

// MARK: Block style button

namespace {
constexpr double kBlockStyleChevron = 8;
constexpr double kBlockStyleSpacing = 5;
constexpr int kBlockStyleMinimumWidth = 76;
}  // namespace

MarkdownBlockStyleButton::MarkdownBlockStyleButton(QWidget* parent) : QToolButton(parent) {
    setObjectName(QStringLiteral("markdown.blockStyle"));
    setFocusPolicy(Qt::NoFocus);
    setAutoRaise(true);
    setPopupMode(QToolButton::InstantPopup);
    // With a fixed policy the layout takes sizeHint as the exact size, so a change of text has to
    // be followed by updateGeometry, as refresh does.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize MarkdownBlockStyleButton::sizeHint() const {
    // Adds the text, the gap of 5 and the chevron of 8, then 8 points of margin. A 30-point text
    // comes to 51 and is raised to the minimum of 76; a 70-point text gives 91. The minimum keeps
    // short style names from making the button jump in width.
    const double content = QFontMetricsF(font()).horizontalAdvance(text()) + kBlockStyleSpacing + kBlockStyleChevron;
    return {std::max(kBlockStyleMinimumWidth, int(std::ceil(content)) + 8), 28};
}

void MarkdownBlockStyleButton::mousePressEvent(QMouseEvent* event) {
    // The base class opens the menu on the press, so the question has to be asked before the press
    // is handed on. Accepting the event keeps it from travelling up to the toolbar. With no
    // mayOpen set the menu opens freely.
    if (event->button() == Qt::LeftButton && mayOpen && !mayOpen()) {
        event->accept();
        return;
    }
    QToolButton::mousePressEvent(event);
}

void MarkdownBlockStyleButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor ink = palette::themeStrongTextColor();
    // A plain button: no fill of its own; dimmed while off and while pressed.
    painter.setOpacity(!isEnabled() ? 0.35 : isDown() ? 0.6 : 1.0);
    const QFontMetricsF metrics(font());
    const double textWidth = metrics.horizontalAdvance(text());
    // Text, gap and chevron are centred as one group, using the same constants as sizeHint. If one
    // place changes without the other, the text no longer fits its button.
    const double left = (width() - (textWidth + kBlockStyleSpacing + kBlockStyleChevron)) / 2;
    painter.setPen(ink);
    painter.setFont(font());
    painter.drawText(QRectF(left, 0, textWidth + 1, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    // Semibold: a heavier stroke than the symbol set's regular 2 on its 24 grid.
    const QRectF chevron(left + textWidth + kBlockStyleSpacing, (height() - kBlockStyleChevron) / 2, kBlockStyleChevron,
                         kBlockStyleChevron);
    Symbols::paint(painter, chevron, "chevron.down", kBlockStyleChevron, ink, 3);
}

// MARK: Block style rows

namespace {

// A screen reader meets a style row as a button named by its style, selected while it is the current style.
class BlockStyleRowAccessible final : public QAccessibleWidget {
public:
    BlockStyleRowAccessible(QWidget* widget, QAction* action)
        : QAccessibleWidget(widget, QAccessible::Button), action_(action) {}
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        // The action is held by a guarded pointer because a screen reader's interface may outlast
        // it; once the action is gone the row simply reads as not selected.
        state.selected = action_ && action_->isChecked();
        return state;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        // Triggers the action directly, so a screen reader takes the same path into the controller
        // as a click on the row does.
        if (name == pressAction() && action_ && action_->isEnabled()) action_->trigger();
    }

private:
    QPointer<QAction> action_;
};

QAccessibleInterface* blockStyleRowAccessibleFactory(const QString&, QObject* object) {
    // Returns null for objects that aren't style rows, which lets Qt go on to its other factories.
    // Without this check other widgets would be announced as style rows.
    auto* row = qobject_cast<MarkdownBlockStyleMenuRow*>(object);
    return row ? new BlockStyleRowAccessible(row, row->action()) : nullptr;
}

}  // namespace

MarkdownBlockStyleMenuRow::MarkdownBlockStyleMenuRow(QAction* action, QMenu* menu, QWidget* parent)
    : QWidget(parent ? parent : menu), action_(action), menu_(menu) {
    // The static initialiser runs once for the whole process, so building seven rows, or a second
    // toolbar, installs the factory one time.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(blockStyleRowAccessibleFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    setObjectName(QStringLiteral("markdown.blockStyleRow"));
    // Moves are delivered without a pressed button too.
    setMouseTracking(true);
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(action->text());
    // The height is taken from the action's font here and not worked out again when the action
    // changes, so the font must be set on the action before the row is made.
    setFixedHeight(rowHeight(titleSize()));
    setMinimumWidth(kContainerWidth - 2 * kContainerPadding);
    // The row is a plain widget and doesn't follow its action by itself. This one signal covers a
    // new title, enabling and the check mark, which is painted from the action's state.
    connect(action, &QAction::changed, this, [this] {
        setEnabled(action_->isEnabled());
        setAccessibleName(action_->text());
        update();
    });
}

// The title's size plus 16 points of room, but at least 32, rounded up. A 13-point title would
// give 29 and gets 32; a 26-point title gets 42.
int MarkdownBlockStyleMenuRow::rowHeight(double fontSize) { return int(std::ceil(std::max(fontSize + 16, 32.0))); }

double MarkdownBlockStyleMenuRow::titleSize() const { return markdown::MarkdownTheme::designSize(action_->font()); }

// The editor's own font for the style, already at its design size in pixels.
QFont MarkdownBlockStyleMenuRow::titleFont() const { return action_->font(); }

QSize MarkdownBlockStyleMenuRow::sizeHint() const {
    const QFontMetrics metrics(titleFont());
    // The fixed parts add up to 46: 8 of margin, 14 for the check mark, 8 of gap, and 16 at the
    // end. A 150-point title therefore asks for 196. paintEvent uses the same figures for the
    // text's box.
    return {std::max(kContainerWidth - 2 * kContainerPadding, 8 + 14 + 8 + metrics.horizontalAdvance(action_->text()) + 8 + 8),
            height()};
}

void MarkdownBlockStyleMenuRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Set before anything is drawn, so the check mark and the title are dimmed together.
    if (!isEnabled()) painter.setOpacity(0.4);
    if (hovered_ && isEnabled()) {
        // The whole row, edge to edge: the container's spacing keeps neighbouring fills apart.
        painter.fillPath(continuousRoundedRect(QRectF(rect()), 7), palette::withOpacity(palette::primaryText(), 0.08));
    }
    const QRectF mark(8, 0, 14, height());
    // Semibold: the set's stroke made heavier.
    if (action_->isChecked()) Symbols::paint(painter, mark, "checkmark", 11, palette::primaryText(), 2.6);
    const QFont title = titleFont();
    painter.setFont(title);
    painter.setPen(palette::primaryText());
    const QRectF text(8 + 14 + 8, 0, width() - (8 + 14 + 8) - 16, height());
    // Titles longer than the space are shortened with an ellipsis, which can happen because the
    // container has a fixed width whatever the rows ask for.
    painter.drawText(text, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                     QFontMetrics(title).elidedText(action_->text(), Qt::ElideRight, int(text.width())));
}

void MarkdownBlockStyleMenuRow::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QWidget::enterEvent(event);
}

void MarkdownBlockStyleMenuRow::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QWidget::leaveEvent(event);
}

void MarkdownBlockStyleMenuRow::mouseReleaseEvent(QMouseEvent* event) {
    // Acts on release, and only inside the row: dragging off it before letting go cancels the
    // choice. The space around the rows isn't part of any row, so a release there does nothing.
    if (event->button() != Qt::LeftButton || !isEnabled() || !rect().contains(event->position().toPoint())) return;
    // Hides the menu first, so that it is already closing when the action's handlers run. A row
    // inside a widget action gets no automatic closing from the menu.
    menu_->hide();
    action_->trigger();
}

// MARK: Toolbar

MarkdownEditorToolbar::MarkdownEditorToolbar(AppShellState& shell, MarkdownEditorController& controller,
                                             const speech::DocumentSpeechReaderController* reader, QWidget* parent)
    : QWidget(parent), shell_(shell), controller_(controller), reader_(reader) {
    setObjectName(QStringLiteral("markdown.toolbar"));
    setFixedHeight(42);
    setAutoFillBackground(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 0, 14, 0);
    row->setSpacing(4);

    newDocument_ = new NewDocumentMenuButton(this);
    newDocument_->setObjectName(QStringLiteral("document.newMenu"));
    auto* documents = new QMenu(newDocument_);
    // Both items start without text; their words are set in the language callback at the end of
    // this constructor.
    newNote_ = documents->addAction(QString());
    newNote_->setObjectName(QStringLiteral("document.newMarkdown"));
    newRelay_ = documents->addAction(QString());
    newRelay_->setObjectName(QStringLiteral("document.newRelay"));
    connect(newNote_, &QAction::triggered, this, [this] {
        QTimer::singleShot(0, this, [this] {
            // Read when the delayed call runs, not at the click, so the note is the one open at
            // that moment. With no note open there is no folder to create in and nothing happens.
            const auto& note = shell_.activeNote();
            if (!note) return;
            // The folder that holds the note; the top of the tree for a note there.
            shell_.createMarkdownNote(std::filesystem::path(note->managedPath).parent_path().generic_string(), false);
        });
    });
    connect(newRelay_, &QAction::triggered, this, [this] {
        QTimer::singleShot(0, this, [] {
            if (relayPresenter()) relayPresenter()();
        });
    });
    newDocument_->setMenu(documents);
    row->addWidget(newDocument_);
    row->addWidget(makeDivider(this));

    blockStyle_ = new MarkdownBlockStyleButton(this);
    // Asks the controller at the moment of the press. The enabled state set by refresh is only as
    // fresh as the last selection change.
    blockStyle_->mayOpen = [this] { return controller_.editingContext().kind == MarkdownEditingContext::Kind::ordinary; };
    auto* styles = new QMenu(blockStyle_);
    styles->setObjectName(QStringLiteral("markdown.blockStyleMenu"));
    // The popover holds one container: the rows stacked 2 apart at the leading edge, inside 6 points of
    // padding, 184 wide. The menu adds no margin of its own around it, only its hairline.
    styles->setContentsMargins(0, 0, 0, 0);
    auto* container = new QWidget(styles);
    container->setObjectName(QStringLiteral("markdown.blockStyleRows"));
    container->setFixedWidth(MarkdownBlockStyleMenuRow::kContainerWidth);
    auto* stack = new QVBoxLayout(container);
    stack->setContentsMargins(MarkdownBlockStyleMenuRow::kContainerPadding, MarkdownBlockStyleMenuRow::kContainerPadding,
                              MarkdownBlockStyleMenuRow::kContainerPadding, MarkdownBlockStyleMenuRow::kContainerPadding);
    stack->setSpacing(MarkdownBlockStyleMenuRow::kRowSpacing);
    const std::pair<const char*, md::MarkdownBlockKind> rows[] = {
        {"正文", md::MarkdownBlockKind::paragraph},  {"标题 1", md::MarkdownBlockKind::heading1},
        {"标题 2", md::MarkdownBlockKind::heading2}, {"标题 3", md::MarkdownBlockKind::heading3},
        {"标题 4", md::MarkdownBlockKind::heading4}, {"标题 5", md::MarkdownBlockKind::heading5},
        {"标题 6", md::MarkdownBlockKind::heading6}};
    for (const auto& [key, kind] : rows) {
        auto* item = new QAction(container);
        item->setText(l10n(QString::fromUtf8(key)));
        item->setCheckable(true);
        // The key is kept on the action so that a language change can look the title up again. The
        // data beneath it holds the block kind as a number, which refresh compares with the kind
        // at the caret to place the check mark.
        item->setProperty("tessaril.titleKey", QString::fromUtf8(key));
        item->setData(int(kind));
        // Each row shows its style in the editor's own font for it.
        item->setFont(md::MarkdownTheme::font(kind));
        container->addAction(item);
        blockStyleActions_.push_back(item);
        stack->addWidget(new MarkdownBlockStyleMenuRow(item, styles, container));
        // A plain copy for the handler below, because a lambda can't capture a structured binding
        // before C++20.
        const auto chosen = kind;
        connect(item, &QAction::triggered, this, [this, chosen] {
            QTimer::singleShot(0, this, [this, chosen] { controller_.applyBlockKind(chosen); });
        });
    }
    auto* holder = new QWidgetAction(styles);
    // The widget action takes ownership of the container and shows it as the menu's one entry,
    // with the rows inside handling the pointer themselves.
    holder->setDefaultWidget(container);
    styles->addAction(holder);
    blockStyle_->setMenu(styles);
    row->addWidget(blockStyle_);
    row->addWidget(makeDivider(this));

    const std::tuple<md::MarkdownInlineMark, const char*, const char*> marks[] = {
        {md::MarkdownInlineMark::strong, "bold", "粗体"},
        {md::MarkdownInlineMark::emphasis, "italic", "斜体"},
        {md::MarkdownInlineMark::underline, "underline", "markdown.underline"},
        {md::MarkdownInlineMark::strikethrough, "strikethrough", "删除线"}};
    for (const auto& [mark, symbol, title] : marks) {
        auto* button = new MarkdownToolbarIconButton(QString::fromLatin1(symbol), l10n(QString::fromUtf8(title)), this);
        button->setObjectName(QStringLiteral("markdown.mark.") + md::rawValue(mark));
        button->setProperty("tessaril.titleKey", QString::fromUtf8(title));
        const auto applied = mark;
        // Runs at once, unlike the menu choices: no menu has to close first.
        connect(button, &QToolButton::clicked, this, [this, applied] { controller_.applyInlineMark(applied); });
        markButtons_.emplace_back(mark, button);
        row->addWidget(button);
    }
    row->addWidget(makeDivider(this));

    actionRow_ = new MarkdownActionRow(this);
    actionRow_->perform = [this](MarkdownToolbarAction action) { perform(action); };
    row->addWidget(actionRow_);

    deleteImage_ = new MarkdownToolbarIconButton(QStringLiteral("trash"), l10n(QStringLiteral("删除图片")), this);
    deleteImage_->setObjectName(QStringLiteral("markdown.deleteImage"));
    // Starts hidden, and refresh shows it while an image is selected. fitActionRow leaves it out
    // of its sum while it is hidden.
    deleteImage_->hide();
    connect(deleteImage_, &QToolButton::clicked, this, [this] { controller_.deleteSelectedImage(); });
    row->addWidget(deleteImage_);
    row->addWidget(makeDivider(this));

    organize_ = new MarkdownToolbarIconButton(QStringLiteral("tessaril.organizeText"), l10n(QStringLiteral("文字整理")), this);
    organize_->setObjectName(QStringLiteral("markdown.organizeText"));
    connect(organize_, &QToolButton::clicked, this, [this] {
        if (onOrganize) onOrganize();
    });
    row->addWidget(organize_);
    row->addWidget(makeDivider(this));

    undo_ = new MarkdownToolbarIconButton(QStringLiteral("arrow.uturn.backward"), l10n(QStringLiteral("撤销（⌘Z）")), this);
    undo_->setObjectName(QStringLiteral("markdown.undo"));
    connect(undo_, &QToolButton::clicked, this, [this] { controller_.undo(); });
    redo_ = new MarkdownToolbarIconButton(QStringLiteral("arrow.uturn.forward"), l10n(QStringLiteral("重做（⇧⌘Z）")), this);
    redo_->setObjectName(QStringLiteral("markdown.redo"));
    connect(redo_, &QToolButton::clicked, this, [this] { controller_.redo(); });
    row->addWidget(undo_);
    row->addWidget(redo_);
    // The flexible space of at least 12 points before the save status takes what the row does not need.
    row->addSpacing(12);
    row->addStretch(1);

    saveStatus_ = new MarkdownSaveStatusView(this);
    row->addWidget(saveStatus_);
    row->addWidget(makeDivider(this));

    pdf_ = new MarkdownToolbarIconButton(QStringLiteral("tessaril.exportPDF"), l10n(QStringLiteral("markdown.pdf.title")), this);
    pdf_->setObjectName(QStringLiteral("markdown.pdf.open"));
    connect(pdf_, &QToolButton::clicked, this, [this] { exportPDF(); });
    row->addWidget(pdf_);

    // From here on a selection change reaches the controls through refresh.
    connect(&controller_, &MarkdownEditorController::selectionStateChanged, this, &MarkdownEditorToolbar::refresh);
    // Remembered so that a later publication of the same note isn't taken for a switch to another
    // one.
    shownNoteID_ = shell_.activeNote() ? std::optional(shell_.activeNote()->id) : std::nullopt;
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        // Runs before refresh, so popovers that belong to the previous note are closing before the
        // controls show the new note's state.
        if (name == u"activeNote") closePopoversIfTheNoteChanged();
        if (name == u"noteIsSaving" || name == u"noteHasUnsavedChanges" || name == u"activeNote" ||
            name == u"isCreatingNote" || name == u"isCreatingRelay" || name == u"isOpeningDetailItem" ||
            name == u"detailFileURL")
            refresh();
    });
    retranslateOnLanguageChange(this, [this] {
        // The app's tooltip, below the button.
        attachTooltip(newDocument_, l10n(QStringLiteral("markdown.new.menu")), TooltipPlacement::bottom);
        newDocument_->setAccessibleName(l10n(QStringLiteral("markdown.new.menu")));
        newNote_->setText(l10n(QStringLiteral("新建 Markdown 文档")));
        newRelay_->setText(l10n(QStringLiteral("relay.new")));
        blockStyle_->setToolTip(l10n(QStringLiteral("段落样式")));
        for (QAction* item : blockStyleActions_) item->setText(l10n(item->property("tessaril.titleKey").toString()));
        for (auto& [mark, button] : markButtons_) button->setTitle(l10n(button->property("tessaril.titleKey").toString()));
        deleteImage_->setTitle(l10n(QStringLiteral("删除图片")));
        organize_->setTitle(l10n(QStringLiteral("文字整理")));
        undo_->setTitle(l10n(QStringLiteral("撤销（⌘Z）")));
        redo_->setTitle(l10n(QStringLiteral("重做（⇧⌘Z）")));
        pdf_->setTitle(l10n(QStringLiteral("markdown.pdf.title")));
        // Has to come last: setTitle gives the organize button its plain title, and refresh then
        // puts back the tooltip that fits the current state. It also translates the block style's
        // name and fits the row to the new text widths.
        refresh();
    });
}

QSize MarkdownEditorToolbar::minimumSizeHint() const {
    QSize size = QWidget::minimumSizeHint();
    // fitActionRow fixes the action row's width, and the layout would count that as a minimum, so
    // the toolbar could grow but never shrink again. The fixed width is swapped for the width with
    // no visible actions: a row fixed at 506 takes 476 off, leaving the 30 points of the overflow
    // button.
    size.rwidth() -= actionRow_->minimumWidth() - int(std::ceil(MarkdownActionRow::actionRowWidth(0)));
    return size;
}

void MarkdownEditorToolbar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitActionRow();
}

// Adds up what the other controls need and gives the action row the widest fit in the rest. With
// 900 points of toolbar and 500 taken by others, 400 are left. Dividers aside, ten actions need
// 370 and eleven need 404, so ten are shown and the row is fixed at 370. The flexible space takes
// the remainder.
void MarkdownEditorToolbar::fitActionRow() {
    auto* row = qobject_cast<QHBoxLayout*>(layout());
    if (!row) return;
    const QMargins margins = row->contentsMargins();
    double others = margins.left() + margins.right();
    int shown = 0;
    for (int i = 0; i < row->count(); ++i) {
        QLayoutItem* item = row->itemAt(i);
        if (item->widget() == actionRow_) {
            ++shown;
            continue;
        }
        if (item->spacerItem()) {
            // The fixed space keeps its 12 points; the flexible one is what is left over.
            if (item->spacerItem()->sizePolicy().horizontalPolicy() != QSizePolicy::Expanding)
                others += item->sizeHint().width();
            continue;
        }
        // A hidden widget's item counts as empty, so it adds neither its width nor a gap.
        if (item->isEmpty()) continue;
        others += item->sizeHint().width();
        ++shown;
    }
    // There is one gap fewer than there are visible widgets; the spacers aren't counted among
    // them.
    others += row->spacing() * std::max(0, shown - 1);
    const int count = MarkdownActionRow::visibleActionCount(width() - others);
    const int fitted = int(std::ceil(MarkdownActionRow::actionRowWidth(count)));
    // Setting a fixed width starts another layout pass. Skipping it when nothing changes keeps
    // resizing and refreshing from setting each other off again and again.
    if (actionRow_->minimumWidth() != fitted || actionRow_->maximumWidth() != fitted) actionRow_->setFixedWidth(fitted);
}

void MarkdownEditorToolbar::closePopoversIfTheNoteChanged() {
    const auto now = shell_.activeNote() ? std::optional(shell_.activeNote()->id) : std::nullopt;
    // The shell may publish the note again without switching it, for instance after an edit to its
    // data; popovers then stay open. Two absent notes also count as equal.
    if (now == shownNoteID_) return;
    shownNoteID_ = now;
    // What was chosen for the other note (a link's title and address, the style menu) does not carry over; the
    // table chooser's typed size does.
    for (QWidget* popover : {tablePopup_.data(), linkPopup_.data(), imagePicker_.data()})
        if (popover) popover->close();
    if (QMenu* styles = blockStyle_->menu(); styles && styles->isVisible()) styles->hide();
}

// Gives the organize button's tooltip, with the strongest reason first. Reading aloud outranks
// everything, even a selection that could be organized. Then comes a selection with unsupported
// content, then no selection. A selection of only spaces counts as none, so "   " asks the user to
// select some text.
QString MarkdownEditorToolbar::organizeTitle(bool readingAloud, bool canOrganize, const QString& selectedText) {
    if (readingAloud) return l10n(QStringLiteral("朗读过程中无法使用"));
    if (!canOrganize && !selectedText.trimmed().isEmpty()) return l10n(QStringLiteral("选区包含暂不支持整理的内容"));
    if (!canOrganize) return l10n(QStringLiteral("先选中一段文字，再整理标点和段落"));
    return l10n(QStringLiteral("文字整理"));
}

void MarkdownEditorToolbar::setSpeechReader(const speech::DocumentSpeechReaderController* reader) {
    // Null is allowed and counts as not reading. refresh follows at once, since the organize
    // button depends on the reader.
    reader_ = reader;
    refresh();
}

void MarkdownEditorToolbar::updateNewDocumentIcons() {
    // refresh calls this on every selection change, so the icons are drawn again only when the ink
    // differs from the one they were made in.
    if (const QColor ink = palette::primaryText(); ink != newDocumentInk_) {
        newDocumentInk_ = ink;
        newNote_->setIcon(newNoteMenuIcon(ink));
        newRelay_->setIcon(relayMenuIcon(ink));
    }
}

void MarkdownEditorToolbar::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The menu's icons are pictures in the ink they were made in: an appearance switch makes them again.
    if (newNote_ && (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange))
        updateNewDocumentIcons();
}

// Brings every group of controls in line with the controller's selection state and the shell. It
// changes no document data, so it can be called at any time and repeatedly. The setPalette call
// near the top raises a palette event, but changeEvent answers that by updating icons and not by
// calling refresh, so the two don't loop.
void MarkdownEditorToolbar::refresh() {
    QPalette colours = palette();
    colours.setColor(QPalette::Window, palette::themeChromeColor());
    setPalette(colours);
    const auto& state = controller_.selectionState();
    const bool ordinary = state.context.kind == MarkdownEditingContext::Kind::ordinary;
    blockStyle_->setText(md::localizedName(state.blockKind));
    blockStyle_->updateGeometry();
    blockStyle_->setEnabled(ordinary);
    for (QAction* item : blockStyleActions_) {
        // The style actions are checkable but not in an exclusive group, so a click toggles just
        // the one clicked. The check marks are therefore set here from the block kind at the
        // caret, which unchecks the others.
        item->setChecked(item->data().toInt() == int(state.blockKind));
        item->setEnabled(ordinary);
    }
    for (auto& [mark, button] : markButtons_) {
        button->setActionEnabled(state.enabledMarks.count(mark) > 0);
        button->setActive(state.marks.count(mark) > 0);
    }
    actionRow_->update(state);
    updateNewDocumentIcons();
    newNote_->setEnabled(!shell_.isCreatingNote() && !shell_.isOpeningDetailItem());
    newRelay_->setEnabled(!shell_.isCreatingRelay() && !shell_.isOpeningDetailItem());
    // Changes how much room the row needs, so it must happen before fitActionRow.
    deleteImage_->setVisible(state.selectedImagePath.has_value());
    const bool readingAloud = reader_ && reader_->isActive();
    // Both conditions also feed organizeTitle, so the tooltip gives the reason that applies
    // whenever the button is off.
    organize_->setActionEnabled(state.canOrganize && !readingAloud);
    const QString organizeTip = organizeTitle(readingAloud, state.canOrganize, state.selectedText);
    organize_->setToolTip(organizeTip);
    undo_->setActionEnabled(state.canUndo);
    redo_->setActionEnabled(state.canRedo);
    saveStatus_->setStatus(shell_.noteIsSaving(), QString::fromStdString(shell_.noteSaveStatusText()));
    pdf_->setActionEnabled(shell_.detailFileURL().has_value());
    actionRow_->overflowButton()->update();
    // Last, because the block style's name, the delete button and the save status may all have
    // changed width above.
    fitActionRow();
}

// Single entry for the action row's buttons and its overflow menu, so both behave alike.
void MarkdownEditorToolbar::perform(MarkdownToolbarAction action) {
    if (action == MarkdownToolbarAction::source) {
        // The whole note's source, whatever the caret's context, while the editor is editable.
        if (MarkdownNativeTextView* view = controller_.attachedView()) view->editSource();
        return;
    }
    // Checked again with the live context, because a menu choice arrives a moment after the click
    // and the caret may have moved since the items were enabled.
    if (!controller_.editingContext().availableActions().count(action)) return;
    using A = MarkdownToolbarAction;
    switch (action) {
    case A::bulletList:
    case A::orderedList:
    case A::taskList:
    case A::quote:
    case A::codeBlock: {
        static const std::map<A, md::MarkdownBlockKind> kinds{
            {A::bulletList, md::MarkdownBlockKind::bulletList}, {A::orderedList, md::MarkdownBlockKind::orderedList},
            {A::taskList, md::MarkdownBlockKind::taskList},     {A::quote, md::MarkdownBlockKind::quote},
            {A::codeBlock, md::MarkdownBlockKind::codeBlock}};
        // These five are toggles: choosing the list or quote that the caret is already in turns
        // the block back into a paragraph.
        controller_.applyBlockKind(controller_.isActionActive(action) ? md::MarkdownBlockKind::paragraph : kinds.at(action));
        break;
    }
    case A::callout: md::MarkdownExtensionCommands::insertExtension(controller_, md::MarkdownExtensionKind::callout); break;
    case A::table: showTablePopup(); break;
    case A::image: showImagePicker(); break;
    case A::mermaid: md::MarkdownExtensionCommands::insertExtension(controller_, md::MarkdownExtensionKind::mermaid); break;
    case A::mathInline:
        md::MarkdownExtensionCommands::insertExtension(controller_, md::MarkdownExtensionKind::mathInline);
        break;
    case A::mathBlock: md::MarkdownExtensionCommands::insertExtension(controller_, md::MarkdownExtensionKind::mathBlock); break;
    case A::footnote: md::MarkdownExtensionCommands::insertFootnote(controller_); break;
    case A::separator: controller_.insertThematicBreak(); break;
    case A::link: showLinkPopup(); break;
    case A::source: break;
    }
    // Reports the result of the command back, which updates active marks and the undo buttons. The
    // source action returned earlier and doesn't come through here.
    controller_.refreshSelectionState();
}

void MarkdownEditorToolbar::showTablePopup() {
    // Called before the popup opens, and paired with restoreTableInsertionSelection, which is tied
    // to the popup's destruction. That way the pair is completed by Cancel, by a click outside and
    // by an insertion alike.
    controller_.beginTableInsertion();
    if (tablePopup_) tablePopup_->deleteLater();
    auto* popup = new QFrame(this, Qt::Popup);
    popup->setObjectName(QStringLiteral("markdown.tablePopover"));
    popup->setAttribute(Qt::WA_DeleteOnClose);
    auto* column = new QVBoxLayout(popup);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);
    const auto secondary = [](QLabel* label, double size) {
        label->setFont(uiFont(size));
        QPalette colours = label->palette();
        colours.setColor(QPalette::WindowText, palette::secondaryText());
        label->setPalette(colours);
    };
    auto* title = new QLabel(popup);
    title->setFont(uiFont(13, QFont::DemiBold));
    column->addWidget(title);
    auto* caption = new QLabel(popup);
    caption->setObjectName(QStringLiteral("markdown.tableSizeCaption"));
    secondary(caption, 12);
    // The size shown: the grid's last hover, 3 × 3 until the pointer touches it.
    hoveredTableSize_ = {3, 3};
    const auto showCaption = [this, caption] {
        caption->setText(QString::fromStdString(L10n::format(
            "note.tableSize", {std::to_string(hoveredTableSize_.first), std::to_string(hoveredTableSize_.second)})));
    };
    column->addWidget(caption);
    auto* grid = new MarkdownTableSizeGrid(popup);
    grid->onSelect = [this, showCaption](int rows, int columns) {
        hoveredTableSize_ = {rows, columns};
        showCaption();
    };
    QPointer<QFrame> guard(popup);
    grid->onInsert = [this, guard](int rows, int columns) {
        controller_.insertTable(rows, columns);
        // Closes after the table has been inserted. The guard covers the case where the popup has
        // already gone by then.
        if (guard) guard->close();
    };
    column->addWidget(grid, 0, Qt::AlignHCenter);
    auto* hint = new QLabel(popup);
    secondary(hint, 11);
    column->addWidget(hint);
    // A hairline with 3 points above and below it.
    auto* divider = new QWidget(popup);
    auto* dividerBox = new QVBoxLayout(divider);
    dividerBox->setContentsMargins(0, 3, 0, 3);
    dividerBox->addWidget(new SeparatorLine(divider));
    column->addWidget(divider);
    auto* manual = new QLabel(popup);
    manual->setFont(uiFont(13, QFont::DemiBold));
    column->addWidget(manual);

    // The typed size: whole numbers in the user's locale, kept in the toolbar from one opening to the next.
    auto* insert = new QPushButton(popup);
    insert->setObjectName(QStringLiteral("markdown.tableInsert"));
    insert->setAutoDefault(false);
    // Both numbers must lie from 1 to 100. Anything else, such as 0 or 101, disables Insert and
    // isn't corrected in the field.
    const auto sizeAllowed = [](int value) { return value >= 1 && value <= 100; };
    const auto availability = [this, insert, sizeAllowed] {
        insert->setEnabled(sizeAllowed(tableRows_) && sizeAllowed(tableColumns_));
    };
    // Builds one number field bound to a toolbar member. The reference stays valid after this
    // helper returns because it names the member and not a local, and the toolbar, as the popup's
    // parent, lives longer than the popup.
    const auto field = [&](const char* name, int& value) {
        auto* edit = new QLineEdit(QLocale().toString(value), popup);
        edit->setObjectName(QString::fromLatin1(name));
        edit->setToolTip(QString());
        edit->setFixedWidth(44);
        connect(edit, &QLineEdit::textChanged, popup, [&value, availability](const QString& text) {
            bool ok = false;
            const int typed = QLocale().toInt(text.trimmed(), &ok);
            // Text that isn't a whole number leaves the last good value in place, and availability
            // goes by that value. Clearing a field that held 5 keeps 5, so Insert stays on. Typing
            // 200 does store 200 and turns Insert off.
            if (ok) value = typed;
            availability();
        });
        return edit;
    };
    auto* fields = new QHBoxLayout;
    auto* rowsLabel = new QLabel(popup);
    auto* rowsField = field("markdown.tableRows", tableRows_);
    auto* columnsLabel = new QLabel(popup);
    auto* columnsField = field("markdown.tableColumns", tableColumns_);
    fields->addWidget(rowsLabel);
    fields->addWidget(rowsField);
    fields->addWidget(columnsLabel);
    fields->addWidget(columnsField);
    fields->addStretch(1);
    column->addLayout(fields);
    auto* buttons = new QHBoxLayout;
    auto* cancel = new QPushButton(popup);
    cancel->setObjectName(QStringLiteral("markdown.tableCancel"));
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, popup, &QWidget::close);
    buttons->addWidget(cancel);
    buttons->addStretch(1);
    buttons->addWidget(insert);
    column->addLayout(buttons);
    availability();
    // The words are looked up again when the interface language changes while the chooser is open.
    retranslateOnLanguageChange(popup, [this, title, showCaption, hint, manual, rowsLabel, columnsLabel, rowsField, columnsField, cancel,
                                        insert] {
        title->setText(l10n(QStringLiteral("滑选方式插入表格")));
        showCaption();
        hint->setText(l10n(QStringLiteral("移动选择大小，点击格子插入")));
        manual->setText(l10n(QStringLiteral("手动方式插入表格")));
        const QString rowsText = l10n(QStringLiteral("行数")), columnsText = l10n(QStringLiteral("列数"));
        rowsLabel->setText(rowsText);
        columnsLabel->setText(columnsText);
        // A field's title shows while it is empty, and is what a screen reader hears.
        for (const auto& [edit, text] : {std::pair{rowsField, rowsText}, std::pair{columnsField, columnsText}}) {
            edit->setPlaceholderText(text);
            edit->setAccessibleName(text);
        }
        cancel->setText(l10n(QStringLiteral("取消")));
        insert->setText(l10n(QStringLiteral("插入")));
    });
    connect(insert, &QPushButton::clicked, popup, [this, guard] {
        controller_.insertTable(tableRows_, tableColumns_);
        if (guard) guard->close();
    });
    popup->setFixedWidth(242);
    // The popover is the toolbar's child, so it also goes while the editor is taken down, after the controller
    // (an earlier child of the editor) is already gone: only a living controller gets its selection back.
    connect(popup, &QObject::destroyed, this, [controller = QPointer<MarkdownEditorController>(&controller_)] {
        if (controller) controller->restoreTableInsertionSelection();
    });
    tablePopup_ = popup;
    // The popup needs its final size before it is shown, and its place is given in screen
    // coordinates because a popup is a window of its own.
    popup->adjustSize();
    popup->move(actionRow_->mapToGlobal(QPoint(0, actionRow_->height() + 4)));
    popup->show();
}

void MarkdownEditorToolbar::showImagePicker() {
    if (imagePicker_) imagePicker_->deleteLater();
    auto* popup = new QFrame(this, Qt::Popup);
    popup->setObjectName(QStringLiteral("markdown.imagePopover"));
    popup->setAttribute(Qt::WA_DeleteOnClose);
    auto* column = new QVBoxLayout(popup);
    column->setContentsMargins(0, 0, 0, 0);
    QPointer<QFrame> guard(popup);
    auto* picker = new MarkdownImagePicker(
        shell_,
        [this, guard] {
            // The popover closes before the file dialog opens. Deletion on close is deferred by
            // Qt, so the picker that holds this callback still exists while it runs.
            if (guard) guard->close();
            importImageFile();
        },
        [this, guard](const std::string& itemID) {
            if (guard) guard->close();
            insertVaultImage(itemID);
        },
        popup);
    column->addWidget(picker);
    imagePicker_ = popup;
    popup->adjustSize();
    popup->move(actionRow_->mapToGlobal(QPoint(0, actionRow_->height() + 4)));
    popup->show();
}

// Records where an image should go before any dialog or background work starts: the note, its file
// and the place in the text. Returns nothing when a block can't be inserted at the selection, and
// both callers then stop before importing.
std::optional<MarkdownEditorToolbar::ImageFlow> MarkdownEditorToolbar::captureImageFlow() const {
    if (!controller_.canInsertBlockAtSelection()) return std::nullopt;
    ImageFlow flow;
    if (const auto& note = shell_.activeNote()) flow.noteID = note->id;
    flow.documentURL = shell_.detailFileURL();
    flow.target = controller_.imageInsertionTarget();
    return flow;
}

bool MarkdownEditorToolbar::isStillTheNoteOf(const AppShellState& shell, const ImageFlow& flow) {
    const auto& note = shell.activeNote();
    const std::optional<std::string> noteID = note ? std::optional(note->id) : std::nullopt;
    // Both the id and the file must match. The same note under another path fails the test, since
    // the image's address was made for the earlier file.
    return noteID == flow.noteID && shell.detailFileURL() == flow.documentURL;
}

void MarkdownEditorToolbar::importImageFile() {
    // Captured before the dialog opens, so the image goes to the place the user started from.
    const auto flow = captureImageFlow();
    if (!flow) return;
    auto* panel = new QFileDialog(this, l10n(QStringLiteral("插入图片")));
    panel->setObjectName(QStringLiteral("markdown.imageOpenPanel"));
    panel->setFileMode(QFileDialog::ExistingFile);
    // Only the kinds a note accepts as an inserted picture: anything else would be refused after choosing.
    QStringList patterns;
    for (const std::string_view extension : MarkdownImagePolicy::kSupportedImageExtensions)
        patterns.append(QStringLiteral("*.") + QString::fromLatin1(extension.data(), qsizetype(extension.size())));
    panel->setNameFilter(l10n(QStringLiteral("markdown.image.fileFilter")).replace(QStringLiteral("{0}"), patterns.join(u' ')));
    placeOpenPanel(*panel);
    QPointer<AppShellState> shell(&shell_);
    QPointer<MarkdownEditorController> controller(&controller_);
    // The callback holds guarded pointers and a copy of the flow, not the toolbar, so an import
    // can finish even if the toolbar has been destroyed in the meantime.
    openFileDialog(this, panel, [shell, controller, flow = *flow](const std::filesystem::path& file) {
        if (!shell) return;
        rememberOpenPanelPlace({QString::fromStdString(file.string())});
        // A file the user chose: its import job may copy it.
        markdown::MarkdownImageDownloads::shared().allowLocalSource(file.string());
        shell->insertNoteImage(file, [shell, controller, flow](std::optional<std::string> destination) {
            // The imported file stays in the vault when the note changed meanwhile.
            if (!shell || !destination || !isStillTheNoteOf(*shell, flow)) return;
            describeAndInsertImage(shell, controller, flow, *destination);
        });
    });
}

void MarkdownEditorToolbar::insertVaultImage(const std::string& itemID) {
    const auto flow = captureImageFlow();
    if (!flow) return;
    QPointer<AppShellState> shell(&shell_);
    QPointer<MarkdownEditorController> controller(&controller_);
    shell_.insertNoteImageItem(itemID, [shell, controller, flow = *flow](std::optional<std::string> destination) {
        if (!shell || !destination || !isStillTheNoteOf(*shell, flow)) return;
        // The place is restored once before the description is requested, to stop early if it no
        // longer exists, and once more in describeAndInsertImage, since time passes while the
        // description is fetched.
        if (!controller || !controller->restoreImageInsertionTarget(flow.target)) return;
        describeAndInsertImage(shell, controller, flow, *destination);
    });
}

void MarkdownEditorToolbar::describeAndInsertImage(QPointer<AppShellState> shell, QPointer<MarkdownEditorController> controller,
                                                   const ImageFlow& flow, const std::string& destination) {
    // The shell is used without a test here, so callers must have checked it. The description
    // arrives through a callback, so the controller is tested there, and an insertion target that
    // can't be restored ends the flow without touching the text.
    shell->noteImageDescription(destination, flow.documentURL, [controller, flow, destination](std::string alt) {
        if (controller && controller->restoreImageInsertionTarget(flow.target))
            controller->insertImage(QString::fromStdString(destination), QString::fromStdString(alt));
    });
}

void MarkdownEditorToolbar::showLinkPopup() {
    if (linkPopup_) linkPopup_->deleteLater();
    const auto& state = controller_.selectionState();
    auto* popup = new QFrame(this, Qt::Popup);
    popup->setObjectName(QStringLiteral("markdown.linkPopover"));
    popup->setAttribute(Qt::WA_DeleteOnClose);
    auto* column = new QVBoxLayout(popup);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);
    auto* heading = new QLabel(l10n(QStringLiteral("链接")), popup);
    QFont headingFont = heading->font();
    headingFont.setPixelSize(13);
    headingFont.setWeight(QFont::DemiBold);
    heading->setFont(headingFont);
    column->addWidget(heading);
    // The fields start from the current selection: its text as the title and, if it is a link,
    // that link's address.
    auto* title = new QLineEdit(state.selectedText, popup);
    title->setObjectName(QStringLiteral("markdown.linkTitle"));
    title->setPlaceholderText(l10n(QStringLiteral("显示文字")));
    auto* url = new QLineEdit(state.selectedLink.value_or(QString()), popup);
    url->setObjectName(QStringLiteral("markdown.linkURL"));
    url->setPlaceholderText(l10n(QStringLiteral("https://")));
    column->addWidget(title);
    column->addWidget(url);
    auto* caption = new QLabel(l10n(QStringLiteral("markdown.link.suggestions")), popup);
    caption->setObjectName(QStringLiteral("markdown.linkSuggestionsCaption"));
    caption->setFont(uiFont(kCaptionPixelSize));
    QPalette captionColours = caption->palette();
    captionColours.setColor(QPalette::WindowText, palette::secondaryText());
    caption->setPalette(captionColours);
    column->addWidget(caption);
    auto* list = new QListWidget(popup);
    list->setObjectName(QStringLiteral("markdown.linkSuggestions"));
    list->setMaximumHeight(180);
    list->setFrameShape(QFrame::NoFrame);
    column->addWidget(list);
    list->setSpacing(2);  // 4 points between rows
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Empties the list and builds it again from the address field's present text. Each row stores
    // its destination and title as data, which the click handler reads; the visible text comes
    // from a separate widget laid over the row.
    const auto fill = [this, list, url] {
        list->clear();
        for (const auto& suggestion : markdownLinkSuggestions(url->text(), controller_.outlineEntries(), shell_)) {
            auto* row = new QListWidgetItem(list);
            row->setData(Qt::UserRole, suggestion.destination);
            row->setData(Qt::UserRole + 1, suggestion.title);
            // The item has no display text of its own, so a screen reader gets title and
            // destination from here.
            row->setData(Qt::AccessibleTextRole, suggestion.title + QStringLiteral(", ") + suggestion.destination);
            // The title over its destination in the caption style, each on one line.
            auto* label = new QWidget(list);
            // Lets clicks pass through the label to the list beneath, without which itemClicked
            // wouldn't fire.
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
            auto* lines = new QVBoxLayout(label);
            lines->setContentsMargins(0, 3, 0, 3);
            lines->setSpacing(0);
            auto* title = new QLabel(suggestion.title, label);
            auto* destination = new QLabel(suggestion.destination, label);
            destination->setObjectName(QStringLiteral("markdown.linkSuggestion.destination"));
            destination->setFont(uiFont(kCaptionPixelSize));
            // Inside the list's viewport a label draws in the text role: both roles get the secondary colour.
            QPalette colours = destination->palette();
            colours.setColor(QPalette::WindowText, palette::secondaryText());
            colours.setColor(QPalette::Text, palette::secondaryText());
            destination->setPalette(colours);
            for (QLabel* line : {title, destination}) {
                line->setTextFormat(Qt::PlainText);
                line->setWordWrap(false);
                lines->addWidget(line);
            }
            // The list doesn't measure item widgets, so the row's height has to be given from the
            // label.
            row->setSizeHint(label->sizeHint());
            list->setItemWidget(row, label);
        }
    };
    fill();
    // The list follows the note's headings and the vault's items while open, as it follows the address.
    connect(&controller_, &MarkdownEditorController::outlineChanged, popup, fill);
    connect(&shell_, &AppShellState::published, popup, [fill](const QString& name) {
        if (name == u"items" || name == u"store" || name == u"detailFileURL") fill();
    });
    connect(list, &QListWidget::itemClicked, popup, [popup, title, url](QListWidgetItem* row) {
        // Copied out of the row now, because the row is gone by the time the queued call runs.
        const QString destination = row->data(Qt::UserRole).toString();
        const QString suggestedTitle = row->data(Qt::UserRole + 1).toString();
        // A new address refills this list, which deletes the clicked row: not while the list is still
        // handling the click on it.
        QMetaObject::invokeMethod(
            popup,
            [title, url, destination, suggestedTitle] {
                url->setText(destination);
                // A title already present, typed or taken from the selection, is kept. Only an
                // empty one is filled from the suggestion.
                if (title->text().isEmpty()) title->setText(suggestedTitle);
            },
            Qt::QueuedConnection);
    });
    auto* buttons = new QHBoxLayout;
    QPointer<QFrame> guard(popup);
    // Only an existing link can be removed, so the button isn't created otherwise.
    if (state.selectedLink) {
        auto* remove = new QPushButton(l10n(QStringLiteral("移除链接")), popup);
        remove->setObjectName(QStringLiteral("markdown.linkRemove"));
        connect(remove, &QPushButton::clicked, popup, [this, guard] {
            if (guard) guard->close();
            controller_.removeLink();
        });
        buttons->addWidget(remove);
    }
    buttons->addStretch(1);
    auto* cancel = new QPushButton(l10n(QStringLiteral("取消")), popup);
    cancel->setObjectName(QStringLiteral("markdown.linkCancel"));
    auto* apply = new QPushButton(l10n(QStringLiteral("应用")), popup);
    apply->setObjectName(QStringLiteral("markdown.linkApply"));
    apply->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(apply);
    column->addLayout(buttons);
    const auto availability = [apply, url] { apply->setEnabled(!url->text().trimmed().isEmpty()); };
    availability();
    connect(url, &QLineEdit::textChanged, popup, [fill, availability] {
        fill();
        availability();
    });
    connect(cancel, &QPushButton::clicked, popup, &QWidget::close);
    const auto applyLink = [this, guard, title, url] {
        // The texts are copied before the popup closes, so the controller call doesn't depend on
        // fields that are about to be deleted. The address is trimmed; the title is passed as
        // typed.
        const QString t = title->text(), u = url->text();
        if (guard) guard->close();
        controller_.applyLink(t, u.trimmed());
    };
    connect(apply, &QPushButton::clicked, popup, applyLink);
    // A popup frame has no default-button handling of its own. Return anywhere in the popover that leaves the
    // key alone (the title field, the suggestions, the other buttons) is Apply's default key, which does
    // nothing while Apply is disabled; Return in the address field submits it even when it is blank, and the
    // controller leaves the note as it is for an empty address.
    connect(url, &QLineEdit::returnPressed, popup, applyLink);
    popup->installEventFilter(new DefaultKey(popup, [guard, apply] {
        // The address field's Return comes on here after it has submitted and closed the popover.
        if (guard && guard->isVisible()) apply->click();
    }));
    popup->setFixedWidth(320);
    linkPopup_ = popup;
    popup->adjustSize();
    popup->move(actionRow_->mapToGlobal(QPoint(0, actionRow_->height() + 4)));
    popup->show();
}

// One function shared by all toolbars. As a static inside the function it is created on first use,
// so it can be set or read at any point during start-up.
std::function<void()>& MarkdownEditorToolbar::relayPresenter() {
    static std::function<void()> present;
    return present;
}

// Replaces whatever was set before. With an empty function the menu item stays but choosing it has
// no effect.
void MarkdownEditorToolbar::setRelayCreationPresenter(std::function<void()> present) { relayPresenter() = std::move(present); }

void MarkdownEditorToolbar::exportPDF() {
    // What is exported is the file shown; a file that is not a vault note is named after itself.
    const auto& file = shell_.detailFileURL();
    // The button is disabled without a file, and the test is repeated here because that state
    // dates from the last refresh.
    if (!file) return;
    const auto& note = shell_.activeNote();
    MarkdownPDFExportRequest request;
    // A new identifier for each click sets two exports of the same unchanged note apart.
    request.id = freshIdentifier();
    request.markdown = shell_.noteText();
    request.documentURL = *file;
    // Without a note the name is the file's own, extension included: "/docs/plan.md" gives
    // "plan.md".
    request.name = note ? note->name : file->filename().string();
    // The export isn't carried out here: the finished request is left in the shell. It is assigned
    // last, once every field has been filled in.
    shell_.markdownPDFExportRequest = request;
}

}  // namespace tessaril::ui::editor
