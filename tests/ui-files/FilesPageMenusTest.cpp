// The Files page's context menus: the page menu, the file and folder menus with their tag and meaning
// entries and their tooltips, Open With and the meaning limit.

#include <functional>

#include "tests/ui-files/FilesPageFixture.hpp"
#include "platform/Clock.hpp"
#include "tests/support/ApplicationSandbox.hpp"
#include "ui/browser/OpenWithCache.hpp"
#include "ui/graph/OpenWithChoices.hpp"
#include "ui/kit/Symbols.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;
using ui::files::FilesGalleryView;
using ui::files::FilesPageState;
using test::FilesPage;
using test::entries;
using test::entryNamed;

TEST_F(FilesPage, ThePageMenuOffersCreationViewSortAndImports) {
    language("zh-Hans-CN");
    make({"Sub", "a.pdf"});
    open();
    QApplication::clipboard()->setText("only text");  // no file on the clipboard: no paste entry
    auto menu = view->contextMenu(std::nullopt);
    EXPECT_EQ(entries(*menu), (std::vector<QString>{"新建文件夹", "新建 Markdown 文档", "新建 AI接力", "-", "查看方式>",
                                                    "排序方式>", "-", "导入文件…", "导入文件夹…", "从手机导入"}));
    // "新建文件夹" asks for the name starting from the default one, whatever the top bar's prompt was left with.
    {
        ui::files::FilesPageActionsView bar(*shell, false, view.get());
        bar.newFolderPrompt()->nameField()->setText("Plans");
        menu->actions()[0]->trigger();
        QDialog* asked = view->newFolderPrompt();
        ASSERT_TRUE(asked);
        EXPECT_NE(asked, static_cast<QDialog*>(bar.newFolderPrompt()));
        auto* name = asked->findChild<QLineEdit*>("files.newFolder.name");
        ASSERT_TRUE(name);
        EXPECT_EQ(name->text(), "新建文件夹");
        asked->reject();
    }
    // Every entry of the page menu carries its icon, the relay's included; paste and share come without.
    for (QAction* action : menu->actions())
        if (!action->isSeparator()) EXPECT_FALSE(action->icon().isNull()) << action->text().toStdString();
    // Sorts: manual first with its separator; the current field checked; choosing it again reverses.
    auto* sorts = menu->findChild<QMenu*>("files.menu.sort");
    ASSERT_TRUE(sorts);
    EXPECT_EQ(entries(*sorts), (std::vector<QString>{"手动排序", "-", "名称", "修改时间", "创建时间", "大小", "类型"}));
    entryNamed(*sorts, "大小")->trigger();
    EXPECT_EQ(state->sortField(), FileBrowserSortField::size);
    EXPECT_EQ(state->sortDirection(), BrowserSortDirection::descending);
    menu = view->contextMenu(std::nullopt);
    sorts = menu->findChild<QMenu*>("files.menu.sort");
    EXPECT_TRUE(entryNamed(*sorts, "大小")->isChecked());
    entryNamed(*sorts, "大小")->trigger();
    EXPECT_EQ(state->sortDirection(), BrowserSortDirection::ascending);
    // View mode through its submenu.
    auto* views = menu->findChild<QMenu*>("files.menu.viewMode");
    ASSERT_TRUE(views);
    entryNamed(*views, QString::fromStdString(L10n::localizedString("List View", "zh-Hans")))->trigger();
    EXPECT_EQ(state->viewMode(), ui::browser::FilesViewMode::list);
    // A note being created, a relay being made: their entries stay, disabled.
    shell->isCreatingNote = true;
    shell->isCreatingRelay = true;
    menu = view->contextMenu(std::nullopt);
    EXPECT_EQ(entries(*menu)[1], "新建 Markdown 文档(off)");
    EXPECT_EQ(entries(*menu)[2], "新建 AI接力(off)");
    shell->isCreatingRelay = false;
    // The relay entry opens the relay dialog's flag and clears its last error.
    shell->relayCreationError = std::string("old failure");
    menu = view->contextMenu(std::nullopt);
    menu->actions()[2]->trigger();
    EXPECT_TRUE(shell->isRelayCreationPresented());
    EXPECT_FALSE(shell->relayCreationError());
    // A filter on: the sort menu has no manual entry.
    searchFacet(*shell).setFavoritesOnly(true);
    menu = view->contextMenu(std::nullopt);
    EXPECT_EQ(entries(*menu->findChild<QMenu*>("files.menu.sort")).front(), "名称");
    searchFacet(*shell).setFavoritesOnly(false);
    // A file on the clipboard and a selection: paste, then the share entry.
    const fs::path outside = root / "outside.txt";
    test::writeFile(outside, "from the clipboard");
    auto* data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(QString::fromStdString(outside.string()))});
    QApplication::clipboard()->setMimeData(data);
    view->selectEntry(view->visibleSelectionIDs().front());
    menu = view->contextMenu(std::nullopt);
    const auto shown = entries(*menu);
    ASSERT_EQ(shown.size(), 14u);
    EXPECT_EQ(shown[10], "-");
    EXPECT_EQ(shown[11], "粘贴");
    EXPECT_EQ(shown[12], "-");
    menu->actions()[11]->trigger();
    waitIdle();
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/x/outside.txt"));
    // "导入文件…" opens the panel for files; choosing two imports them into the folder shown.
    const fs::path second = root / "second.txt";
    test::writeFile(second, "second");
    view->contextMenu(std::nullopt)->actions()[7]->trigger();
    ASSERT_TRUE(view->importPanel());
    EXPECT_EQ(view->importPanel()->fileMode(), QFileDialog::ExistingFiles);
    EXPECT_EQ(view->importPanel()->windowTitle(), "添加文件到 Tessaril");
    EXPECT_EQ(view->importPanel()->labelText(QFileDialog::Accept), "添加");
    // The first panel opens in the home folder, whatever folder the app was started from.
    const auto panelFolder = [&] { return fs::path(view->importPanel()->directory().absolutePath().toStdString()); };
    EXPECT_EQ(panelFolder(), fs::path(QDir::homePath().toStdString()));
    EXPECT_NE(panelFolder(), fs::current_path());
    emit view->importPanel()->filesSelected({QString::fromStdString(second.string())});
    waitIdle();
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/x/second.txt"));
    // The next one opens where that choice came from.
    view->importPanel()->close();
    view->contextMenu(std::nullopt)->actions()[7]->trigger();
    ASSERT_TRUE(view->importPanel());
    EXPECT_EQ(panelFolder(), fs::path(root.path()));
    // A file chosen from inside the folder it would go into stays one file.
    const auto countIn = [&](const fs::path& folder) {
        return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
    };
    const auto before = countIn(store->filesURL() / "inbox/x");
    emit view->importPanel()->filesSelected({QString::fromStdString((store->filesURL() / "inbox/x/second.txt").string())});
    waitIdle();
    EXPECT_EQ(countIn(store->filesURL() / "inbox/x"), before);
    view->importPanel()->close();
    view->contextMenu(std::nullopt)->actions()[8]->trigger();
    ASSERT_TRUE(view->importPanel());
    EXPECT_EQ(view->importPanel()->fileMode(), QFileDialog::Directory);
    EXPECT_EQ(view->importPanel()->windowTitle(), "添加文件夹到 Tessaril");
    view->importPanel()->close();
    // A vault gone by the time files are chosen is told in the status line; without a vault no panel opens and
    // nothing is said.
    view->presentImportPanel(false);
    ASSERT_TRUE(view->importPanel());
    const auto vault = shell->store;
    shell->store = nullptr;
    emit view->importPanel()->filesSelected({QString::fromStdString(second.string())});
    EXPECT_EQ(shell->importStatusText(), L10n::localizedString("文件库尚未就绪，请稍后重试", L10n::currentLanguageCode()));
    view->importPanel()->close();
    shell->importStatus = std::nullopt;
    view->presentImportPanel(false);
    EXPECT_FALSE(view->importPanel());
    EXPECT_FALSE(shell->importStatusText());
    shell->store = vault;
}

