// The tag manager over a real vault, offscreen, found by object names: the name check of the create button,
// creating, renaming and deleting through the shell, a vault of thousands of tags, and pictures in both looks
// and languages.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include <cstdio>
#include <functional>
#include <set>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "vault/sqlite/ConnectionPool.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/VisibleRowList.hpp"
#include "ui/window/RootLayers.hpp"
#include "ui/window/TagManagerModal.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;

// Calls the name check directly with a fixed tag list, so no vault or widget is involved. The
// sheet's tests below rely on the same outcomes through the buttons and the hint row.
TEST(TagNameCheck, FoldedDuplicatesAndTheCheckedRulesAreIssues) {
    const std::vector<VaultTag> tags{{"t1", "Café", 0}, {"t2", "Work", 3}};
    // Each case holds the typed name, the id of a tag to leave out of the duplicate search, and
    // the expected issue. "cafe" clashes with Café when nothing is excluded, but gives no issue
    // when t1 is excluded. The length limit lies between 32 and 33: 32 letters pass, 33 are
    // tooLong.
    const std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<TagNameIssue>>> cases{
        {"cafe", std::nullopt, TagNameIssue::duplicate},
        {"CAFÉ", std::nullopt, TagNameIssue::duplicate},
        {"cafe", "t1", std::nullopt},  // renaming Café itself
        {std::string(33, 'a'), std::nullopt, TagNameIssue::tooLong},
        {std::string(32, 'a'), std::nullopt, std::nullopt},
        {"   ", std::nullopt, TagNameIssue::empty},
        {"a,b", std::nullopt, TagNameIssue::invalidCharacters},
        {"Reading list", std::nullopt, std::nullopt},
    };
    for (const auto& [name, excluded, issue] : cases) EXPECT_EQ(ui::tagNameIssue(name, tags, excluded), issue) << name;
}

// Gives each test its own vault in a temporary folder with two tags: Café, used by one file, and
// Unused, used by none. The counts and the delete rules checked below start from that state.
class TagManager : public ::testing::Test {
protected:
    void SetUp() override {
        // The environment is set up before the settings store and the vault are first used in the
        // test, so both start under the sandbox settings.
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        // The language is fixed because several tests compare the sheet's Chinese texts word for
        // word.
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
        store = std::make_shared<VaultStore>(root / "vault");
        test::writeFile(store->filesURL() / "inbox/a.txt", "a");
        store->reconcileWithFileSystem();
        store->createTag("Café");
        store->createTag("Unused");
        const auto item = store->fetchAllItems().front();
        // The new tag's id is looked up by name through the usage list. Only Café is assigned, so
        // Unused keeps a usage count of zero and stays deletable.
        for (const auto& tag : store->fetchTagsWithUsage())
            if (tag.name == "Café") store->updateTagAssignments({item.id}, {tag.id}, {});
        shell = std::make_unique<AppShellState>(nullptr, false);
        shell->store = store;
    }
    void TearDown() override {
        // The sheet was built on a reference to the shell, so it is destroyed first. The
        // appearance is shared by the whole process and goes back to light, because the picture
        // test switches it to dark.
        sheet.reset();
        shell.reset();
        ui::setCurrentAppearance(ui::ThemeAppearance::light);
    }
    // Builds the sheet and returns once its first load has ended, so tags created before the call
    // are in the list and later ones are not until a reload. The wait uses EXPECT because a gtest
    // ASSERT can only be used in a function returning void.
    ui::TagManagerModal& open() {
        sheet = std::make_unique<ui::TagManagerModal>(*shell);
        sheet->resize(560, 540);
        sheet->show();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !sheet->isLoading(); }, 30'000));
        // Runs the event loop a little longer, so work queued at the end of the load is done
        // before a test looks at the rows.
        QTest::qWait(10);
        return *sheet;
    }
    // Searches the whole tree below the sheet and gives null when no child has both the name and
    // the type. The sheet must exist before the call.
    template <typename T>
    T* find(const std::string& name) {
        return sheet->findChild<T*>(QString::fromStdString(name));
    }
    // The tag rows that exist as widgets (rows being replaced excluded).
    std::vector<QWidget*> madeRows() {
        std::vector<QWidget*> rows;
        // A row that never had the property "retired" gives an invalid QVariant, which converts to
        // false, so it counts as a live row.
        for (auto* row : sheet->findChildren<QWidget*>())
            if (row->objectName().startsWith("tags.manager.row.") && !row->property("retired").toBool()) rows.push_back(row);
        return rows;
    }
    // Null means that the tag has no row widget at the moment, which in a long list is the normal
    // state of a tag scrolled out of view.
    QWidget* rowOf(const std::string& id) { return find<QWidget>("tags.manager.row." + id); }
    // Asks the vault afresh on each call and not the sheet, so a result proves that a change was
    // stored. It compares the exact name and returns an empty string when there is none.
    std::string idOf(const std::string& name) {
        for (const auto& tag : store->fetchTagsWithUsage())
            if (tag.name == name) return tag.id;
        return {};
    }

    // Members are destroyed in reverse order, so the sheet goes before the shell, the shell before
    // the test's hold on the store, and the folder last.
    test::TempDir root{"tag-manager"};
    test::ScopedEnvironment environment;
    std::shared_ptr<VaultStore> store;
    std::unique_ptr<AppShellState> shell;
    std::unique_ptr<ui::TagManagerModal> sheet;
};

