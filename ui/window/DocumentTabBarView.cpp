/*
 * Lays out, paints and animates the strip of open document tabs, together with the card shown
 * under a hovered tab and the list of tabs that do not fit. Shell signals lead to refresh(), and
 * relayout() then works out which ids are shown, creates or deletes their widgets, places them and
 * reports the frame of the active tab. Tab widgets draw their content and pass hover, drag and
 * click back to the strip, which paints their backgrounds from the widgets' current geometry.
 * Document changes go through the shell's requests object, which may be absent and is tested
 * before use.
 */
#include "ui/window/DocumentTabBarView.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QContextMenuEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTextLayout>
#include <QTextOption>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/documents/DocumentTabRequests.hpp"
#include "localization/L10n.hpp"
#include "app/shell/AppShellState.hpp"
#include "ui/kit/PopupPlacement.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/BusySpinner.hpp"
#include "ui/kit/ChromeButton.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Glass.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/window/ContentSurface.hpp"
#include "ui/window/DocumentTabPreviews.hpp"
#include "ui/window/RecentOpenedThumbnailView.hpp"

namespace tessaril::ui {

namespace {

// The language is looked up on each call, so a text fetched while painting or configuring follows
// a language switch without being stored anywhere.
QString text(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

QString closeLabel(const std::string& name) {
    const std::string code = L10n::currentLanguageCode();
    return QString::fromStdString(
        L10n::fillPlaceholders(L10n::localizedTemplate("accessibility.closeTab", code, {name}), {name}));
}

// How a document sounds in the strip: audible media, or reading aloud, whose speaker pulses only while it plays.
struct TabSound {
    // Either of the first two flags is enough to show the mark; pulses decides separately whether
    // it moves.
    bool audible = false;
    bool readAloud = false;
    bool pulses = false;
    bool shown() const { return audible || readAloud; }
};

// isReadingAloudPlaying() takes no id, so it counts only together with this tab's own readAloud
// flag. A tab whose reading is paused and that plays no media gets readAloud true and pulses
// false: the speaker is shown but stands still. Without a requests object the three flags stay
// false.
TabSound tabSound(DocumentTabRequests* requests, const std::string& id) {
    if (!requests) return {};
    TabSound sound;
    sound.audible = requests->audibleItemIDs().contains(id);
    sound.readAloud = requests->isDocumentTabSpeaking(id);
    sound.pulses = sound.audible || (sound.readAloud && requests->isReadingAloudPlaying());
    return sound;
}

QString locationLine(const std::string& managedPath) { return QString::fromStdString(documentTabLocationLine(managedPath)); }

// Texts of the hover card break between words, and inside a word only when it is wider than the card.
QTextOption cardTextOption() {
    // The same option serves the measuring in cardTextHeight() and the drawing in the card's
    // paintEvent(). If the two differed, the text could break into more lines than the card has
    // room for.
    QTextOption option(Qt::AlignLeft | Qt::AlignTop);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

// Lays the text out line by line at the given width and adds up the line heights, in the same way
// for one line or many. The sum is rounded up so that a fraction of a pixel does not cut the last
// line: three lines of 16.5 make 49.5 and give 50.
int cardTextHeight(const QString& text, const QFont& font, int width) {
    QTextLayout layout(text, font);
    layout.setTextOption(cardTextOption());
    layout.beginLayout();
    double height = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    return static_cast<int>(std::ceil(height));
}

// The "xmark" at 9 semibold in a 22 × 24 hit area, an 18-point circle of chromeHoverFill behind it while
// hovered. `colour` gives the symbol's colour (a document tab dims it while neither active nor hovered; the
// search tab's follows its row).
ChromeButton* closeButton(const QString& objectName, std::function<QColor()> colour, QWidget* parent) {
    ChromeButton::Look look;
    look.symbol = "xmark";
    look.symbolSize = 9;
    look.side = 22;
    look.height = 24;
    look.cornerRadius = 9;
    look.fillSize = QSizeF(18, 18);
    look.strokeWidth = 2.6;
    // The two flags the button passes in are ignored: the colour comes from the caller's function
    // each time it is asked, so the owner must call update() on the button when its own state
    // changes.
    look.foreground = [colour = std::move(colour)](bool, bool) { return colour(); };
    return new ChromeButton(objectName, look, parent);
}

}  // namespace


// One tab's content (icon, title, close button); the strip paints the tab's background.
class DocumentTabView final : public QWidget {
public:
    DocumentTabView(DocumentTabBarView* strip, std::string id, bool isSearch)
        : QWidget(strip), strip_(strip), id_(std::move(id)), isSearch_(isSearch) {
        setObjectName(isSearch_ ? QStringLiteral("document.tab.search") : QString::fromStdString("document.tab." + id_));
        setAttribute(Qt::WA_Hover);
        setMouseTracking(true);
        // Reads the tab's current state through `this`, which holds because the button is a child
        // of the tab and goes with it.
        std::function<QColor()> colour = [this] {
            if (isSearch_) return selected_ ? palette::primaryText() : palette::secondaryText();
            return palette::withOpacity(palette::secondaryText(), selected_ || hovered_ ? 1.0 : 0.35);
        };
        close_ = closeButton(isSearch_ ? QStringLiteral("document.tab.close.search")
                                       : QString::fromStdString("document.tab.close." + id_),
                             std::move(colour), this);
        // The requests object is looked up at the moment of the click, and without one the click
        // on a document's close button does nothing. The search tab is no document, so it is
        // closed through the shell instead.
        QObject::connect(close_, &QAbstractButton::clicked, this, [this] {
            if (isSearch_) {
                strip_->shell().closeSearchTab();
            } else if (auto* requests = strip_->requests()) {
                requests->closeDocumentTabs({id_}, false, std::nullopt);
            }
        });
        // The search tab takes no Tab focus and gets neither mark nor spinner; both pointers stay
        // null for it, which is why later code tests them first.
        if (!isSearch_) {
            setFocusPolicy(Qt::TabFocus);
            speaking_ = new DocumentTabSpeakingMark(this);
            speaking_->setObjectName(QString::fromStdString("document.tab.speaking." + id_));
            // While the document opens, a turning spinner stands in the icon's place.
            spinner_ = new BusySpinner(this);
            spinner_->setObjectName(QString::fromStdString("document.tab.loading." + id_));
            // Lets a press on the spinner through to the tab, so that a document can still be
            // clicked or dragged by its icon while it loads.
            spinner_->setAttribute(Qt::WA_TransparentForMouseEvents);
            spinner_->hide();
        }
    }

    const std::string& id() const { return id_; }
    bool isSearch() const { return isSearch_; }
    bool isSelected() const { return selected_; }
    // The default action of assistive technology: the tab's click.
    void press() {
        // An action from assistive technology does not arrive as a mouse or key event, so Qt's own
        // blocking of input to disabled widgets does not cover it and the state is checked here.
        if (isEnabled()) activate();
    }
    bool hovered() const { return hovered_; }
    // isHidden() looks at the picture's own flag, not at its ancestors, so the answer does not
    // depend on whether the window is on screen.
    bool showsThumbnail() const { return thumbnail_ && !thumbnail_->isHidden() && thumbnail_->hasImage(); }
    void configure(bool selected, bool compact, bool enabled) {
        // The new value is stored before the event goes out, because a client may answer the event
        // by asking DocumentTabAccessible::state(), which reads selected_. The event is sent only
        // on a real change and only while accessibility is active.
        if (selected_ != selected && !isSearch_ && QAccessible::isActive()) {
            selected_ = selected;
            QAccessible::State changed;
            changed.selected = true;
            QAccessibleStateChangeEvent event(this, changed);
            QAccessible::updateAccessibility(&event);
        }
        selected_ = selected;
        compact_ = compact;
        // The strip passes false while a document tab is being closed; the search tab stays usable
        // during that time.
        setEnabled(enabled || isSearch_);
        const auto item = strip_->item(id_);
        const std::string name = isSearch_ ? text("搜索").toStdString() : (item ? item->name : std::string());
        close_->setAccessibleName(closeLabel(name));
        setAccessibleName(QString::fromStdString(name));
        auto* requests = strip_->requests();
        const bool loading = requests && requests->loadingDocumentTabID() == id_;
        if (spinner_) spinner_->setVisible(!compact_ && loading);
        // The picture needs the item, which may not be found when the tab is built, so it is made
        // in the first configure() that finds one and then kept. It goes below the close button so
        // that the button stays on top where they meet.
        if (!isSearch_ && item && !thumbnail_) {
            // The document's picture follows thumbnail changes; hidden and shown again (in and out of the
            // overflow, behind a spinner) it asks the shell only for a version it has not prepared yet.
            thumbnail_ = new RecentOpenedThumbnailView(strip_->shell(), *item, true, 22, this);
            thumbnail_->setObjectName(QString::fromStdString("document.tab.thumbnail." + id_));
            thumbnail_->setAttribute(Qt::WA_TransparentForMouseEvents);
            thumbnail_->stackUnder(close_);
        }
        if (thumbnail_ && item) {
            thumbnail_->setItem(*item);
            // A sleeping tab's picture is smaller (18 in the 22 frame), inside a dashed outline.
            const bool sleeping = requests && !requests->residentDocumentIDs().contains(id_);
            thumbnail_->setSide(sleeping ? 18 : 22);
            thumbnail_->setVisible(!compact_ && !loading);
        } else if (thumbnail_) {
            thumbnail_->hide();
        }
        if (speaking_) {
            const TabSound sound = tabSound(strip_->requests(), id_);
            speaking_->configure(sound.shown(), sound.pulses, sound.audible ? text("正在播放音频") : text("摹音朗读"));
        }
        // Positions depend on compact_ and on the picture's size, both of which may just have
        // changed, so the children are placed after everything above is set.
        relayout();
        update();
        // The button's colour depends on selected_, which the button itself does not see change.
        close_->update();
    }
    ChromeButton* closeControl() const { return close_; }

protected:
    void relayout() {
        // A compact tab gives up side padding to keep the close button whole. With a button 22
        // wide, a 240-wide tab puts it at 240 - 1 - 10 - 22 = 207, and a 44-wide compact tab at 44
        // - 1 - 6 - 22 = 15. The final 2 in the vertical position matches the lift that
        // paintEvent() gives the painted content.
        const int padding = compact_ ? 6 : 10;
        close_->move(width() - 1 - padding - close_->width(), (height() - close_->height()) / 2 - 2);
        if (speaking_) {
            // Compact: alone before the close button; else after the 22-pixel icon, 4.8 apart.
            const int x = compact_ ? close_->x() - DocumentTabSpeakingMark::kWidth : 11 + 22 + 5;
            speaking_->move(x, (height() - speaking_->height()) / 2 - 2);
        }
        // 16 × 16, centred in the 22-point icon frame (drawn 2 higher, as the rest of the content).
        if (spinner_) spinner_->move(11 + 3, (height() - 22) / 2 + 3 - 2);
        // The picture, centred in the same frame.
        if (thumbnail_) {
            // A picture 22 wide has an inset of 0 and starts at 11; a sleeping tab's, 18 wide, has
            // an inset of 2 and starts at 13, centred inside the dashed outline.
            const int inset = (22 - thumbnail_->width()) / 2;
            thumbnail_->move(11 + inset, (height() - 22) / 2 + inset - 2);
        }
    }
    int titleLeft() const {
        // The title starts at 41 without the speaker mark, and at 46 plus the mark's width with
        // it. paintEvent() and the double-click test both use this value, so the part that opens
        // the rename popover is the part where the title is drawn.
        const int afterIcon = 11 + 22 + 8;
        return speaking_ && !speaking_->isHidden() ? afterIcon + 5 + DocumentTabSpeakingMark::kWidth : afterIcon;
    }
    void resizeEvent(QResizeEvent*) override { relayout(); }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The child widgets are placed 2 higher in relayout(); this shift keeps the painted text
        // and outline level with them.
        painter.translate(0, -2);
        const QColor foreground = selected_ ? palette::primaryText() : palette::secondaryText();
        // The label starts at 39 and its width is the tab's less 79. In a tab 240 wide that is
        // 161, so it ends at 200, before the close button at 207.
        if (isSearch_) {
            painter.setPen(foreground);
            Symbols::paint(painter, QRectF(11, 0, 20, height()), "magnifyingglass", 13, foreground);
            painter.setFont(uiFont(12, selected_ ? QFont::Medium : QFont::Normal));
            painter.drawText(QRectF(11 + 20 + 8, 0, width() - 11 - 28 - 8 - 22 - 10, height()),
                             Qt::AlignVCenter | Qt::AlignLeft, text("搜索"));
            return;
        }
        // A compact document tab paints nothing itself; what remains are its child widgets, the
        // close button and, when there is sound, the speaker mark.
        if (compact_) return;
        const auto item = strip_->item(id_);
        if (!item) return;
        const QRectF icon(11, (height() - 22) / 2.0, 22, 22);
        auto* requests = strip_->requests();
        const bool loading = requests && requests->loadingDocumentTabID() == id_;
        const bool sleeping = requests && !requests->residentDocumentIDs().contains(id_);
        if (!loading) {
            // The picture is the tile child; a sleeping tab draws the dashed outline around it.
            if (sleeping) {
                // Stroked inside the frame: the outline inset by half the line, its radius with it; butt
                // ends keep the dashes 2 on and 2 off.
                QPen dash(palette::withOpacity(palette::secondaryText(), 0.55), 1, Qt::CustomDashLine, Qt::FlatCap,
                          Qt::MiterJoin);
                dash.setMiterLimit(10);
                dash.setDashPattern({2, 2});
                painter.setPen(dash);
                painter.setBrush(Qt::NoBrush);
                painter.drawPath(continuousRoundedRect(icon.adjusted(0.5, 0.5, -0.5, -0.5), 5.5));
            }
        }
        const double titleLeft = this->titleLeft();
        // The title stops 8 before the close button: in a tab 240 wide without a mark, 207 - 8 -
        // 41 leaves 158. The lower limit of 0 keeps a narrow tab from asking for a negative width.
        // A name that is too long loses its middle, so its beginning and its extension stay
        // readable.
        const double titleWidth = std::max(0.0, close_->x() - 8 - titleLeft);
        painter.setFont(uiFont(12, selected_ ? QFont::Medium : QFont::Normal));
        painter.setPen(foreground);
        const QString name = QString::fromStdString(item->name);
        painter.drawText(QRectF(titleLeft, 0, titleWidth, height()), Qt::AlignVCenter | Qt::AlignLeft,
                         painter.fontMetrics().elidedText(name, Qt::ElideMiddle, static_cast<int>(titleWidth)));
    }
    // The strip is repainted as well, because the hover pill and the separator beside this tab are
    // painted by the strip, which asks hovered(). The search tab has no document to describe, so
    // it does not start a hover card.
    void enterEvent(QEnterEvent* event) override {
        hovered_ = true;
        close_->update();
        if (!isSearch_) strip_->hoverChanged(id_, true);
        strip_->update();
        QWidget::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override {
        hovered_ = false;
        close_->update();
        if (!isSearch_) strip_->hoverChanged(id_, false);
        strip_->update();
        QWidget::leaveEvent(event);
    }
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton) return;
        // Kept in global coordinates because the tab moves under the pointer during a drag;
        // positions relative to the tab would shift with it and distort the distance.
        pressGlobal_ = event->globalPosition();
        pressed_ = true;
        dragging_ = false;
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        // The search tab cannot be dragged: its moves stop here, so its release counts as a click.
        if (!pressed_ || isSearch_) return;
        const double dx = event->globalPosition().x() - pressGlobal_.x();
        const double distance = std::hypot(dx, event->globalPosition().y() - pressGlobal_.y());
        // Below 6 pixels the movement still counts as a click: 3 across and 4 down make 5 and
        // start nothing, while 4 across and 5 down make about 6.4 and start the drag. Once
        // started, the drag goes on even if the pointer comes back within that distance. Distance
        // is measured in both directions, but only the horizontal part moves the tab.
        if (!dragging_ && distance < 6) return;
        dragging_ = true;
        strip_->dragChanged(id_, dx);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton || !pressed_) return;
        pressed_ = false;
        // A click on the row hides the card when it ends; a drag has hidden it as it began.
        strip_->resetHoverCard();
        // A drag ends in a reorder and does not select the tab. The flag is cleared before
        // dragEnded(), which runs a new layout of the strip.
        if (dragging_) {
            dragging_ = false;
            strip_->dragEnded();
            return;
        }
        activate();
    }
    // The base version is not called, since it would pass the event on to mousePressEvent(). So
    // pressed_ stays false and the release that ends the double click returns early; the tab is
    // activated once, by the first click.
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        // A double click on the title renames; the icon and the close button keep theirs.
        if (!isSearch_ && !compact_ && event->position().x() >= titleLeft() && event->position().x() < close_->x())
            beginRename();
    }
    // Return and Enter act like a click, except while this tab's rename popover is open. Other
    // keys go on to the base class.
    void keyPressEvent(QKeyEvent* event) override {
        if (!isSearch_ && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !renaming_) {
            activate();
            return;
        }
        QWidget::keyPressEvent(event);
    }
    void contextMenuEvent(QContextMenuEvent* event) override {
        if (isSearch_) return;
        auto* requests = strip_->requests();
        if (!requests) return;
        // On the heap and a child of the tab: a tab closed while its menu is open takes the menu with it.
        auto* menu = new QMenu(this);
        // exec() below runs its own event loop, in which the tab and its menu may be deleted. The
        // pointer then becomes null, so the menu is not touched after it is gone.
        const QPointer<QMenu> shown(menu);
        menu->setObjectName("document.tab.menu");
        menu->addAction(text("重命名"), this, [this] { beginRename(); });
        menu->addSeparator();
        // The close actions carry a copy of the id and so do not read the tab's members when they
        // run.
        const std::string id = id_;
        menu->addAction(text("关闭标签"), this, [requests, id] { requests->closeDocumentTabs({id}, false, std::nullopt); });
        QAction* others =
            menu->addAction(text("关闭其他所有标签"), this, [requests, id] { requests->closeOtherDocumentTabs(id); });
        QAction* right =
            menu->addAction(text("关闭右侧所有标签"), this, [requests, id] { requests->closeDocumentTabsToRight(id); });
        // The close entries follow the tabs and the search tab while the menu is open.
        AppShellState& shell = strip_->shell();
        // With documents A and B open, the menu on B can close the others but has nothing to the
        // right. With A alone, closing the others is possible only while the search tab is open.
        // The empty test comes before back(), which must not be called on an empty list.
        const auto follow = [&shell, id, others, right] {
            const auto& ordered = shell.documentTabs().orderedItemIDs;
            others->setEnabled(!(ordered.size() == 1 && !shell.isSearchTabOpen()));
            right->setEnabled(ordered.empty() || ordered.back() != id);
        };
        follow();
        // The menu is the connection's context, so the connection ends with the menu and the two
        // captured actions are not used after their owner has gone.
        connect(&shell, &AppShellState::published, menu, [follow](const QString& name) {
            if (name == u"documentTabs" || name == u"isSearchTabOpen") follow();
        });
        menu->exec(event->globalPos());
        if (shown) shown->deleteLater();  // not `this`: the tab may be gone by now
    }

