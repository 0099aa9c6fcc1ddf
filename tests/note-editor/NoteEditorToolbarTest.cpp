// The note editor page's toolbar over a real vault, offscreen: its overflow and hover, the new-document menu,
// the table chooser, the tidy, export and block-style buttons, and its popovers.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QInputMethodEvent>
#include <QLabel>
#include <QPainterPath>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QWheelEvent>
#include <QWidgetAction>
#include <QMouseEvent>
#include <QScrollBar>
#include <QPainter>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTextCursor>
#include <QToolButton>

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <tuple>
#include <limits>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "markdown/model/MarkdownCodeCopyButton.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "markdown/model/MarkdownVocabulary.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/note-editor/NotePageFixture.hpp"
#include "tests/note-editor/NoteEditorPageFixture.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/detail/ItemDetailView.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/editor/MarkdownEditorController.hpp"
#include "ui/editor/MarkdownEditorScrollView.hpp"
#include "ui/editor/MarkdownEditorToolbar.hpp"
#include "ui/editor/MarkdownExtensionSourcePanel.hpp"
#include "ui/kit/CreationMenuIcons.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/editor/MarkdownPDFExportIcon.hpp"
#include "ui/editor/MarkdownReturnToTopButton.hpp"
#include "ui/editor/MarkdownSaveStatusView.hpp"
#include "ui/editor/MarkdownTableSizeGrid.hpp"
#include "ui/editor/NoteEditorView.hpp"
#include "ui/editor/NoteOutlinePanel.hpp"
#include "ui/editor/NoteReadAloudSource.hpp"
#include "platform/QuitConfirmationCoordinator.hpp"
#include "speech/reading/ReaderState.hpp"
#include "ui/editor/WYSIWYGMarkdownTextView.hpp"
#include "ui/kit/MonospacedDigits.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/kit/ZoomControls.hpp"
#include "vault/VaultStore.hpp"
#include "vault/files/markdown/MarkdownDocumentParser.hpp"