// The tag and meaning entries say in the app's bubble what they do, or why they are off, while the pointer
// is on them; an entry without a text shows none, and the bubble goes with the menu.
// The page menu's two submenus: the current view mode checked; each filter (favourites, recent, a tag) drops
// the manual order with its separator; "名称" after "大小" sorts ascending, "大小" after "名称" descending.
TEST_F(FilesPage, ThePageMenusViewAndSortSubmenusFollowThePage) {
    language("zh-Hans-CN");
    make({"a.pdf"});
    open();
    for (const auto mode : {ui::browser::FilesViewMode::list, ui::browser::FilesViewMode::grid}) {
        state->setViewMode(mode);
        auto menu = view->contextMenu(std::nullopt);
        auto* views = menu->findChild<QMenu*>("files.menu.viewMode");
        ASSERT_TRUE(views);
        ASSERT_EQ(views->actions().size(), 2);
        EXPECT_EQ(views->actions()[0]->isChecked(), mode == ui::browser::FilesViewMode::grid);
        EXPECT_EQ(views->actions()[1]->isChecked(), mode == ui::browser::FilesViewMode::list);
    }
    struct Filter {
        const char* what;
        std::function<void(bool)> set;
    };
    auto& facet = searchFacet(*shell);
    const std::vector<Filter> filters = {
        {"favourites", [&](bool on) { facet.setFavoritesOnly(on); }},
        {"recent", [&](bool on) { facet.setRecentOnly(on); }},
        {"a tag", [&](bool on) { facet.setSelectedFilterTagIDs(on ? std::set<std::string>{"t"} : std::set<std::string>{}); }},
    };
    for (const auto& filter : filters) {
        SCOPED_TRACE(filter.what);
        filter.set(true);
        auto menu = view->contextMenu(std::nullopt);
        EXPECT_EQ(entries(*menu->findChild<QMenu*>("files.menu.sort")),
                  (std::vector<QString>{"名称", "修改时间", "创建时间", "大小", "类型"}));
        filter.set(false);
    }
    struct Choice {
        const char* title;
        FileBrowserSortField field;
        BrowserSortDirection direction;
    };
    for (const Choice& choice : {Choice{"大小", FileBrowserSortField::size, BrowserSortDirection::descending},
                                 Choice{"名称", FileBrowserSortField::name, BrowserSortDirection::ascending},
                                 Choice{"大小", FileBrowserSortField::size, BrowserSortDirection::descending},
                                 Choice{"手动排序", FileBrowserSortField::manual, BrowserSortDirection::ascending}}) {
        auto menu = view->contextMenu(std::nullopt);
        auto* sorts = menu->findChild<QMenu*>("files.menu.sort");
        entryNamed(*sorts, choice.title)->trigger();
        EXPECT_EQ(state->sortField(), choice.field) << choice.title;
        EXPECT_EQ(state->sortDirection(), choice.direction) << choice.title;
        menu = view->contextMenu(std::nullopt);
        EXPECT_TRUE(entryNamed(*menu->findChild<QMenu*>("files.menu.sort"), choice.title)->isChecked()) << choice.title;
    }
}

