#include "ui/graph/SceneShellWiring.hpp"

#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <memory>
#include <set>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/OpenWith.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "ui/browser/OpenWithCache.hpp"
#include "ui/graph/GraphInteractionHelp.hpp"
#include "ui/graph/LinksPageView_impl.hpp"
#include "ui/graph/RelationshipScene.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/sharing/ShareViews.hpp"

namespace tessaril::ui::links {

void wireSceneToShell(canvas::RelationshipScene& scene, AppShellState& shell, QWidget* context) {
    if (shell.thumbnailService) scene.setThumbnailLayout(shell.thumbnailService->layout());
    // Node pictures come from the thumbnail service's cache; missing ones are asked for once per item.
    scene.ensureThumbnail = [&shell](const VaultItem& item) { shell.requestGraphThumbnail(item); };
    scene.openWithOptions = [&shell](const VaultItem& item) {
        return OpenWithCache::choicesForFile(shell.managedFileURL(item.managedPath));
    };
    scene.managedFileURL = [&shell](const VaultItem& item) { return shell.managedFileURL(item.managedPath); };
    scene.openWithDefaultApplication = [&shell](const VaultItem& item) { shell.openItemInDefaultApplication(item); };
    scene.openWith = [&shell](const VaultItem& item, const platform::ApplicationInfo& application) {
        shell.openItemWithApplication(item, application.desktopFile);
    };
    scene.chooseApplication = [&shell](const VaultItem& item) { shell.chooseApplicationForItem(item); };
    scene.openContainingFolder = [&shell](const VaultItem& item) { showItemInFilesPage(shell, item); };
    scene.revealInFileManager = [&shell](const std::vector<VaultItem>& items) {
        std::vector<std::string> paths;
        for (const auto& item : items) paths.push_back(item.managedPath);
        shell.revealInFinder(paths);
    };
    scene.duplicate = [&shell](const VaultItem& item) {
        if (shell.store) shell.duplicateEntry(item.managedPath, shell.store);
    };
    // The shared files follow the vault's item list, whatever order the selection came in.
    scene.shareMenu = [&shell](const std::vector<std::string>& ids, QWidget* parent) -> QMenu* {
        const std::set<std::string> wanted(ids.begin(), ids.end());
        std::vector<std::string> paths;
        for (const auto& item : shell.items())
            if (wanted.count(item.id)) paths.push_back(item.managedPath);
        return makeFileSharingMenu(shell, paths, parent);
    };
    // The tag sheet edits the whole selection at once.
    scene.adjustTags = [&shell](const std::vector<std::string>& ids) { shell.requestTagAdjustment(ids); };
    QObject::connect(&shell, &AppShellState::published, context, [&shell, &scene](const QString& name) {
        if (name == QLatin1String("readingProgress")) scene.setReadingProgress(shell.readingProgress.get());
    });
    scene.setReadingProgress(shell.readingProgress.get());
}

void showItemInFilesPage(AppShellState& shell, const VaultItem& item) {
    shell.showPage(AppPageID::files);
    shell.showItemDirectory(item);
    // The Files page selects and shows the file once its folder is listed.
    shell.fileBrowserRevealItemID = item.id;
}

QAbstractButton* makeGraphHelpButton(QWidget* parent) {
    const auto language = L10n::currentLanguageCode();
    // Tertiary grey at rest, secondary under the pointer, like the zoom buttons beside it.
    auto* help = new view_detail::SymbolButton("links.graph.helpButton", "questionmark.circle", 21,
                                               QString::fromStdString(L10n::localizedString("帮助", language)), parent);
    help->setAccessibleName(QString::fromStdString(L10n::localizedString("连接图操作说明", language)));
    auto popup = std::make_shared<QPointer<QWidget>>();
    QObject::connect(help, &QAbstractButton::clicked, help, [help, popup] {
        if (*popup) {
            (*popup)->close();
            return;
        }
        auto* card = new canvas::GraphInteractionHelp();
        card->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
        card->setAttribute(Qt::WA_DeleteOnClose);
        card->adjustSize();
        // Below the button when the screen has room, else above it; its right edge on the button's unless that
        // leaves the screen, then its left edge.
        QPoint at = help->mapToGlobal(QPoint(help->width(), help->height() + 4)) - QPoint(card->width(), 0);
        if (const QScreen* screen = help->screen()) {
            const QRect area = screen->availableGeometry();
            if (at.y() + card->height() > area.bottom())
                at.setY(help->mapToGlobal(QPoint(0, 0)).y() - 4 - card->height());
            if (at.x() < area.left()) at.setX(help->mapToGlobal(QPoint(0, 0)).x());
        }
        card->move(at);
        card->show();
        *popup = card;
    });
    return help;
}

}  // namespace tessaril::ui::links
