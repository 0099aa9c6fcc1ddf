// Pictures in the text view: fitted to the text column at the reading zoom, swapped in as the job watcher
// reports their import (a copy or a download into the note's image folder), and retried when it failed.

#include <QFile>
#include <QPointer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QTimer>

#include "markdown/model/MarkdownImages.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "ui/editor/MarkdownDocumentLayout.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"

namespace tessaril::ui::editor {

namespace md = tessaril::markdown;
using md::TextRange;
namespace Key = md::MarkdownAttributeKey;

namespace {
// The function holds the static, so it is built on first use and is ready even for a caller that
// runs during static initialisation.
std::function<void(const QUrl&)>& defaultResumerSlot() {
    static std::function<void(const QUrl&)> resumer;
    return resumer;
}
}  // namespace

void MarkdownNativeTextView::setDefaultImageDownloadResumer(std::function<void(const QUrl& folder)> resumer) {
    defaultResumerSlot() = std::move(resumer);
}

const std::function<void(const QUrl& folder)>& MarkdownNativeTextView::defaultImageDownloadResumer() {
    return defaultResumerSlot();
}

std::optional<QJsonObject> MarkdownNativeTextView::imageImportJob(const QUrl& imageURL) {
    return MarkdownImageJobWatcher::jobOf(imageURL);
}

// Gives the width a picture may take, or nothing when there is no text or the view is too narrow
// to fit for, as before its first layout. A view of 800 with a margin of 24 leaves 800 - 48 - 16 =
// 736.
std::optional<double> MarkdownNativeTextView::imageContentWidth(double viewWidth) const {
    if (text_.isEmpty() || viewWidth <= 100) return std::nullopt;
    return std::max(viewWidth - 2 * document()->documentMargin() - 16, 1.0);
}

// Returns true only when the size really changed, which tells the caller whether the text has to
// be laid out again.
bool MarkdownNativeTextView::fitImageAttachment(md::MarkdownAttachment& attachment, double contentWidth) const {
    auto* image = dynamic_cast<md::MarkdownImageAttachment*>(&attachment);
    if (!image || image->sourceImage.isNull()) return false;
    const QSizeF natural = image->sourceImage.deviceIndependentSize();
    // Pictures shrink to the column but grow no further than the reading zoom. With a column of
    // 736 at zoom 1.5, one 1000 wide is scaled by 0.736, while one 200 wide could take 3.68, is
    // held at 1.5 and becomes 300 wide. The test for a width under 1 keeps the division sound.
    double scale = natural.width() >= 1 ? contentWidth / natural.width() : contentWidth;
    scale = std::min(scale, readingZoomScale);
    const QSizeF size = natural * scale;
    if (std::abs(attachment.bounds.width() - size.width()) <= 0.5) return false;
    image->setDisplaySize(size.width(), size.height());
    return true;
}

void MarkdownNativeTextView::fitImages(double contentWidth) {
    lastImageContentWidth = contentWidth;
    // The batch opened here is closed after the loop, so no return may be added between the two.
    if (auto* layout = gridLayout()) layout->beginBatch();
    // While a long note is filled in, its pictures further down are not in the document yet: they are laid
    // out at their new size when they go in.
    const qsizetype held = document()->characterCount() - 1;
    text_.enumerateAttribute(md::DisplayKey::attachment, TextRange{0, text_.length()}, [&](TextRange run, const QVariant& value) {
        if (!value.canConvert<md::MarkdownAttachmentRef>()) return;
        const auto object = value.value<md::MarkdownAttachmentRef>().object;
        // The order of the tests matters: the attachment is fitted first, even when its text is
        // not in the document yet, and only the marking is skipped for it. The document's
        // character count includes a closing separator, which is why one is taken off for the held
        // length.
        if (!object || !fitImageAttachment(*object, contentWidth) || run.location >= held) return;
        ++applyingDepth_;
        // The marked range stops where the document does: with 100 characters held, a run of 10
        // starting at 95 is marked for 5.
        document()->markContentsDirty(int(run.location), int(std::min(run.length, held - run.location)));
        --applyingDepth_;
    });
    if (auto* layout = gridLayout()) layout->endBatch();
}

// Does nothing while the width stays within half a unit, so a change of height alone costs no new
// layout. The check knows only the width: after a change of reading zoom the sizes differ at the
// same width, and only force gets past it.
void MarkdownNativeTextView::updateImageWidths(bool force, std::optional<double> width) {
    const auto content = imageContentWidth(width.value_or(viewport()->width()));
    if (!content) return;
    if (!force && std::abs(*content - lastImageContentWidth) <= 0.5) return;
    fitImages(*content);
}

// Asks for previews of the pictures on screen only, so a long note does not have all its drawings
// rendered at once.
void MarkdownNativeTextView::requestVisibleSVGPreviews() {
    if (text_.isEmpty()) return;
    const qsizetype first = cursorForPosition(QPoint(0, 0)).position();
    const qsizetype last = cursorForPosition(QPoint(viewport()->width(), viewport()->height())).position();
    const qsizetype start = std::clamp<qsizetype>(std::min(first, last), 0, text_.length());
    const qsizetype end = std::clamp<qsizetype>(std::max(first, last) + 1, start, text_.length());
    // A preview can arrive after the view is gone, so the callback guards the viewport and
    // repaints only if it still exists.
    QPointer<QWidget> target = viewport();
    text_.enumerateAttribute(md::DisplayKey::attachment, TextRange{start, end - start}, [&](TextRange, const QVariant& value) {
        if (!value.canConvert<md::MarkdownAttachmentRef>()) return;
        auto* image = dynamic_cast<md::MarkdownImageAttachment*>(value.value<md::MarkdownAttachmentRef>().object.get());
        if (!image) return;
        image->requestSVGPreviewIfNeeded([target] {
            if (target) target->update();
        });
    });
}

// Lists each local picture once, in the order of its first appearance. A stable order matters,
// since followImportedImages compares the list with the followed one to see whether anything
// changed.
QList<QUrl> MarkdownNativeTextView::importedImageURLs() const {
    QList<QUrl> urls;
    if (!documentURL_ || text_.isEmpty()) return urls;
    QSet<QUrl> seen;
    text_.enumerateAttribute(Key::imagePath(), TextRange{0, text_.length()}, [&](TextRange, const QVariant& path) {
        if (path.typeId() != QMetaType::QString) return;
        const auto url = md::MarkdownImages::localFileURL(path.toString(), *documentURL_);
        if (url && !seen.contains(*url)) {
            seen.insert(*url);
            urls << *url;
        }
    });
    return urls;
}

void MarkdownNativeTextView::refreshImportedImages() {
    requestVisibleSVGPreviews();
    if (!documentURL_ || text_.isEmpty()) return;
    // Read against nothing known: what is new to the view is chosen below, as for the watcher's reports.
    QHash<QUrl, QString> versions;
    // The read works on a copy. Pictures it adds to this set do not reach the member, where
    // applyImageJobUpdates would take them for finished and skip them.
    QSet<QUrl> completed = completedImportedImages_;
    applyImageJobUpdates(MarkdownImageJobWatcher::readJobs(importedImageURLs(), versions, completed).updates);
}

// Gathers any number of requests made in one pass of the event loop into a single follow. A fresh
// start works by stopping the watcher right away, and this takes effect even when a follow is
// already scheduled.
void MarkdownNativeTextView::scheduleImageFollow(bool afresh) {
    if (afresh && imageJobs_) imageJobs_->stop();  // the next follow reads every job again
    if (imageFollowScheduled_) return;
    imageFollowScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before following, so that a request made during the follow schedules another
        // one.
        imageFollowScheduled_ = false;
        followImportedImages(false);
    });
}