private:
    void activate() {
        if (isSearch_) {
            // Tests that the search tab is still open, so a late activation does not bring up the
            // search page for a closed tab.
            if (strip_->shell().isSearchTabOpen()) strip_->shell().showPage(AppPageID::search);
        } else if (auto* requests = strip_->requests()) {
            requests->selectDocumentTab(id_);
        }
    }
    void beginRename() {
        auto* requests = strip_->requests();
        const auto item = strip_->item(id_);
        if (!requests || !item) return;
        const QString name = QString::fromStdString(item->name);
        const QString extension = QString::fromStdString(item->dottedExtension());
        // The extension is shown beside the field and left out of the editable text: if the item's
        // extension reads \".pdf\", the name report.pdf gives the draft \"report\". An item
        // without one is edited under its whole name.
        const QString draft = extension.isEmpty() ? name : name.left(name.size() - extension.size());
        // Tells the strip that the pointer has left, so that the hover card does not stay up
        // beside the popover.
        strip_->hoverChanged(id_, false);
        // Being a child of the tab, the popover goes when the tab is deleted; otherwise it deletes
        // itself on closing.
        auto* popup = new QWidget(this, Qt::Popup);
        popup->setAttribute(Qt::WA_DeleteOnClose);
        popup->setObjectName("document.tab.renamePopover");
        popup->setFixedWidth(320);
        auto* layout = new QVBoxLayout(popup);
        layout->setContentsMargins(14, 14, 14, 14);
        layout->setSpacing(10);
        // Captions in the caption size: the two labels in the secondary colour, an error in red.
        const auto captionLabel = [popup](const QString& value, const QColor& color) {
            auto* label = new QLabel(value, popup);
            label->setFont(uiFont(11));
            QPalette colors = label->palette();
            colors.setColor(QPalette::WindowText, color);
            label->setPalette(colors);
            return label;
        };
        auto* caption = captionLabel(text("文件名"), palette::secondaryText());
        caption->setObjectName("document.tab.rename.caption");
        layout->addWidget(caption);
        auto* row = new QHBoxLayout;
        auto* field = new QLineEdit(draft, popup);
        field->setObjectName("document.tab.rename");
        field->setPlaceholderText(text("文件名"));
        row->addWidget(field, 1);
        auto* extensionLabel = captionLabel(extension, palette::secondaryText());
        extensionLabel->setObjectName("document.tab.rename.extension");
        row->addWidget(extensionLabel);
        layout->addLayout(row);
        auto* error = captionLabel(QString(), palette::red());
        error->setObjectName("document.tab.rename.error");
        error->setWordWrap(true);
        error->hide();
        layout->addWidget(error);
        auto* buttons = new QHBoxLayout;
        buttons->addStretch(1);
        auto* cancel = new QPushButton(text("取消"), popup);
        auto* save = new QPushButton(text("保存"), popup);
        save->setDefault(true);
        buttons->addWidget(cancel);
        buttons->addWidget(save);
        layout->addLayout(buttons);
        renaming_ = true;
        QObject::connect(popup, &QObject::destroyed, this, [this] { renaming_ = false; });
        // Closed or gone with its tab, the popover no longer counts as open.
        AppShellState& shell = strip_->shell();
        shell.isDocumentRenamePresented = true;
        QObject::connect(popup, &QObject::destroyed, &shell, [&shell] { shell.isDocumentRenamePresented = false; });
        QObject::connect(cancel, &QPushButton::clicked, popup, &QWidget::close);
        // Two connections below each hold their own copy of the submit function. The flag is
        // shared through the pointer, so Return in the field followed by a click on Save still
        // sends one request.
        auto submitting = std::make_shared<bool>(false);
        auto submit = [popup, field, error, requests, id = id_, submitting] {
            if (*submitting) return;
            *submitting = true;
            popup->setEnabled(false);
            // The answer may come after the popover has closed. The callback then clears the flag
            // and stops at the guard test; the error label is a child of the popover, so it may be
            // used only after that test.
            QPointer<QWidget> guard(popup);
            // Only the text of the field is passed, without the extension shown next to it. An
            // answer without a failure text closes the popover; one with a text shows it and
            // enables the popover again, so the user can correct the name and retry.
            requests->renameDocumentTab(id, field->text().toStdString(),
                                        [guard, error, submitting](std::optional<std::string> failure) {
                                            *submitting = false;
                                            if (!guard) return;
                                            guard->setEnabled(true);
                                            if (!failure) {
                                                guard->close();
                                                return;
                                            }
                                            error->setText(QString::fromStdString(*failure));
                                            error->show();
                                        });
        };
        QObject::connect(save, &QPushButton::clicked, popup, submit);
        QObject::connect(field, &QLineEdit::returnPressed, popup, submit);
        popup->adjustSize();
        // Opens with its top left corner at the bottom left corner of the tab.
        popup->move(mapToGlobal(QPoint(0, height())));
        popup->show();
        field->setFocus();
    }

    // The strip is also the tab's parent widget, so it outlives the tab and is not owned here.
    DocumentTabBarView* strip_;
    std::string id_;
    bool isSearch_;
    ChromeButton* close_;
    DocumentTabSpeakingMark* speaking_ = nullptr;
    BusySpinner* spinner_ = nullptr;
    // Null until configure() first finds the item, and always null for the search tab.
    RecentOpenedThumbnailView* thumbnail_ = nullptr;
    bool selected_ = false;
    bool compact_ = false;
    bool hovered_ = false;
    // Set from a left press to its release. dragging_ is set only within that time, once the
    // pointer has gone far enough.
    bool pressed_ = false;
    bool dragging_ = false;
    bool renaming_ = false;
    QPointF pressGlobal_;
};