namespace tessaril::ui::editor {
namespace {

namespace fs = std::filesystem;

TEST_F(NoteEditorPageTest, TheToolbarOverflowsOneWholeButtonAtATime) {
    openNote(kLongNote);
    auto& wide = showPage({1500, 700});
    auto* row = wide.toolbar()->actionRow();
    EXPECT_EQ(row->visibleCount(), 15);
    EXPECT_FALSE(row->overflowButton()->isVisible());
    // The group is only as wide as its buttons: the tidy button follows it, the free room is before the status.
    EXPECT_LE(row->width(), MarkdownActionRow::actionRowWidth(15) + 1);
    EXPECT_LT(wide.toolbar()->organizeButton()->x(), row->x() + row->width() + 30);
    grab("editor-wide-light-zh");
    host->resize(900, 700);
    page->setGeometry(0, 0, 900, 700);
    settle();
    EXPECT_LT(row->visibleCount(), 15);
    EXPECT_GT(row->visibleCount(), 0);
    EXPECT_TRUE(row->overflowButton()->isVisible());
    // Narrow, the group is still only as wide as the buttons it shows: the room left goes before the status.
    EXPECT_EQ(row->width(), int(std::ceil(MarkdownActionRow::actionRowWidth(row->visibleCount()))));
    EXPECT_LT(wide.toolbar()->organizeButton()->x(), row->x() + row->width() + 30);
    // The page can still be made narrower than the toolbar with every action shown.
    EXPECT_LT(wide.toolbar()->minimumSizeHint().width(), 900 - int(MarkdownActionRow::actionRowWidth(3)));
    auto* menu = row->overflowButton()->menu();
    ASSERT_NE(menu, nullptr);
    ASSERT_FALSE(menu->actions().isEmpty());
    EXPECT_FALSE(menu->actions().front()->isSeparator());
    grab("editor-narrow-light-zh");
    // The pointer over the ellipsis brings up the shared hover highlight, and it goes when the pointer leaves.
    auto* more = row->overflowButton();
    const QImage plain = more->grab().toImage();
    QEnterEvent enter(QPointF(5, 5), more->mapToGlobal(QPointF(5, 5)), more->mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(more, &enter);
    const QImage hovered = more->grab().toImage();
    EXPECT_NE(hovered, plain);
    EXPECT_EQ(more->cursor().shape(), Qt::ArrowCursor);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(more, &leave);
    EXPECT_EQ(more->grab().toImage(), plain);
    // The overflow menu runs its action on the next turn of the event loop.
    menu->popup(row->overflowButton()->mapToGlobal(QPoint(0, 28)));
    settle();
    grab("editor-overflow-menu-light-zh");
    menu->hide();
}

// The overflow menu's icons are drawn in the ink of the appearance shown, also after a switch while nothing
// else about the row changed.
TEST(ActionRowAppearance, TheOverflowMenusIconsFollowAnAppearanceSwitch) {
    struct Restore {
        ~Restore() { setCurrentAppearance(ThemeAppearance::light); }
    } restore;
    setCurrentAppearance(ThemeAppearance::light);
    MarkdownActionRow row;
    row.resize(int(MarkdownActionRow::actionRowWidth(3)), 28);
    row.show();
    QApplication::processEvents();
    auto* menu = row.overflowButton()->menu();
    ASSERT_NE(menu, nullptr);
    // The ink of an item's icon: the colour of its most opaque pixel.
    const auto ink = [&] {
        for (QAction* item : menu->actions()) {
            if (item->isSeparator()) continue;
            const QImage picture = item->icon().pixmap(QSize(16, 16)).toImage().convertToFormat(QImage::Format_ARGB32);
            QColor strongest(0, 0, 0, 0);
            for (int y = 0; y < picture.height(); ++y)
                for (int x = 0; x < picture.width(); ++x)
                    if (picture.pixelColor(x, y).alpha() > strongest.alpha()) strongest = picture.pixelColor(x, y);
            return strongest;
        }
        return QColor();
    };
    for (const ThemeAppearance appearance : {ThemeAppearance::light, ThemeAppearance::dark, ThemeAppearance::light}) {
        setCurrentAppearance(appearance);
        QApplication::processEvents();
        const QColor now = ink(), wanted = palette::themeStrongTextColor();
        ASSERT_TRUE(now.isValid());
        EXPECT_GT(now.alpha(), 120);
        EXPECT_LE(std::abs(now.red() - wanted.red()) + std::abs(now.green() - wanted.green()) +
                      std::abs(now.blue() - wanted.blue()),
                  12)
            << (appearance == ThemeAppearance::dark ? "dark " : "light ") << now.name().toStdString() << " for "
            << wanted.name().toStdString();
        if (appearance == ThemeAppearance::dark) {
            // The menu after the switch, to look at.
            menu->popup(row.mapToGlobal(QPoint(0, 28)));
            QApplication::processEvents();
            const auto directory = test::UiHarness::artifactsDirectory() / "note-editor";
            std::filesystem::create_directories(directory);
            menu->grab().save(QString::fromStdString((directory / "editor-overflow-menu-after-switch-dark.png").string()));
            menu->hide();
        }
    }
}

// The overflow menu's items are on only for the actions the editor allows now, and a chosen one runs after the
// menu has closed, on the next turn of the event loop.
TEST(ActionRowMenu, ItemsFollowTheEnabledActionsAndRunOnTheNextTurn) {
    using A = MarkdownToolbarAction;
    MarkdownActionRow row;
    row.resize(int(MarkdownActionRow::actionRowWidth(3)), 28);
    row.show();
    QApplication::processEvents();
    std::vector<A> performed;
    row.perform = [&](A action) { performed.push_back(action); };
    MarkdownEditorController::SelectionState state;
    state.enabledActions = {A::link, A::source};
    row.update(state);
    auto* menu = row.overflowButton()->menu();
    ASSERT_NE(menu, nullptr);
    QAction* link = nullptr;
    int items = 0;
    for (QAction* item : menu->actions()) {
        if (item->isSeparator()) continue;
        ++items;
        const bool allowed = item->objectName() == rawValue(A::link) || item->objectName() == rawValue(A::source);
        EXPECT_EQ(item->isEnabled(), allowed) << item->objectName().toStdString();
        if (item->objectName() == rawValue(A::link)) link = item;
    }
    EXPECT_EQ(items, 12);
    ASSERT_NE(link, nullptr);
    link->trigger();
    EXPECT_TRUE(performed.empty()) << "not inside the menu's callback";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !performed.empty(); }, 20'000));
    EXPECT_EQ(performed, std::vector<A>{A::link});
}

// The corners of a hovered control, where no label reaches, must read as its plain picture with the shared
// hover highlight (continuous corners of radius 7, the label colour at 10 %) painted over `frame`.
void expectSharedHoverCorners(const QImage& plain, const QImage& hovered, const QRectF& frame, const QColor& label,
                              const char* what) {
    QImage expected = plain.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    expected.setDevicePixelRatio(plain.devicePixelRatio());
    {
        QPainter painter(&expected);
        paintPresentationControlHover(painter, frame, label);
    }
    const QImage actual = hovered.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const double ratio = plain.devicePixelRatio();
    const int reach = int(std::ceil(8 * ratio));
    int mismatches = 0;
    int changed = 0;
    const QRect device(QPointF(frame.topLeft() * ratio).toPoint(), QPointF(frame.bottomRight() * ratio).toPoint());
    for (const QPoint corner : {device.topLeft(), QPoint(device.right() - reach, device.top()),
                                QPoint(device.left(), device.bottom() - reach),
                                QPoint(device.right() - reach, device.bottom() - reach)}) {
        for (int y = corner.y(); y < corner.y() + reach; ++y) {
            for (int x = corner.x(); x < corner.x() + reach; ++x) {
                const QColor want = expected.pixelColor(x, y), got = actual.pixelColor(x, y);
                if (std::abs(want.red() - got.red()) > 1 || std::abs(want.green() - got.green()) > 1 ||
                    std::abs(want.blue() - got.blue()) > 1 || std::abs(want.alpha() - got.alpha()) > 1)
                    ++mismatches;
                if (plain.pixelColor(x, y) != hovered.pixelColor(x, y)) ++changed;
            }
        }
    }
    EXPECT_GT(changed, 0) << what << ": the highlight reaches into the corners";
    EXPECT_EQ(mismatches, 0) << what << ": the corners follow the shared continuous-corner highlight";
}

TEST_F(NoteEditorPageTest, TheToolbarButtonsAndOutlineRowsHoverWithTheSharedContinuousCorners) {
    platform::SettingsStore::standard()->set("markdownShowsOutline", true);
    openNote(kLongNote);
    auto& shown = showPage({900, 700});
    auto* more = shown.toolbar()->actionRow()->overflowButton();
    ASSERT_TRUE(more->isVisible());
    const struct {
        const char* what;
        QWidget* control;
        QColor label;
    } buttons[] = {
        {"overflow button", more, palette::themeStrongTextColor()},
        {"new-document button", shown.toolbar()->newDocumentButton(), palette::primaryText()},
    };
    for (const auto& button : buttons) {
        const QImage plain = button.control->grab().toImage();
        QEnterEvent enter(QPointF(5, 5), button.control->mapToGlobal(QPointF(5, 5)), button.control->mapToGlobal(QPointF(5, 5)));
        QApplication::sendEvent(button.control, &enter);
        const QImage hovered = button.control->grab().toImage();
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(button.control, &leave);
        expectSharedHoverCorners(plain, hovered, QRectF(button.control->rect()), button.label, button.what);
    }
    // An outline row: the highlight starts 10 points in from the leading edge and is one row high.
    auto* list = find<QListWidget>("markdown.outlineList");
    ASSERT_NE(list, nullptr);
    ASSERT_GT(list->count(), 0);
    const int width = 234;
    const auto paintRow = [&](bool hovered) {
        QImage image(width, NoteOutlinePanel::kRowHeight + 1, QImage::Format_ARGB32_Premultiplied);
        image.fill(palette::themeChromeColor());
        QPainter painter(&image);
        QStyleOptionViewItem option;
        option.rect = image.rect();
        option.state = QStyle::State_Enabled | (hovered ? QStyle::State_MouseOver : QStyle::State_None);
        list->itemDelegate()->paint(&painter, option, list->model()->index(0, 0));
        return image;
    };
    expectSharedHoverCorners(paintRow(false), paintRow(true), QRectF(10, 0, width - 10, NoteOutlinePanel::kRowHeight),
                             palette::primaryText(), "outline row");
}

TEST_F(NoteEditorPageTest, TheNewDocumentMenuMakesASiblingNoteOrOpensTheRelayDialog) {
    int relayRequests = 0;
    setRelayCreationPresenter([&] { ++relayRequests; });
    const VaultItem note = openNote("first\n", "inbox");
    auto& shown = showPage({1100, 600});
    auto* menu = shown.toolbar()->newDocumentButton()->menu();
    ASSERT_NE(menu, nullptr);
    // The button carries the app's tooltip, not a Qt one, and the same text as its accessible name.
    const QString menuTitle = QString::fromStdString(L10n::localizedString("markdown.new.menu", L10n::currentLanguageCode()));
    EXPECT_EQ(attachedTooltip(shown.toolbar()->newDocumentButton()), menuTitle);
    EXPECT_TRUE(shown.toolbar()->newDocumentButton()->toolTip().isEmpty());
    EXPECT_EQ(shown.toolbar()->newDocumentButton()->accessibleName(), menuTitle);
    QAction* newNote = menu->findChild<QAction*>("document.newMarkdown");
    QAction* newRelay = menu->findChild<QAction*>("document.newRelay");
    ASSERT_TRUE(newNote && newRelay);
    // Only the shell's flags disable the entries, whoever presents the relay dialog.
    setRelayCreationPresenter({});
    shell->isOpeningDetailItem = true;
    settle();
    shell->isOpeningDetailItem = false;
    settle();
    EXPECT_TRUE(newRelay->isEnabled());
    setRelayCreationPresenter([&] { ++relayRequests; });
    const struct {
        bool creatingNote, creatingRelay, opening, noteEnabled, relayEnabled;
    } rows[] = {{false, false, false, true, true},
                {true, false, false, false, true},
                {false, true, false, true, false},
                {false, false, true, false, false}};
    for (const auto& row : rows) {
        shell->isCreatingNote = row.creatingNote;
        shell->isCreatingRelay = row.creatingRelay;
        shell->isOpeningDetailItem = row.opening;
        settle();
        EXPECT_EQ(newNote->isEnabled(), row.noteEnabled);
        EXPECT_EQ(newRelay->isEnabled(), row.relayEnabled);
    }
    shell->isCreatingNote = false;
    shell->isCreatingRelay = false;
    shell->isOpeningDetailItem = false;
    // Both entries show the creation menus' icons, as the Files page's creation menu does.
    const auto drawn = [](const QIcon& icon) { return icon.pixmap(QSize(36, 36)).toImage(); };
    EXPECT_FALSE(newRelay->icon().isNull());
    EXPECT_EQ(drawn(newRelay->icon()), drawn(ui::relayMenuIcon(ui::palette::primaryText())));
    EXPECT_EQ(drawn(newNote->icon()), drawn(ui::newNoteMenuIcon(ui::palette::primaryText())));
    QEnterEvent enter(QPointF(15, 14), QPointF(15, 14), shown.toolbar()->newDocumentButton()->mapToGlobal(QPointF(15, 14)));
    QApplication::sendEvent(shown.toolbar()->newDocumentButton(), &enter);
    grab("new-document-button-hovered", shown.toolbar());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(shown.toolbar()->newDocumentButton(), &leave);
    menu->popup(shown.toolbar()->newDocumentButton()->mapToGlobal(QPoint(0, 30)));
    grab("new-document-menu");
    menu->hide();
    // The items act on the next turn of the event loop, not inside the menu.
    newRelay->trigger();
    EXPECT_EQ(relayRequests, 0);
    settle();
    EXPECT_EQ(relayRequests, 1);
    const auto countIn = [&](const std::string& folder) {
        int count = 0;
        for (const auto& item : store->fetchAllItems())
            if (item.itemKind == "note" && fs::path(item.managedPath).parent_path() == folder) ++count;
        return count;
    };
    ASSERT_EQ(fs::path(note.managedPath).parent_path(), "inbox");
    // The new note opens with the keyboard focus in its text, taken from wherever it was.
    auto* elsewhere = new QLineEdit(host.get());
    elsewhere->show();
    host->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
    elsewhere->setFocus();
    newNote->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return countIn("inbox") == 2; }, kWait));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activeNote() && shell->activeNote()->id != note.id &&
                                             !shell->pendingNewNoteEditorFocusID(); }, kWait));
    settle();
    ASSERT_NE(shown.editor()->textView(), nullptr);
    EXPECT_TRUE(shown.editor()->textView()->hasFocus());
    EXPECT_FALSE(elsewhere->hasFocus());
    setRelayCreationPresenter({});
}