// Brings the watcher in line with the text and the view's state. It is created with the first
// picture that needs it, then kept and given the new list, which may be empty.
void MarkdownNativeTextView::followImportedImages(bool afresh) {
    requestVisibleSVGPreviews();
    if (!documentURL_ || !isVisible() || isPDFExportView) return stopFollowingImportedImages();
    const QList<QUrl> urls = importedImageURLs();
    if (!imageJobs_) {
        if (urls.isEmpty()) return;
        imageJobs_ = new MarkdownImageJobWatcher(this);
        imageJobs_->onUpdates = [this](const std::vector<MarkdownImageJobWatcher::Update>& updates) {
            applyImageJobUpdates(updates);
        };
    }
    // An unchanged list leaves a running watch alone; restarting it on every edit of the text
    // would be wasted work.
    if (afresh || urls != imageJobs_->followed()) imageJobs_->follow(urls);
}

void MarkdownNativeTextView::stopFollowingImportedImages() {
    if (imageJobs_ && !imageJobs_->followed().isEmpty()) imageJobs_->stop();
}

// Works in two steps: first it picks the reports that tell this view something new, then it walks
// the text once and gives each matching picture its new source. The same picture can stand in
// several places, and all of them are renewed.
void MarkdownNativeTextView::applyImageJobUpdates(const std::vector<MarkdownImageJobWatcher::Update>& updates) {
    if (updates.empty() || !documentURL_ || text_.isEmpty()) return;
    // Each state of a picture is taken once, whoever read it; a completed picture is not looked at again.
    QHash<QUrl, const MarkdownImageJobWatcher::Update*> byURL;
    for (const auto& update : updates) {
        if (completedImportedImages_.contains(update.image)) continue;
        // The file's presence is part of the state, so a job going from complete:missing to
        // complete:present counts as news although its phase is the same.
        const QString state = update.phase + (update.exists ? QStringLiteral(":present") : QStringLiteral(":missing"));
        if (importImageVersions_.value(update.image) == state) continue;
        importImageVersions_.insert(update.image, state);
        if (update.phase == u"complete" && update.exists) completedImportedImages_.insert(update.image);
        // The table points into the caller's list, which is enough because it is used only within
        // this call.
        byURL.insert(update.image, &update);
    }
    if (byURL.isEmpty()) return;
    bool changed = false;
    std::vector<QUrl> pendingFolders;
    text_.enumerateAttribute(Key::imagePath(), TextRange{0, text_.length()}, [&](TextRange run, const QVariant& path) {
        if (path.typeId() != QMetaType::QString) return;
        const auto url = md::MarkdownImages::localFileURL(path.toString(), *documentURL_);
        if (!url) return;
        const auto* update = byURL.value(*url);
        if (!update) return;
        const QVariant attachment = text_.attribute(md::DisplayKey::attachment, run.location);
        if (!attachment.canConvert<md::MarkdownAttachmentRef>()) return;
        auto* image = dynamic_cast<md::MarkdownImageAttachment*>(attachment.value<md::MarkdownAttachmentRef>().object.get());
        if (!image) return;
        // A picture still to be fetched has its folder noted, once per folder however many
        // pictures wait in it, so that the download can be resumed below.
        if (update->phase == u"waiting" || update->phase == u"downloading") {
            const QUrl folder = QUrl::fromLocalFile(QFileInfo(url->toLocalFile()).absolutePath());
            if (std::find(pendingFolders.begin(), pendingFolders.end(), folder) == pendingFolders.end())
                pendingFolders.push_back(folder);
        }
        const QImage& picture = update->picture;
        // The source URL is given only with a real picture. A placeholder goes in with an empty
        // one, so it is not tied to a file.
        image->resetSource(picture.isNull() ? md::MarkdownImages::placeholderImage(update->phase, update->local) : picture,
                           update->exists && !picture.isNull() ? *url : QUrl());
        // The old bounds are cleared so that fitImageAttachment sees a difference. Otherwise a new
        // picture as wide as the placeholder but of another height would keep the old height.
        image->bounds = QSizeF();
        changed = true;
    });
    if (changed) {
        // Calls fitImages directly, since updateImageWidths would stop at the unchanged column
        // width.
        if (const auto content = imageContentWidth(viewport()->width())) fitImages(*content);
        ++applyingDepth_;
        document()->markContentsDirty(0, document()->characterCount());
        --applyingDepth_;
        viewport()->update();
    }
    for (const QUrl& folder : pendingFolders)
        QTimer::singleShot(0, this, [this, folder] {
            // Runs from the event loop, after this update is finished, and looks for the resumer
            // only then, so it may also be unset.
            if (imageDownloadResumer) imageDownloadResumer(folder);
        });
}