// A document tab to assistive technology: a page tab, selected while it is the active tab, pressed to activate it.
class DocumentTabAccessible final : public QAccessibleWidget {
public:
    explicit DocumentTabAccessible(DocumentTabView* tab) : QAccessibleWidget(tab, QAccessible::PageTab) {}
    QAccessible::State state() const override {
        QAccessible::State value = QAccessibleWidget::state();
        value.selectable = true;
        // The cast holds because the factory below creates this interface for DocumentTabView
        // objects only.
        value.selected = static_cast<DocumentTabView*>(widget())->isSelected();
        return value;
    }
    // Replaces the base class's list, so press is the one action offered; doAction() ignores other
    // names.
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& action) override {
        if (action == pressAction()) static_cast<DocumentTabView*>(widget())->press();
    }
};

// The class name is not used: DocumentTabView has no Q_OBJECT, so Qt reports it under its base
// class and only the cast can tell it apart. Returning null leaves the object to Qt's other
// factories, which is also how the search tab gets a plain widget interface.
QAccessibleInterface* documentTabAccessibleFactory(const QString&, QObject* object) {
    auto* tab = dynamic_cast<DocumentTabView*>(object);
    if (tab && !tab->isSearch()) return new DocumentTabAccessible(tab);
    return nullptr;
}