// The new-document menu's icons are drawn in the ink of the appearance shown, also after a switch that
// changes nothing else the toolbar shows (no selection or shell flag to refresh it).
TEST_F(NoteEditorPageTest, TheNewDocumentMenusIconsFollowAnAppearanceSwitch) {
    struct Restore {
        ~Restore() { setCurrentAppearance(ThemeAppearance::light); }
    } restore;
    setCurrentAppearance(ThemeAppearance::light);
    openNote("first\n");
    host = std::make_unique<QWidget>();
    host->resize(1100, 60);
    MarkdownEditorController controller;
    auto* toolbar = new MarkdownEditorToolbar(*shell, controller, nullptr, host.get());
    toolbar->resize(1100, 42);
    host->show();
    settle();
    auto* menu = toolbar->newDocumentButton()->menu();
    ASSERT_NE(menu, nullptr);
    const auto drawn = [](const QIcon& icon) { return icon.pixmap(QSize(36, 36)).toImage(); };
    for (const ThemeAppearance appearance : {ThemeAppearance::dark, ThemeAppearance::light}) {
        setCurrentAppearance(appearance);
        settle();
        const char* look = appearance == ThemeAppearance::dark ? "dark" : "light";
        EXPECT_EQ(drawn(menu->findChild<QAction*>("document.newMarkdown")->icon()), drawn(ui::newNoteMenuIcon(ui::palette::primaryText())))
            << look;
        EXPECT_EQ(drawn(menu->findChild<QAction*>("document.newRelay")->icon()), drawn(ui::relayMenuIcon(ui::palette::primaryText())))
            << look;
        if (appearance == ThemeAppearance::dark) {
            menu->popup(toolbar->newDocumentButton()->mapToGlobal(QPoint(0, 30)));
            grab("new-document-menu-after-switch-dark");
            menu->hide();
        }
    }
    delete toolbar;  // before the controller it holds
}

// The new note goes into the folder that holds the note shown: the top of the tree for a note there, and the
// innermost folder for a note two folders down.
TEST_F(NoteEditorPageTest, TheNewNoteGoesBesideTheNoteShownAtAnyDepth) {
    const std::string nested = store->createDirectory("ideas", store->createDirectory("projects", "inbox"));
    for (const std::string& folder : {std::string("inbox"), nested}) {
        SCOPED_TRACE("folder '" + folder + "'");
        const VaultItem note = openNote("first\n", folder);
        ASSERT_EQ(fs::path(note.managedPath).parent_path().generic_string(), folder);
        auto& shown = showPage({1100, 600});
        const auto notesIn = [&] {
            int count = 0;
            for (const auto& item : store->fetchAllItems())
                if (item.itemKind == "note" && fs::path(item.managedPath).parent_path().generic_string() == folder) ++count;
            return count;
        };
        const int before = notesIn();
        shown.toolbar()->newDocumentButton()->menu()->findChild<QAction*>("document.newMarkdown")->trigger();
        ASSERT_TRUE(QTest::qWaitFor([&] { return notesIn() == before + 1; }, kWait));
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activeNote() && shell->activeNote()->id != note.id &&
                                                 !shell->isOpeningDetailItem(); }, kWait));
        EXPECT_EQ(fs::path(shell->activeNote()->managedPath).parent_path().generic_string(), folder);
        host.reset();
    }
}

