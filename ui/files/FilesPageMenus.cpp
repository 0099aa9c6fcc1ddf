// The Files page's context menus (page background, file, folder, with Open With and the tag and meaning
// commands), the import panel and the phone-import popover they open, and the Quick-tag confirmation.

#include <QAbstractItemView>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QVBoxLayout>

#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/Clock.hpp"
#include "sharing/phone/PhoneImportModel.hpp"
#include "ui/files/FilesGalleryView.hpp"
#include "ui/files/FilesPageActions.hpp"
#include "ui/browser/VirtualFileBrowser.hpp"
#include "ui/kit/CreationMenuIcons.hpp"
#include "ui/kit/OpenPanelPlace.hpp"
#include "ui/kit/PanelFocusReturn.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/sharing/PhoneImportPopover.hpp"
#include "ui/sharing/ShareViews.hpp"  // sharing ui

namespace tessaril::ui::files {

namespace fs = std::filesystem;

namespace {

// The language is read on every call, so a menu built after a language switch gets its texts in
// the new language.
std::string key(const char* name) { return L10n::localizedString(name, L10n::currentLanguageCode()); }
QString text(const char* name) { return QString::fromStdString(key(name)); }

// An 18 × 18 menu icon of a symbol, tinted for the menu; "doc.on.doc" a little smaller, "tray.full" a little
// taller, the creation entries as every creation menu draws them, nothing for a name the symbol table does not
// know.
QIcon menuSymbolImage(const char* name) {
    // These two names go to the creation icons before the table lookup, so they get an icon
    // whether or not the symbol table knows them.
    const std::string_view symbol(name);
    if (symbol == "AIRelayHandshake") return relayMenuIcon(palette::primaryText());
    if (symbol == "square.and.pencil") return newNoteMenuIcon(palette::primaryText());
    if (!Symbols::exists(name)) return {};
    const double size = symbol == "doc.on.doc" ? 16 : 18;
    const QRectF canvas(0, 0, 18, 18);
    // The pixmap holds 36 × 36 device pixels at ratio 2, so the painter below works in 18 × 18
    // coordinates and the icon stays sharp on dense screens.
    QPixmap pixmap(QSize(18, 18) * 2);
    pixmap.setDevicePixelRatio(2);
    // A new pixmap starts with undefined contents, so it has to be cleared before a symbol is
    // painted on part of it.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    if (symbol == "tray.full") {
        // The tray is drawn 2 points taller than its fitted size, centred on the same middle.
        painter.translate(canvas.center());
        painter.scale(1, (size + 2) / size);
        painter.translate(-canvas.center());
    }
    Symbols::paint(painter, canvas, name, size, palette::primaryText(), 1.6);
    // Painting has to end before the pixmap is copied into the icon, because an active painter
    // still holds the pixmap.
    painter.end();
    return QIcon(pixmap);
}

// `title` is a localization key, not display text. The menu is the connection's context, so
// `action` is held by the connection and goes away with the menu. `enabled` is fixed here and does
// not follow later changes of state.
QAction* addEntry(QMenu& menu, const char* title, std::function<void()> action, bool enabled = true) {
    QAction* entry = menu.addAction(text(title));
    entry->setEnabled(enabled);
    QObject::connect(entry, &QAction::triggered, &menu, [action = std::move(action)] { action(); });
    return entry;
}

// Counts what a reader sees as characters. Each boundary after position 0 closes one, and the
// finder returns -1 at the end. An "e" followed by a combining accent has its only boundary at 2,
// so it counts as 1; an empty string counts as 0.
int graphemeCount(const QString& value) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, value);
    int count = 0;
    while (finder.toNextBoundary() > 0) ++count;
    return count;
}

}  // namespace

// The same argument list chooses the template and fills it, in the order count, then tag name:
// three items dropped on "Work" give {"3", "Work"}. Translations have to keep to that order.
std::string quickTagConfirmationTitle(const PendingQuickTagDrop& drop) {
    const std::vector<std::string> arguments{std::to_string(drop.itemIDs.size()), drop.tagName};
    return L10n::fillPlaceholders(L10n::localizedTemplate("files.confirmAddTag", L10n::currentLanguageCode(), arguments),
                                  arguments);
}

