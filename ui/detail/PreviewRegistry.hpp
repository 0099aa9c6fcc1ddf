#pragma once

#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tessaril {
class AppShellState;
}

// Which previewer shows a file, and the previewers the reader issues register. The detail page and the
// preview window ask the registry for a preview of a kind; a kind nobody registered yet shows the file's
// icon and name (PreviewFallbackView). Main thread only.
namespace tessaril::ui {

enum class PreviewKind { video, image, audio, pdf, word, excel, numbers, pages, presentation, keynote, unclassified };

// The media kind of an extension (compared lower-cased), none for other files.
std::optional<PreviewKind> detailMediaKind(const std::string& fileExtension);
// The previewer kind: the media kind first, then the extension table; anything else is unclassified.
PreviewKind previewKindFor(const std::string& fileExtension);
const char* previewKindName(PreviewKind kind);  // test seam

struct PreviewContext {
    AppShellState* shell = nullptr;
    std::filesystem::path url;
    std::string itemID;  // empty outside the vault's items (a Trash entry)
    std::string name;
    bool inDetail = false;  // the detail page (true) or the preview window (false)
};

// Whether a kind's previewer is keyed by its file's URL, so that another URL builds a fresh one: audio, PDF
// and unclassified files. The other kinds keep their view state while the same kind stays on screen.
bool isKeyedByURL(PreviewKind kind);

// A previewer that takes another location of the item it shows in place (the file renamed or moved),
// reloading it by its own rules and keeping the view state those rules keep. A previewer of a kind not
// keyed by URL that is not one is built afresh.
class RelocatablePreview {
public:
    virtual ~RelocatablePreview() = default;
    virtual void showFile(const std::filesystem::path& url, const std::string& itemID) = 0;
};

using PreviewFactory = std::function<QWidget*(const PreviewContext& context, QWidget* parent)>;

// Registers (or replaces) the previewer of a kind.
void registerPreview(PreviewKind kind, PreviewFactory factory);
// The registered previewer, else the fallback view; never null.
QWidget* makePreview(PreviewKind kind, const PreviewContext& context, QWidget* parent);

// The file's icon (64 pixels) above its name, centred; objectName "preview.fallback".
class PreviewFallbackView : public QWidget {
    Q_OBJECT
public:
    PreviewFallbackView(const PreviewContext& context, QWidget* parent = nullptr);
    const QString& name() const { return name_; }  // test seam

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString name_;
    std::optional<std::filesystem::path> url_;
};

}  // namespace tessaril::ui