TEST_F(NoteEditorPageTest, TheTableGridChoosesASizeAndInsertsIt) {
    for (const char* language : {"zh-Hans-CN", "en-US"}) {
        setLanguage(language);
        openNote("before\n");
        auto& shown = showPage({1300, 700});
        auto* view = shown.editor()->textView();
        view->setSelectedRange(markdown::TextRange{6, 0});
        shown.controller().refreshSelectionState();
        shown.toolbar()->perform(MarkdownToolbarAction::table);
        settle();
        auto* grid = find<MarkdownTableSizeGrid>("markdown.tableSizeGrid");
        ASSERT_NE(grid, nullptr);
        EXPECT_EQ(grid->rows(), 3);
        EXPECT_EQ(grid->gridSize({0, 0}), std::make_pair(1, 1));
        EXPECT_EQ(grid->gridSize({196, 196}), std::make_pair(8, 8));
        EXPECT_EQ(grid->gridSize({-1, 4}), std::nullopt);
        // The pointer moves over row 5, column 2.
        QMouseEvent move(QEvent::MouseMove, QPointF(30, 110), grid->mapToGlobal(QPointF(30, 110)), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(grid, &move);
        settle();
        EXPECT_EQ(grid->rows(), 5);
        EXPECT_EQ(grid->columns(), 2);
        grab(std::string("editor-table-grid-light-") + (std::string(language) == "en-US" ? "en" : "zh"));
        QTest::mouseClick(grid, Qt::LeftButton, {}, QPoint(30, 110));
        settle();
        const auto context = markdown::MarkdownCodec::tableContext(view->text(), view->selectedRange().location);
        ASSERT_TRUE(context);
        EXPECT_EQ(context->source.rows.size(), 5);
        EXPECT_EQ(context->source.alignments.size(), 2);
        QWidget* popover = find("markdown.tablePopover");
        EXPECT_TRUE(!popover || !popover->isVisible());
        host.reset();
    }
}

TEST_F(NoteEditorPageTest, TheTableChooserKeepsTheTypedSizeButAlwaysOpensItsGridAtThreeByThree) {
    openNote("before\n");
    auto& shown = showPage({1300, 700});
    const auto open = [&] {
        shown.toolbar()->perform(MarkdownToolbarAction::table);
        settle();
        auto* rows = find<QLineEdit>("markdown.tableRows");
        auto* columns = find<QLineEdit>("markdown.tableColumns");
        auto* grid = find<MarkdownTableSizeGrid>("markdown.tableSizeGrid");
        EXPECT_NE(rows, nullptr);
        EXPECT_NE(columns, nullptr);
        EXPECT_NE(grid, nullptr);
        return std::make_tuple(rows, columns, grid);
    };
    auto [rows, columns, grid] = open();
    ASSERT_TRUE(rows && columns && grid);
    EXPECT_EQ(rows->text(), "3");
    EXPECT_EQ(columns->text(), "3");
    rows->setText("6");
    columns->setText("4");
    shown.toolbar()->tablePopup()->close();
    settle();
    // Another note in the same page: the typed size stays, the grid starts over.
    openNote("other\n");
    settle();
    auto [rowsAgain, columnsAgain, gridAgain] = open();
    ASSERT_TRUE(rowsAgain && columnsAgain && gridAgain);
    EXPECT_EQ(rowsAgain->text(), "6");
    EXPECT_EQ(columnsAgain->text(), "4");
    EXPECT_EQ(std::make_pair(gridAgain->rows(), gridAgain->columns()), std::make_pair(3, 3));
    shown.toolbar()->tablePopup()->close();
}

// The page taken down while its table chooser is open: the chooser, a child of the toolbar, goes after the
// controller and must hand it no selection back. Freed memory is filled meanwhile, so a call into the gone
// controller reads a filled pointer and fails at once.
TEST_F(NoteEditorPageTest, ThePageGoesWithItsTableChooserOpen) {
    openNote("before\n");
    // A read of freed memory fails only when the filled bytes land where it reads: the page goes ten times.
    for (int round = 0; round < 10; ++round) {
        auto& shown = showPage({1300, 700});
        shown.toolbar()->perform(MarkdownToolbarAction::table);
        settle();
        ASSERT_NE(find<QLineEdit>("markdown.tableRows"), nullptr) << round;
        mallopt(M_PERTURB, 0xA5);
        host.reset();
        mallopt(M_PERTURB, 0);
        settle();
        EXPECT_EQ(find<QLineEdit>("markdown.tableRows"), nullptr) << round;
    }
}

TEST_F(NoteEditorPageTest, TheTablePopoverInsertsTypedSizesFromOneToAHundredAndCancelInsertsNothing) {
    setLanguage("en-US");
    openNote("before\n");
    auto& shown = showPage({1300, 700});
    auto* view = shown.editor()->textView();
    const auto open = [&] {
        view->setSelectedRange(markdown::TextRange{6, 0});
        shown.controller().refreshSelectionState();
        shown.toolbar()->perform(MarkdownToolbarAction::table);
        settle();
    };
    open();
    auto* caption = find<QLabel>("markdown.tableSizeCaption");
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(caption->text(), "3 rows × 3 columns");
    auto* rows = find<QLineEdit>("markdown.tableRows");
    auto* columns = find<QLineEdit>("markdown.tableColumns");
    auto* insert = find<QPushButton>("markdown.tableInsert");
    auto* cancel = find<QPushButton>("markdown.tableCancel");
    ASSERT_TRUE(rows && columns && insert && cancel);
    EXPECT_EQ(insert->text(), "Insert");
    EXPECT_EQ(rows->accessibleName(), "Rows");
    // Each field is titled like its label: the title shows while the field is empty.
    EXPECT_EQ(rows->placeholderText(), "Rows");
    EXPECT_EQ(columns->placeholderText(), "Columns");
    EXPECT_EQ(columns->width(), 44);
    const struct {
        const char *rows, *columns;
        bool enabled;
    } sizes[] = {{"0", "3", false}, {"101", "3", false}, {"3", "0", false}, {"3", "101", false},
                 {"1", "100", true}, {"100", "1", true},  {"2", "4", true}};
    for (const auto& size : sizes) {
        rows->setText(size.rows);
        columns->setText(size.columns);
        EXPECT_EQ(insert->isEnabled(), size.enabled) << size.rows << " × " << size.columns;
        EXPECT_TRUE(cancel->isEnabled());
    }
    grab("editor-table-popover-en");
    // Cancel and Escape close without inserting; the remembered selection comes back.
    const std::string before = shell->noteText();
    QTest::mouseClick(cancel, Qt::LeftButton);
    settle();
    EXPECT_FALSE(shown.toolbar()->tablePopup() && shown.toolbar()->tablePopup()->isVisible());
    open();
    QTest::keyClick(shown.toolbar()->tablePopup(), Qt::Key_Escape);
    settle();
    EXPECT_FALSE(shown.toolbar()->tablePopup() && shown.toolbar()->tablePopup()->isVisible());
    EXPECT_EQ(shell->noteText(), before);
    EXPECT_EQ(view->selectedRange(), (markdown::TextRange{6, 0}));
    // The typed 2 × 4 goes in.
    open();
    QTest::mouseClick(find<QPushButton>("markdown.tableInsert"), Qt::LeftButton);
    settle();
    const auto context = markdown::MarkdownCodec::tableContext(view->text(), view->selectedRange().location);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->source.rows.size(), 2u);
    EXPECT_EQ(context->source.alignments.size(), 4u);
}

