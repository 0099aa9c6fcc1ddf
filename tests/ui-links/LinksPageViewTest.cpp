// The Links page's widgets offscreen over a real vault, found by object names: the layers of the surface, the
// drawers with their tiles and inspection lines, the settings panel and the limit list, the zoom cluster, the
// confirmations, drops of tiles on the stash button, and pictures in both looks and languages.

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>

#include "tests/ui-links/LinksFixture.hpp"
#include "ui/graph/GraphView.hpp"
#include "ui/graph/LinksPageView.hpp"
#include "ui/graph/RelationshipScene.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril {
namespace {

using ui::links::LinksPageView;

class LinksView : public LinksFixture {
protected:
    void makeModel() override {}
    void dropView() override { view.reset(); }
    void TearDown() override {
        LinksFixture::TearDown();
        ui::setCurrentAppearance(ui::ThemeAppearance::light);
    }
    void language(const char* code) { platform::SettingsStore::standard()->set("appLanguage", code); }
    LinksPageView& open(QSize size = {1000, 900}) {
        shell->isGraphDataReady = true;
        view = std::make_unique<LinksPageView>(*shell, clock);
        view->resize(size);
        view->show();
        // The first layout is installed and reported to the shell, which marks it ready.
        QTest::qWaitFor([&] { return shell->isGraphLayoutReady(); }, 20'000);
        if (!shell->isGraphLayoutReady()) shell->isGraphLayoutReady = true;
        settle();
        return *view;
    }
    LinksPageModel& page() { return view->model(); }
    template <typename T = QWidget>
    T* find(const char* name) const {
        return view->findChild<T*>(QString::fromLatin1(name));
    }
    static QWidget* top(const char* name) {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->objectName() == QLatin1String(name) && widget->isVisible()) return widget;
        return nullptr;
    }
    void settle() {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QTest::qWait(10);
        }
    }
    void grab(const std::string& name) {
        settle();
        const auto directory = fs::path(TESSARIL_SOURCE_DIR) / "test-artifacts" / "links";
        fs::create_directories(directory);
        QPixmap picture = view->grab();
        {
            QPainter painter(&picture);
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (widget == view.get() || !widget->isVisible()) continue;
                painter.drawPixmap(widget->geometry().topLeft() - view->mapToGlobal(QPoint(0, 0)),
                                   widget->grab());
            }
        }
        picture.save(QString::fromStdString((directory / (name + ".png")).string()));
    }
    // A vault with a group of three, a stash of two and linked items on the canvas.
    std::vector<std::string> furnish() {
        const auto ids = make({"Quarterly report with a rather long name.pdf", "notes.md", "budget.xlsx",
                               "photo.png", "draft.txt", "minutes.txt", "plan.txt", "summary.txt"});
        link(ids[0], ids[1]);
        link(ids[0], ids[2]);
        link(ids[4], ids[1]);
        link(ids[5], ids[6]);
        shell->createGraphGroup("Reading", {ids[4], ids[5], ids[6]}, 0, 0);
        EXPECT_TRUE(idle());
        shell->placeGraphItems({ids[3], ids[7]}, GraphItemPlacement::Location::stash, std::nullopt);
        EXPECT_TRUE(idle());
        reloadOrganization();
        return ids;
    }

    std::unique_ptr<LinksPageView> view;
};

TEST_F(LinksView, TheSurfaceStacksItsLayersAndTheControlsFollowTheModel) {
    furnish();
    open();
    EXPECT_EQ(view->objectName(), "page.links");
    for (const char* name :
         {"links.graph.canvas", "links.settingsPanel", "links.zoomCluster", "links.stashButton"})
        EXPECT_TRUE(find(name) && find(name)->isVisible()) << name;
    EXPECT_EQ(find("links.settingsPanel")->width(), 48);
    EXPECT_EQ(find("links.settingsPanel")->geometry().topLeft(), QPoint(18, 18));

    // The counts ignore the switches: the two links among the canvas items.
    find<QCheckBox>("links.showManual")->setChecked(false);
    settle();
    EXPECT_FALSE(page().showManualLinks());
    EXPECT_EQ(find<QLabel>("links.manualCount")->text(),
              QString::fromStdString(templated("links.manualCount", {"2"})));

    QTest::mouseClick(find<QPushButton>("links.expandSettings"), Qt::LeftButton);
    settle();
    EXPECT_GT(find("links.settingsPanel")->width(), 48);

    // The limit list: six rows; choosing 5 is stored.
    view->showSemanticLimitList();
    auto* list = top("links.semanticLimitList");
    ASSERT_TRUE(list);
    const auto actions = list->actions();
    ASSERT_EQ(actions.size(), 6);
    EXPECT_TRUE(actions[2]->isChecked());
    actions[3]->trigger();
    EXPECT_EQ(platform::SettingsStore::standard()->number("relationshipSemanticMaximumPerNode"), 5);
    list->close();

    // 1:1 is disabled at scale 1; a visibility report shows the notice.
    auto* reset = find<QPushButton>("links.resetZoom");
    EXPECT_FALSE(reset->isEnabled());
    EXPECT_EQ(reset->toolTip(), "当前比例 1:1");
    page().viewportVisibilityChanged(0, 12, true);
    settle();
    ASSERT_TRUE(find("links.outOfView")->isVisible());
    EXPECT_EQ(find<QLabel>("links.outOfViewText")->text(),
              QString::fromStdString(templated("links.outOfView", {"12"})));
    QTest::mouseClick(find<QPushButton>("links.recall"), Qt::LeftButton);
    settle();
    EXPECT_FALSE(find("links.outOfView")->isVisible());
    EXPECT_EQ(page().recallRevision(), 1);
}

