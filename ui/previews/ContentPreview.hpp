#pragma once

#include <QImage>
#include <QWidget>

#include <filesystem>
#include <optional>

#include <functional>

#include "app/shell/ShellValues.hpp"
#include "extraction/FallbackTextProbe.hpp"

namespace tessaril {
class DocumentFindCoordinator;
}

// The app's own picture of a file's content, standing in for the system's generic preview: a PDF's first
// page, a picture, a video's first frame, or the preview an office or iWork package embeds. Never a type
// icon: a file none of these renders has no content preview. Also the previewer of files no other viewer
// claims: text when the file reads as text, else the content picture, else the file's 240-point icon.
namespace tessaril::ui::previews {

// The content picture (any thread, blocking); nothing when no renderer has one, or when all a package holds
// is a low-quality thumbnail (an OpenDocument file's stored picture).
std::optional<QImage> contentPreviewImage(const std::filesystem::path& url);
// True exactly when contentPreviewImage gives a picture.
bool hasContentThumbnail(const std::filesystem::path& url);
// What the preview of a file of no known kind can show: text when it reads as text, else the content
// picture, else nothing (any thread, blocking; never fails).
UnclassifiedPreviewResult probeUnclassifiedFile(const std::filesystem::path& url);

// The picture on white with 8 points of padding, fitted and centred. objectName "preview.content".
class ContentPreviewView : public QWidget {
    Q_OBJECT
public:
    explicit ContentPreviewView(const std::filesystem::path& url, QWidget* parent = nullptr);
    // Shows an already rendered picture (no loading).
    ContentPreviewView(QImage image, QWidget* parent);
    bool isLoading() const { return loading_; }  // test seam
    const QImage& picture() const { return image_; }  // test seam

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
    bool loading_ = false;
};

using tessaril::UnclassifiedPreviewResult;

// Decides once, off the main thread: text (the read-only text page), a content picture (with the
// "无法显示？" button that gives up on it), or the system icon. objectName "preview.unclassified".
class UnclassifiedDocumentView : public QWidget {
    Q_OBJECT
public:
    // `initial` is the shell's probe result for this file, if it has one: the icon or the picture is shown at
    // once as the outcome, without deciding afresh; text is read again for its content. Giving up on the picture
    // lasts as long as the view; nothing is reported back.
    UnclassifiedDocumentView(std::filesystem::path url, DocumentFindCoordinator* findCoordinator, QWidget* parent = nullptr,
                             std::optional<UnclassifiedPreviewResult> initial = std::nullopt);
    std::optional<UnclassifiedPreviewResult> result() const { return result_; }  // test seam
    void setResult(UnclassifiedPreviewResult result);

private:
    struct Outcome {
        std::optional<extraction::FallbackTextProbe::Result> text;
        std::optional<QImage> picture;
    };
    void showOutcome(const Outcome& outcome);
    QWidget* makeQuickLookView(ContentPreviewView* picture);

    std::filesystem::path url_;
    DocumentFindCoordinator* findCoordinator_ = nullptr;
    std::optional<UnclassifiedPreviewResult> result_;
    QWidget* content_ = nullptr;
};

}  // namespace tessaril::ui::previews