TEST_F(FilesPage, TheMetadataEntriesExplainThemselvesInTheAppsBubble) {
    language("zh-Hans-CN");
    make({"a.pdf"});
    open();
    const auto ids = view->visibleSelectionIDs();
    ASSERT_EQ(ids.size(), 1u);
    view->selectEntry(ids[0]);
    auto& presenter = ui::TooltipPresenter::shared();
    const struct {
        std::vector<std::string> tags;
        const char* entry;
        const char* tooltip;  // nullptr: none
    } rows[] = {{{}, "复制我的定义", "此文件没有我的定义"},
                {{}, "复制标签", "此文件没有标签"},
                {{"t1"}, "复制标签", "复制此文件的标签"},
                {{}, "调整标签…", nullptr}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.entry);
        std::map<std::string, std::set<std::string>> tags;
        if (!row.tags.empty()) tags[ids[0].substr(5)] = std::set<std::string>(row.tags.begin(), row.tags.end());
        shell->itemTagIDs = tags;
        auto menu = view->contextMenu(ids[0]);
        menu->popup(view->mapToGlobal(QPoint(20, 20)));
        QApplication::processEvents();
        QAction* action = entryNamed(*menu, QString::fromStdString(L10n::localizedString(row.entry, "zh-Hans")));
        ASSERT_TRUE(action);
        const QPoint at = menu->actionGeometry(action).center();
        QMouseEvent move(QEvent::MouseMove, at, menu->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(menu.get(), &move);
        if (row.tooltip) {
            EXPECT_TRUE(presenter.isShowing());
            EXPECT_EQ(presenter.owner(), menu.get());
            EXPECT_EQ(presenter.shownText().toStdString(), L10n::localizedString(row.tooltip, "zh-Hans"));
            EXPECT_EQ(ui::menuItemTooltip(action), presenter.shownText());
            // Beside the pointer: centred on it unless the screen's edge pushes it.
            const QRect bubble = presenter.bubble()->geometry();
            EXPECT_TRUE(bubble.top() > menu->mapToGlobal(at).y() || bubble.bottom() < menu->mapToGlobal(at).y());
        } else {
            EXPECT_FALSE(presenter.isShowing());
        }
        menu->hide();
        QApplication::processEvents();
        EXPECT_FALSE(presenter.isShowing());
    }
}