TEST_F(TagManager, TheCreateButtonFollowsTheNameCheck) {
    open();
    EXPECT_EQ(sheet->allTags().size(), 2u);
    auto* draft = find<QLineEdit>("item.tag.field");
    auto* create = find<QAbstractButton>("tags.manager.create");
    ASSERT_TRUE(draft && create);
    // "cafe" is refused because it folds to the existing Café. The two long names sit on either
    // side of the limit: 33 letters keep the button off, 32 turn it on.
    const std::vector<std::pair<std::string, bool>> cases{
        {"", false}, {"cafe", false}, {std::string(33, 'a'), false}, {"Reading", true}, {std::string(32, 'b'), true}};
    for (const auto& [text, enabled] : cases) {
        draft->setText(QString::fromStdString(text));
        EXPECT_EQ(create->isEnabled(), enabled) << text;
    }
    draft->setText("Reading");
    create->click();
    // The click only starts the change. The list grows from 2 to 3 when the reload after it has
    // come back, so the test waits for the count.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->allTags().size() == 3; }, 30'000));
    EXPECT_TRUE(draft->text().isEmpty());
    // The sheet's own list is not enough here; this confirms that the tag reached the vault.
    EXPECT_FALSE(idOf("Reading").empty());
}

// The hint row under the draft: its text and the colour of the whole row follow the name check, and the
// counter counts the draft as typed, spaces included.
TEST_F(TagManager, TheHintRowNamesTheDraftsIssueAndCountsItAsTyped) {
    open();
    auto* draft = find<QLineEdit>("item.tag.field");
    auto* hint = find<QLabel>("tags.manager.hint");
    auto* counter = find<QLabel>("tags.manager.counter");
    auto* create = find<QAbstractButton>("tags.manager.create");
    ASSERT_TRUE(draft && hint && counter && create);
    const QColor grey = ui::palette::secondaryText();
    const QColor red = ui::palette::red();
    // An empty draft and one of three spaces both keep the button off, but only the spaces turn
    // the row red. " x " counts as 3 of 32 and can still be created, so the counter takes the raw
    // text while the name check disregards the outer spaces. "a  b" fails because only single
    // spaces are allowed between words.
    const struct {
        std::string draft;
        const char* hint;
        const char* counter;
        bool isRed;
        bool creates;
    } cases[] = {
        {"", "可用文字、数字、Emoji 和词间空格", "0/32", false, false},
        {std::string(33, 'a'), "标签最多 32 个字符。", "33/32", true, false},
        {" x ", "名称可用", "3/32", false, true},
        {"a  b", "标签只能包含文字、数字、Emoji 和词间单个空格，不能包含标点或特殊符号。", "4/32", true, false},
        {"a!", "标签只能包含文字、数字、Emoji 和词间单个空格，不能包含标点或特殊符号。", "2/32", true, false},
        {"   ", "请输入标签名称。", "3/32", true, false},
        {"cafe", "标签已存在，请从列表中选择。", "4/32", true, false},
        {"Reading", "名称可用", "7/32", false, true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.draft);
        draft->setText(QString::fromStdString(each.draft));
        EXPECT_EQ(hint->text(), QString::fromUtf8(each.hint));
        EXPECT_EQ(counter->text(), QString::fromUtf8(each.counter));
        // Hint and counter have to share one colour, so both are compared with the same expected
        // value.
        const QColor expected = each.isRed ? red : grey;
        EXPECT_EQ(hint->palette().color(QPalette::WindowText), expected);
        EXPECT_EQ(counter->palette().color(QPalette::WindowText), expected);
        EXPECT_EQ(create->isEnabled(), each.creates);
    }
    // The letter between spaces is created alone.
    draft->setText(" x ");
    create->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->allTags().size() == 3; }, 30'000));
    // idOf matches exactly, so finding "x" shows that the spaces were removed before the tag was
    // stored.
    EXPECT_FALSE(idOf("x").empty());
}