// The overflow list's way back to the search: a plain text button, its title padded 11 points across and 9 down.
class OverflowSearchEntry final : public QAbstractButton {
public:
    OverflowSearchEntry(const QString& title, QWidget* parent) : QAbstractButton(parent) {
        setText(title);
        setAccessibleName(title);
        setFont(uiFont(13));
        setCursor(Qt::ArrowCursor);
    }
    // The padding here must match the inset in paintEvent(). A title 30 wide in a font 16 high
    // gives a button of 52 by 34.
    QSize sizeHint() const override {
        const QFontMetrics metrics(font());
        return {metrics.horizontalAdvance(text()) + 2 * 11, metrics.height() + 2 * 9};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setFont(font());
        painter.setPen(isDown() ? palette::secondaryText() : palette::primaryText());
        painter.drawText(rect().adjusted(11, 9, -11, -9), Qt::AlignLeft | Qt::AlignVCenter, text());
    }
};

// The card under a hovered tab: preview (for any tab but the active one), name and location, casting a
// soft shadow (black at 0.12, radius 12, 4 down) into the margin the widget keeps around it. It fades in over
// 0.16 s when it appears and fades out over 0.16 s when it goes (both at once under reduce motion); a leaving
// card no longer counts as shown.
class DocumentTabHoverCard final : public QWidget {
public:
    DocumentTabHoverCard(AppShellState& shell, QWidget* parent) : QWidget(parent), preview_(shell) {
        setObjectName("document.tab.hoverCard");
        // The card does not catch the pointer, so appearing under it cannot make the tab believe
        // the pointer has left.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        connect(&preview_, &DocumentThumbnailSource::imageChanged, this, qOverload<>(&QWidget::update));
    }
    // `frame` is the card's own rectangle in the parent (its height is worked out here).
    void show(const VaultItem& item, bool showsPreview, const QRect& frame) {
        // Worked out before item_ is replaced, since it compares the old document with the new
        // one. A card that is hidden or fading out does not count as switching: it appears in its
        // new place instead of gliding there.
        const bool switching = !isHidden() && !leaving_ && item_.id != item.id;
        item_ = item;
        showsPreview_ = showsPreview;
        // Each document its own picture: a new one starts from the symbol, never from the last one's image.
        if (showsPreview) preview_.show(item);
        else preview_.stop();
        // 16 is kept free on both sides, the same inset at which paintEvent() draws the two texts.
        const int textWidth = frame.width() - 32;
        nameHeight_ = cardTextHeight(QString::fromStdString(item.name), uiFont(14, QFont::DemiBold), textWidth);
        const int lineHeight = cardTextHeight(locationLine(item.managedPath), uiFont(12), textWidth);
        const int nameHeight = nameHeight_;
        const int height = (showsPreview ? 140 : 0) + 14 + nameHeight + 10 + lineHeight + 24;
        // The widget is larger than the card by this margin on each side. The card's rectangle
        // moves in by the same amount, so it still lands on `frame` while the shadow has room
        // inside the widget.
        const int m = margin();
        card_ = QRect(m, m, frame.width(), height);
        // A card on its way out comes back from where its fade has got to.
        const bool appearing = isHidden() || leaving_;
        // Must be read before leaving_ is cleared. A card that had faded to 0.4 on its way out
        // goes up again from 0.4; a hidden one starts at 0.
        const double from = leaving_ && effect_ ? effect_->opacity() : 0.0;
        leaving_ = false;
        place(QRect(frame.x() - m, frame.y() - m, frame.width() + 2 * m, height + 2 * m), switching);
        // Started before the widget is shown, so the first paint already has the starting opacity
        // and a new card does not flash up in full.
        if (appearing) fade(from, 1.0);
        QWidget::show();
        raise();
    }
    // Takes the card away: fades it out, then hides it.
    void dismiss() {
        // The strip calls this on each layout without a presented card, so a card already on its
        // way out must be left alone or its fade would keep starting again.
        if (isHidden() || leaving_) return;
        if (motionDuration(160) == 0) {
            hide();
            return;
        }
        leaving_ = true;
        // A card still fading in leaves from the opacity it has reached; one fully in has no
        // effect and starts from 1.
        fade(effect_ ? effect_->opacity() : 1.0, 0.0);
    }
    bool isLeaving() const { return leaving_; }
    const VaultItem& item() const { return item_; }
    bool showsPreview() const { return showsPreview_; }
    bool showsThumbnail() const { return showsPreview_ && preview_.image() && !preview_.image()->isNull(); }
    // The card's rectangle inside the widget (the rest is the shadow's room).
    QRect cardRect() const { return card_; }

protected:
    // Both ways out end here, at once or after the fade. Clearing the leaving state, the glide and
    // the opacity effect lets the next show() start afresh.
    void hideEvent(QHideEvent* event) override {
        QWidget::hideEvent(event);
        preview_.stop();
        leaving_ = false;
        if (move_ && move_->state() == QAbstractAnimation::Running) move_->stop();
        dropFade();
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The shadow covers the whole widget, so it is drawn before the origin moves to the card's
        // corner.
        painter.drawImage(QPointF(0, 0), shadowPicture());
        painter.translate(card_.topLeft());
        const int W = card_.width(), H = card_.height();
        const QPainterPath card = cardShape(QRectF(0, 0, W, H));
        painter.fillPath(card, palette::themeChromeColor());
        // Keeps the preview area inside the card's rounded corners.
        painter.setClipPath(card);
        int y = 0;
        if (showsPreview_) {
            const QRect area(0, 0, W, 140);
            painter.fillRect(area, palette::chromeHoverFill());
            if (showsThumbnail()) {
                // Fills the area keeping its shape, held at the top: a tall page loses its foot, a wide
                // picture both sides.
                const QImage& image = *preview_.image();
                // In an area of 280 by 140, a page of 100 by 200 grows to 280 by 560 and shows its
                // top quarter. A picture of 400 by 100 grows to 560 by 140 and is drawn from x =
                // -140, losing 140 on either side.
                const QSizeF filled = QSizeF(image.size()).scaled(QSizeF(area.size()), Qt::KeepAspectRatioByExpanding);
                painter.save();
                painter.setClipRect(area, Qt::IntersectClip);
                painter.setRenderHint(QPainter::SmoothPixmapTransform);
                painter.drawImage(QRectF((area.width() - filled.width()) / 2, 0, filled.width(), filled.height()), image);
                painter.restore();
            } else {
                Symbols::paint(painter, QRectF(area), item_.itemKind == "note" ? "note.text" : "doc", 28,
                               palette::secondaryText(), 1.2);
            }
            y = 140;
        }
        painter.setPen(palette::primaryText());
        painter.setFont(uiFont(14, QFont::DemiBold));
        painter.drawText(QRectF(16, y + 14, W - 32, nameHeight_), QString::fromStdString(item_.name), cardTextOption());
        painter.setPen(palette::secondaryText());
        painter.setFont(uiFont(12));
        painter.drawText(QRectF(16, y + 14 + nameHeight_ + 10, W - 32, H), locationLine(item_.managedPath), cardTextOption());
    }

private:
    // A card that moves from one tab to another glides there in 0.16 s ease-in-out (at once under reduce
    // motion); any other change of place, and one during a glide, takes effect at once or at its end.
    void place(const QRect& target, bool switching) {
        // Layouts during a glide come in with the same document and therefore without `switching`.
        // They change only the end of the running glide; setting the geometry directly would have
        // the next animation step undo it.
        const bool moving = move_ && move_->state() == QAbstractAnimation::Running;
        if (moving && !switching) {
            move_->setEndValue(target);
            return;
        }
        if (moving) move_->stop();
        if (!switching || motionDuration(160) == 0 || geometry() == target) {
            setGeometry(target);
            return;
        }
        move_ = new QPropertyAnimation(this, "geometry", this);
        move_->setDuration(160);
        move_->setEasingCurve(easeInOutCurve());
        move_->setStartValue(geometry());
        move_->setEndValue(target);
        // The animation deletes itself when it stops and move_ is a QPointer, so a finished glide
        // reads as null without being cleared by hand.
        move_->start(QAbstractAnimation::DeleteWhenStopped);
    }
    void dropFade() {
        // The animation is stopped first because it works on the effect. Removing the effect from
        // the widget deletes it, so the plain pointer effect_ has to be cleared along with it.
        if (fade_) fade_->stop();
        fade_ = nullptr;
        effect_ = nullptr;
        setGraphicsEffect(nullptr);
    }
    // 0.16 s ease-in-out between two opacities; at the end a card fully in drops the effect, a leaving one hides.
    void fade(double from, double to) {
        if (fade_) fade_->stop();
        if (motionDuration(160) == 0) {
            dropFade();
            return;
        }
        if (!effect_) {
            effect_ = new QGraphicsOpacityEffect(this);
            setGraphicsEffect(effect_);
        }
        effect_->setOpacity(from);
        fade_ = new QPropertyAnimation(effect_, "opacity", this);
        fade_->setDuration(160);
        fade_->setEasingCurve(easeInOutCurve());
        fade_->setStartValue(from);
        fade_->setEndValue(to);
        QPropertyAnimation* running = fade_;
        connect(running, &QPropertyAnimation::finished, this, [this, running, to] {
            // A fade that has since been replaced must not act on the card, or an old fade-out
            // could hide a card that has come back.
            if (fade_ != running) return;
            fade_ = nullptr;
            // A card fully in needs no opacity effect, so it is taken off and the card paints
            // directly again. After a fade-out, hide() leads to hideEvent(), which does the same.
            if (to > 0) {
                effect_ = nullptr;
                setGraphicsEffect(nullptr);
            } else {
                hide();
            }
        });
        running->start(QAbstractAnimation::DeleteWhenStopped);
    }