TEST_F(FilesPage, FileAndFolderMenusFollowTheSelection) {
    language("zh-Hans-CN");
    make({"Sub", "a.pdf", "b.pdf"});
    open();
    // The desktop's file manager stands where the key names Finder.
    const QString finder = QString::fromStdString(L10n::localizedString("在 Finder 中显示", "zh-Hans"));
    state->setSortField(FileBrowserSortField::name);
    state->setSortDirection(BrowserSortDirection::ascending);
    const auto ids = view->visibleSelectionIDs();  // Sub, a.pdf, b.pdf
    const std::string a = ids[1], b = ids[2];
    view->selectEntry(a);
    auto menu = view->contextMenu(a);
    auto shown = entries(*menu);
    // The share entry's title is the sharing menu's own.
    ASSERT_EQ(shown.size(), 18u);
    shown[10] = "share>";
    EXPECT_EQ(shown, (std::vector<QString>{"打开", "打开方式>", finder, "-", "重命名", "制作副本", "快速预览",
                                           "显示简介", "-", "复制", "share>", "-", "调整标签…", "复制我的定义(off)",
                                           "复制标签(off)", "-", "移动…", "移到回收站"}));
    EXPECT_TRUE(menu->findChild<QAction*>("browser.info.file"));
    // "调整标签…" asks the file-metadata sheet for the clicked file.
    entryNamed(*menu, "调整标签…")->trigger();
    ASSERT_TRUE(shell->fileMetadataRequest());
    EXPECT_EQ(shell->fileMetadataRequest()->mode, FileMetadataRequest::Mode::adjustTags);
    EXPECT_EQ(shell->fileMetadataRequest()->itemIDs, std::vector<std::string>{a.substr(5)});
    shell->fileMetadataRequest = std::nullopt;
    // Two files selected: no rename or duplicate; the tag commands and manual links act on both.
    view->selection().select(b, ids, {false, true});
    menu = view->contextMenu(a);
    shown = entries(*menu);
    EXPECT_FALSE(entryNamed(*menu, "重命名"));
    EXPECT_FALSE(entryNamed(*menu, "复制我的定义"));
    EXPECT_TRUE(menu->findChild<QAction*>("browser.info.selection"));
    ASSERT_TRUE(entryNamed(*menu, "建立手动连接"));
    entryNamed(*menu, "调整标签…")->trigger();
    ASSERT_TRUE(shell->fileMetadataRequest());
    EXPECT_EQ(shell->fileMetadataRequest()->itemIDs, (std::vector<std::string>{a.substr(5), b.substr(5)}));
    shell->fileMetadataRequest = std::nullopt;
    // With the folder in the selection the tag and link commands go.
    view->selection().select(ids[0], ids, {false, true});
    menu = view->contextMenu(a);
    EXPECT_FALSE(entryNamed(*menu, "调整标签…"));
    EXPECT_FALSE(entryNamed(*menu, "建立手动连接"));
    // A right click outside the selection: the single-file menu of that file, the selection kept as it is
    // until the click selects the file.
    view->selectEntry(a);
    menu = view->contextMenu(b);
    EXPECT_TRUE(entryNamed(*menu, "重命名"));
    // Copied tags of a file: "粘贴标签" in another file's menu, asking for a paste onto it.
    shell->itemTagIDs = std::map<std::string, std::set<std::string>>{{a.substr(5), {"t1"}}};
    menu = view->contextMenu(a);
    EXPECT_TRUE(entryNamed(*menu, "复制标签")->isEnabled());
    EXPECT_FALSE(entryNamed(*menu, "粘贴标签"));
    // Folder menus: single, then within a multiple selection.
    view->selectEntry(ids[0]);
    menu = view->contextMenu(ids[0]);
    shown = entries(*menu);
    shown[9] = "share>";
    EXPECT_EQ(shown, (std::vector<QString>{"打开", finder, "-", "重命名", "制作副本", "快速预览", "显示简介", "-",
                                           "复制", "share>", "-", "移动…", "移到回收站"}));
    view->selection().select(a, ids, {false, true});
    menu = view->contextMenu(ids[0]);
    shown = entries(*menu);
    shown[5] = "share>";
    EXPECT_EQ(shown, (std::vector<QString>{finder, "快速预览", "显示简介", "-", "复制", "share>", "-", "移动…",
                                           "移到回收站"}));
    // An entry that is no longer listed gives the page menu.
    EXPECT_EQ(entries(*view->contextMenu(std::string("file:gone"))).front(), "新建文件夹");
}

