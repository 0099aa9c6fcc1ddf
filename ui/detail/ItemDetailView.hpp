#pragma once

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "ui/detail/DocumentDetailLayout.hpp"
#include "ui/detail/PreviewRegistry.hpp"

namespace tessaril {
class AppShellState;
}

// The item detail page ("item.detail"): while the open item is the one it was made for, the detail layout
// around the previewer its kind calls for (the registry's row, else the file's icon and name), or a
// "正在载入预览…" indicator while the file is resolved; nothing otherwise. A new file URL gives a fresh
// previewer for audio, PDF and unclassified files; the other kinds keep theirs (and its view state) while
// the kind stays the same, and are told the new location. Main thread only.
namespace tessaril::ui {

class ItemDetailView final : public QWidget {
    Q_OBJECT
public:
    ItemDetailView(AppShellState& shell, std::string itemID, QWidget* parent = nullptr);
    DocumentDetailLayout* layout() const { return layout_.data(); }  // test seam
    const std::string& itemID() const { return itemID_; }  // test seam

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void sync();
    QWidget* makeContent();
    // Shows the published URL: in the previewer on screen when its kind keeps it, else in a fresh one.
    void followURL();
    AppShellState& shell_;
    std::string itemID_;
    QPointer<DocumentDetailLayout> layout_;
    std::optional<std::filesystem::path> shownURL_;
    std::optional<PreviewKind> shownKind_;
    bool showsLoading_ = false;
    bool followScheduled_ = false;
};

// The note editor's content inside the shared layout (the Markdown editor registers it).
using NoteContentFactory = std::function<QWidget*(AppShellState& shell, const std::string& noteID, QWidget* parent)>;
void registerNoteContent(NoteContentFactory factory);

// The main area's detail view: the item page, or the note editor's content in the shared layout (none until
// the editor registers it).
QWidget* makeDetailPage(AppShellState& shell, const std::string& itemID, bool isNote, QWidget* parent);

}  // namespace tessaril::ui