    // The card's outline, which its shadow follows too.
    static QPainterPath cardShape(const QRectF& rect) { return continuousRoundedRect(rect, 9); }
    static const std::vector<SoftShadow>& shadow() {
        static const std::vector<SoftShadow> set{{QColor(0, 0, 0), 0.12, 12, 0}};
        return set;
    }
    static constexpr int kShadowDrop = 4;
    // The shadow is drawn 4 lower than the card, so its reach alone would not be enough at the
    // bottom edge; the same margin is used on all four sides.
    static int margin() { return softShadowReach(shadow()) + kShadowDrop; }
    // The shadow for the card's size, made again only when the size, the look or the pixel ratio changes.
    const QImage& shadowPicture() {
        const double ratio = devicePixelRatioF();
        // The widget's size stands for the card's, since the two differ by a fixed margin. The
        // look is part of the test so that a switch between light and dark makes a new picture.
        if (shadowSize_ != size() || shadowRatio_ != ratio || shadowAppearance_ != currentAppearance()) {
            const QPainterPath silhouette = cardShape(QRectF(card_.translated(0, kShadowDrop)));
            shadowPicture_ = renderSoftShadow(silhouette, rect(), shadow(), ratio);
            shadowSize_ = size();
            shadowRatio_ = ratio;
            shadowAppearance_ = currentAppearance();
        }
        return shadowPicture_;
    }

    VaultItem item_;
    bool showsPreview_ = false;
    int nameHeight_ = 0;
    QRect card_;
    DocumentThumbnailSource preview_;
    bool leaving_ = false;
    // Owned by the widget through setGraphicsEffect(), so this pointer must be cleared whenever
    // the effect is removed.
    QGraphicsOpacityEffect* effect_ = nullptr;
    QPointer<QPropertyAnimation> fade_;
    QPointer<QPropertyAnimation> move_;
    QImage shadowPicture_;
    QSize shadowSize_;
    double shadowRatio_ = 0;
    ThemeAppearance shadowAppearance_ = ThemeAppearance::light;
};

DocumentTabBarView::DocumentTabBarView(AppShellState& shell, const platform::Clock& clock, QWidget* parent)
    : QWidget(parent), shell_(shell), clock_(clock) {
    // A function-local static, so the factory is installed once for the process however many
    // strips are built.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(documentTabAccessibleFactory);
        return true;
    }();
    (void)factoryInstalled;
    setObjectName("document.tabs");
    // Qt does not clear the background before painting, so paintEvent() must fill the whole
    // rectangle first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFixedHeight(kHeight);
    setMouseTracking(true);
    // Over the strip the pointer is the arrow, whatever the window sets around it.
    setCursor(Qt::ArrowCursor);
    ChromeButton::Look look;
    look.symbol = "chevron.down";
    look.symbolSize = 13;
    look.side = 36;
    look.height = 26;
    look.cornerRadius = 8;
    // A plain button: nothing lights up under the pointer.
    look.highlightable = [] { return false; };
    // The speaker of a hidden document that sounds is drawn in the accent colour, the chevron in the secondary;
    // the speaker pulses while that sound plays, like a tab's own mark.
    look.foreground = [this](bool, bool) {
        // The phase runs from 0 to 7 and the opacity goes down and up with it: 1.0 at phase 0,
        // 0.725 at 2, 0.45 at 4 and 0.725 again at 6. With a step each 120 ms, one pulse takes
        // 0.96 s. While the timer is stopped, the speaker stays at full strength.
        if (!overflowSounds_) return palette::secondaryText();
        const double fade = overflowPulse_->isActive()
                                ? 1.0 - 0.55 * (overflowPhase_ < 4 ? overflowPhase_ : 8 - overflowPhase_) / 4.0
                                : 1.0;
        return palette::withOpacity(palette::accent(), fade);
    };
    // Made before the button, because the button's colour function reads the timer.
    overflowPulse_ = new QTimer(this);
    overflowPulse_->setObjectName("document.tabs.overflow.pulse");
    overflowPulse_->setInterval(120);
    overflow_ = new ChromeButton("document.tabs.overflow", look, this);
    connect(overflowPulse_, &QTimer::timeout, this, [this] {
        overflowPhase_ = (overflowPhase_ + 1) % 8;
        overflow_->update();
    });
    // The documents that do not fit are reached from the keyboard too: Tab to the button, Space opens the
    // list with its first row focused.
    overflow_->setFocusPolicy(Qt::TabFocus);
    connect(overflow_, &QAbstractButton::clicked, this, [this] {
        resetHoverCard();
        toggleOverflowList();
    });
    // Only the listed properties affect the strip; other published names cause no layout. A new
    // property that changes what tabs show has to be added to this list.
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        static const QStringList watched{"isSearchTabOpen", "selectedPage", "activeNote", "activeItem", "documentTabs",
                                         "residentDocumentIDs", "loadingDocumentTabID", "items", "isClosingDocumentTab"};
        if (watched.contains(name)) refresh();
    });
    connect(&shell_, &AppShellState::documentTabAudioChanged, this, &DocumentTabBarView::refresh);
    retranslateOnLanguageChange(this, [this] {
        overflow_->setAccessibleName(text("所有打开的文件"));
        refresh();  // every shown tab takes its names again

    });
}