// A vault without tags shows the spinner during the first load, then the empty-list text and counts of 0 and 0;
// a first load that fails shows its message in the red line over the same empty list.
TEST_F(TagManager, AnEmptyOrUnreadableVaultShowsTheEmptyListAfterItsLoad) {
    const struct {
        const char* what;
        bool fails;
    } vaults[] = {{"no tags", false}, {"failed load", true}};
    for (const auto& vault : vaults) {
        SCOPED_TRACE(vault.what);
        // The sheet of the previous round is destroyed before the shell gets another store, so no
        // sheet is alive during the switch.
        sheet.reset();
        // Each round has its own vault folder, so the table dropped in the second cannot affect
        // the first.
        auto empty = std::make_shared<VaultStore>(root / (std::string("vault-") + (vault.fails ? "broken" : "empty")));
        std::optional<QString> message;
        if (vault.fails) {
            // Without the item_tags table the usage query cannot run, which makes the sheet's
            // first load fail while the vault itself is open.
            empty->database().write([](sqlite::Connection& c) { c.execute("DROP TABLE item_tags"); });
            // The same query is run here directly to learn which message its failure gives. The
            // sheet must later show exactly this text. If nothing is thrown, message stays unset
            // and the assertion below ends the test.
            try {
                empty->fetchTagsWithUsage();
            } catch (const std::exception& error) {
                message = QString::fromStdString(L10n::userMessage(error));
            }
            ASSERT_TRUE(message && !message->isEmpty());
        }
        shell->store = empty;
        // open() is not used because it waits for the load. The spinner has to be checked right
        // after show(), before the event loop has run and could deliver the result.
        sheet = std::make_unique<ui::TagManagerModal>(*shell);
        sheet->resize(560, 540);
        sheet->show();
        EXPECT_TRUE(find<QWidget>("tags.manager.loading")->isVisibleTo(sheet.get()));
        EXPECT_FALSE(find<QLabel>("tags.manager.none")->isVisibleTo(sheet.get()));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->isLoading(); }, 30'000));
        QTest::qWait(10);
        auto* none = find<QLabel>("tags.manager.none");
        EXPECT_TRUE(none->isVisibleTo(sheet.get()));
        EXPECT_EQ(none->text(), QString::fromUtf8("还没有标签，可在下方创建。"));
        EXPECT_EQ(find<QLabel>("tags.manager.counts")->text(), QString::fromUtf8("共 0 个标签，0 个未使用"));
        auto* error = find<QLabel>("tags.manager.error");
        // Both rounds end with the same empty text and zero counts, so the red line is the only
        // thing that tells a failed load from an empty vault.
        EXPECT_EQ(error->isVisibleTo(sheet.get()), vault.fails);
        if (message) {
            EXPECT_EQ(error->text(), *message);
            EXPECT_EQ(error->palette().color(QPalette::WindowText), ui::palette::red());
        }
    }
}

// Escape in the search field, the draft or a row's rename field leaves the sheet open.
TEST_F(TagManager, EscapeInAnyFieldLeavesTheSheetOpen) {
    shell->isTagManagerPresented = true;
    // The layer is built without a parent or a host, so the unique_ptr owns it. The sheet is found
    // inside it and is not the fixture's own.
    std::unique_ptr<QWidget> layer(ui::makeTagManagerLayer(*shell, nullptr));
    layer->resize(900, 700);
    layer->show();
    auto* manager = layer->findChild<ui::TagManagerModal*>();
    ASSERT_TRUE(manager);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !manager->isLoading(); }, 30'000));
    QTest::qWait(10);
    auto* edit = layer->findChild<QAbstractButton*>(QString::fromStdString("tags.manager.edit." + idOf("Unused")));
    ASSERT_TRUE(edit);
    // The rename field exists only while a row is being renamed, so one rename is started before
    // the three fields are visited.
    edit->click();
    QTest::qWait(10);
    for (const char* name : {"tags.manager.search", "item.tag.field", "tags.manager.rename-field"}) {
        SCOPED_TRACE(name);
        auto* field = layer->findChild<QLineEdit*>(name);
        ASSERT_TRUE(field);
        field->setFocus();
        QTest::keyClick(field, Qt::Key_Escape);
        QTest::qWait(10);
        // The shell's flag is checked as well as the widgets: nothing here refreshes a host, so a
        // cleared flag alone would leave the layer on screen.
        EXPECT_TRUE(shell->isTagManagerPresented);
        EXPECT_TRUE(layer->isVisible());
        EXPECT_TRUE(manager->isVisible());
    }
}

// The error line brings its 6-point gap with it: without a message the footer sits 20 below the hint row.
TEST_F(TagManager, AHiddenErrorLineLeavesNoGapAboveTheFooter) {
    open();
    auto* hint = find<QLabel>("tags.manager.hint");
    auto* error = find<QLabel>("tags.manager.error");
    auto* done = find<QAbstractButton>("tags.manager.done");
    ASSERT_TRUE(hint && error && done);
    ASSERT_FALSE(error->isVisibleTo(sheet.get()));
    // Both helpers map into the sheet's coordinates, so widgets with different parents can be
    // compared directly.
    const auto bottomOf = [&](QWidget* widget) { return widget->mapTo(sheet.get(), QPoint(0, widget->height())).y(); };
    const auto topOf = [&](QWidget* widget) { return widget->mapTo(sheet.get(), QPoint(0, 0)).y(); };
    EXPECT_EQ(topOf(done) - bottomOf(hint), 20);
    // A refused create shows its message 6 below the hint row.
    store->createTag("Taken");
    find<QLineEdit>("item.tag.field")->setText("Taken");
    find<QAbstractButton>("tags.manager.create")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->isWorking(); }, 30'000));
    ASSERT_TRUE(sheet->errorText().has_value());
    QTest::qWait(10);
    ASSERT_TRUE(error->isVisibleTo(sheet.get()));
    // The gap lies inside the label, above its contents rectangle. Adding the top of that
    // rectangle gives the place where the text begins, 6 below the hint row, and hiding the label
    // removes the gap with it.
    EXPECT_EQ(topOf(error) + error->contentsRect().top() - bottomOf(hint), 6);
    EXPECT_EQ(topOf(done) - bottomOf(error), 20);
}

