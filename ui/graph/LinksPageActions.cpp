// The Links page's registration as a page view, and its actions in the top bar.

#include <QDynamicPropertyChangeEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include "app/shell/AppShellState.hpp"
#include "ui/files/FilesPageActions.hpp"
#include "ui/graph/LinksPageView_impl.hpp"
#include "ui/kit/ControlGroupFade.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/sharing/ShareViews.hpp"

namespace tessaril::ui::links {

using namespace view_detail;

// MARK: registration and top-bar actions

namespace {

// The top bar's actions on this page: the Links filters, the creation controls (import, new note, new relay,
// the phone) while the search field is collapsed, and the optimise button. The top bar tells the row when the
// search field expands through its "searchExpanded" property instead of building it again.
class LinksPageActions final : public QWidget {
public:
    LinksPageActions(AppShellState& shell, bool searchExpanded, QWidget* parent) : QWidget(parent), shell_(shell) {
        setObjectName("links.actions");
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        auto* filters = new files::ItemFilterControls(shell_, this, true);
        filters->setObjectName("links.filter.controls");
        row->addWidget(filters, 0, Qt::AlignVCenter);
        row->addSpacing(6);
        // The creation controls stay built; expanding the search field fades them out (and back).
        creationGroup_ = new QWidget(this);
        creationGroup_->setObjectName("links.creationControls");
        auto* group = new QHBoxLayout(creationGroup_);
        group->setContentsMargins(0, 0, 0, 0);
        group->setSpacing(0);
        {
            auto* creation = new files::VaultCreationMenuButton(creationGroup_);
            creation_ = creation;
            creation_->setObjectName("global.add");
            creation_->setFixedSize(40, 40);
            creation_->setAccessibleName(text("导入或新建"));
            auto* menu = new QMenu(creation_);
            menu->setObjectName("links.addMenu");
            auto* import = menu->addAction(files::filesMenuIcon("doc.on.doc"), text("导入文件…"), this,
                                           [this] { presentLinksImportPanel(shell_, platform::systemClock(), window()); });
            import->setObjectName("links.addMenu.import");
            newNote_ = menu->addAction(files::toolbarGlyphIcon("square.and.pencil"), text("新建 Markdown 文档"), this,
                                       [this] { shell_.createMarkdownNote("inbox", true); });
            newNote_->setObjectName("global.new");
            newRelay_ = menu->addAction(files::filesMenuIcon("AIRelayHandshake"), text("relay.new"), this,
                                        [this] { files::presentRelayCreation(shell_); });
            newRelay_->setObjectName("global.newRelay");
            creation->attachMenu(menu);
            group->addWidget(creation_, 0, Qt::AlignVCenter);
            group->addSpacing(6);
            phone_ = files::makePhoneImportButton(creationGroup_);
            connect(phone_, &QAbstractButton::clicked, this, [this] {
                if (phonePopover_) {
                    phonePopover_->close();
                    return;
                }
                // The links page names no folder: batches go to the dated folder of their month.
                phonePopover_ = files::presentPhoneImportPopover(shell_, this, phone_->mapToGlobal(QPoint(20, 44)), std::nullopt);
            });
            group->addWidget(phone_, 0, Qt::AlignVCenter);
            group->addSpacing(6);
        }
        row->addWidget(creationGroup_, 0, Qt::AlignVCenter);
        creationGroup_->setVisible(!searchExpanded);
        searchExpanded_ = searchExpanded;
        setProperty("searchExpanded", searchExpanded);
        optimize_ = new QPushButton(this);
        optimize_->setObjectName("links.optimize");
        optimize_->setFixedSize(40, 40);
        optimize_->setFlat(true);
        optimize_->setIconSize(QSize(19, 19));
        // The app's tooltip, below the button, as on every floating control of this page.
        attachTooltip(optimize_, text("优化布局"), TooltipPlacement::bottom);
        optimize_->setAccessibleName(text("优化布局"));
        // While an optimisation runs the whole button, its hover square included, is dimmed.
        optimizeDim_ = new QGraphicsOpacityEffect(optimize_);
        optimizeDim_->setOpacity(1);
        optimize_->setGraphicsEffect(optimizeDim_);
        row->addWidget(optimize_);
        connect(optimize_, &QPushButton::clicked, this, [this] { shell_.optimizeGraphLayout(); });
        connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
            if (name == QLatin1String("isGraphLayoutReady") || name == QLatin1String("isGraphOptimizing") ||
                name == QLatin1String("isCreatingNote") || name == QLatin1String("isCreatingRelay") ||
                name == QLatin1String("isShareCreationPresented"))
                refresh();
        });
        refresh();
    }

protected:
    bool event(QEvent* event) override {
        if (event->type() == QEvent::DynamicPropertyChange &&
            static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName() == "searchExpanded")
            setSearchExpanded(property("searchExpanded").toBool());
        return QWidget::event(event);
    }

private:
    // The creation controls appear and disappear with a fade.
    void setSearchExpanded(bool expanded) {
        if (!creationGroup_ || expanded == searchExpanded_) return;
        searchExpanded_ = expanded;
        if (expanded && phonePopover_) phonePopover_->close();
        if (!creationFade_) creationFade_ = new ControlGroupFade(creationGroup_, this);
        creationFade_->fadeTo(!expanded);
    }