DocumentTabBarView::~DocumentTabBarView() {
    // The card is a child of the strip's parent, not of the strip, so it would stay behind if it
    // were not deleted here.
    if (card_) delete card_;
}

// May be null, so callers test the result; it is fetched anew instead of being kept in the strip.
DocumentTabRequests* DocumentTabBarView::requests() const { return shell_.documentTabRequests.get(); }

// Searches the open tabs and returns a copy, or nothing once the document's tab is closed.
// relayout() relies on the empty answer to drop ids that vanished during a drag.
std::optional<VaultItem> DocumentTabBarView::item(const std::string& id) const {
    if (!requests()) return std::nullopt;
    for (const VaultItem& candidate : requests()->openDocumentTabItems())
        if (candidate.id == id) return candidate;
    return std::nullopt;
}

// The search tab comes first when it is open, then the documents in their own order. dragChanged()
// relies on this place when it keeps documents from moving in front of the search.
std::vector<std::string> DocumentTabBarView::allIDs() const {
    std::vector<std::string> ids;
    if (shell_.isSearchTabOpen()) ids.push_back(searchID);
    if (requests())
        for (const VaultItem& item : requests()->openDocumentTabItems()) ids.push_back(item.id);
    return ids;
}

// The search counts as active only while its page is selected and no note or item is open over it.
// Otherwise the active document is returned, which may be none.
std::optional<std::string> DocumentTabBarView::activeID() const {
    if (shell_.selectedPage() == AppPageID::search && !shell_.activeNote() && !shell_.activeItem()) return searchID;
    return shell_.documentTabs().activeItemID;
}

QWidget* DocumentTabBarView::tabWidget(const std::string& id) const {
    const auto found = tabs_.find(id);
    return found == tabs_.end() ? nullptr : found->second.data();
}

bool DocumentTabBarView::tabShowsThumbnail(const std::string& id) const {
    const auto found = tabs_.find(id);
    return found != tabs_.end() && found->second && static_cast<DocumentTabView*>(found->second.data())->showsThumbnail();
}

// Seconds on the injected steady clock, so changes to the wall clock do not disturb the hover
// delays. The hover session must get its times from here for its deadlines to be comparable.
double DocumentTabBarView::now() const {
    return std::chrono::duration<double>(clock_.steadyNow().time_since_epoch()).count();
}

void DocumentTabBarView::refresh() {
    const auto all = allIDs();
    const auto active = activeID();
    // The hover card is reset only when the set, the order or the active tab changes. Other news,
    // such as a picture or a change of sound, leaves it up.
    if (all != lastAllIDs_ || active != lastActiveID_) {
        if (!lastAllIDs_.empty() || !all.empty()) resetHoverCard();
        lastAllIDs_ = all;
        lastActiveID_ = active;
    }
    relayout();
}

// Makes the dragged tab follow the pointer whatever slot it currently has. With tabs 100 wide, A
// dragged from slot 0 by 130 may already be in slot 1: the offset is 100 * (0 - 1) + 130 = 30, so
// it is drawn 130 from where it started, without a jump when the order changes.
double DocumentTabBarView::dragOffset(const std::string& id, std::size_t shownIndex) const {
    if (!draggedItemID_ || *draggedItemID_ != id || !dragOrigin_) return 0;
    const auto& ids = dragOrigin_->ids;
    const auto found = std::find(ids.begin(), ids.end(), id);
    if (found == ids.end()) return 0;
    const auto j = static_cast<double>(found - ids.begin());
    return tabWidth_ * (j - static_cast<double>(shownIndex)) + dragTranslation_;
}

void DocumentTabBarView::relayout() {
    const auto all = allIDs();
    const auto active = activeID();
    // During a drag the provisional order decides, so tabs neither drop out nor return under the
    // pointer.
    shown_ = !dragOrder_.empty() ? dragOrder_ : visibleTabIDs(all, active, stripWidth());
    const std::size_t n = shown_.size();
    const double available = stripWidth() - (n < all.size() ? kDocumentTabOverflowButtonWidth : 0);
    // Five tabs in 1000 are 200 wide each; four would be 250 and are held to 240. The count is
    // taken as at least 1, so an empty strip does not divide by zero.
    tabWidth_ = std::clamp(available / static_cast<double>(std::max<std::size_t>(n, 1)), 44.0, 240.0);
    // Tabs: keep the widget of each shown id, drop the others.
    for (auto it = tabs_.begin(); it != tabs_.end();) {
        // A slide goes together with its tab, since it would otherwise run on for a widget that no
        // longer exists. erase() hands back the next iterator, which is why the loop advances only
        // in the other branch.
        if (!it->second || std::find(shown_.begin(), shown_.end(), it->first) == shown_.end()) {
            delete it->second.data();
            if (const auto slide = slides_.find(it->first); slide != slides_.end()) {
                delete slide->second.data();
                slides_.erase(slide);
            }
            it = tabs_.erase(it);
        } else {
            ++it;
        }
    }
    std::optional<QRectF> selected;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& id = shown_[i];
        const bool isSearch = id == searchID;
        if (!isSearch && !item(id)) {  // an id that left the tabs during a drag draws nothing
            if (auto found = tabs_.find(id); found != tabs_.end()) {
                delete found->second.data();
                tabs_.erase(found);
            }
            if (const auto slide = slides_.find(id); slide != slides_.end()) {
                delete slide->second.data();
                slides_.erase(slide);
            }
            continue;
        }
        auto& widget = tabs_[id];
        // A child added to a parent that is already visible stays hidden until it is shown
        // explicitly.
        if (!widget) {
            widget = new DocumentTabView(this, id, isSearch);
            widget->show();
        }
        const double offset = dragOffset(id, i);
        const double x = kLeadingInset + static_cast<double>(i) * tabWidth_ + offset;
        const auto last = lastIndex_.find(id);
        // A tab without an earlier index is new and appears in its place; only one whose index
        // differs from the last layout slides.
        placeTab(id, widget, QRectF(x, 0, tabWidth_, kHeight).toRect(), last != lastIndex_.end() && last->second != i);
        static_cast<DocumentTabView*>(widget.data())
            ->configure(active == id, tabWidth_ < 100, !shell_.isClosingDocumentTab());
        if (draggedItemID_ == id) widget->raise();
        if (active == id) selected = QRectF(static_cast<double>(i) * tabWidth_ + kLeadingInset + 1 + offset, 0,
                                            std::max(tabWidth_ - 2, 0.0), kHeight);
    }
    // Built anew after placing, because the loop above compares against the previous layout.
    lastIndex_.clear();
    for (std::size_t i = 0; i < n; ++i) lastIndex_[shown_[i]] = i;
    overflow_->setVisible(n < all.size());
    overflow_->move(static_cast<int>(kLeadingInset + static_cast<double>(n) * tabWidth_), (kHeight - 26) / 2);
    bool audible = false, pulses = false;
    // Gathers the sound of the documents that do not fit, so that the overflow button can show a
    // speaker for them. Shown tabs carry their own mark and are skipped.
    if (auto* r = requests(); r && n < all.size()) {
        for (const auto& id : all) {
            if (std::find(shown_.begin(), shown_.end(), id) != shown_.end() || id == searchID) continue;
            const TabSound sound = tabSound(r, id);
            audible = audible || sound.shown();
            pulses = pulses || sound.pulses;
        }
    }
    overflowSounds_ = audible;
    // An open list is updated in place, which keeps its rows, focus and scroll position.
    if (overflowList_) {
        for (auto* row : overflowList_->findChildren<OverflowDocumentRow*>()) {
            const TabSound sound = tabSound(requests(), row->itemID());
            row->setSound(sound.shown(), sound.pulses);
        }
    }
    const bool moving = pulses && !AccessibilityPrefs::shared().reduceMotion();
    // The timer is started only when it is not running: starting it again on each layout would put
    // off its next step and make the pulse stumble.
    if (moving && !overflowPulse_->isActive()) overflowPulse_->start();
    if (!moving) {
        overflowPulse_->stop();
        overflowPhase_ = 0;
    }
    overflow_->setSymbol(audible ? "speaker.wave.2.fill" : "chevron.down");
    // The frame is reported only when it changes, but the first layout reports it even if no tab
    // is active, so that the listener has a value to begin with.
    if (selected != selectedFrame_ || !reportedOnce_) {
        selectedFrame_ = selected;
        reportedOnce_ = true;
        if (selectedTabFrameChanged) selectedTabFrameChanged(selectedFrame_);
    }
    // The presented tab may have moved or gone, so the card is placed again or dismissed after
    // each layout.
    placeHoverCard();
    update();
}

