/*
 * Builds the page for one open item or note and keeps it in step with what the shell publishes.
 * The constructor and the active-item and file-URL publications lead to sync(), which drops the
 * layout when another item is active, creates it when missing, and otherwise updates the item and
 * calls followURL(). That either moves the current previewer to the new file or takes a fresh one
 * from makeContent(). shownURL_ and shownKind_ record what is on screen, and the choice between
 * keeping and rebuilding rests on them.
 */
#include "ui/detail/ItemDetailView.hpp"

#include <QEvent>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "app/shell/AppShellState.hpp"
#include "ui/detail/DetailText.hpp"
#include "ui/detail/DocumentDetailLayout.hpp"
#include "ui/detail/PreviewRegistry.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

namespace {

// A function-local static, so it exists from the first call whatever the start-up order. It holds
// an empty function until registerNoteContent() fills it.
NoteContentFactory& noteContentFactory() {
    static NoteContentFactory factory;
    return factory;
}

// A line in the secondary text colour of the appearance in use, following a light/dark switch.
class SecondaryLabel final : public QLabel {
public:
    SecondaryLabel(const QString& text, QWidget* parent) : QLabel(text, parent) { applyColors(); }

protected:
    bool event(QEvent* event) override {
        // setPalette() itself sends a PaletteChange here. applyColors() records the appearance
        // before it sets the palette, so that nested event compares equal and the recursion stops.
        if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) &&
            colored_ != currentAppearance())
            applyColors();
        return QLabel::event(event);
    }

private:
    void applyColors() {
        colored_ = currentAppearance();
        QPalette colors = palette();
        colors.setColor(QPalette::WindowText, palette::secondaryText());
        setPalette(colors);
    }
    ThemeAppearance colored_ = ThemeAppearance::light;
};

// The indeterminate indicator shown while the file is resolved.
QWidget* loadingView(QWidget* parent) {
    auto* view = new QWidget(parent);
    view->setObjectName("item.detail.loading");
    auto* layout = new QVBoxLayout(view);
    layout->addStretch(1);
    auto* bar = new QProgressBar(view);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(120, 6);
    layout->addWidget(bar, 0, Qt::AlignHCenter);
    auto* label = new SecondaryLabel(detailText("正在载入预览…"), view);
    label->setFont(uiFont(12));
    layout->addWidget(label, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    view->setAccessibleName(label->text());
    return view;
}

}  // namespace

ItemDetailView::ItemDetailView(AppShellState& shell, std::string itemID, QWidget* parent)
    : QWidget(parent), shell_(shell), itemID_(std::move(itemID)) {
    setObjectName("item.detail");
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        if (name == "activeItem") sync();
        // An open publishes the new document's file before the new active item: followed at once, this page
        // would rebuild its preview for its own item over the other document's file, taking over (and
        // releasing) its tab's resources and player. The file is followed once the open has published all.
        if (name == "detailFileURL" && !followScheduled_) {
            // The flag folds several publications into one queued call. sync() reads the shell
            // again when it runs, so it acts on the latest state, not on the one that scheduled
            // it.
            followScheduled_ = true;
            QMetaObject::invokeMethod(this, [this] {
                followScheduled_ = false;
                sync();
            }, Qt::QueuedConnection);
        }
        if (name == "detailContentRevision" && layout_ && shell_.activeItem() && shell_.activeItem()->id == itemID_)
            layout_->setContent(makeContent());
    });
    sync();
}

QWidget* ItemDetailView::makeContent() {
    // With a URL published there must also be an active item, because it is dereferenced below.
    // sync() and the revision handler both check that before they get here.
    const auto& url = shell_.detailFileURL();
    showsLoading_ = !url;
    shownURL_ = url;
    shownKind_.reset();
    if (!url) return loadingView(nullptr);
    const auto& item = *shell_.activeItem();
    shownKind_ = previewKindFor(item.fileExtension);
    PreviewContext context;
    context.shell = &shell_;
    context.url = *url;
    context.itemID = item.id;
    context.name = item.name;
    context.inDetail = true;
    return makePreview(*shownKind_, context, nullptr);
}

void ItemDetailView::followURL() {
    const auto& url = shell_.detailFileURL();
    // Two empty URLs compare equal as well, so the loading view stays up instead of being rebuilt.
    if (url == shownURL_ && !(showsLoading_ && url)) return;
    if (url && shownURL_ && shownKind_) {
        const auto& item = *shell_.activeItem();
        const PreviewKind kind = previewKindFor(item.fileExtension);
        auto* relocatable = dynamic_cast<RelocatablePreview*>(layout_->content());
        // Three conditions keep the previewer: the same kind, a kind not tied to its URL, and a
        // widget that implements RelocatablePreview. If one fails, the content is rebuilt below.
        if (kind == *shownKind_ && !isKeyedByURL(kind) && relocatable) {
            relocatable->showFile(*url, item.id);
            shownURL_ = url;
            return;
        }
    }
    layout_->setContent(makeContent());
}

void ItemDetailView::sync() {
    const auto& active = shell_.activeItem();
    if (!active || active->id != itemID_) {
        // Deleted at once, not through deleteLater(), so the previewer is gone before sync()
        // returns.
        delete layout_.data();
        layout_ = nullptr;
        return;
    }
    if (!layout_) {
        layout_ = new DocumentDetailLayout(shell_, *active, makeContent(), this);
        // The page has no Qt layout manager, so the size is set by hand here and again in
        // resizeEvent().
        layout_->setGeometry(rect());
        layout_->show();
        return;
    }
    layout_->setItem(*active);
    followURL();
}

void ItemDetailView::resizeEvent(QResizeEvent*) {
    if (layout_) layout_->setGeometry(rect());
}

void registerNoteContent(NoteContentFactory factory) { noteContentFactory() = std::move(factory); }

QWidget* makeDetailPage(AppShellState& shell, const std::string& itemID, bool isNote, QWidget* parent) {
    if (!isNote) return new ItemDetailView(shell, itemID, parent);
    // Callers must handle a null page: it means that no editor is registered or no note is active.
    if (!noteContentFactory() || !shell.activeNote()) return nullptr;
    auto* layout = new DocumentDetailLayout(shell, *shell.activeNote(), noteContentFactory()(shell, itemID, nullptr), parent);
    layout->setObjectName("note.detail");
    // A save, a rename or a move publishes the note's new record: the inspector shows its size, dates and place.
    QObject::connect(&shell, &AppShellState::published, layout, [&shell, layout, itemID](const QString& name) {
        // The layout is the connection's context object, so the handler ends with it. The id check
        // keeps another note's record out of this inspector.
        if (name != "activeNote") return;
        if (const auto& note = shell.activeNote(); note && note->id == itemID) layout->setItem(*note);
    });
    return layout;
}

}  // namespace tessaril::ui