// Puts the job back to waiting without its error and then has the folder's downloads resumed. The
// job is read inside the delayed call, so what gets rewritten is its state at that moment and not
// at the time of the request.
void MarkdownNativeTextView::retryImportedImage(const QUrl& imageURL) {
    QTimer::singleShot(0, this, [this, imageURL] {
        std::optional<QJsonObject> job = imageImportJob(imageURL);
        if (!job) return;
        job->insert(QStringLiteral("phase"), QStringLiteral("waiting"));
        job->remove(QStringLiteral("error"));
        // The manifest is replaced only on commit, so a reader finds either the old job or the
        // whole new one.
        QSaveFile file(md::MarkdownImages::manifestURL(imageURL).toLocalFile());
        if (file.open(QIODevice::WriteOnly)) {
            file.write(QJsonDocument(*job).toJson());
            file.commit();  // a failed write leaves the job as it was
        }
        const QUrl folder = QUrl::fromLocalFile(QFileInfo(imageURL.toLocalFile()).absolutePath());
        if (imageDownloadResumer) imageDownloadResumer(folder);
    });
}

// Answers the picture's URL and the job's error text, which may be empty, when a retry makes
// sense.
std::optional<std::pair<QUrl, QString>> MarkdownNativeTextView::retryableImage(qsizetype index) const {
    if (!documentURL_ || index < 0 || index >= text_.length()) return std::nullopt;
    const QVariant path = text_.attribute(Key::imagePath(), index);
    if (path.typeId() != QMetaType::QString) return std::nullopt;
    const auto url = md::MarkdownImages::localFileURL(path.toString(), *documentURL_);
    if (!url) return std::nullopt;
    const auto job = imageImportJob(*url);
    if (!job) return std::nullopt;
    const QString phase = job->value(QStringLiteral("phase")).toString();
    // Besides a failed job, a complete one whose file has since vanished can be retried. A job
    // that is waiting or downloading cannot, as it is still under way.
    if (phase != u"failed" && !(phase == u"complete" && !QFileInfo::exists(url->toLocalFile()))) return std::nullopt;
    return std::make_pair(*url, job->value(QStringLiteral("error")).toString());
}

}  // namespace tessaril::ui::editor
