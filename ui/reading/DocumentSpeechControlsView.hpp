#pragma once

#include <QColor>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QAbstractButton;
class QMenu;

namespace tessaril::platform {
class SettingsStore;
}

namespace tessaril::speech {
class DocumentSpeechReaderController;
}

// The compact read-aloud strip of the detail page: one rounded capsule with the play/pause button, the
// volume button, the middle region (progress, preparation status or the paused notice), the speed menu and
// the highlight-colour menu. Everything shown is derived from the shared reader on each change; every
// action is a call into it or into the host's callbacks.
namespace tessaril::ui {

class SpeechControlButton;

// Tells the views that band spoken text that the stored highlight colour changed (a strip's colour menu wrote
// it), so a band on screen takes the new colour at once, not with the next spoken line.
class SpeechHighlightColorChanges : public QObject {
    Q_OBJECT
public:
    static SpeechHighlightColorChanges& shared();

signals:
    void changed();
};

class DocumentSpeechControlsView : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        // Starts reading the document of the detail page.
        std::function<void()> startReading;
        // Toggles pause (playing ↔ paused).
        std::function<void()> togglePause;
        // Pauses the model download.
        std::function<void()> pauseDownload;
        // Stops reading and discards the session.
        std::function<void()> stop;
        // A page (PDF) or reading line (note) chosen on the progress track.
        std::function<void(int index)> selectPosition;
    };

    // The settings key of the highlight colour (a markup colour's raw value, blue by default).
    static constexpr const char* highlightColorKey = "pdfSpeechHighlightColor";
    static const std::vector<double>& offeredSpeeds();
    // The colour of the spoken-text highlight for a stored raw value (blue for an unknown one).
    static QColor spokenHighlightColor(int raw);
    // The stored highlight colour's raw value (2, blue, when none or not a colour's).
    static int storedHighlightColorRaw(const platform::SettingsStore* settings);

    DocumentSpeechControlsView(speech::DocumentSpeechReaderController& reader,
                               std::shared_ptr<platform::SettingsStore> settings, QWidget* parent = nullptr);

    void setActions(Actions actions) { actions_ = std::move(actions); }
    void setShowsHeading(bool shows);
    // The document shown by the detail page (nothing when none) and, for a PDF, its page counter.
    void setDetailDocument(std::optional<std::string> url, std::optional<int> pageIndex, std::optional<int> pageCount);

    // The voice menu every strip made afterwards offers (its control at the end of the heading line, so only a
    // strip with its heading shows it); the app installs it once the voice manager exists. The control shows
    // the chosen voice and opens its menu itself.
    using VoiceMenuProvider = std::function<QAbstractButton*(QWidget* parent)>;
    static void setVoiceMenuProvider(VoiceMenuProvider provider);

    // Re-reads the reader (the host calls it when the reader publishes a change).
    void refresh();
    void performPrimaryAction();
    // The progress track's choice: nothing while preparing or showing a status, nor for the page shown.
    void selectPosition(int index);
    int highlightColorRaw() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    static VoiceMenuProvider& voiceMenuProvider();
    void rebuildSpeedMenu();
    // Checks the speed played and enables the speeds allowed, on the entries as they are.
    void followSpeedMenu();
    void rebuildColorMenu();
    void showVolumePopup();

    speech::DocumentSpeechReaderController& reader_;
    std::shared_ptr<platform::SettingsStore> settings_;
    Actions actions_;
    std::optional<std::string> detailDocumentURL_;
    std::optional<int> pageIndex_;
    std::optional<int> pageCount_;
    bool showsHeading_ = false;

    QWidget* headingLine_ = nullptr;
    QLabel* heading_ = nullptr;
    QWidget* capsule_ = nullptr;
    SpeechControlButton* play_ = nullptr;
    SpeechControlButton* volume_ = nullptr;
    QWidget* middle_ = nullptr;
    QWidget* pausedNotice_ = nullptr;
    QLabel* pausedLabel_ = nullptr;
    QLabel* pausedDot_ = nullptr;
    QWidget* middleGap_ = nullptr;
    QLabel* stopLink_ = nullptr;
    SpeechControlButton* speed_ = nullptr;
    SpeechControlButton* color_ = nullptr;
    QAbstractButton* voice_ = nullptr;
    QMenu* speedMenu_ = nullptr;
    QMenu* colorMenu_ = nullptr;
};

}  // namespace tessaril::ui