TEST_F(TagManager, ALongNameIsCutInTheMiddleOfItsRowAndItsTooltipHoldsItWhole) {
    // 6 characters, 21 wide letters and 4 more make 31, just inside the limit of 32, so the vault
    // accepts the name.
    const std::string name = "Begin " + std::string(21, 'W') + " End";  // 31 characters, wider than the row
    store->createTag(name);
    open();
    auto* row = rowOf(idOf(name));
    ASSERT_TRUE(row);
    auto* label = row->findChild<QLabel*>("tags.manager.name");
    ASSERT_TRUE(label);
    // A precondition: if the whole name fitted the label, nothing would be cut and the checks
    // below would prove nothing.
    ASSERT_LT(label->width(), label->fontMetrics().horizontalAdvance(QString::fromStdString(name)));
    EXPECT_TRUE(label->text().startsWith("Begin")) << label->text().toStdString();
    EXPECT_TRUE(label->text().endsWith("End")) << label->text().toStdString();
    // U+2026 is the single ellipsis character, which stands for the part left out between the two
    // ends.
    EXPECT_TRUE(label->text().contains(QChar(0x2026)));
    EXPECT_EQ(label->toolTip().toStdString(), name);
}

TEST_F(TagManager, OnlyUnusedTagsCanBeDeletedAfterTheConfirmation) {
    open();
    auto* used = find<QAbstractButton>("tags.manager.delete." + idOf("Café"));
    auto* unused = find<QAbstractButton>("tags.manager.delete." + idOf("Unused"));
    ASSERT_TRUE(used && unused);
    EXPECT_FALSE(used->isEnabled());
    EXPECT_TRUE(unused->isEnabled());
    // The click returns with the confirmation open as a child of the sheet, so the test can go on
    // to find and press its button.
    unused->click();
    auto* confirmation = find<QMessageBox>("tags.manager.confirmDelete");
    ASSERT_TRUE(confirmation);
    auto* destroy = confirmation->findChild<QAbstractButton*>("tags.manager.confirmDelete.destructive");
    ASSERT_TRUE(destroy);
    // The role is checked apart from the name, because the role is what tells Qt how to treat and
    // place the button.
    EXPECT_EQ(confirmation->buttonRole(destroy), QMessageBox::DestructiveRole);
    destroy->click();
    // Deleting runs in the background too; the list falls from 2 tags to 1 once it has been
    // reloaded.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->allTags().size() == 1; }, 30'000));
    EXPECT_TRUE(idOf("Unused").empty());
}

// A delete refused because an item took the tag after the list was loaded: the message stays in the red line
// after the reload that follows, the reloaded row shows the new use, and the sheet's buttons stay off until the
// reload has ended. The sheet is the one the root view shows.
TEST_F(TagManager, ARefusedDeleteKeepsItsMessageThroughTheReload) {
    QWidget rootView;
    rootView.resize(900, 640);
    // The host is declared after the root view and so is destroyed before it.
    ui::RootLayerHost host(*shell, &rootView);
    rootView.show();
    shell->isTagManagerPresented = true;
    // Setting the flag only changes the shell's state; refresh() makes the host build the layer
    // for it here.
    host.refresh();
    auto* modal = rootView.findChild<ui::TagManagerModal*>("modal.tags.manager");
    ASSERT_TRUE(modal);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !modal->isLoading(); }, 30'000));
    const auto id = idOf("Unused");
    auto* remove = modal->findChild<QAbstractButton*>(QString::fromStdString("tags.manager.delete." + id));
    ASSERT_TRUE(remove && remove->isEnabled());
    // The assignment is made after the list was loaded, so the sheet still shows a count of zero
    // and an enabled delete button while the vault already has one use.
    store->updateTagAssignments({store->fetchAllItems().front().id}, {id}, {});

    remove->click();
    auto* confirmation = modal->findChild<QMessageBox*>("tags.manager.confirmDelete");
    ASSERT_TRUE(confirmation);
    auto* done = modal->findChild<QAbstractButton*>("tags.manager.done");
    auto* error = modal->findChild<QLabel*>("tags.manager.error");
    auto* close = modal->findChild<QAbstractButton*>("modal.close");
    ASSERT_TRUE(done && error && close);
    confirmation->findChild<QAbstractButton*>("tags.manager.confirmDelete.destructive")->click();
    // Checked before the event loop runs again, so the sheet must count as working from the click
    // itself.
    EXPECT_TRUE(modal->isWorking());
    // The two flags are filled while the wait polls. sawReload shows that the reload was really
    // observed; without it, buttonsBackDuringReload could stay false merely because no poll fell
    // inside the reload.
    bool sawReload = false, buttonsBackDuringReload = false;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            if (modal->isLoading()) {
                sawReload = true;
                if (!modal->isWorking() || done->isEnabled() || close->isEnabled()) buttonsBackDuringReload = true;
            }
            return !modal->isWorking();
        },
        30'000));
    EXPECT_TRUE(sawReload);
    EXPECT_FALSE(buttonsBackDuringReload);
    EXPECT_FALSE(modal->isLoading());
    QTest::qWait(50);  // nothing else arrives to clear it
    const std::string inUse = "这个标签仍被文件使用，只有使用次数为零的标签才能删除。";
    EXPECT_EQ(modal->errorText().value_or("<none>"), inUse);
    EXPECT_TRUE(error->isVisibleTo(modal));
    EXPECT_EQ(error->text().toStdString(), inUse);
    EXPECT_TRUE(done->isEnabled());
    for (const auto& tag : modal->allTags())
        if (tag.id == id) EXPECT_EQ(tag.usageCount, 1);
    // The button is looked up again because the reload may have replaced the row, and the old
    // pointer with it.
    remove = modal->findChild<QAbstractButton*>(QString::fromStdString("tags.manager.delete." + id));
    ASSERT_TRUE(remove);
    EXPECT_FALSE(remove->isEnabled());
    // The refusal must also leave the vault unchanged, so the tag is still found there.
    EXPECT_FALSE(idOf("Unused").empty());
}