// The chooser stays open across a switch of the interface language: its words follow, the size under the
// pointer and the typed size stay.
TEST_F(NoteEditorPageTest, TheOpenTableChooserTakesTheWordsOfANewInterfaceLanguage) {
    setLanguage("en-US");
    openNote("before\n");
    auto& shown = showPage({1300, 700});
    auto* view = shown.editor()->textView();
    view->setSelectedRange(markdown::TextRange{6, 0});
    shown.controller().refreshSelectionState();
    shown.toolbar()->perform(MarkdownToolbarAction::table);
    settle();
    QWidget* popup = shown.toolbar()->tablePopup();
    ASSERT_NE(popup, nullptr);
    auto* grid = find<MarkdownTableSizeGrid>("markdown.tableSizeGrid");
    auto* rows = find<QLineEdit>("markdown.tableRows");
    auto* columns = find<QLineEdit>("markdown.tableColumns");
    ASSERT_TRUE(grid && rows && columns);
    // The pointer rests over row 5, column 2.
    QMouseEvent move(QEvent::MouseMove, QPointF(30, 110), grid->mapToGlobal(QPointF(30, 110)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(grid, &move);
    rows->setText("4");
    const auto words = [](const char* key, const char* language) {
        return QString::fromStdString(L10n::localizedString(key, language));
    };
    const auto labels = [&] {
        QStringList texts;
        for (QLabel* label : popup->findChildren<QLabel*>()) texts << label->text();
        return texts;
    };
    const auto caption = [&] { return find<QLabel>("markdown.tableSizeCaption")->text(); };
    EXPECT_EQ(caption().toStdString(), "5 rows × 2 columns");
    const struct {
        const char* what;
        const char* key;
        std::function<QString()> shown;
    } rowsOfTexts[] = {
        {"the grid title", "滑选方式插入表格", [&] { return labels().value(0); }},
        {"the hint", "移动选择大小，点击格子插入", [&] { return labels().value(2); }},
        {"the typed-size title", "手动方式插入表格", [&] { return labels().value(3); }},
        {"the rows label", "行数", [&] { return labels().value(4); }},
        {"the rows field's title", "行数", [&] { return rows->placeholderText(); }},
        {"the columns field's name", "列数", [&] { return columns->accessibleName(); }},
        {"Cancel", "取消", [&] { return find<QPushButton>("markdown.tableCancel")->text(); }},
        {"Insert", "插入", [&] { return find<QPushButton>("markdown.tableInsert")->text(); }},
    };
    for (const auto& row : rowsOfTexts) {
        ASSERT_NE(words(row.key, "en"), words(row.key, "zh-Hans")) << row.key;
        EXPECT_EQ(row.shown().toStdString(), words(row.key, "en").toStdString()) << row.what;
    }
    setLanguage("zh-Hans-CN");
    QEvent change(QEvent::LanguageChange);
    QApplication::sendEvent(popup, &change);
    for (const auto& row : rowsOfTexts)
        EXPECT_EQ(row.shown().toStdString(), words(row.key, "zh-Hans").toStdString()) << row.what;
    EXPECT_EQ(caption().toStdString(), L10n::format("note.tableSize", {"5", "2"}));
    EXPECT_NE(caption().toStdString(), "5 rows × 2 columns");
    EXPECT_EQ(rows->text(), "4");
    EXPECT_EQ(std::make_pair(grid->rows(), grid->columns()), std::make_pair(5, 2));
    grab("editor-table-popover-switched-to-zh");
}

TEST(TableSizeGridTest, PointsMapToTheSquareAboveAndLeftOfTheirGap) {
    MarkdownTableSizeGrid grid;
    const struct {
        QPointF point;
        std::optional<std::pair<int, int>> size;
    } rows[] = {{{0, 0}, std::pair(1, 1)},        {{23.5, 0}, std::pair(1, 1)},   {{25, 0}, std::pair(1, 2)},
                {{30, 110}, std::pair(5, 2)},     {{196.6, 196.6}, std::pair(8, 8)}, {{197, 10}, std::nullopt},
                {{10, 197}, std::nullopt},        {{-0.4, 10}, std::nullopt},      {{10, -0.4}, std::nullopt}};
    for (const auto& row : rows) EXPECT_EQ(grid.gridSize(row.point), row.size) << row.point.x() << "," << row.point.y();
    // A host that makes the field larger: points beyond the eighth row or column still count for the eighth.
    grid.setFixedSize(300, 260);
    EXPECT_EQ(grid.gridSize({290, 250}), std::pair(8, 8));
    EXPECT_EQ(grid.gridSize({10, 230}), std::pair(8, 1));
}

TEST_F(NoteEditorPageTest, AnotherNoteClosesTheToolbarsPopovers) {
    openNote("first note\n");
    auto& shown = showPage({1300, 700});
    auto* toolbar = shown.toolbar();
    const auto isOpen = [](QWidget* popover) { return popover && popover->isVisible(); };
    struct Case {
        const char* name;
        MarkdownToolbarAction action;
        std::function<QWidget*()> popover;
    };
    const Case cases[] = {
        {"link", MarkdownToolbarAction::link, [&] { return toolbar->linkPopup(); }},
        {"table", MarkdownToolbarAction::table, [&] { return toolbar->tablePopup(); }},
    };
    for (const Case& c : cases) {
        openNote(std::string("note for the ") + c.name + "\n");
        auto* view = shown.editor()->textView();
        view->setSelectedRange(markdown::TextRange{0, 4});
        shown.controller().refreshSelectionState();
        toolbar->perform(c.action);
        settle();
        ASSERT_TRUE(isOpen(c.popover())) << c.name;
        grab(std::string("editor-popover-") + c.name + "-light-zh");
        // The same note published again keeps it open; another note closes it.
        shell->activeNote = shell->activeNote();
        settle();
        EXPECT_TRUE(isOpen(c.popover())) << c.name;
        if (c.action == MarkdownToolbarAction::link) {
            auto* url = c.popover()->findChild<QLineEdit*>("markdown.linkURL");
            ASSERT_NE(url, nullptr);
            url->setText(QStringLiteral("https://example.org/typed"));
        }
        openNote(std::string("another note after the ") + c.name + "\n");
        settle();
        EXPECT_FALSE(isOpen(c.popover())) << c.name;
    }
    // Opened again on the other note with nothing selected, the link popover's two fields are empty.
    shown.editor()->textView()->setSelectedRange(markdown::TextRange{0, 0});
    shown.controller().refreshSelectionState();
    toolbar->perform(MarkdownToolbarAction::link);
    settle();
    ASSERT_TRUE(isOpen(toolbar->linkPopup()));
    for (const char* field : {"markdown.linkTitle", "markdown.linkURL"}) {
        auto* edit = toolbar->linkPopup()->findChild<QLineEdit*>(field);
        ASSERT_NE(edit, nullptr) << field;
        EXPECT_TRUE(edit->text().isEmpty()) << field << " " << edit->text().toStdString();
    }
}

TEST_F(NoteEditorPageTest, TheTidyButtonSaysWhyItIsOffAndStaysOffWhileReadingAloud) {
    platform::QuitConfirmationCoordinator quit;
    speech::DocumentSpeechReaderController reader(
        std::make_shared<platform::SettingsStore>(root / "reader.json"), quit);
    NoteReadAloudSource::shared().install(&reader);
    openNote("plain words here\n\n| a | b |\n| --- | --- |\n| 1 | 2 |\n");
    auto& shown = showPage({1300, 700});
    auto* view = shown.editor()->textView();
    auto* tidy = shown.toolbar()->organizeButton();
    struct Case {
        markdown::TextRange selection;
        bool reading;
        const char* title;
        bool enabled;
    };
    const qsizetype whole = view->text().length();
    const Case cases[] = {
        {{0, 0}, false, "先选中一段文字，再整理标点和段落", false},
        {{0, whole}, false, "选区包含暂不支持整理的内容", false},
        {{0, 5}, false, "文字整理", true},
        {{0, 5}, true, "朗读过程中无法使用", false},
        {{0, 0}, true, "朗读过程中无法使用", false},
    };
    for (const Case& c : cases) {
        using Kind = speech::DocumentSpeechReaderController::State::Kind;
        reader.setState(speech::DocumentSpeechReaderController::State::of(c.reading ? Kind::playing : Kind::idle));
        NoteReadAloudSource::shared().notifyChanged();
        view->setSelectedRange(c.selection);
        shown.controller().refreshSelectionState();
        settle();
        EXPECT_EQ(tidy->toolTip(), QString::fromUtf8(c.title)) << c.selection.location << "+" << c.selection.length;
        EXPECT_EQ(tidy->isActionEnabled(), c.enabled) << c.title;
    }
    grab("editor-tidy-reading-light-zh");
    // Without an image under the caret the delete-image button is absent; its symbol is the bin.
    EXPECT_FALSE(shown.toolbar()->deleteImageButton()->isVisible());
    EXPECT_EQ(shown.toolbar()->deleteImageButton()->symbol(), "trash");
    // A page whose reader goes away no longer counts the reading.
    NoteReadAloudSource::shared().install(nullptr);
    EXPECT_EQ(tidy->toolTip(), QString::fromUtf8("先选中一段文字，再整理标点和段落"));
}

TEST_F(NoteEditorPageTest, ThePDFExportButtonExportsTheShownFileUnderItsName) {
    const VaultItem note = openNote("# Title\n\nbody\n");
    host = std::make_unique<QWidget>();
    host->resize(1300, 60);
    MarkdownEditorController controller;
    auto* toolbar = new MarkdownEditorToolbar(*shell, controller, nullptr, host.get());
    toolbar->resize(1300, 42);
    host->show();
    settle();
    auto* button = toolbar->findChild<MarkdownToolbarIconButton*>(QStringLiteral("markdown.pdf.open"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->toolTip(), QString::fromStdString(L10n::localizedString("markdown.pdf.title", "zh-Hans")));
    EXPECT_EQ(button->accessibleName(), button->toolTip());
    EXPECT_NE(button->toolTip(), QString::fromStdString(L10n::localizedString("markdown.pdf.open", "zh-Hans")));
    // Its page glyph is the embedded "file-earmark-pdf" picture, filled in the colour asked for: the page's
    // left edge is drawn, the cut-off top-right corner and the page's inside around the symbol are not.
    ASSERT_TRUE(MarkdownPDFExportIcon::exists());
    const QImage glyph = MarkdownPDFExportIcon::image(64, QColor(200, 30, 40));
    ASSERT_EQ(glyph.size(), QSize(64, 64));
    const auto alphaAt = [&](double x, double y) { return qAlpha(glyph.pixel(int(x * 4), int(y * 4))); };
    EXPECT_GT(alphaAt(2.5, 8), 200) << "the page's left edge";
    EXPECT_LT(alphaAt(13, 1), 20) << "the folded corner";
    EXPECT_LT(alphaAt(5, 4), 20) << "the page's inside";
    const QRgb ink = glyph.pixel(10, 32);
    EXPECT_EQ(qAlpha(ink), 255);
    EXPECT_EQ(QColor(ink), QColor(200, 30, 40));
    // Beside it the word, the two centred together in the 60-point button.
    EXPECT_EQ(button->width(), 60);
    const QImage drawn = button->grab().toImage();
    const auto columnInked = [&](int x) {
        for (int y = 0; y < drawn.height(); ++y)
            if (qAlpha(drawn.pixel(x, y)) > 0 && QColor(drawn.pixel(x, y)).lightness() < 160) return true;
        return false;
    };
    int first = -1, last = -1;
    for (int x = 0; x < drawn.width(); ++x)
        if (columnInked(x)) {
            if (first < 0) first = x;
            last = x;
        }
    ASSERT_GE(first, 0);
    EXPECT_LE(std::abs((first + last + 1) - drawn.width()), 3) << first << " … " << last;
    grab("editor-toolbar-pdf-button-light", button);

    struct Case {
        const char* name;
        bool withNote;
        bool withFile;
        std::optional<std::string> title;  // of the request a press makes; none when it makes none
    };
    const fs::path file = *shell->detailFileURL();
    const Case cases[] = {
        {"a vault note", true, true, note.name},
        {"a file that is not a vault note", false, true, file.filename().string()},
        {"nothing shown", false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        shell->markdownPDFExportRequest = std::nullopt;
        shell->activeNote = c.withNote ? std::optional<VaultItem>(note) : std::nullopt;
        shell->detailFileURL = c.withFile ? std::optional<fs::path>(file) : std::nullopt;
        settle();
        EXPECT_EQ(button->isActionEnabled(), c.withFile) << c.name;
        button->click();
        settle();
        const auto& request = shell->markdownPDFExportRequest();
        ASSERT_EQ(request.has_value(), c.title.has_value()) << c.name;
        if (!request) continue;
        EXPECT_EQ(request->name, *c.title) << c.name;
        EXPECT_EQ(request->documentURL, file) << c.name;
        EXPECT_EQ(request->markdown, shell->noteText()) << c.name;
    }
    shell->markdownPDFExportRequest = std::nullopt;
}

// A press on the style button asks the editor's context at that moment: the menu opens only in ordinary text,
// even while the last published state still says ordinary.
TEST_F(NoteEditorPageTest, TheBlockStyleButtonOpensItsMenuOnlyWhileTheLiveContextIsOrdinary) {
    openNote("body\n");
    auto& shown = showPage({1300, 700});
    auto* view = shown.editor()->textView();
    view->setSelectedRange(markdown::TextRange{1, 0});
    shown.controller().refreshSelectionState();
    settle();
    auto* style = find<QToolButton>("markdown.blockStyle");
    auto* menu = find<QMenu>("markdown.blockStyleMenu");
    ASSERT_TRUE(style && menu);
    const auto opensOnPress = [&] {
        bool opened = false;
        QTimer::singleShot(0, menu, [&] {
            opened = menu->isVisible();
            menu->hide();
        });
        QTest::mouseClick(style, Qt::LeftButton);
        settle();
        menu->hide();
        return opened;
    };
    for (const bool readOnly : {true, false}) {
        SCOPED_TRACE(readOnly);
        view->setReadOnly(readOnly);
        ASSERT_EQ(shown.controller().selectionState().context.kind, MarkdownEditingContext::Kind::ordinary);
        ASSERT_TRUE(style->isEnabled());
        EXPECT_EQ(opensOnPress(), !readOnly);
    }
}

TEST_F(NoteEditorPageTest, TheBlockStyleMenuShowsEachStyleInItsOwnFontAndChecksTheCurrentOne) {
    openNote("## Second\n\nbody\n\n- item\n\n> quoted\n\n```\nsome code\n```\n");
    auto& shown = showPage({1300, 700});
    shown.editor()->textView()->setSelectedRange(markdown::TextRange{2, 0});
    shown.controller().refreshSelectionState();
    settle();
    auto* menu = find<QMenu>("markdown.blockStyleMenu");
    ASSERT_NE(menu, nullptr);
    auto* container = menu->findChild<QWidget*>("markdown.blockStyleRows");
    ASSERT_NE(container, nullptr);
    const QList<MarkdownBlockStyleMenuRow*> rows = container->findChildren<MarkdownBlockStyleMenuRow*>("markdown.blockStyleRow");
    ASSERT_EQ(rows.size(), 7);
    menu->popup(QPoint(0, 0));
    settle();
    // One container, 184 wide: the rows 6 points inside it on every side and 2 points apart, as wide as it
    // lets them be. The menu around it adds nothing but its hairline.
    const int hairline = menu->style()->pixelMetric(QStyle::PM_MenuPanelWidth, nullptr, menu);
    EXPECT_EQ(container->geometry(), QRect(hairline, hairline, 184, container->height()));
    EXPECT_EQ(menu->size(), container->size() + QSize(2 * hairline, 2 * hairline));
    int top = 6;
    for (MarkdownBlockStyleMenuRow* row : rows) {
        EXPECT_EQ(row->geometry(), QRect(6, top, 184 - 12, row->height())) << row->action()->text().toStdString();
        top += row->height() + 2;
    }
    EXPECT_EQ(container->height(), top - 2 + 6);
    for (MarkdownBlockStyleMenuRow* row : rows) {
        QAction* action = row->action();
        const auto kind = markdown::MarkdownBlockKind(action->data().toInt());
        const QFont expected = markdown::MarkdownTheme::font(kind);
        EXPECT_EQ(action->font().family(), expected.family()) << action->text().toStdString();
        EXPECT_EQ(action->font().pixelSize(), expected.pixelSize()) << action->text().toStdString();
        EXPECT_EQ(action->font().pointSizeF(), expected.pointSizeF()) << action->text().toStdString();
        EXPECT_EQ(action->isChecked(), kind == markdown::MarkdownBlockKind::heading2) << action->text().toStdString();
        // A screen reader hears the current style's row as selected, by its style's name.
        QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(row);
        ASSERT_NE(heard, nullptr);
        EXPECT_EQ(heard->state().selected, kind == markdown::MarkdownBlockKind::heading2) << action->text().toStdString();
        EXPECT_EQ(heard->text(QAccessible::Name), action->text());
        EXPECT_TRUE(row->isEnabled());
        // The row is as high as its font plus 16, and never lower than 32.
        const double size = markdown::MarkdownTheme::designSize(expected);
        EXPECT_EQ(row->height(), int(std::ceil(std::max(size + 16, 32.0)))) << action->text().toStdString();
    }
    EXPECT_GT(rows[1]->height(), rows[0]->height()) << "a first-level heading's row is taller than the body's";
    EXPECT_EQ(rows[6]->height(), 32) << "a sixth-level heading's row keeps the minimum";
    // Hovered, a row is filled edge to edge (the rounded corners aside), not inset.
    test::UiHarness::unhover(rows[0]);
    const QImage plain = rows[0]->grab().toImage();
    test::UiHarness::hover(rows[0]);
    const QImage hovered = rows[0]->grab().toImage();
    const qreal ratio = hovered.devicePixelRatio();
    for (const QPoint at : {QPoint(0, rows[0]->height() / 2), QPoint(rows[0]->width() - 1, rows[0]->height() / 2),
                            QPoint(rows[0]->width() / 2, 0), QPoint(rows[0]->width() / 2, rows[0]->height() - 1)}) {
        const QPoint pixel(int(at.x() * ratio), int(at.y() * ratio));
        EXPECT_NE(hovered.pixel(pixel), plain.pixel(pixel)) << at.x() << "," << at.y();
    }
    // The fill is a shape of continuous corners, radius 7.
    {
        test::PaintedPaths paths(rows[0]->size());
        rows[0]->render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
        const QRectF whole(rows[0]->rect());
        const auto fills = paths.paintedWithin(whole);
        ASSERT_EQ(fills.size(), 1u);
        EXPECT_TRUE(test::PaintedPaths::sameOutline(fills.front().path, continuousRoundedRect(whole, 7)));
    }
    grab("editor-block-style-menu-hovered-light-zh", menu);
    test::UiHarness::unhover(rows[0]);
    grab("editor-block-style-menu-light-zh");
    // Choosing a row gives the paragraph that style and closes the menu.
    QTest::mouseClick(rows[3], Qt::LeftButton, {}, rows[3]->rect().center());
    settle();
    EXPECT_FALSE(menu->isVisible());
    EXPECT_EQ(shell->noteText().rfind("### Second", 0), 0u) << shell->noteText();
    // Opened again, the menu checks the chosen style; a list, a quote or a code block has no row, so no row is
    // checked and the button reads the body's name. In a code block every row is offered but none can be
    // chosen, and no mark either.
    auto* view = shown.editor()->textView();
    auto* style = find<QToolButton>("markdown.blockStyle");
    ASSERT_NE(style, nullptr);
    struct Place {
        const char* words;
        std::optional<markdown::MarkdownBlockKind> checked;
        bool code;
    };
    const Place places[] = {
        {"Second", markdown::MarkdownBlockKind::heading3, false},
        {"body", markdown::MarkdownBlockKind::paragraph, false},
        {"item", std::nullopt, false},
        {"quoted", std::nullopt, false},
        {"some code", std::nullopt, true},
    };
    for (const Place& place : places) {
        view->setSelectedRange(markdown::TextRange{view->text().string().indexOf(QString::fromUtf8(place.words)) + 2, 0});
        shown.controller().refreshSelectionState();
        settle();
        menu->popup(QPoint(0, 0));
        settle();
        EXPECT_EQ(shown.controller().selectionState().context.kind == MarkdownEditingContext::Kind::code, place.code)
            << place.words;
        EXPECT_EQ(style->text(), markdown::localizedName(place.checked.value_or(markdown::MarkdownBlockKind::paragraph)))
            << place.words;
        for (MarkdownBlockStyleMenuRow* row : rows) {
            const auto kind = markdown::MarkdownBlockKind(row->action()->data().toInt());
            EXPECT_EQ(row->action()->isChecked(), place.checked == kind) << place.words << " " << row->action()->text().toStdString();
            EXPECT_EQ(row->isEnabled(), !place.code) << place.words << " " << row->action()->text().toStdString();
        }
        for (const auto mark : {markdown::MarkdownInlineMark::strong, markdown::MarkdownInlineMark::emphasis,
                                markdown::MarkdownInlineMark::underline, markdown::MarkdownInlineMark::strikethrough}) {
            auto* button = find<MarkdownToolbarIconButton>(QStringLiteral("markdown.mark.") + markdown::rawValue(mark));
            ASSERT_NE(button, nullptr);
            EXPECT_EQ(button->isActionEnabled(), !place.code) << place.words;
        }
        menu->hide();
        settle();
    }
    // In both looks and both languages the titles are drawn at their sizes in the interface's pixels; the
    // Chinese ones fit their rows whole beside the check mark's column and the flexible space (the longer
    // English names of the two largest headings are shortened, as the menu's fixed width has it).
    for (const auto& [appearance, language, name] :
         {std::tuple{ThemeAppearance::light, "en-US", "light-en"}, std::tuple{ThemeAppearance::dark, "en-US", "dark-en"},
          std::tuple{ThemeAppearance::dark, "zh-Hans-CN", "dark-zh"}}) {
        setLooks(appearance);
        setLanguage(language);
        openNote("## Second\n\nbody\n");
        showPage({1300, 700});
        auto* styles = find<QMenu>("markdown.blockStyleMenu");
        ASSERT_NE(styles, nullptr);
        const auto looked = styles->findChildren<MarkdownBlockStyleMenuRow*>("markdown.blockStyleRow");
        ASSERT_EQ(looked.size(), 7);
        styles->popup(QPoint(0, 0));
        settle();
        for (MarkdownBlockStyleMenuRow* row : looked) {
            EXPECT_EQ(QFontInfo(row->titleFont()).pixelSize(), std::lround(row->titleSize())) << name;
            if (std::string_view(language).rfind("zh", 0) == 0)
                EXPECT_LE(QFontMetrics(row->titleFont()).horizontalAdvance(row->action()->text()), 184 - 12 - (8 + 14 + 8) - 16)
                    << name << " " << row->action()->text().toStdString();
        }
        // The pointer rests where the menu opened; the picture shows the second row hovered alone.
        test::UiHarness::unhover(looked[0]);
        test::UiHarness::hover(looked[1]);
        grab(std::string("editor-block-style-menu-") + name, styles);
        test::UiHarness::unhover(looked[1]);
        styles->hide();
    }
}

TEST(OrganizeGlyph, IsScaledByTheShorterSideIntoTheMiddleOfItsRectangle) {
    struct Case {
        QRectF rect;
        QRectF bounds;  // of the strokes: x 9 … 56 and y 15 … 55 on the 64-point grid
    };
    const Case cases[] = {
        {QRectF(0, 0, 64, 64), QRectF(9, 15, 47, 40)},
        {QRectF(0, 0, 128, 64), QRectF(41, 15, 47, 40)},
        {QRectF(10, 20, 64, 200), QRectF(19, 103, 47, 40)},
        {QRectF(0, 0, 32, 32), QRectF(4.5, 7.5, 23.5, 20)},
    };
    for (const Case& c : cases) {
        const QPainterPath path = organizeTextGlyphPath(c.rect);
        EXPECT_EQ(path.boundingRect(), c.bounds) << c.rect.width() << "x" << c.rect.height();
        int strokes = 0;
        for (int i = 0; i < path.elementCount(); ++i) strokes += path.elementAt(i).isMoveTo();
        EXPECT_EQ(strokes, 5);
    }
}

TEST_F(NoteEditorPageTest, TheTableGridShowsTheSizeUnderAPointerRestingWhereItOpens) {
    host = std::make_unique<QWidget>();
    host->resize(300, 300);
    host->show();
    auto* grid = new MarkdownTableSizeGrid(host.get());
    grid->move(40, 40);
    std::vector<std::pair<int, int>> reported;
    grid->onSelect = [&](int rows, int columns) { reported.emplace_back(rows, columns); };
    QCursor::setPos(host->mapToGlobal(QPoint(40 + 30, 40 + 110)));
    ASSERT_EQ(QCursor::pos(), host->mapToGlobal(QPoint(70, 150))) << "the platform moves no pointer";
    grid->show();
    settle();
    EXPECT_EQ(std::make_pair(grid->rows(), grid->columns()), std::make_pair(5, 2));
    EXPECT_EQ(reported, (std::vector<std::pair<int, int>>{{5, 2}}));
    // Opened with the pointer elsewhere, it keeps the size it was given.
    grid->hide();
    grid->setSize(3, 3);
    QCursor::setPos(host->mapToGlobal(QPoint(5, 5)));
    grid->show();
    settle();
    EXPECT_EQ(std::make_pair(grid->rows(), grid->columns()), std::make_pair(3, 3));
}

TEST_F(NoteEditorPageTest, ATableOfTheOpenNoteIsCopiedAndEnlargedFromItsButtons) {
    const std::string table = "| 列 A | 列 B |\n| --- | --- |\n| 1 | 2 |\n";
    openNote("# Plan\n\n" + table + "\nAfter.\n");
    showPage({1000, 700});
    QTest::qWait(50);
    settle();
    auto* copy = find<QAbstractButton>("markdown.table.copy");
    auto* expand = find<QAbstractButton>("markdown.table.expand");
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(expand, nullptr);
    EXPECT_TRUE(copy->isVisible());

    QTest::mouseClick(copy, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), table);

    auto* view = page->editor()->textView();
    view->setFocus();
    QTest::mouseClick(expand, Qt::LeftButton);
    settle();
    QWidget* viewer = find("markdown.block.viewer");
    ASSERT_NE(viewer, nullptr);
    EXPECT_TRUE(viewer->isVisible());
    EXPECT_EQ(viewer->window(), host.get());
    grab("note-editor-block-viewer-light-zh");
    QTest::keyClick(viewer, Qt::Key_Escape);
    settle();
    EXPECT_EQ(find("markdown.block.viewer"), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), view);
}

}  // namespace
}  // namespace tessaril::ui::editor
