#pragma once

#include <QWidget>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/shell/ShellValues.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/window/SheetRows.hpp"
#include "vault/Records.hpp"

class QAbstractButton;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QStackedWidget;
class QVBoxLayout;

namespace tessaril {
class AppShellState;
}
namespace tessaril::ui {
class BusySpinner;
}

// The file metadata sheet ("modal.file-metadata"): adjusting the tags of several files in three states,
// copying the meaning or the tags of one file into the app's clipboard and pasting them onto several files.
// It loads the tags through the shell, keeps every change to itself until the confirmation and hands the
// confirmation to performFileMetadata; the shell closes the sheet when it succeeds.
namespace tessaril::ui {

class TagCheckRow;
class VisibleRowList;

// The state a tag row of the adjustment shows.
enum class BulkTagState { all, partial, none };
BulkTagState bulkTagState(const std::optional<BulkTagAdjustment>& adjustment, const std::string& tagID);

class FileMetadataModal final : public QWidget {
    Q_OBJECT
public:
    FileMetadataModal(AppShellState& shell, FileMetadataRequest request, QWidget* parent = nullptr);

    const FileMetadataRequest& request() const { return request_; }  // test seam
    // A new request (new id) keeps the view state and loads again.
    void setRequest(FileMetadataRequest request);
    const std::vector<VaultTag>& tags() const { return tags_; }  // test seam
    const std::optional<BulkTagAdjustment>& adjustment() const { return adjustment_; }  // test seam
    const std::set<std::string>& selected() const { return selected_; }  // test seam
    bool isLoading() const { return isLoading_; }  // test seam
    bool isWorking() const { return isWorking_; }  // test seam
    const std::optional<std::string>& errorText() const { return errorText_; }  // test seam
    bool canConfirm() const;
    void toggle(const std::string& tagID);
    void confirm();
    void cancel();

protected:
    // A switch between light and dark recolours the texts the sheet colours itself.
    bool event(QEvent* event) override;

private:
    void load();
    void refresh();
    QWidget* makeRow(std::size_t tagIndex, QWidget* parent);
    void markRow(TagCheckRow* row, const VaultTag& tag) const;

    AppShellState& shell_;
    FileMetadataRequest request_;
    std::vector<VaultTag> tags_;
    std::optional<BulkTagAdjustment> adjustment_;
    std::set<std::string> selected_;
    bool isLoading_ = true;
    bool isWorking_ = false;
    std::optional<std::string> errorText_;
    int loadGeneration_ = 0;
    ThemeAppearance colouredAppearance_ = currentAppearance();

    QLabel* title_ = nullptr;
    QAbstractButton* close_ = nullptr;
    QLabel* description_ = nullptr;
    QStackedWidget* panes_ = nullptr;
    QLabel* legend_ = nullptr;
    QLabel* selectedCount_ = nullptr;
    QLineEdit* search_ = nullptr;
    VisibleRowList* list_ = nullptr;
    BusySpinner* spinner_ = nullptr;
    QLabel* empty_ = nullptr;
    TagRowListing listing_;
    QPlainTextEdit* meaning_ = nullptr;
    QLabel* meaningNote_ = nullptr;
    QLabel* error_ = nullptr;
    QLabel* adjusted_ = nullptr;
    BusySpinner* working_ = nullptr;
    QAbstractButton* cancel_ = nullptr;
    QAbstractButton* confirm_ = nullptr;
};

// The standard frame (560 × 540, close priority 23) holding the sheet for the shell's request.
QWidget* makeFileMetadataLayer(AppShellState& shell, QWidget* parent);

}  // namespace tessaril::ui