// A create, a rename and a delete each hold the sheet's buttons off until the reload after them has ended.
TEST_F(TagManager, ChangesHoldTheButtonsOffUntilTheirReloadEnds) {
    open();
    auto* done = find<QAbstractButton>("tags.manager.done");
    auto* close = find<QAbstractButton>("modal.close");
    ASSERT_TRUE(done && close);
    // The steps build on each other and must run in this order on one sheet: Reading is created,
    // renamed to Later, and Later is deleted.
    const std::vector<std::pair<std::string, std::function<void()>>> changes{
        {"create",
         [&] {
             find<QLineEdit>("item.tag.field")->setText("Reading");
             find<QAbstractButton>("tags.manager.create")->click();
         }},
        {"rename",
         [&] {
             // beginRename takes a tag from the loaded list, so this step depends on the reload
             // after the create having brought Reading in.
             for (const auto& tag : sheet->allTags())
                 if (tag.name == "Reading") sheet->beginRename(tag);
             find<QLineEdit>("tags.manager.rename-field")->setText("Later");
             find<QAbstractButton>("tags.manager.save")->click();
         }},
        {"delete",
         [&] {
             find<QAbstractButton>("tags.manager.delete." + idOf("Later"))->click();
             find<QMessageBox>("tags.manager.confirmDelete")
                 ->findChild<QAbstractButton*>("tags.manager.confirmDelete.destructive")
                 ->click();
         }},
    };
    // Starting from the fixture's 2 tags, the create gives 3, the rename keeps 3 and the delete
    // goes back to 2.
    const std::vector<std::size_t> countsAfter{3, 3, 2};
    for (std::size_t index = 0; index < changes.size(); ++index) {
        const auto& [name, change] = changes[index];
        change();
        // The change must be marked as running as soon as the click returns, or a second one could
        // be started before the event loop turns.
        EXPECT_TRUE(sheet->isWorking()) << name;
        bool sawReload = false, buttonsBackDuringReload = false;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                if (sheet->isLoading()) {
                    sawReload = true;
                    if (!sheet->isWorking() || done->isEnabled() || close->isEnabled()) buttonsBackDuringReload = true;
                }
                // The wait ends on isWorking and not on isLoading, because the reload has not
                // begun right after the click and isLoading would be false too early.
                return !sheet->isWorking();
            },
            30'000))
            << name;
        EXPECT_TRUE(sawReload) << name;
        EXPECT_FALSE(buttonsBackDuringReload) << name;
        EXPECT_FALSE(sheet->isLoading()) << name;
        EXPECT_TRUE(done->isEnabled()) << name;
        EXPECT_TRUE(close->isEnabled()) << name;
        EXPECT_EQ(sheet->allTags().size(), countsAfter[index]) << name;
        EXPECT_FALSE(sheet->errorText().has_value()) << name;
    }
}

TEST_F(TagManager, RenamingInTheRowSavesThroughTheShell) {
    open();
    const auto id = idOf("Unused");
    for (const auto& tag : sheet->allTags())
        if (tag.id == id) sheet->beginRename(tag);
    auto* field = find<QLineEdit>("tags.manager.rename-field");
    auto* save = find<QAbstractButton>("tags.manager.save");
    ASSERT_TRUE(field && save);
    EXPECT_FALSE(save->isEnabled());  // unchanged name
    auto* issue = find<QLabel>("tags.manager.rename-issue");
    ASSERT_TRUE(issue);
    // The issue line under the list speaks only of names that cannot be used.
    const std::vector<std::tuple<std::string, bool, bool>> cases{
        // rename text, saveable, issue line shown
        {"Unused", false, false},  // unchanged
        {"cafe", false, true},     // folds to Café
        {"UNUSED", true, false},   // its own name in other letter case
        {"a,b", false, true},
        {"Later", true, false},
    };
    for (const auto& [text, saveable, shown] : cases) {
        field->setText(QString::fromStdString(text));
        EXPECT_EQ(save->isEnabled(), saveable) << text;
        EXPECT_EQ(issue->isVisibleTo(sheet.get()), shown) << text;
        if (shown) EXPECT_FALSE(issue->text().isEmpty()) << text;
    }
    // The last case was "Later", a usable name, so the text of the hidden line must have been
    // cleared and not only the line hidden.
    EXPECT_EQ(issue->text(), QString());
    field->setText("cafe");
    EXPECT_EQ(issue->text().toStdString(), "标签已存在，请从列表中选择。");
    field->setText("Later");
    save->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !idOf("Later").empty(); }, 30'000));
    // The same id under the new name shows that the tag was renamed in place, so its assignments
    // would still point to it.
    EXPECT_EQ(idOf("Later"), id);
}