// What the in-app clipboard holds decides the paste entry of a file menu: tags give "粘贴标签" alone, a
// meaning "粘贴我的定义" alone. A paste asks the file-metadata sheet for the clicked file, or in the menu of a
// selection for every selected file, with the clipboard's version; a clipboard that changed kind after the
// menu was built makes the entry do nothing.
TEST_F(FilesPage, ThePasteEntryFollowsTheClipboardAndPastesOntoTheMenusFiles) {
    language("zh-Hans-CN");
    make({"a.pdf", "b.pdf", "c.pdf"});
    open();
    state->setSortField(FileBrowserSortField::name);
    state->setSortDirection(BrowserSortDirection::ascending);
    const auto ids = view->visibleSelectionIDs();  // a.pdf, b.pdf, c.pdf
    ASSERT_EQ(ids.size(), 3u);
    const std::string a = ids[0].substr(5), b = ids[1].substr(5), c = ids[2].substr(5);
    using Kind = CopiedFileMetadata::Kind;
    using Mode = FileMetadataRequest::Mode;
    const CopiedFileMetadata tags{Kind::tags, a, "", {"t1"}, "version-tags"};
    const CopiedFileMetadata meaning{Kind::meaning, a, "A meaning of a", {}, "version-meaning"};
    const struct {
        const char* what;
        CopiedFileMetadata copied;
        bool selection;      // b and c selected, else b alone
        bool changedBefore;  // the clipboard holds the other kind when the entry is chosen
        const char* offered;
        const char* absent;
        Mode mode;
        std::optional<std::string> text;
    } rows[] = {
        {"tags, one file", tags, false, false, "粘贴标签", "粘贴我的定义", Mode::pasteTags, std::nullopt},
        {"meaning, one file", meaning, false, false, "粘贴我的定义", "粘贴标签", Mode::pasteMeaning, "A meaning of a"},
        {"tags, two files", tags, true, false, "粘贴标签", "粘贴我的定义", Mode::pasteTags, std::nullopt},
        {"meaning, two files", meaning, true, false, "粘贴我的定义", "粘贴标签", Mode::pasteMeaning, "A meaning of a"},
        {"tags, then a meaning copied", tags, false, true, "粘贴标签", "粘贴我的定义", Mode::pasteTags, std::nullopt},
        {"meaning, then tags copied", meaning, true, true, "粘贴我的定义", "粘贴标签", Mode::pasteMeaning, std::nullopt},
    };
    const auto title = [](const char* key) { return QString::fromStdString(L10n::localizedString(key, "zh-Hans")); };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        shell->copiedFileMetadata = row.copied;
        shell->fileMetadataRequest = std::nullopt;
        view->selectEntry(ids[1]);
        if (row.selection) view->selection().select(ids[2], ids, {false, true});
        auto menu = view->contextMenu(ids[1]);
        EXPECT_FALSE(entryNamed(*menu, title(row.absent)));
        QAction* paste = entryNamed(*menu, title(row.offered));
        ASSERT_TRUE(paste);
        EXPECT_TRUE(paste->isEnabled());
        // The copy entries belong to the menu of one file.
        EXPECT_EQ(entryNamed(*menu, title("复制标签")) != nullptr, !row.selection);
        if (row.changedBefore) shell->copiedFileMetadata = row.copied.kind == Kind::tags ? meaning : tags;
        paste->trigger();
        if (row.changedBefore) {
            EXPECT_FALSE(shell->fileMetadataRequest());
            continue;
        }
        ASSERT_TRUE(shell->fileMetadataRequest());
        const auto& request = *shell->fileMetadataRequest();
        EXPECT_EQ(request.mode, row.mode);
        EXPECT_EQ(request.itemIDs, row.selection ? (std::vector<std::string>{b, c}) : std::vector<std::string>{b});
        EXPECT_EQ(request.clipboardVersion, std::optional<std::string>(row.copied.version));
        EXPECT_EQ(request.meaning, row.text);
    }
    // An empty clipboard offers neither.
    shell->copiedFileMetadata = std::nullopt;
    view->selectEntry(ids[1]);
    auto menu = view->contextMenu(ids[1]);
    EXPECT_FALSE(entryNamed(*menu, title("粘贴标签")));
    EXPECT_FALSE(entryNamed(*menu, title("粘贴我的定义")));
    shell->fileMetadataRequest = std::nullopt;
}

