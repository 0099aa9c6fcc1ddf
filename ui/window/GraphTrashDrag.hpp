#pragma once

#include <QMimeData>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A drag of vault entries (from the relationship graph or the file browser) that may end on the sidebar's
// Trash. The drag source makes one GraphTrashDrag per drag and makes it `current`; its mime data carries the
// drag's token under "application/x-tessaril-graph-trash-items", and, when a file goes with it, the file URL
// ("text/uri-list") and the marker "application/x-tessaril-managed-items". The Trash accepts only the
// current drag of its own window, with a non-empty id list, and runs its commit at most once.
//
// Qt cannot change a drag image while QDrag::exec runs, so the preview fade over the Trash is not drawn;
// the opacity the design asks for is still kept in `previewOpacity`. Main thread only.
namespace tessaril::ui {

inline constexpr const char* kGraphTrashItemsMimeType = "application/x-tessaril-graph-trash-items";
inline constexpr const char* kManagedItemsMimeType = "application/x-tessaril-managed-items";

class GraphTrashDrag {
public:
    GraphTrashDrag(QWidget* window, std::vector<std::string> ids, std::function<void()> commit);

    const QString& token() const { return token_; }
    QWidget* window() const { return window_.data(); }
    const std::vector<std::string>& ids() const { return ids_; }
    bool canExport = false;
    bool canCollect = false;
    double previewOpacity = 0.75;
    bool isOverTrash() const { return isOverTrash_; }  // test seam
    // The Trash's highlight, copied in when the drag enters it.
    std::function<void(bool)> targetChanged;

    // The drag in progress, if any.
    static std::shared_ptr<GraphTrashDrag>& current();

    // Allowed drop actions: inside the app copy-or-move when exporting or collecting, else move; outside the
    // app copy when exporting, else none.
    Qt::DropActions operationMask(bool withinApplication) const;
    // The actions the drag is started with. A QDrag has one mask for every target, inside the app or not: a
    // drag that carries a vault file offers only the outside mask (copy), so that no other application can
    // move the file out of the vault; the app's own targets take the drop all the same.
    Qt::DropActions execActions() const { return canExport ? operationMask(false) : operationMask(true); }
    // Over the Trash: the preview's target strength (0.5 or 0.35 over it, 1.0 or 0.75 away from it).
    void setOverTrash(bool over);
    // Runs the commit once: it is taken out of the drag before it is called.
    void runCommit();
    // The end of the drag wherever it ended: highlight off, `current` cleared when it is still this drag.
    void ended();

private:
    QString token_;
    QPointer<QWidget> window_;
    std::vector<std::string> ids_;
    std::function<void()> commit_;
    bool isOverTrash_ = false;
};

// The mime data of a trash drag.
QMimeData* makeGraphTrashMimeData(const QString& token, const std::optional<QUrl>& fileURL);

// The current drag when `mime`, dropped on a target in `targetWindow`, is its own valid drag; else null.
std::shared_ptr<GraphTrashDrag> validTrashDrag(const QMimeData* mime, QWidget* targetWindow);

}  // namespace tessaril::ui