TEST_F(TagManager, TheKeyboardStaysInTheRowThroughARename) {
    open();
    // QApplication::focusWidget() gives a widget only in the active window, so the sheet has to be
    // activated before any focus check.
    QApplication::setActiveWindow(sheet.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet.get()));
    const auto id = idOf("Unused");
    auto* edit = find<QAbstractButton>("tags.manager.edit." + id);
    ASSERT_TRUE(edit);
    edit->setFocus(Qt::TabFocusReason);
    // Space presses the focused button, so the rename starts without the mouse and the sheet
    // itself has to move the focus into the new field.
    QTest::keyClick(edit, Qt::Key_Space);
    QTest::qWait(10);
    auto* field = find<QLineEdit>("tags.manager.rename-field");
    ASSERT_TRUE(field);
    EXPECT_EQ(QApplication::focusWidget(), field);
    // The typed text lands after the old name. Had the field opened with its text selected, the
    // result would be " two" alone.
    QTest::keyClicks(field, " two");
    EXPECT_EQ(field->text(), "Unused two");
    // Tab goes on to the row's own buttons; cancelling leaves the focus in the row.
    QTest::keyClick(field, Qt::Key_Tab);
    // "Unused two" is a usable new name, so save is enabled. Tab would pass over it if it were
    // disabled.
    EXPECT_EQ(QApplication::focusWidget(), find<QAbstractButton>("tags.manager.save"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    // The next button is reached only through the focus, which shows that it follows save in the
    // tab order.
    auto* cancel = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
    ASSERT_TRUE(cancel);
    QTest::keyClick(cancel, Qt::Key_Space);
    QTest::qWait(10);
    EXPECT_FALSE(find<QLineEdit>("tags.manager.rename-field"));
    // Cancelling removes the field and buttons that held the focus. Unless the focus is placed in
    // the row again, it would be lost or move elsewhere in the sheet.
    ASSERT_TRUE(QApplication::focusWidget());
    EXPECT_TRUE(rowOf(id)->isAncestorOf(QApplication::focusWidget()));
}

TEST_F(TagManager, TheSearchNarrowsTheRowsIgnoringCaseButNotItsAccentsOrSpaces) {
    store->createTag("Reading list");
    open();
    // The name check folds Café to "cafe", but the search does not: "CAFE" finds nothing. Spaces
    // are searched as typed, so " list" is found inside "Reading list", while " unused" finds
    // nothing because that name has no space before it.
    const std::vector<std::pair<std::string, std::set<std::string>>> cases{
        {"", {"Café", "Unused", "Reading list"}},
        {"CAFÉ", {"Café"}},
        {"cafe\u0301", {"Café"}},  // the accent as a combining mark
        {"CAFE", {}},              // accents count
        {"LIST", {"Reading list"}},
        {" list", {"Reading list"}},
        {" unused", {}},
        {"zzz", {}},
    };
    auto* search = find<QLineEdit>("tags.manager.search");
    for (const auto& [text, names] : cases) {
        search->setText(QString::fromStdString(text));
        QTest::qWait(10);
        std::set<std::string> shown;
        // Rows carry only the tag's id in their object name, so the visible names are found by
        // matching those ids with the loaded tags.
        for (auto* row : madeRows())
            for (const auto& tag : sheet->allTags())
                if (row->objectName().toStdString() == "tags.manager.row." + tag.id) shown.insert(tag.name);
        EXPECT_EQ(shown, names) << '"' << text << '"';
        // The empty-list text must appear exactly when no row matches, including after a search
        // that had matches.
        EXPECT_EQ(find<QLabel>("tags.manager.none")->isVisible(), names.empty()) << '"' << text << '"';
    }
}

// Case is folded as the user's locale folds it: in Turkish the small of I is dotless ı.
TEST_F(TagManager, TheSearchFoldsCaseAsTheUsersLocaleDoes) {
    store->createTag("ISPARTA");
    // The locale is set before the sheet is built, so the search works with Turkish rules from the
    // start.
    environment.set("LC_ALL", "tr_TR.UTF-8");
    open();
    // ISPARTA becomes "ısparta" in Turkish lower case. "ısp" and "ISP" both fold to its beginning,
    // while the dotted "isp" pairs with İ and does not match.
    const std::vector<std::pair<std::string, bool>> cases{{"\u0131sp", true}, {"isp", false}, {"ISP", true}};
    auto* search = find<QLineEdit>("tags.manager.search");
    for (const auto& [text, matches] : cases) {
        search->setText(QString::fromStdString(text));
        QTest::qWait(10);
        const auto rows = madeRows();
        const bool shown = std::any_of(rows.begin(), rows.end(), [&](QWidget* row) {
            return row->objectName().toStdString() == "tags.manager.row." + idOf("ISPARTA");
        });
        EXPECT_EQ(shown, matches) << text;
    }
}

TEST_F(TagManager, TheSpinnerShowsBelowTheRowsWhileALoadRuns) {
    // The sheet is built by hand because open() would wait until the load had ended, and the state
    // during the load is what is checked here.
    sheet = std::make_unique<ui::TagManagerModal>(*shell);
    sheet->resize(560, 540);
    sheet->show();
    // The first load has not come back yet: the spinner, not the empty text, and creating waits.
    auto* spinner = find<QWidget>("tags.manager.loading");
    ASSERT_TRUE(spinner);
    EXPECT_TRUE(sheet->isLoading());
    EXPECT_TRUE(spinner->isVisibleTo(sheet.get()));
    EXPECT_FALSE(find<QLabel>("tags.manager.none")->isVisibleTo(sheet.get()));
    find<QLineEdit>("item.tag.field")->setText("Reading");
    // "Reading" is a usable name, so only the running load can be keeping the button off. The same
    // text enables it once the load has ended.
    EXPECT_FALSE(find<QAbstractButton>("tags.manager.create")->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->isLoading(); }, 30'000));
    EXPECT_FALSE(spinner->isVisibleTo(sheet.get()));
    EXPECT_TRUE(find<QAbstractButton>("tags.manager.create")->isEnabled());
    // A reload shows it under the rows already there, and they stay.
    sheet->loadTags();
    EXPECT_TRUE(spinner->isVisibleTo(sheet.get()));
    EXPECT_EQ(madeRows().size(), 2u);
    const auto spinnerTop = spinner->mapTo(sheet.get(), QPoint()).y();
    // Positions are taken in the sheet's coordinates, as the rows and the spinner need not share a
    // parent.
    for (auto* row : madeRows()) EXPECT_LT(row->mapTo(sheet.get(), QPoint()).y(), spinnerTop);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->isLoading(); }, 30'000));
    EXPECT_FALSE(spinner->isVisibleTo(sheet.get()));
}