// Blankness is judged on the trimmed text but the length on the whole text, so surrounding spaces
// count toward the limit. Exactly 256 characters pass and 257 do not.
bool meaningCanBeCopied(const std::string& meaning) {
    const QString value = QString::fromStdString(meaning);
    return !value.trimmed().isEmpty() && graphemeCount(value) <= 256;
}

// Returns a localization key, which the caller still has to look up. The length is tested first,
// so 300 spaces are reported as too long rather than as missing. The last key has to be reached
// exactly when meaningCanBeCopied is true, or the tooltip would contradict the entry's enabled
// state.
std::string meaningCopyTooltipKey(const std::string& meaning) {
    const QString value = QString::fromStdString(meaning);
    if (graphemeCount(value) > 256) return "定义超过 256 字，请先修改";
    if (value.trimmed().isEmpty()) return "此文件没有我的定义";
    return "复制此文件的我的定义";
}

// MARK: the page menu

void FilesGalleryView::populateBackgroundMenu(QMenu& menu) {
    addEntry(menu, "新建文件夹", [this] { beginNewFolder(); })->setIcon(menuSymbolImage("folder.badge.plus"));
    // The folder is read when the entry is chosen, while the enabled state is read when the menu
    // is built.
    addEntry(menu, "新建 Markdown 文档", [this] { shell_.createMarkdownNote(shell_.currentDirectory()); },
             !shell_.isCreatingNote())
        ->setIcon(menuSymbolImage("square.and.pencil"));
    addEntry(menu, "relay.new", [this] { presentRelayCreation(shell_); }, !shell_.isCreatingRelay())
        ->setIcon(menuSymbolImage("AIRelayHandshake"));
    menu.addSeparator();

    auto* views = menu.addMenu(text("查看方式"));
    views->setObjectName("files.menu.viewMode");
    // The submenu's own icon shows the view mode in use when the menu was built.
    views->setIcon(menuSymbolImage(state_.viewMode() == FilesViewMode::list ? "list.bullet" : "square.grid.2x2"));
    for (const FilesViewMode mode : browser::allFilesViewModes()) {
        const bool grid = mode == FilesViewMode::grid;
        QAction* entry = addEntry(*views, grid ? "Icon View" : "List View", [this, mode] { state_.setViewMode(mode); });
        entry->setIcon(menuSymbolImage(grid ? "square.grid.2x2" : "list.bullet"));
        entry->setCheckable(true);
        entry->setChecked(state_.viewMode() == mode);
    }
    auto* sorts = menu.addMenu(text("排序方式"));
    sorts->setObjectName("files.menu.sort");
    sorts->setIcon(menuSymbolImage("arrow.up.arrow.down"));
    // Manual order is left out while an item filter is active, together with the separator that
    // sets it apart from the other fields.
    const bool filtered = shell_.hasActiveItemFilter();
    for (auto field : allFileBrowserSortFields()) {
        if (field == FileBrowserSortField::manual && filtered) continue;
        // title(field) gives the text itself rather than a lookup key, so this entry does not go
        // through addEntry.
        QAction* entry = sorts->addAction(QString::fromStdString(title(field)));
        entry->setCheckable(true);
        entry->setChecked(field == state_.sortField());
        connect(entry, &QAction::triggered, this, [this, field] { state_.selectSortField(field); });
        if (field == FileBrowserSortField::manual) sorts->addSeparator();
    }
    menu.addSeparator();

    // The flag chooses between the two panels: false takes files, true takes folders.
    addEntry(menu, "导入文件…", [this] { presentImportPanel(false); })->setIcon(menuSymbolImage("doc.on.doc"));
    addEntry(menu, "导入文件夹…", [this] { presentImportPanel(true); })->setIcon(menuSymbolImage("tray.full"));
    addEntry(menu, "从手机导入", [this] { presentPhoneImport(); })
        ->setIcon(menuSymbolImage("iphone.radiowaves.left.and.right"));
    // The pasteboard is checked once, as the menu is built; without files on it there is no paste
    // entry at all, rather than a disabled one.
    if (!shell_.pasteboardFileURLs().empty()) {
        menu.addSeparator();
        addEntry(menu, "粘贴", [this] { shell_.pasteFromPasteboard(); });
    }
    // A click on the background can leave a selection standing, and the sharing menu then works on
    // that selection, as it was when the menu was built.
    if (!selection_.ids.empty()) {
        menu.addSeparator();
        menu.addMenu(makeFileSharingMenu(shell_, selectedManagedPaths(), &menu));  // sharing ui
    }
}