QVariantAnimation* DocumentTabBarView::slideAnimation(const std::string& id) const {
    const auto found = slides_.find(id);
    return found == slides_.end() ? nullptr : found->second.data();
}

void DocumentTabBarView::placeTab(const std::string& id, QWidget* widget, const QRect& target, bool indexChanged) {
    // Looking up the id adds an empty entry when there is none; the direct path below removes it
    // again. After that erase the reference is no longer valid, so the branch returns at once.
    QPointer<QVariantAnimation>& slide = slides_[id];
    const bool dragged = draggedItemID_ == id;
    // The dragged tab has to stay with the pointer, and in a strip that is not on screen nobody
    // would see the motion, so both go straight to their place.
    const bool slides = indexChanged && !dragged && isVisible() && !AccessibilityPrefs::shared().reduceMotion();
    widget->resize(target.size());
    if (dragged || (!slides && !slide)) {
        delete slide.data();
        slides_.erase(id);
        widget->move(target.topLeft());
        return;
    }
    if (slide && !slides) {  // already on its way: it heads for the new place
        if (slide->endValue().toInt() != target.x()) {
            // A new end value can make the animation recompute its position and signal it at once.
            // Blocking that keeps the tab from moving and the strip from repainting in the middle
            // of a layout.
            const QSignalBlocker quiet(slide.data());
            slide->setEndValue(target.x());
        }
        return;
    }
    // Replacing a slide does not make the tab jump: the new one starts from the widget's present
    // x, where the old one had brought it.
    delete slide.data();
    auto* animation = new QVariantAnimation(this);
    QEasingCurve curve(QEasingCurve::BezierSpline);
    if (settling_) curve.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));  // ease-out
    else curve.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));       // ease-in-out
    animation->setEasingCurve(curve);
    animation->setDuration(settling_ ? 180 : 160);
    {
        const QSignalBlocker quiet(animation);
        animation->setStartValue(widget->x());
        animation->setEndValue(target.x());
    }
    QPointer<QWidget> guard(widget);
    // The strip is repainted with each step, because it paints the tab's background from the
    // widget's geometry.
    connect(animation, &QVariantAnimation::valueChanged, this, [this, guard](const QVariant& value) {
        if (!guard) return;
        guard->move(value.toInt(), 0);
        update();
    });
    // Erases the entry only if it still belongs to this animation, since a newer slide may have
    // taken its place. Deletion is put off because the animation is still sending this signal.
    connect(animation, &QVariantAnimation::finished, this, [this, id, animation] {
        const auto found = slides_.find(id);
        if (found != slides_.end() && found->second == animation) slides_.erase(found);
        animation->deleteLater();
    });
    // Stored before it starts, so a finish that comes at once already finds its entry.
    slide = animation;
    animation->start();
}

void DocumentTabBarView::resizeEvent(QResizeEvent*) { relayout(); }

void DocumentTabBarView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), palette::themeChromeColor());
    const auto active = activeID();
    std::optional<QRectF> selectedRect;
    for (std::size_t i = 0; i < shown_.size(); ++i) {
        auto* tab = static_cast<DocumentTabView*>(tabWidget(shown_[i]));
        if (!tab) continue;
        // Taken from the widget and not from the index, so the background stays with a tab that is
        // being dragged or is sliding.
        const QRectF chrome = QRectF(tab->geometry()).adjusted(1, 0, -1, 0);
        if (active == shown_[i]) {
            selectedRect = chrome;
            continue;
        }
        if (tab->hovered()) {
            // The pill runs from y = 2 to y = 32, so it is 30 high whatever the strip's height.
            const QPainterPath pill = continuousRoundedRect(chrome.adjusted(4, 2, -4, -(kHeight - 32)), 9);
            paintGlass(painter, pill, palette::chromeFieldFill(), GlassRole::navigation);
        }
        // No separator after the last tab or on either side of the active tab.
        const bool last = i + 1 == shown_.size();
        // With A, B and C shown and C active, a separator stands after A only: B is followed by
        // the active tab and C is the last one.
        const bool nextActive = !last && active == shown_[i + 1];
        // The separator stands at the trailing edge of the tab's chrome, moved 1 to the right, vertically
        // centred in the row (the chrome's own 2-point lift applies only to its content).
        if (!last && !nextActive && !tab->hovered())
            painter.fillRect(QRectF(chrome.right(), (kHeight - 16) / 2.0, 1, 16),
                             palette::withOpacity(palette::primaryText(), 0.16));
    }
    // Painted last, so the active tab's shape lies over the pills and separators of its
    // neighbours.
    if (selectedRect) painter.fillPath(connectedDocumentTabShape(*selectedRect), palette::themeChromeColor());
}

void DocumentTabBarView::mouseReleaseEvent(QMouseEvent* event) {
    // A click on the row hides the card when it ends.
    if (event->button() == Qt::LeftButton) resetHoverCard();
    QWidget::mouseReleaseEvent(event);
}

void DocumentTabBarView::hideEvent(QHideEvent* event) {
    resetHoverCard();
    QWidget::hideEvent(event);
}

void DocumentTabBarView::dragChanged(const std::string& itemID, double translation) {
    resetHoverCard();
    // The first movement records the order the drag began with. Later movements are worked out
    // from that order and the total translation, so small steps do not add up to an error.
    if (!draggedItemID_) {
        draggedItemID_ = itemID;
        // With the search tab in front, the lowest slot a document can take is 1.
        const int minimum = !shown_.empty() && shown_.front() == searchID ? 1 : 0;
        dragOrigin_ = DocumentTabDragOrder{shown_, itemID, minimum};
    }
    const auto& ids = dragOrigin_->ids;
    const auto found = std::find(ids.begin(), ids.end(), itemID);
    if (found != ids.end()) {
        const double j = static_cast<double>(found - ids.begin());
        // Limits the tab to the row. With four tabs 100 wide, a tab dragged from slot 1 may move
        // between -100 and 200; if slot 0 holds the search, the lower limit becomes 0.
        const double lower = tabWidth_ * (dragOrigin_->minimumIndex - j);
        const double upper = tabWidth_ * (static_cast<double>(ids.size()) - 1 - j);
        dragTranslation_ = std::min(std::max(translation, lower), upper);
        dragOrder_ = dragOrigin_->reorderedIDs(dragTranslation_, tabWidth_);
    }
    relayout();
}

