#pragma once

#include <QDrag>
#include <QMimeData>
#include <QPixmap>
#include <QPointer>
#include <QRect>
#include <QUrl>
#include <QTimer>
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
// Over the Trash the drag image fades (twelve smoothstep steps 16 ms apart, from wherever the last fade had got
// to); every step hands the faded image to `imageChanged`. Qt keeps a QDrag's own pixmap fixed while exec runs,
// so whoever shows the image follows `imageChanged`, and `imageReplaced` when the source swaps the picture
// itself (the Files page shrinks it over its tag panel). A drop on the Trash hands the frame the images shrink
// into (4 × 4 points at the Trash's centre, in global coordinates) to `imageLanding`. Main thread only.
namespace tessaril::ui {



inline constexpr const char* kGraphTrashItemsMimeType = "application/x-tessaril-graph-trash-items";
inline constexpr const char* kManagedItemsMimeType = "application/x-tessaril-managed-items";

class GraphTrashDrag {
public:
    GraphTrashDrag(QWidget* window, std::vector<std::string> ids, std::function<void()> commit);
    ~GraphTrashDrag();

    const QString& token() const { return token_; }
    QWidget* window() const { return window_.data(); }
    const std::vector<std::string>& ids() const { return ids_; }
    bool canExport = false;
    bool canCollect = false;
    double previewOpacity = 0.75;
    // The drag image at full strength (none: nothing is drawn, the faded image stays empty).
    QPixmap preview;
    // Each fade step's image: `preview` at the reached `previewOpacity`.
    std::function<void(const QPixmap&)> imageChanged;
    // The drop on the Trash: the global frame the drag images shrink into.
    std::function<void(const QRect&)> imageLanding;
    // A new drag image held at a new point from the pointer (`preview` at the reached strength).
    std::function<void(const QPixmap&, QPoint)> imageReplaced;
    // Takes `image` as `preview`, its point `hotSpot` at the pointer, and hands it to `imageReplaced`.
    void replacePreview(const QPixmap& image, QPoint hotSpot);
    bool isFading() const;  // test seam
    bool isOverTrash() const { return isOverTrash_; }  // test seam
    // The Trash's highlight, copied in when the drag enters it.
    std::function<void(bool)> targetChanged;

    // The drag in progress, if any.
    static std::shared_ptr<GraphTrashDrag>& current();
    // The ids of the graph items being dragged, shared with the drop targets of the graph's page; the end of a
    // drag that may be collected empties it.
    static std::vector<std::string>& collectedItemIDs();

    // Allowed drop actions: inside the app copy-or-move when exporting or collecting, else move; outside the
    // app copy when exporting, else none.
    Qt::DropActions operationMask(bool withinApplication) const;
    // The actions the drag is started with. A QDrag has one mask for every target, inside the app or not: a
    // drag that carries a vault file offers only the outside mask (copy), so that no other application can
    // move the file out of the vault; the app's own targets take the drop all the same.
    Qt::DropActions execActions() const { return canExport ? operationMask(false) : operationMask(true); }
    // Over the Trash or away from it: fades the preview to 0.5 or 0.35 over it, 1.0 or 0.75 away from it,
    // cancelling a fade under way. The fade stops as soon as this drag is no longer `current`.
    void setOverTrash(bool over);
    // `preview` drawn at `opacity` on a clear image of its size (88 × 88 without a preview).
    QPixmap fadedPreview(double opacity) const;
    // Runs the commit once: it is taken out of the drag before it is called.
    void runCommit();
    // The end of the drag wherever it ended: the shared list of dragged graph items emptied for a drag that may
    // be collected, highlight off, `current` cleared when it is still this drag.
    void ended();

private:
    QString token_;
    QPointer<QWidget> window_;
    std::vector<std::string> ids_;
    std::function<void()> commit_;
    bool isOverTrash_ = false;
    std::unique_ptr<QTimer> fade_;
    double fadeFrom_ = 0;
    double fadeTo_ = 0;
    int fadeStep_ = 0;
    void fadeStep();
    void cancelFade();
};

// The drag image of a trash drag where the windowing system lets the app place a window at the pointer (X11):
// a translucent top-level window, transparent to input, that shows the drag's faded image and follows the
// pointer every 16 ms, so that the fade over the Trash is seen; QDrag then carries a clear pixmap. Elsewhere
// QDrag's own fixed image stays and the follower is not made.
class DragImageFollower final : public QWidget {
public:
    DragImageFollower(GraphTrashDrag& drag, QPoint hotSpot);
    ~DragImageFollower() override;
    const QPixmap& image() const { return image_; }  // test seam
    void setImage(const QPixmap& image);
    // Another image, held at `hotSpot` from the pointer from now on.
    void setImage(const QPixmap& image, QPoint hotSpot);
    // Moves the window so that the pointer holds the image at the hot spot (not while landing).
    void follow(QPoint pointer);
    // Stops following the pointer and shrinks the image from where it is into `target` (global), in twelve
    // smoothstep steps 16 ms apart; after the last step the window hides.
    void shrinkInto(const QRect& target);
    bool isLanding() const { return landingStep_ >= 0; }
    // One step of the landing, as its timer runs it (test seam).
    void stepLanding();
    // The drag is over: the window goes now, or once it has landed.
    void release();
    // Whether drags here are shown through a follower.
    static bool isAvailable();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap image_;
    QPoint hotSpot_;
    QTimer tracking_;
    QTimer landing_;
    QRect landingFrom_;
    QRect landingTo_;
    int landingStep_ = -1;  // none
    bool released_ = false;
};

// Holds a follower for the length of a drag's exec; letting go releases it (a landing one finishes first).
struct DragImageFollowerRelease {
    void operator()(DragImageFollower* follower) const { follower->release(); }
};
using DragImageFollowerHandle = std::unique_ptr<DragImageFollower, DragImageFollowerRelease>;

// Starts `qdrag` for `drag` with its image: through a follower where one is available (returned, for the
// length of the exec), else as QDrag's own pixmap at the present strength.
DragImageFollowerHandle attachDragImage(QDrag& qdrag, GraphTrashDrag& drag, QPoint hotSpot);
// Has `follower` show every image the drag hands out (fade steps, replaced images) and its landing.
void showDragImages(GraphTrashDrag& drag, DragImageFollower& follower);

// The mime data of a trash drag.
QMimeData* makeGraphTrashMimeData(const QString& token, const std::optional<QUrl>& fileURL);

// The current drag when `mime`, dropped on a target in `targetWindow`, is its own valid drag; else null.
std::shared_ptr<GraphTrashDrag> validTrashDrag(const QMimeData* mime, QWidget* targetWindow);

}  // namespace tessaril::ui