// MARK: file and folder menus

void FilesGalleryView::populateFileMenu(const VaultItem& item, QMenu& menu) {
    // The prefix matches the selection's ids, where files and folders share one set. The handlers
    // below copy what they need from `item`, because the reference is only good while the menu is
    // being filled: contextMenu's local entry is gone before the menu is shown.
    const std::string id = "file:" + item.id;
    // The menu covers several entries only when the clicked file is one of them. With B and C
    // selected, a menu for A is a single-file menu and leaves B and C alone.
    const bool multiple = selection_.ids.count(id) && selection_.ids.size() > 1;
    // Computed when a command runs: the selection at that moment, or the clicked file alone.
    auto targets = [this, id, path = item.managedPath] {
        return selection_.ids.count(id) ? selectedManagedPaths() : std::vector<std::string>{path};
    };
    addEntry(menu, "打开", [this, item] {
        std::vector<std::string> sequence;
        // The ids of the listed files go along with the opened item, in the order shown and
        // without folders. They are gathered when the command runs, so they follow the list as it
        // is then.
        for (const auto& entry : visibleEntries())
            if (!entry.isFolder()) sequence.push_back(entry.item().id);
        shell_.openItem(item, std::nullopt, sequence);
    });
    appendOpenWithMenu(item, menu);
    addEntry(menu, "在 Finder 中显示", [this, targets] { shell_.revealInFinder(targets()); });
    if (!multiple && shell_.hasActiveItemFilter())
        addEntry(menu, "在所在文件夹中显示", [this, item] { shell_.showItemDirectory(item); });
    menu.addSeparator();
    if (!multiple) {
        addEntry(menu, "重命名", [this, id] { beginInlineRename(id); });
        addEntry(menu, "制作副本", [this, path = item.managedPath] {
            // The store is tested when the entry is chosen, since the vault can be gone by then;
            // the command then does nothing.
            if (shell_.store) shell_.duplicateEntry(path, shell_.store);
        });
    }
    addEntry(menu, "快速预览", [this, id, multiple] { quickLookEntry(id, multiple); })
        ->setObjectName("files.menu.quickLook");
    addEntry(menu, "显示简介", [this, item] { showInfo({item}); })
        ->setObjectName(multiple ? "browser.info.selection" : "browser.info.file");
    menu.addSeparator();
    addEntry(menu, "复制", [this, targets] { shell_.copyItemsToPasteboard(targets()); });
    // Unlike the entries around it, the sharing menu gets its paths now, so it keeps the selection
    // of the moment the menu was built.
    menu.addMenu(makeFileSharingMenu(shell_, targets(), &menu));  // sharing ui
    menu.addSeparator();
    if (!multiple) {
        // For one file the target is its fixed id, whatever happens to the selection later.
        // Passing the item as well adds the two copy commands.
        appendMetadataCommands(menu, [itemID = item.id] { return std::vector<std::string>{itemID}; }, item);
        menu.addSeparator();
        addEntry(menu, "移动…", [this, targets] { shell_.requestMove(targets()); });
        // Trashes the clicked file's own path and never consults the selection, so nothing else
        // can be removed through this entry.
        addEntry(menu, "移到回收站", [this, path = item.managedPath] {
            shell_.moveToTrashShowingErrors({path}, [](std::vector<std::string>) {});
        });
        return;
    }
    bool onlyFiles = true;
    // rfind from position 0 can only match at the very start, so this is a prefix test. A single
    // folder in the selection turns the flag off, and the tag, meaning and link commands are left
    // out.
    for (const auto& selected : selection_.ids) onlyFiles = onlyFiles && selected.rfind("file:", 0) == 0;
    if (onlyFiles) {
        // The selected files, when every selected entry is a listed file.
        auto selectedFiles = [this] {
            std::vector<std::string> ids;
            std::size_t listed = 0;
            for (const auto& entry : visibleEntries()) {
                if (!selection_.ids.count(entry.selectionID())) continue;
                ++listed;
                if (!entry.isFolder()) ids.push_back(entry.item().id);
            }
            // All or nothing, so a command never works on part of a selection. With three entries
            // selected and two still listed, `listed` is 2 against 3; with a folder among three
            // listed ones, `ids` has 2 against 3. Both clear the list, and the commands then do
            // nothing.
            if (ids.size() != listed || listed != selection_.ids.size()) ids.clear();
            return ids;
        };
        // Without an item the copy commands are left out, as they take one file's meaning or tags;
        // pasting and adjusting work on the whole list.
        appendMetadataCommands(menu, selectedFiles, std::nullopt);
        addEntry(menu, "建立手动连接", [this, selectedFiles] {
            const auto ids = selectedFiles();
            // A link needs two ends, so one file or an emptied list is ignored.
            if (ids.size() > 1) shell_.createManualLinks(ids);
        });
        menu.addSeparator();
    }
    addEntry(menu, "移动…", [this] { shell_.requestMove(selectedManagedPaths()); });
    addEntry(menu, "移到回收站", [this] {
        // The selection is read again here and may have become empty since the menu was built, in
        // which case nothing is trashed.
        const auto paths = selectedManagedPaths();
        if (!paths.empty()) shell_.moveToTrashShowingErrors(paths, [](std::vector<std::string>) {});
    });
}