TEST_F(LinksView, TilesDraggedOntoTheStashButtonAreStashed) {
    const auto ids = furnish();
    open();
    page().openGroupDrawer(shell->graphGroups->front().id);
    settle();
    auto* body = find<ui::links::DrawerBody>("links.groupDrawer.body");
    ASSERT_TRUE(body && body->isVisible());
    ASSERT_EQ(body->items().size(), 3u);

    // A drag that started in the app, as a tile starts it.
    page().currentGraphDragItemIDs = {ids[4]};
    QMimeData mime;
    mime.setData(ui::links::kGraphItemsMime, QByteArray::fromStdString(graph::graphItemsText({ids[4]})));
    auto* stash = find("links.stashButton");
    page().closeDrawers();
    settle();
    const QPoint centre = stash->rect().center();
    QDragEnterEvent enter(centre, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    // The event's source stands for a drag started inside the app.
    QApplication::sendEvent(stash, &enter);
    QDragMoveEvent move(centre, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(stash, &move);
    QDropEvent drop(centre, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(stash, &drop);
    ASSERT_TRUE(idle());
    EXPECT_EQ(store->fetchGraphCollections().second.size(), 5u);
    EXPECT_EQ(shell->graphItemPlacements->at(ids[4]).location, GraphItemPlacement::Location::stash);
}

TEST_F(LinksView, ATileIsRenamedInPlaceAndItsMenuListsTheApplications) {
    // Two applications for plain text in the sandbox's data folder: one is the default, the other is listed.
    const auto applications = root / "data" / "applications";
    fs::create_directories(applications);
    for (const auto* name : {"Alpha Editor", "Beta Viewer"})
        test::writeFile(applications / (std::string(name).substr(0, 4) + ".desktop"),
                        std::string("[Desktop Entry]\nType=Application\nName=") + name +
                            "\nExec=true %f\nMimeType=text/plain;\n");
    const auto ids = make({"report.txt"});
    shell->placeGraphItems({ids[0]}, GraphItemPlacement::Location::stash, std::nullopt);
    ASSERT_TRUE(idle());
    open();
    page().openStashDrawer();
    settle();
    auto* body = find<ui::links::DrawerBody>("links.stashDrawer.body");
    ASSERT_EQ(body->items().size(), 1u);

    const auto menu = body->buildMenu(0);
    auto* openWith = menu->findChild<QMenu*>("links.menu.openWith");
    ASSERT_TRUE(openWith);
    QStringList titles;
    for (auto* action : openWith->actions()) titles << action->text();
    const bool listsOther = titles.contains("Alpha Editor") || titles.contains("Beta Viewer");
    EXPECT_TRUE(listsOther || titles.contains("没有其他可用应用")) << titles.join("|").toStdString();
    EXPECT_FALSE(menu->findChild<QAction*>("links.menu.moveToStash"));

    page().selectDrawerItem(ids[0], false, true);
    page().beginDrawerRename(*page().item(ids[0]));
    settle();
    auto* field = find<QLineEdit>("links.drawerRename");
    ASSERT_TRUE(field);
    EXPECT_EQ(field->text(), "report");
    field->setText("summary");
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(idle());
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/summary.txt"));
    settle();
    EXPECT_FALSE(page().renamingDrawerItemID());
    EXPECT_TRUE(page().stashIsOpen());
    EXPECT_FALSE(find<QLineEdit>("links.drawerRename"));
}

TEST_F(LinksView, TheEmptyCanvasMenuMarksWhatCanRunNow) {
    make({"a.txt"});
    open();
    struct Case {
        bool creatingNote, layoutReady, optimizing;
        bool note, optimize;
    };
    for (const auto& c : {Case{false, true, false, true, true}, Case{true, false, false, false, false},
                          Case{false, true, true, true, false}}) {
        shell->isCreatingNote = c.creatingNote;
        shell->isGraphLayoutReady = c.layoutReady;
        shell->isGraphOptimizing = c.optimizing;
        const auto menu = view->buildCreationMenu();
        EXPECT_EQ(menu->findChild<QAction*>("links.creationMenu.note")->isEnabled(), c.note);
        EXPECT_EQ(menu->findChild<QAction*>("links.creationMenu.optimize")->isEnabled(), c.optimize);
        EXPECT_TRUE(menu->findChild<QAction*>("links.creationMenu.relay")->isEnabled());
    }
    shell->isGraphOptimizing = false;
    shell->relayCreationError = std::string("earlier failure");
    view->buildCreationMenu()->findChild<QAction*>("links.creationMenu.relay")->trigger();
    EXPECT_TRUE(shell->isRelayCreationPresented());
    EXPECT_FALSE(shell->relayCreationError());
}

TEST_F(LinksView, ConfirmationsShowWhileProposedAndTheirButtonsAct) {
    const auto ids = furnish();
    open();
    page().proposeBulkDisconnection(ids[0], std::nullopt);
    settle();
    auto* box = qobject_cast<QMessageBox*>(top("links.disconnectConfirm"));
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "<b>断开所有手动连接？</b>");
    EXPECT_EQ(box->informativeText(),
              QString::fromStdString(templated("links.disconnectAllConfirm",
                                               {"Quarterly report with a rather long name.pdf", "2"})));
    grab("links-confirmation-zh-Hans-light");
    box->findChild<QPushButton*>("links.disconnectConfirm.cancel")->click();
    settle();
    EXPECT_FALSE(page().proposedBulkDisconnection());
    EXPECT_EQ(store->countManualLinks(ids[0]), 2);

    // Files dropped on a node: the import-and-connect question; Escape removes the staging folder.
    page().stagingParent = root / "tmp";
    fs::create_directories(page().stagingParent);
    const auto dropped = root / "outside" / "new.txt";
    fs::create_directories(dropped.parent_path());
    test::writeFile(dropped, "new");
    ASSERT_TRUE(page().externalDrop({dropped}, std::nullopt, ids[0]));
    ASSERT_TRUE(QTest::qWaitFor([&] { return top("links.importConfirm") != nullptr; }, 10'000));
    auto* question = qobject_cast<QMessageBox*>(top("links.importConfirm"));
    EXPECT_EQ(question->informativeText(),
              QString::fromStdString(templated("links.importAndConnect",
                                               {"1", "Quarterly report with a rather long name.pdf"})));
    grab("links-import-question-zh-Hans-light");
    QTest::keyClick(question, Qt::Key_Escape);
    settle();
    EXPECT_FALSE(page().proposedExternalImport());
    EXPECT_EQ(page().externalDropCancelRevision(), 1);
    EXPECT_TRUE(fs::is_empty(page().stagingParent));
    ASSERT_TRUE(idle());
    EXPECT_EQ(store->fetchAllItems().size(), ids.size());

    page().proposeGroup({ids[0], ids[1]}, {0, 0});
    settle();
    auto* alert = top("links.groupNameAlert");
    ASSERT_TRUE(alert);
    QTest::keyClicks(alert->findChild<QLineEdit*>("links.groupNameField"), "  Travel ");
    alert->findChild<QPushButton*>("links.groupNameAlert.save")->click();
    ASSERT_TRUE(idle());
    settle();
    EXPECT_FALSE(top("links.groupNameAlert"));
    EXPECT_EQ(store->fetchGraphCollections().first.size(), 2u);
}

TEST_F(LinksView, Pictures) {
    struct Look {
        const char* language;
        const char* tag;
        ui::ThemeAppearance appearance;
        const char* name;
    };
    const std::vector<Look> looks{{"zh-Hans-CN", "zh-Hans", ui::ThemeAppearance::light, "light"},
                                  {"zh-Hans-CN", "zh-Hans", ui::ThemeAppearance::dark, "dark"},
                                  {"en-US", "en", ui::ThemeAppearance::light, "light"},
                                  {"en-US", "en", ui::ThemeAppearance::dark, "dark"}};
    const auto ids = furnish();
    for (const auto& look : looks) {
        language(look.language);
        ui::setCurrentAppearance(look.appearance);
        view.reset();
        open();
        const std::string suffix = std::string("-") + look.tag + "-" + look.name;
        page().openGroupDrawer(shell->graphGroups->front().id);
        settle();
        page().selectDrawerItem(ids[4], false, true);
        clock.advance(100ms);
        page().actions().tick();
        settle();
        view->refreshNow();
        grab("links-group-drawer" + suffix);
        page().openStashDrawer();
        page().isLinkPanelExpanded = true;
        settle();
        grab("links-stash-panel" + suffix);
        page().closeDrawers();
        shell->graphFindRequestID = shell->graphFindRequestID() + 1;
        settle();
        EXPECT_TRUE(find("links.findHost")->isVisible());
        grab("links-find" + suffix);
        page().closeFind();
    }
}

TEST_F(LinksView, AnEmptyVaultSaysSoInBothLanguages) {
    for (const auto& [code, tag, title] : {std::tuple{"zh-Hans-CN", "zh-Hans", "画布里还没有文件"},
                                           std::tuple{"en-US", "en", "No files on the canvas yet"}}) {
        language(code);
        view.reset();
        open();
        ASSERT_TRUE(find("links.emptyState")->isVisible());
        EXPECT_EQ(find<QLabel>("links.emptyTitle")->text(), title);
        grab(std::string("links-empty-") + tag + "-light");
    }
}

}  // namespace
}  // namespace tessaril