    void refresh() {
        if (newNote_) newNote_->setEnabled(!shell_.isCreatingNote());
        if (newRelay_) newRelay_->setEnabled(!shell_.isCreatingRelay());
        // The creation control has no tooltip while a share is being created over the window; the phone
        // button keeps its title.
        const bool quiet = shell_.isShareCreationPresented();
        if (creation_) creation_->setToolTip(quiet ? QString() : text("导入或新建"));
        if (phone_) phone_->setToolTip(text("从手机导入"));
        optimize_->setEnabled(shell_.isGraphLayoutReady.get() && !shell_.isGraphOptimizing.get());
        // Dimmed while an optimisation runs; a button merely waiting for the layout keeps its full opacity.
        optimizeDim_->setOpacity(shell_.isGraphOptimizing.get() ? 0.45 : 1);
        // The wand in the secondary colour, the same when disabled.
        QIcon wand;
        const QPixmap picture =
            Symbols::pixmap("wand.and.rays", 19, secondaryText(), optimize_->devicePixelRatioF());
        wand.addPixmap(picture, QIcon::Normal);
        wand.addPixmap(picture, QIcon::Disabled);
        optimize_->setIcon(wand);
        optimize_->setStyleSheet(
            QStringLiteral("QPushButton { border: none; border-radius: 9px; }"
                           "QPushButton:hover { background: %1; }")
                .arg(withOpacity(primaryText(), 0.045).name(QColor::HexArgb)));
    }
    AppShellState& shell_;
    QWidget* creationGroup_ = nullptr;
    ControlGroupFade* creationFade_ = nullptr;
    bool searchExpanded_ = false;
    QToolButton* creation_ = nullptr;
    QAction* newNote_ = nullptr;
    QAction* newRelay_ = nullptr;
    files::FilterToolbarButton* phone_ = nullptr;
    QPointer<QWidget> phonePopover_;
    QPushButton* optimize_;
    QGraphicsOpacityEffect* optimizeDim_ = nullptr;
};

}  // namespace

void registerLinksPageView() {
    registerPageView(AppPageID::links, [](PageStateStore&, AppShellState& shell, QWidget* parent) -> QWidget* {
        return new LinksPageView(shell, platform::systemClock(), parent);
    });
    registerPageActions(AppPageID::links, [](PageStateStore&, AppShellState& shell, bool searchExpanded, QWidget* parent) -> QWidget* {
        return new LinksPageActions(shell, searchExpanded, parent);
    });
}

}  // namespace tessaril::ui::links