// A folder has no tag, meaning or link commands. The first branch serves a selection that includes
// the clicked folder and may hold files too; the rest serves this folder alone, including a click
// outside the current selection.
void FilesGalleryView::populateFolderMenu(const std::string& path, QMenu& menu) {
    const std::string id = "folder:" + path;
    const bool multiple = selection_.ids.count(id) && selection_.ids.size() > 1;
    if (multiple) {
        addEntry(menu, "在 Finder 中显示", [this] { shell_.revealInFinder(selectedManagedPaths()); });
        addEntry(menu, "快速预览", [this] { quickLookActiveEntry(); })->setObjectName("files.menu.quickLook");
        addEntry(menu, "显示简介", [this, path] { showInfo({path}); })->setObjectName("browser.info.selection");
        menu.addSeparator();
        addEntry(menu, "复制", [this] { shell_.copyItemsToPasteboard(selectedManagedPaths()); });
        menu.addMenu(makeFileSharingMenu(shell_, selectedManagedPaths(), &menu));  // sharing ui
        menu.addSeparator();
        addEntry(menu, "移动…", [this] { shell_.requestMove(selectedManagedPaths()); });
        addEntry(menu, "移到回收站", [this] {
            const auto paths = selectedManagedPaths();
            if (!paths.empty()) shell_.moveToTrashShowingErrors(paths, [](std::vector<std::string>) {});
        });
        return;
    }
    addEntry(menu, "打开", [this, path] { shell_.openDirectory(path); });
    addEntry(menu, "在 Finder 中显示", [this, path] { shell_.revealInFinder({path}); });
    menu.addSeparator();
    addEntry(menu, "重命名", [this, id] { beginInlineRename(id); });
    addEntry(menu, "制作副本", [this, path] {
        if (shell_.store) shell_.duplicateEntry(path, shell_.store);
    });
    addEntry(menu, "快速预览", [this, id] { quickLookEntry(id, false); })->setObjectName("files.menu.quickLook");
    addEntry(menu, "显示简介", [this, path] { showInfo({path}); })->setObjectName("browser.info.folder");
    menu.addSeparator();
    addEntry(menu, "复制", [this, path] { shell_.copyItemsToPasteboard({path}); });
    // Fixed now for the sharing menu, while the move entry below makes the same choice again when
    // it runs.
    const auto clicked = selection_.ids.count(id) ? selectedManagedPaths() : std::vector<std::string>{path};
    menu.addMenu(makeFileSharingMenu(shell_, clicked, &menu));  // sharing ui
    menu.addSeparator();
    addEntry(menu, "移动…", [this, id, path] {
        shell_.requestMove(selection_.ids.count(id) ? selectedManagedPaths() : std::vector<std::string>{path});
    });
    addEntry(menu, "移到回收站", [this, path] {
        shell_.moveToTrashShowingErrors({path}, [](std::vector<std::string>) {});
    });
}