TEST_F(TagManager, ThousandsOfTagsMakeOnlyTheVisibleRowsAndAReloadKeepsThePlace) {
    for (int i = 0; i < 3'000; ++i) {
        char name[16];
        // The number is padded to four digits, so that "Bulk 12" matches 1200 to 1299 and not
        // names such as "Bulk 0012".
        std::snprintf(name, sizeof name, "Bulk %04d", i);
        store->createTag(name);
    }
    open();
    // 3,000 bulk tags and the fixture's two.
    ASSERT_EQ(sheet->allTags().size(), 3'002u);
    auto* list = find<QScrollArea>("tags.manager.list");
    ASSERT_TRUE(list);
    auto* bar = list->verticalScrollBar();
    // Both tags are copied, because the reloads later in the test replace the list they come from.
    const auto first = sheet->allTags().front();
    const auto last = sheet->allTags().back();
    // The rows of the visible part and a few beyond, not one per tag; the list is as tall as all of them.
    EXPECT_LT(madeRows().size(), 40u);
    EXPECT_TRUE(rowOf(first.id));
    EXPECT_FALSE(rowOf(last.id));
    // The scroll range plus the visible height is the height of the whole content. At 36 or more
    // per row, 3,002 rows need at least 108,072, although fewer than 40 of them exist as widgets.
    EXPECT_GE(bar->maximum() + list->viewport()->height(), 3'002 * 36);
    const auto folder = fs::path(TESSARIL_SOURCE_DIR) / "test-artifacts";
    fs::create_directories(folder);
    bar->setValue(bar->maximum() / 2);
    QTest::qWait(10);
    ASSERT_TRUE(sheet->grab().save(QString::fromStdString((folder / "sheet-tags-manager-thousands-middle.png").string())));

    // The last tag is reached by scrolling, fully in view.
    bar->setValue(bar->maximum());
    QTest::qWait(10);
    QWidget* lastRow = rowOf(last.id);
    ASSERT_TRUE(lastRow);
    EXPECT_TRUE(lastRow->isVisible());
    EXPECT_FALSE(rowOf(first.id));
    EXPECT_LT(madeRows().size(), 40u);
    // Top and bottom are both checked against the viewport, since isVisible() is also true for a
    // row that is partly scrolled out.
    EXPECT_GE(lastRow->mapTo(list->viewport(), QPoint(0, 0)).y(), 0);
    EXPECT_LE(lastRow->mapTo(list->viewport(), QPoint(0, lastRow->height())).y(), list->viewport()->height());

    // Renaming it there saves through the shell; the reload that follows leaves the list where it was.
    const int place = bar->value();
    sheet->beginRename(last);
    auto* field = find<QLineEdit>("tags.manager.rename-field");
    ASSERT_TRUE(field);
    EXPECT_TRUE(rowOf(last.id)->isAncestorOf(field));
    // The new name has to sort last as well. Otherwise the row would move away after the reload
    // and the unchanged scroll position would say nothing about it.
    field->setText("Zz last");
    find<QAbstractButton>("tags.manager.save")->click();
    // The new name and the end of the work are awaited together, so the reload is over before the
    // scroll position is compared.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->allTags().back().name == "Zz last" && !sheet->isWorking(); }, 30'000));
    QTest::qWait(10);
    EXPECT_EQ(bar->value(), place);
    ASSERT_TRUE(rowOf(last.id));
    EXPECT_FALSE(find<QLineEdit>("tags.manager.rename-field"));
    // Back in its normal form: the tag symbol and the new name.
    EXPECT_TRUE(rowOf(last.id)->findChild<QLabel*>("tags.manager.tagSymbol"));
    ASSERT_TRUE(rowOf(last.id)->findChild<QLabel*>("tags.manager.name"));
    EXPECT_EQ(rowOf(last.id)->findChild<QLabel*>("tags.manager.name")->toolTip(), "Zz last");

    // A search lists the matching tags from the top, still a screenful of rows; clearing it lists all again.
    auto* search = find<QLineEdit>("tags.manager.search");
    QTest::keyClicks(search, "Bulk 12");
    QTest::qWait(10);
    // The list was scrolled to its end, so a value of 0 shows that the search moved it back to the
    // top.
    EXPECT_EQ(bar->value(), 0);
    EXPECT_TRUE(rowOf(idOf("Bulk 1200")));
    EXPECT_FALSE(rowOf(first.id));
    std::size_t matching = 0;
    // Each comparison adds 0 or 1, which counts the matching tags independently of the rows. The
    // numbers 1200 to 1299 give 100.
    for (const auto& tag : sheet->allTags()) matching += tag.name.find("Bulk 12") != std::string::npos;
    EXPECT_EQ(matching, 100u);
    // Holds exactly when there are no more rows than matches.
    EXPECT_EQ(madeRows().size(), std::min<std::size_t>(matching, madeRows().size()));
    EXPECT_LT(madeRows().size(), 40u);
    // The content height has to follow the search: 100 matches need at least 3,600, with widgets
    // again for a few of them only.
    EXPECT_GE(bar->maximum() + list->viewport()->height(), static_cast<int>(matching) * 36);
    bar->setValue(bar->maximum());
    QTest::qWait(10);
    // The last match gets its row only after scrolling, so the narrowed list also makes its rows
    // as they are needed.
    EXPECT_TRUE(rowOf(idOf("Bulk 1299")));
    search->clear();
    QTest::qWait(10);
    EXPECT_TRUE(rowOf(first.id));
    EXPECT_EQ(bar->value(), 0);
}

TEST_F(TagManager, TheRootViewShowsTheSheetAndPictures) {
    const auto folder = fs::path(TESSARIL_SOURCE_DIR) / "test-artifacts";
    fs::create_directories(folder);
    store->createTag("A rather long tag name for rows");
    for (const auto* language : {"en", "zh-Hans-CN"}) {
        // Language and appearance are set before the views are built, so each pass shows them from
        // the first picture on.
        platform::SettingsStore::standard()->set("appLanguage", language);
        for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
            ui::setCurrentAppearance(appearance);
            // Each of the four passes has a fresh root view and host, so no widget carries over
            // the texts or colours of the pass before.
            QWidget rootView;
            rootView.resize(900, 640);
            ui::RootLayerHost host(*shell, &rootView);
            rootView.show();
            shell->isTagManagerPresented = true;
            host.refresh();
            ASSERT_TRUE(host.layer("layer.tagManager"));
            auto* modal = rootView.findChild<ui::TagManagerModal*>("modal.tags.manager");
            ASSERT_TRUE(modal);
            // Gives names such as sheet-tags-manager-en-dark; with the four endings used below,
            // the passes write 16 pictures in all.
            const std::string name = std::string("sheet-tags-manager-") + (language == std::string("en") ? "en" : "zh") +
                                     "-" + (appearance == ui::ThemeAppearance::light ? "light" : "dark");
            // Taken before the wait runs the event loop, so the picture shows the sheet while its
            // first load is still out.
            ASSERT_TRUE(rootView.grab().save(QString::fromStdString((folder / (name + "-loading.png")).string())));
            ASSERT_TRUE(QTest::qWaitFor([&] { return !modal->isLoading(); }, 30'000));
            modal->findChild<QLineEdit*>("item.tag.field")->setText("cafe");
            QTest::qWait(100);
            ASSERT_TRUE(rootView.grab().save(QString::fromStdString((folder / (name + ".png")).string())));
            for (const auto& tag : modal->allTags())
                if (tag.name == "Unused") modal->beginRename(tag);
            // The draft above also holds "cafe", so this picture shows the duplicate message in
            // the hint row and for the rename at once.
            modal->findChild<QLineEdit*>("tags.manager.rename-field")->setText("cafe");
            QTest::qWait(50);
            ASSERT_TRUE(rootView.grab().save(QString::fromStdString((folder / (name + "-rename-issue.png")).string())));
            // The rename is cancelled first, so the last picture shows the plain empty search
            // result without an open rename.
            modal->findChild<QPushButton*>("tags.manager.rename-cancel")->click();
            modal->findChild<QLineEdit*>("tags.manager.search")->setText("zzz");
            QTest::qWait(50);
            ASSERT_TRUE(modal->findChild<QLabel*>("tags.manager.none"));
            EXPECT_TRUE(modal->findChild<QLabel*>("tags.manager.none")->isVisible());
            ASSERT_TRUE(rootView.grab().save(QString::fromStdString((folder / (name + "-none.png")).string())));
            shell->isTagManagerPresented = false;
            // Clearing the flag and refreshing must remove the layer at once, since the host is
            // asked for it without any wait.
            host.refresh();
            EXPECT_EQ(host.layer("layer.tagManager"), nullptr);
        }
    }
}

}  // namespace
}  // namespace tessaril