// "打开方式" of a file: the default application by name (or "用默认应用打开" without one), a separator, every
// other application once (or the disabled "没有其他可用应用"), a separator and "选择其他应用…". A file that
// cannot be resolved in the vault has no applications.
TEST_F(FilesPage, TheOpenWithSubmenuListsTheDefaultThenTheOtherApplications) {
    language("zh-Hans-CN");
    ASSERT_TRUE(test::ApplicationSandbox::shared().replace(
        {{"Alph.desktop", "Alpha Editor", "true %f", "text/plain;", ""},
         {"Beta.desktop", "Beta Viewer", "true %f", "text/plain;", ""}},
        {{"text/plain", "Beta.desktop"}}));
    make({"a.txt"});
    const auto title = [](const char* key) { return QString::fromStdString(L10n::localizedString(key, "zh-Hans")); };
    const std::vector<std::string> beta{"Beta Viewer"};
    const QString byDefault = QString::fromStdString(
        L10n::fillPlaceholders(L10n::localizedTemplate("graph.defaultApp", "zh-Hans", beta), beta));
    const struct {
        const char* what;
        bool resolves;
        std::vector<QString> shown;
    } rows[] = {
        {"a file with applications", true,
         {byDefault, "-", "Alpha Editor", "-", title("选择其他应用…")}},
        {"a file outside the vault", false,
         {title("用默认应用打开"), "-", title("没有其他可用应用") + "(off)", "-", title("选择其他应用…")}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh page: its own cache of choices.
        shell->dragExportRootURL = row.resolves ? std::optional<fs::path>(store->filesURL()) : std::nullopt;
        open();
        const auto ids = view->visibleSelectionIDs();
        ASSERT_EQ(ids.size(), 1u);
        view->selectEntry(ids[0]);
        auto menu = view->contextMenu(ids[0]);
        auto* openWith = menu->findChild<QMenu*>("files.openWithMenu");
        ASSERT_TRUE(openWith);
        EXPECT_EQ(openWith->title(), title("打开方式"));
        EXPECT_EQ(entries(*openWith), row.shown);
    }
    shell->dragExportRootURL = store->filesURL();
}

// A right click on a file outside the selection: its copy and reveal commands take that file alone, and the
// selection stays as it was.
// The whole file menu of a multiple selection: no rename, duplicate or single-file metadata entries; the
// tag command and manual links only while every selected entry is a file.
TEST_F(FilesPage, AMultipleSelectionsFileMenuHoldsItsEntriesInOrder) {
    language("zh-Hans-CN");
    make({"Sub", "a.pdf", "b.pdf"});
    open();
    state->setSortField(FileBrowserSortField::name);
    state->setSortDirection(BrowserSortDirection::ascending);
    const QString finder = QString::fromStdString(L10n::localizedString("在 Finder 中显示", "zh-Hans"));
    const auto ids = view->visibleSelectionIDs();  // Sub, a.pdf, b.pdf
    struct Case {
        const char* what;
        std::vector<std::size_t> selected;
        std::vector<QString> shown;
    };
    const std::vector<Case> cases = {
        {"two files", {1, 2},
         {"打开", "打开方式>", finder, "-", "快速预览", "显示简介", "-", "复制", "share>", "-", "调整标签…", "建立手动连接",
          "-", "移动…", "移到回收站"}},
        {"a folder and a file", {0, 1},
         {"打开", "打开方式>", finder, "-", "快速预览", "显示简介", "-", "复制", "share>", "-", "移动…", "移到回收站"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        view->clearSelection();
        for (const auto index : c.selected) view->selection().select(ids[index], ids, {false, true});
        auto menu = view->contextMenu(ids[1]);
        auto shown = entries(*menu);
        for (auto& title : shown)
            if (title.endsWith('>') && title != "打开方式>") title = "share>";
        EXPECT_EQ(shown, c.shown);
    }
}

TEST_F(FilesPage, ACommandOfAnUnselectedFilesMenuActsOnThatFileAlone) {
    language("zh-Hans-CN");
    make({"a.pdf", "b.pdf", "c.pdf"});
    open();
    state->setSortField(FileBrowserSortField::name);
    state->setSortDirection(BrowserSortDirection::ascending);
    const auto ids = view->visibleSelectionIDs();  // a.pdf, b.pdf, c.pdf
    ASSERT_EQ(ids.size(), 3u);
    view->selectEntry(ids[0]);
    view->selection().select(ids[1], ids, {false, true});
    ASSERT_EQ(view->selection().ids.size(), 2u);
    std::vector<std::vector<fs::path>> revealed;
    shell->revealFiles = [&](const std::vector<fs::path>& urls) { revealed.push_back(urls); };
    const QString finder = QString::fromStdString(L10n::localizedString("在 Finder 中显示", "zh-Hans"));
    const fs::path c = store->filesURL() / "inbox/x/c.pdf";
    auto menu = view->contextMenu(ids[2]);
    ASSERT_TRUE(entryNamed(*menu, finder));
    entryNamed(*menu, finder)->trigger();
    EXPECT_EQ(revealed, (std::vector<std::vector<fs::path>>{{c}}));
    QApplication::clipboard()->clear();
    entryNamed(*menu, "复制")->trigger();
    waitIdle();
    const QMimeData* copied = QApplication::clipboard()->mimeData();
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->urls(), (QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString(c.string()))}));
    EXPECT_EQ(view->selection().ids.size(), 2u);
    shell->revealFiles = {};
}