void FilesGalleryView::appendOpenWithMenu(const VaultItem& item, QMenu& menu) {
    auto* openWith = menu.addMenu(text("打开方式"));
    openWith->setObjectName("files.openWithMenu");
    // The loader borrows `item` by reference, so it may only run during this call. The click
    // handlers below run later and copy it instead.
    const auto& choices = openWithCache_.options(
        item, [this, &item] { return OpenWithCache::choicesForFile(shell_.managedFileURL(item.managedPath)); });
    const auto& preferred = choices.defaultApplication;
    const auto& others = choices.otherApplications;
    // With a known default application the entry carries its name and icon; without one a general
    // title stands in. Both open the file in the same way.
    if (preferred) {
        const std::vector<std::string> arguments{openWithCache_.applicationName(*preferred).toStdString()};
        QAction* entry = openWith->addAction(
            openWithCache_.applicationIcon(*preferred),
            QString::fromStdString(L10n::fillPlaceholders(
                L10n::localizedTemplate("graph.defaultApp", L10n::currentLanguageCode(), arguments), arguments)));
        connect(entry, &QAction::triggered, this, [this, item] { shell_.openItemInDefaultApplication(item); });
    } else {
        addEntry(*openWith, "用默认应用打开", [this, item] { shell_.openItemInDefaultApplication(item); });
    }
    openWith->addSeparator();
    if (others.empty()) {
        // A disabled line keeps the section from being empty when no other application is found.
        openWith->addAction(text("没有其他可用应用"))->setEnabled(false);
    } else {
        for (const auto& application : others) {
            QAction* entry = openWith->addAction(openWithCache_.applicationIcon(application),
                                                 openWithCache_.applicationName(application));
            // Only the desktop file is copied from `application`, which belongs to the choices and
            // need not live until the click.
            connect(entry, &QAction::triggered, this,
                    [this, item, file = application.desktopFile] { shell_.openItemWithApplication(item, file); });
        }
    }
    openWith->addSeparator();
    addEntry(*openWith, "选择其他应用…", [this, item] { shell_.chooseApplicationForItem(item); });
}

// `targets` is called when a command runs, not here, and an empty result means that nothing is
// done. `item` is given for a single file only.
void FilesGalleryView::appendMetadataCommands(QMenu& menu, std::function<std::vector<std::string>()> targets,
                                              const std::optional<VaultItem>& item) {
    // A QMenu does not show its entries' tooltips by default, and the ones set below explain why a
    // copy entry is disabled.
    followMenuTooltips(&menu);
    addEntry(menu, "调整标签…", [this, targets] {
        const auto ids = targets();
        if (!ids.empty()) shell_.requestTagAdjustment(ids);
    })->setObjectName("files.menu.adjustTags");
    if (item) {
        QAction* meaning = addEntry(menu, "复制我的定义", [this, item = *item] { shell_.requestMeaningCopy(item); },
                                    meaningCanBeCopied(item->meaning));
        setMenuItemTooltip(meaning, QString::fromStdString(key(meaningCopyTooltipKey(item->meaning).c_str())));
        const auto tags = shell_.itemTagIDs().find(item->id);
        // A file missing from the map and one with an empty tag list are treated alike, as having
        // no tags.
        const bool hasTags = tags != shell_.itemTagIDs().end() && !tags->second.empty();
        QAction* copyTags = addEntry(menu, "复制标签", [this, item = *item] { shell_.requestTagCopy(item); }, hasTags);
        setMenuItemTooltip(copyTags, text(hasTags ? "复制此文件的标签" : "此文件没有标签"));
    }
    // The paste entries appear only when something had been copied by the time the menu was built,
    // for one file and for several.
    if (shell_.hasCopiedMeaning())
        addEntry(menu, "粘贴我的定义", [this, targets] {
            const auto ids = targets();
            if (!ids.empty()) shell_.requestMeaningPaste(ids);
        });
    if (shell_.hasCopiedTags())
        addEntry(menu, "粘贴标签", [this, targets] {
            const auto ids = targets();
            if (!ids.empty()) shell_.requestTagPaste(ids);
        });
}

