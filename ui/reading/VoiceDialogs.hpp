#pragma once

#include <QList>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/kit/ModalArrowCursorView.hpp"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QComboBox;
class QVBoxLayout;
class QMenu;
class QAbstractButton;
class QMimeData;
class QUrl;

namespace tessaril {
class SpeechVoiceManager;
struct SpeechVoice;
}

// The reading-voice views over the voice manager: the voice manager dialog (the voice list, record, import and
// a drop target for one audio or video file), the draft dialog that records, imports or edits a voice, the
// voice menu of the read-aloud controls and the overlay that shows the dialogs in a window. They observe the
// manager's changed() and call its operations. Main thread.
namespace tessaril::ui {

class AppSegmentedPicker;

// The local files among a drag's URLs, in their order; other URLs are left out.
QStringList voiceImportDropFiles(const QList<QUrl>& urls);

// Whether a drop of these URLs would be taken: exactly one of them is a local file, and its extension is one of
// the 13 audio and video extensions, or its type (by name) is audio or video.
bool isVoiceImportDrop(const QList<QUrl>& urls);

class VoiceManagerDialog : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize panelSize{560, 450};
    VoiceManagerDialog(SpeechVoiceManager& manager, QWidget* parent = nullptr);
    void refresh();
    // The import panel's choice of file; a QFileDialog unless a test sets another.
    std::function<std::optional<std::filesystem::path>(QWidget*)> chooseFile;
    // Where an exported copy goes; a save panel unless a test sets another.
    std::function<std::optional<std::filesystem::path>(QWidget*, const std::string& name)> chooseExportFile;
    bool isDropTargeted() const { return dropTargeted_; }  // test seam
    // The voice whose deletion waits for the user's confirmation.
    const std::optional<std::string>& deletingID() const { return deletingID_; }  // test seam

signals:
    void closeRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // A switch of the appearance or of the language shows the texts and colours of the new one.
    void changeEvent(QEvent* event) override;

private:
    bool acceptsDrop(const QMimeData* data) const;
    void updateDropHighlight();
    void confirmDeletion(const SpeechVoice& voice);
    SpeechVoiceManager& manager_;
    QLabel* title_;
    QLabel* subtitle_;
    class VoiceTable;
    VoiceTable* table_ = nullptr;
    QVBoxLayout* rows_;
    QLabel* error_;
    QWidget* footer_;
    QWidget* importing_;
    QAbstractButton* headerClose_;
    bool wasImporting_ = false;
    std::string rowsSignature_;
    bool dropTargeted_ = false;
    QWidget* dropHighlight_ = nullptr;
    std::optional<std::string> deletingID_;
    // Texts re-read in the current language and colours re-read in the current appearance on refresh.
    std::vector<std::pair<QLabel*, const char*>> labels_;
    std::vector<std::pair<QAbstractButton*, const char*>> buttons_;
};

// Recording a new voice, an imported one, or the settings of a stored one (the manager's open draft). One
// panel whose sections follow the manager: the add dialog (name, prompt, recorder), the import dialog (name,
// file row, check list) or the settings dialog (name, speed, pause); each ends with the transcript block
// (label and its play button or message, editor, hint and n/500 counter, failure line) and the status line.
class VoiceDraftDialog : public QWidget {
    Q_OBJECT
public:
    enum class Mode { record, import, settings };
    static constexpr QSize panelSize{560, 640};
    static constexpr int transcriptLimit = 500;
    VoiceDraftDialog(SpeechVoiceManager& manager, QWidget* parent = nullptr);
    void refresh();
    Mode mode() const;
    // The replace button's choice of file; a file dialog unless a test sets another.
    std::function<std::optional<std::filesystem::path>(QWidget*)> chooseFile;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // A switch of the appearance or of the language shows the texts and colours of the new one.
    void changeEvent(QEvent* event) override;

private:
    class Meter;
    class ElidedLabel;
    void syncTranscript();
    SpeechVoiceManager& manager_;
    QLabel* title_;
    QAbstractButton* close_;
    QLabel* nameLabel_;
    QLineEdit* name_;
    QLabel* nameHint_;
    QWidget* nameRow_;
    // Add dialog.
    QWidget* recordSection_;
    QLabel* readPrompt_;
    QAbstractButton* playPrompt_;
    QWidget* promptCard_;
    QLabel* prompt_;
    QLabel* recordHint_;
    QAbstractButton* recordButton_;
    Meter* meter_;
    QAbstractButton* playDraft_;
    QLabel* duration_;
    // Import dialog.
    QWidget* fileRow_;
    QLabel* fileIcon_;
    ElidedLabel* fileName_;
    QLabel* fileDuration_;
    QAbstractButton* replace_;
    QWidget* checks_;
    QLabel* checkMarks_[3];
    QLabel* checkTexts_[3];
    QWidget* checkSpinners_[3];
    // Settings dialog.
    QWidget* settingsSection_;
    QLabel* speedLabel_;
    QLabel* pauseLabel_;
    AppSegmentedPicker* speed_;
    AppSegmentedPicker* pause_;
    // Transcript block.
    QLabel* transcriptLabel_;
    QAbstractButton* playOriginal_;
    QAbstractButton* playRecording_;
    QLabel* transcriptMessage_;
    QPlainTextEdit* transcript_;
    QLabel* transcriptHint_;
    QLabel* counter_;
    QWidget* failure_;
    QLabel* failureIcon_;
    QLabel* failureText_;
    QLabel* status_;
    QWidget* footer_;
    QAbstractButton* cancel_;
    QAbstractButton* save_;
    bool updating_ = false;
    bool composing_ = false;  // an input method's composition is under way in the transcript
};

// The number of user-perceived characters (grapheme clusters) of a text.
int characterCount(const QString& text);

// The voice menu of the read-aloud controls: every voice (the selected one checked, unavailable ones
// disabled), then "voice.manage", which calls `manage` after the manager's refresh, and "reading.openSettings",
// which calls `openSettings` (the reading section of the settings). While open, the entries follow the manager.
QMenu* makeVoiceMenu(SpeechVoiceManager& manager, std::function<void()> manage, QWidget* parent = nullptr,
                     std::function<void()> openSettings = {});

// The voice menu's control for the read-aloud controls: the chosen voice's name (the default voice's text when
// none is chosen) and a small chevron, in the secondary colour, dimmed while pressed; a click opens the menu
// that `menu` makes. It follows the manager.
QAbstractButton* makeVoiceMenuButton(SpeechVoiceManager& manager, std::function<QMenu*(QWidget* parent)> menu,
                                     QWidget* parent = nullptr);

// The voices section of the reading settings: how many voices there are and the entry to the voice manager
// ("reading.voices.manage", which refreshes the manager and calls `present`). Reloads the list when made.
QWidget* makeVoiceSettingsSection(SpeechVoiceManager& manager, std::function<void()> present, QWidget* parent);

// The voice manager dialog as a layer of the root view, centred, with the draft dialog above it while a draft is
// open; shown while the shell's isVoiceManagerPresented is set, closing goes through the manager's mayClose/stop
// and clears the flag (z 45, above the settings, below their own sheets).
void registerVoiceManagerLayer(SpeechVoiceManager& manager);

}  // namespace tessaril::ui