// "在所在文件夹中显示" is offered for one file while a favourites, recent or tag filter narrows the page; it
// lifts the filter and opens the file's folder.
TEST_F(FilesPage, ShowingAFileInItsFolderIsOfferedOnlyUnderAFilter) {
    language("zh-Hans-CN");
    make({"a.pdf", "b.pdf"});
    open();
    const QString inFolder = QString::fromStdString(L10n::localizedString("在所在文件夹中显示", "zh-Hans"));
    auto items = shell->items();
    for (auto& item : items) item.isFavorite = true;
    shell->items = items;
    const auto ids = view->visibleSelectionIDs();
    ASSERT_EQ(ids.size(), 2u);
    view->selectEntry(ids[0]);
    EXPECT_FALSE(entryNamed(*view->contextMenu(ids[0]), inFolder));
    searchFacet(*shell).setFavoritesOnly(true);
    QTest::qWait(20);
    ASSERT_EQ(view->visibleSelectionIDs().size(), 2u);
    view->selectEntry(ids[0]);
    view->selection().select(ids[1], view->visibleSelectionIDs(), {false, true});
    EXPECT_FALSE(entryNamed(*view->contextMenu(ids[0]), inFolder));  // not for a selection of several
    view->selectEntry(ids[0]);
    auto menu = view->contextMenu(ids[0]);
    ASSERT_TRUE(entryNamed(*menu, inFolder));
    shell->currentDirectory = "inbox";
    entryNamed(*menu, inFolder)->trigger();
    EXPECT_FALSE(shell->hasActiveItemFilter());
    EXPECT_EQ(shell->currentDirectory(), "inbox/x");
}

// The file menu's Open With choices come from the page's cache: one desktop query per file version, kept
// while the menu is opened again.
// The Open With menus list the default application apart and every other application once, where it first
// came.
TEST(OpenWithChoicesTest, TheDefaultStandsApartAndEachOtherApplicationAppearsOnce) {
    const auto app = [](const char* id) { return platform::ApplicationInfo{id, id, {}, {}}; };
    const auto ids = [](const ui::OpenWithChoices& choices) {
        std::vector<std::string> result;
        for (const auto& application : choices.otherApplications) result.push_back(application.id);
        return result;
    };
    const auto a = app("a.desktop"), b = app("b.desktop"), c = app("c.desktop");
    const std::vector<std::tuple<std::optional<platform::ApplicationInfo>, std::vector<platform::ApplicationInfo>,
                                 std::vector<std::string>>>
        cases{
            {a, {a, b, a, c, b}, {"b.desktop", "c.desktop"}},
            {std::nullopt, {b, a, b}, {"b.desktop", "a.desktop"}},
            {c, {}, {}},
        };
    for (const auto& [fallback, applications, expected] : cases) {
        const auto choices = ui::OpenWithChoices::make(fallback, applications);
        EXPECT_EQ(choices.defaultApplication, fallback);
        EXPECT_EQ(ids(choices), expected);
    }
}