// No id, or an id that no longer matches an entry, gives the background menu. The caller owns the
// result although this view is its parent: a QObject deleted early leaves its parent's list, so it
// is not deleted twice.
std::unique_ptr<QMenu> FilesGalleryView::contextMenu(std::optional<std::string> selectionID) {
    auto menu = std::make_unique<QMenu>(this);
    menu->setObjectName("files.menu");
    std::optional<VisibleEntry> entry;
    if (selectionID) entry = entryWithID(*selectionID);
    if (!entry)
        populateBackgroundMenu(*menu);
    else if (entry->isFolder())
        populateFolderMenu(entry->folderPath(), *menu);
    else
        populateFileMenu(entry->item(), *menu);
    return menu;
}

void FilesGalleryView::showContextMenu(std::optional<int> index, const QPoint& globalPosition) {
    // A right click drops a rename waiting for the double-click interval.
    cancelPendingInlineRename();
    std::optional<std::string> id;
    // A negative index becomes a huge value in the cast and fails the bound, so it is handled like
    // a click on the background.
    if (index && size_t(*index) < visibleEntries().size()) {
        id = visibleEntries()[size_t(*index)].selectionID();
        if (!selection_.ids.count(*id)) selectEntry(*id);  // a right click inside a selection keeps it
        browser_->setFocus(Qt::OtherFocusReason);
    }
    // The selection has to be settled by now, because the menu's contents depend on whether the
    // clicked entry is part of it.
    auto menu = contextMenu(id);
    // exec returns once the menu has closed, so the chosen command runs while the menu is still
    // alive; it is destroyed on leaving this function.
    menu->exec(globalPosition);
}

// MARK: imports, the phone and the relay

QIcon filesMenuIcon(const char* symbol) { return menuSymbolImage(symbol); }

namespace {

// The panel that takes files and folders in one choice. Qt's panel has no such mode: choosing files, it
// opens a selected folder instead of taking it, so this one adds whatever is selected, folders included
// (a double click still opens a folder). Qt's own panel, not the desktop's, for the same reason.
class FilesAndFoldersPanel final : public QFileDialog {
public:
    explicit FilesAndFoldersPanel(QWidget* parent) : QFileDialog(parent) {
        setOption(QFileDialog::DontUseNativeDialog, true);
        setFileMode(QFileDialog::ExistingFiles);
    }

    void accept() override {
        const QStringList chosen = selectedFiles();
        // With nothing selected the panel simply stays open.
        if (chosen.isEmpty()) return;
        for (const QString& path : chosen) {
            // A typed name that names nothing: the panel's own warning.
            if (!QFileInfo::exists(path)) {
                QFileDialog::accept();
                return;
            }
        }
        // The base accept is bypassed, so the signal has to be sent from here;
        // presentAddToVaultPanel listens to it, and without it the panel would close and import
        // nothing.
        emit filesSelected(chosen);
        // Closes as a plain dialog, since QFileDialog's own accept would enter a selected folder.
        QDialog::accept();
    }
};

}  // namespace