void DocumentTabBarView::dragEnded() {
    if (!draggedItemID_) return;
    const std::string dragged = *draggedItemID_;
    const auto found = std::find(dragOrder_.begin(), dragOrder_.end(), dragged);
    if (found != dragOrder_.end() && requests()) {
        const auto k = static_cast<std::size_t>(found - dragOrder_.begin());
        // The new place is given by a neighbour: the one on the left with true, or the one on the
        // right with false when there is none on the left or it is the search tab. In the order
        // search, B, A, dropping B names A with false. A single document has no such neighbour and
        // sends no request.
        if (k >= 1 && dragOrder_[k - 1] != searchID) requests()->moveDocumentTab(dragged, dragOrder_[k - 1], true);
        else if (k + 1 < dragOrder_.size()) requests()->moveDocumentTab(dragged, dragOrder_[k + 1], false);
    }
    // Cleared only after the move has been requested, so a layout that runs during the request
    // still uses the dragged order and does not show the old one for a moment.
    draggedItemID_.reset();
    dragTranslation_ = 0;
    dragOrigin_.reset();
    dragOrder_.clear();
    // The dropped tab (and any tab the move shifts) settles into its place.
    settling_ = true;
    // An index no tab can have, so the next layout takes the dropped tab as moved and slides it
    // from where the pointer left it, even when it returns to its old slot.
    if (const auto found = lastIndex_.find(dragged); found != lastIndex_.end()) found->second = ~std::size_t(0);
    relayout();
    settling_ = false;
}

void DocumentTabBarView::hoverChanged(const std::string& itemID, bool hovering) {
    // No card appears during a drag, although the moving tabs pass under the pointer and cause
    // enter and leave events.
    if (draggedItemID_) {
        resetHoverCard();
        return;
    }
    if (hovering) hoverSession_.pointerEntered(itemID, now());
    else hoverSession_.pointerExited(itemID, now());
    scheduleHoverDeadline();
    placeHoverCard();
}

void DocumentTabBarView::resetHoverCard() {
    // A pending single-shot timer cannot be taken back; raising the revision makes it do nothing
    // when it fires.
    ++hoverRevision_;
    hoverSession_ = {};
    placeHoverCard();
}

void DocumentTabBarView::scheduleHoverDeadline() {
    // Each call outdates the timer before it, so at most one waiting timer still acts. This also
    // holds when the session has no deadline and the method returns early.
    const int revision = ++hoverRevision_;
    if (!hoverSession_.deadline) return;
    // A deadline already past gives 0 and is handled on the next turn of the event loop.
    // Milliseconds are rounded up so that the timer is not set for a moment before the deadline:
    // 0.1204 s becomes 121.
    const double delay = std::max(*hoverSession_.deadline - now(), 0.0);
    QTimer::singleShot(static_cast<int>(std::ceil(delay * 1000)), this, [this, revision] {
        if (revision == hoverRevision_) hoverDeadlineStep();
    });
}

void DocumentTabBarView::hoverDeadlineStep() {
    hoverSession_.resolveDeadline(now());
    // Resolving one deadline may leave the session with another, so the next one is scheduled from
    // here.
    scheduleHoverDeadline();
    placeHoverCard();
}

std::optional<QRect> DocumentTabBarView::hoverCardFrame() const {
    if (!hoverSession_.presentedItemID) return std::nullopt;
    const auto found = std::find(shown_.begin(), shown_.end(), *hoverSession_.presentedItemID);
    // A tab that has moved into the overflow or been closed has no place to hang a card from, so
    // no frame is returned and the card goes.
    if (found == shown_.end() || !item(*hoverSession_.presentedItemID)) return std::nullopt;
    const double W = stripWidth(), w = tabWidth_;
    const double i = static_cast<double>(found - shown_.begin());
    // The card is up to 280 wide and gives way in a narrow strip: a width of 200 leaves 192.
    const double cw = std::min(std::max(W - 8, 0.0), 280.0);
    // Centres the card under its tab and keeps it within the strip. With a width of 1000 and tabs
    // of 200, the tab at index 4 would put it at 760, but it is held at 1000 - 280 - 4 = 716; at
    // index 0 the centred value is -40 and becomes 0.
    const double x = std::min(std::max(W - cw - 4, 0.0), std::max(i * w + (w - cw) / 2, 0.0));
    // The height stays 0 because the card works it out from its texts in show().
    return QRectF(kLeadingInset + x, kHeight, cw, 0).toRect();
}

QWidget* DocumentTabBarView::hoverCard() const {
    return card_ && card_->isVisible() && !card_->isLeaving() ? card_.data() : nullptr;
}

QWidget* DocumentTabBarView::leavingHoverCard() const {
    return card_ && card_->isVisible() && card_->isLeaving() ? card_.data() : nullptr;
}

bool DocumentTabBarView::hoverCardShowsThumbnail() const { return hoverCard() && card_->showsThumbnail(); }

void DocumentTabBarView::placeHoverCard() {
    const auto frame = hoverCardFrame();
    if (!frame || !parentWidget()) {
        if (card_) card_->dismiss();
        return;
    }
    // The card hangs below the strip, whose height is fixed, and a child of the strip would be cut
    // off at its edge. It is therefore a child of the strip's parent, and its position is mapped
    // there.
    if (!card_) card_ = new DocumentTabHoverCard(shell_, parentWidget());
    // hoverCardFrame() has already found this item, so the result can be used without another
    // test.
    const auto presented = item(*hoverSession_.presentedItemID);
    const QPoint origin = mapTo(parentWidget(), frame->topLeft());
    card_->show(*presented, hoverSession_.presentedItemID != activeID(), QRect(origin, QSize(frame->width(), 0)));
}

void DocumentTabBarView::toggleOverflowList() {
    if (overflowList_) {
        overflowList_->close();
        return;
    }
    const auto all = allIDs();
    std::vector<std::string> hidden;
    for (const auto& id : all)
        if (std::find(shown_.begin(), shown_.end(), id) == shown_.end()) hidden.push_back(id);
    auto* popup = new QWidget(this, Qt::Popup);
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->setObjectName("document.tabs.overflowList");
    // Every hidden id counts, the search entry at the end included.
    popup->setFixedSize(340, std::min(static_cast<int>(hidden.size()) * 44 + 16, 420));
    // The popup's height is capped, so a long list has to scroll: three hidden tabs need 148,
    // while ten would need 456 and get 420.
    auto* scroll = new QScrollArea(popup);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(4);
    for (const auto& id : hidden) {
        // The search is no document and gets its own entry after the rows.
        if (id == searchID) continue;
        const auto hiddenItem = item(id);
        if (!hiddenItem) continue;
        // The speaker mark of a hidden tab that is read aloud or plays audibly, before its name.
        const TabSound sound = tabSound(requests(), id);
        auto* row = new OverflowDocumentRow(shell_, *hiddenItem, sound.shown(), sound.pulses, content);
        connect(row, &QAbstractButton::clicked, this, [this, popup, id] {
            // The popup goes first, then the tab is selected. Closing deletes it later from the
            // event loop, so this handler can still finish. The id is a copy, and the requests
            // object is looked up at the click because the list may have been open for a while.
            popup->close();
            if (auto* r = requests()) r->selectDocumentTab(id);
        });
        layout->addWidget(row);
    }
    if (shell_.isSearchTabOpen() && std::find(hidden.begin(), hidden.end(), searchID) != hidden.end()) {
        auto* search = new OverflowSearchEntry(text("搜索"), content);
        search->setObjectName("document.tabs.overflow.search");
        connect(search, &QPushButton::clicked, this, [this, popup] {
            popup->close();
            // Checked again, as the search tab may have been closed while the list was open.
            if (shell_.isSearchTabOpen()) shell_.showPage(AppPageID::search);
        });
        layout->addWidget(search, 0, Qt::AlignLeft);
    }
    // Takes up the spare height, so a short list keeps its rows at the top.
    layout->addStretch(1);
    scroll->setWidget(content);
    scroll->setGeometry(popup->rect());
    // Under the button, kept inside the window when the strip runs to its edge.
    popup->move(popupOriginInside(QRect(overflow_->mapToGlobal(QPoint(0, overflow_->height())), popup->size()), overflow_));
    overflowList_ = popup;
    popup->show();
    // Done after the popup is shown; the first button made is the first row, or the search entry
    // when no document is hidden.
    if (auto* first = content->findChild<QAbstractButton*>()) first->setFocus(Qt::PopupFocusReason);
}

}  // namespace tessaril::ui