TEST_F(FilesPage, TheOpenWithChoicesAreKeptPerFileVersion) {
    make({"a.txt", "b.txt"});
    open();
    const auto idOf = [&](const std::string& name) {
        for (const auto& entry : view->visibleEntries())
            if (!entry.isFolder() && entry.item().name == name) return entry.selectionID();
        ADD_FAILURE() << name;
        return std::string();
    };
    const auto openWithMenu = [&](const std::string& name) {
        auto menu = view->contextMenu(idOf(name));
        EXPECT_TRUE(menu && menu->findChild<QMenu*>("files.openWithMenu")) << name;
    };
    openWithMenu("a.txt");
    EXPECT_EQ(view->openWithCache().size(), 1u);
    openWithMenu("a.txt");
    EXPECT_EQ(view->openWithCache().size(), 1u);
    openWithMenu("b.txt");
    EXPECT_EQ(view->openWithCache().size(), 2u);
    // A new version of a.txt is another file to ask about.
    test::writeFile(store->filesURL() / "inbox/x/a.txt", "changed content of a");
    reload();
    QTest::qWait(20);
    openWithMenu("a.txt");
    EXPECT_EQ(view->openWithCache().size(), 3u);
}

// The choices of one file version are asked for once a minute; a full cache of 128 is emptied before the next.
TEST(OpenWithCacheTest, ChoicesLiveAMinutePerFileVersionAndAFullCacheStartsOver) {
    platform::FakeClock clock;
    ui::OpenWithCache cache(clock);
    int computed = 0;
    const auto compute = [&] {
        ++computed;
        return ui::OpenWithChoices{};
    };
    VaultItem item;
    item.id = "one";
    item.contentVersion = 1;
    item.managedPath = "inbox/a.pdf";
    cache.options(item, compute);
    clock.advance(std::chrono::seconds(59));
    cache.options(item, compute);
    EXPECT_EQ(computed, 1);
    clock.advance(std::chrono::seconds(1));
    cache.options(item, compute);
    EXPECT_EQ(computed, 2);
    for (const auto& changed : {std::pair<int, std::string>{2, "inbox/a.pdf"}, {2, "inbox/moved/a.pdf"}}) {
        VaultItem other = item;
        other.contentVersion = changed.first;
        other.managedPath = changed.second;
        const int before = computed;
        cache.options(other, compute);
        EXPECT_EQ(computed, before + 1) << changed.second;
    }
    for (int i = 3; i < 128; ++i) {
        VaultItem other = item;
        other.id = "file-" + std::to_string(i);
        cache.options(other, compute);
    }
    EXPECT_EQ(cache.size(), 128u);
    VaultItem last = item;
    last.id = "the-129th";
    cache.options(last, compute);
    EXPECT_EQ(cache.size(), 1u);
}

TEST(FilesPageMeanings, CopyingAMeaningNeedsTextOfAtMost256Characters) {
    struct Case {
        std::string meaning;
        bool copies;
        std::string tooltip;
    };
    const std::string wide = "定";  // one character, three bytes
    std::string w256, w257;
    for (int i = 0; i < 256; ++i) w256 += wide;
    w257 = w256 + wide;
    for (const auto& c : std::vector<Case>{{w256, true, "复制此文件的我的定义"},
                                           {w257, false, "定义超过 256 字，请先修改"},
                                           {" \n\t ", false, "此文件没有我的定义"},
                                           {std::string(300, ' '), false, "定义超过 256 字，请先修改"},
                                           {"e\xCC\x81", true, "复制此文件的我的定义"}}) {
        EXPECT_EQ(ui::files::meaningCanBeCopied(c.meaning), c.copies) << c.meaning.size();
        EXPECT_EQ(ui::files::meaningCopyTooltipKey(c.meaning), c.tooltip) << c.meaning.size();
    }
}

// The menus' icons are 18-point squares; the folder import's tray is drawn 2 points taller than it fits.
TEST_F(FilesPage, TheFolderImportIconStandsTallerThanItsFittedTray) {
    const auto inkRows = [](const QImage& image) {
        int first = image.height(), last = -1;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y).alpha() > 40) {
                    first = std::min(first, y);
                    last = std::max(last, y);
                }
        return last - first + 1;
    };
    const QImage icon = ui::files::filesMenuIcon("tray.full").pixmap(QSize(18, 18), 2.0).toImage();
    ASSERT_EQ(icon.size(), QSize(36, 36));
    const QImage fitted = ui::Symbols::pixmap("tray.full", 18, Qt::black, 2.0, 1.6).toImage();
    const int plain = inkRows(fitted);
    ASSERT_GT(plain, 10);
    // 20 points of height for 18: about a ninth taller, centred on the same middle.
    EXPECT_NEAR(inkRows(icon), plain * 20.0 / 18.0, 2.0);
}

}  // namespace
}  // namespace tessaril