// The panel deletes itself when it closes, so the returned pointer must not be used after that.
// `shell` is kept by reference in the handler and has to outlive the panel.
QFileDialog* presentAddToVaultPanel(AppShellState& shell, bool files, bool folders, const std::string& folder,
                                    QWidget* parent) {
    // Without a vault there is nothing to add to: no panel and no message.
    if (!shell.store) return nullptr;
    QFileDialog* panel = files && folders ? new FilesAndFoldersPanel(parent) : new QFileDialog(parent);
    panel->setObjectName("files.importPanel");
    // A panel that takes folders, also beside files, is titled for folders.
    panel->setWindowTitle(text(folders ? "添加文件夹到 Tessaril" : "添加文件到 Tessaril"));
    // For files and folders together the mode was already set by the panel's constructor and must
    // stay as it is.
    if (!files || !folders) panel->setFileMode(folders ? QFileDialog::Directory : QFileDialog::ExistingFiles);
    if (folders && !files) {
        panel->setOption(QFileDialog::ShowDirsOnly);
        // Qt's own panel takes one folder in this mode; its views let several be chosen at once.
        panel->setOption(QFileDialog::DontUseNativeDialog, true);
        // These views exist only in Qt's own panel, so the option above has to be set first. The
        // names pick its two file views and leave other item views, such as the sidebar,
        // unchanged.
        for (auto* view : panel->findChildren<QAbstractItemView*>())
            if (view->objectName() == "listView" || view->objectName() == "treeView")
                view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    }
    panel->setLabelText(QFileDialog::Accept, text("添加"));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    placeOpenPanel(*panel);
    returnFocusWhenPanelCloses(*panel);
    // The folder is the one given when the panel opened.
    QObject::connect(panel, &QFileDialog::filesSelected, panel, [&shell, folder](const QStringList& chosen) {
        // The place is remembered before the vault is checked, so it is kept even when the import
        // cannot start.
        rememberOpenPanelPlace(chosen);
        std::vector<fs::path> urls;
        for (const QString& file : chosen) urls.emplace_back(file.toStdString());
        if (urls.empty()) return;
        // The panel does not block, so the vault can close between opening it and choosing; the
        // check at the top does not cover that.
        if (!shell.store) {
            shell.importStatus = L10n::LocalizedMessage::key("文件库尚未就绪，请稍后重试");
            return;
        }
        const auto reception = shell.openImportOperation("app.importingItems", int(urls.size()));
        // A file chosen from the folder it would go into is already there: it is not copied a second time.
        shell.importItemsIntoFolder(std::nullopt, shell.store, folder, urls, true, reception, {});
    });
    // Returns at once; the choice arrives later through filesSelected, and cancelling sends
    // nothing.
    panel->open();
    return panel;
}

QWidget* presentPhoneImportPopover(AppShellState& shell, QWidget* anchor, const QPoint& globalTop,
                                   std::optional<std::string> directory) {
    // A popup closes on a click outside it and is then deleted, so callers have to expect the
    // returned pointer to go stale.
    auto* popover = new QFrame(anchor, Qt::Popup);
    popover->setObjectName("files.phoneImport");
    popover->setAttribute(Qt::WA_DeleteOnClose);
    auto* column = new QVBoxLayout(popover);
    column->setContentsMargins(12, 12, 12, 12);
    column->addWidget(new PhoneImportPopover(shell, PhoneImportModel::shared(), std::move(directory),
                                             &platform::systemClock(), popover));
    // The width is needed for centring, so the size has to be settled before the move. At 300 wide
    // with its top at x = 500, the popover starts at x = 350.
    popover->adjustSize();
    popover->move(globalTop - QPoint(popover->width() / 2, 0));
    popover->show();
    return popover;
}

void presentRelayCreation(AppShellState& shell) {
    // The relay creation dialog opens on the shell's flag; nothing while a relay is being made.
    if (shell.isCreatingRelay()) return;
    // The old error is cleared before the dialog is presented, so it does not open with the
    // message of an earlier attempt.
    shell.relayCreationError = std::nullopt;
    shell.isRelayCreationPresented = true;
}

void FilesGalleryView::presentImportPanel(bool folders) {
    // An earlier panel is discarded, so at most one import panel belongs to the page. The new
    // value is null when there is no vault.
    if (importPanel_) importPanel_->deleteLater();
    importPanel_ = presentAddToVaultPanel(shell_, !folders, folders, shell_.currentDirectory(), this);
}

