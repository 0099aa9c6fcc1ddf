#pragma once

#include <QByteArray>
#include <QWidget>

#include <map>
#include <optional>

#include "ui/editor/MarkdownPDFExport.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSpinBox;

namespace tessaril {
class AppShellState;
}

// The export dialog of one note: paper, orientation, margins, scale and title line, a preview of the first
// page with the page count, and saving through a file dialog. The model prepares the note once and keeps one
// PDF per set of options. Main thread.
namespace tessaril::ui::editor {

class MarkdownPDFExportModel {
public:
    explicit MarkdownPDFExportModel(MarkdownPDFExportRequest request);
    const MarkdownPDFExportRequest& request() const { return request_; }
    MarkdownPDFOptions options;
    // The PDF for the current options (made on first use); none with the failure's message in `error`.
    std::optional<QByteArray> currentPDF();
    const std::optional<std::string>& error() const { return error_; }
    std::size_t cachedCount() const { return cache_.size(); }
    // Writes the current PDF to `path` (atomically); false with `error` set when it cannot.
    bool save(const QString& path);

private:
    struct OptionsKey {
        MarkdownPDFOptions options;
        bool operator<(const OptionsKey& other) const;
    };
    MarkdownPDFExportRequest request_;
    std::optional<MarkdownPDFEngine::Prepared> prepared_;
    std::map<OptionsKey, QByteArray> cache_;
    std::optional<std::string> error_;
};

class MarkdownPDFExportModal final : public QWidget {
    Q_OBJECT
public:
    MarkdownPDFExportModal(AppShellState& shell, MarkdownPDFExportRequest request, QWidget* parent = nullptr);
    MarkdownPDFExportModel& model() { return model_; }
    void refresh();
    // Asks where to save (replaceable for tests); an empty path cancels.
    std::function<QString(const QString& suggestedName)> chooseSavePath;

private:
    AppShellState& shell_;
    MarkdownPDFExportModel model_;
    QComboBox* paper_ = nullptr;
    QCheckBox* landscape_ = nullptr;
    QComboBox* margin_ = nullptr;
    QSpinBox* scale_ = nullptr;
    QCheckBox* title_ = nullptr;
    QLabel* preview_ = nullptr;
    QLabel* pages_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* save_ = nullptr;
};

// Registers the dialog as a layer of the root window, shown while the shell holds an export request.
void registerPDFExportLayer();

}  // namespace tessaril::ui::editor