void FilesGalleryView::presentPhoneImport() {
    // A popover that is still open is brought forward instead of opening a second one.
    if (phonePopover_) {
        phonePopover_->raise();
        return;
    }
    // Anchored to the page: centred below its top edge.
    phonePopover_ = presentPhoneImportPopover(shell_, this, mapToGlobal(QPoint(width() / 2, 60)), shell_.currentDirectory());
}

// MARK: quick tag

bool FilesGalleryView::handleTagDrop(const std::vector<std::string>& itemIDs, const std::string& tagID) {
    // Returns true once the confirmation is open, which does not mean the tag was added. A closed
    // tag panel, an empty drop or a tag missing from the filter list is refused, and nothing
    // changes.
    if (!searchFacet(shell_).state().isTagFilterPanelExpanded || itemIDs.empty()) return false;
    const auto tags = searchFacet(shell_).state().filterTags;
    const auto tag = std::find_if(tags.begin(), tags.end(), [&](const VaultTag& each) { return each.id == tagID; });
    if (tag == tags.end()) return false;
    // Held until the confirmation is answered; the tag's chip stays lit as the drop target for the
    // same time.
    pendingQuickTagDrop_ = PendingQuickTagDrop{tag->id, tag->name, itemIDs};
    dropTargetTagID_ = tag->id;
    updateTagHighlight();
    // The confirmation: cancel, or add the tag; closing it any other way cancels.
    if (quickTagAlert_) quickTagAlert_->deleteLater();
    auto* alert = new QMessageBox(QMessageBox::Question, QString(),
                                  QString::fromStdString(quickTagConfirmationTitle(*pendingQuickTagDrop_)),
                                  QMessageBox::NoButton, this);
    alert->setObjectName("files.quickTagConfirm");
    alert->setWindowTitle(QString::fromStdString(quickTagConfirmationTitle(*pendingQuickTagDrop_)));
    alert->addButton(text("取消"), QMessageBox::RejectRole)->setObjectName("files.quickTagConfirm.cancel");
    auto* add = alert->addButton(text("添加标签"), QMessageBox::AcceptRole);
    add->setObjectName("files.quickTagConfirm.add");
    alert->setDefaultButton(add);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    // The button is compared by pointer, so whatever does not come from the add button, including
    // closing the window, cancels. The alert is still alive here, because deletion on close is
    // deferred.
    connect(alert, &QMessageBox::finished, this, [this, alert, add] {
        if (alert->clickedButton() == add)
            confirmQuickTagDrop();
        else
            cancelQuickTagDrop();
    });
    quickTagAlert_ = alert;
    alert->open();
    return true;
}

void FilesGalleryView::cancelQuickTagDrop() {
    pendingQuickTagDrop_.reset();
    dropTargetTagID_.reset();
    updateTagHighlight();
}

void FilesGalleryView::confirmQuickTagDrop() {
    if (!pendingQuickTagDrop_) return;
    // Copied before the reset, which destroys the stored drop. Clearing the state before the
    // request also means that a second call finds nothing pending and adds nothing.
    const PendingQuickTagDrop drop = *pendingQuickTagDrop_;
    pendingQuickTagDrop_.reset();
    dropTargetTagID_.reset();
    updateTagHighlight();
    // The view can be gone by the time the shell answers, so the callback checks this guarded
    // pointer before touching any member.
    QPointer<FilesGalleryView> self(this);
    shell_.addTag(drop.tagID, drop.tagName, drop.itemIDs, [self, tagID = drop.tagID](bool added) {
        if (!self || !added) return;
        // The tag just applied lights up for a moment.
        self->flashingTagID_ = tagID;
        self->updateTagHighlight();
        // The view is the timer's context, so a view destroyed within the 180 ms cancels the call,
        // and the inner function needs no check of its own.
        QTimer::singleShot(180, self, [self] {
            self->flashingTagID_.reset();
            self->updateTagHighlight();
        });
    });
}

// A pending drop takes precedence over a flash, and with neither set the highlight is cleared.
// Call this after every change to either id, since the panel is only told here.
void FilesGalleryView::updateTagHighlight() {
    tagPanel_->setDropTargetTagID(dropTargetTagID_ ? dropTargetTagID_ : flashingTagID_);
}

}  // namespace tessaril::ui::files
