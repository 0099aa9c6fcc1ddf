#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <map>
#include <memory>
#include <optional>
#include <vector>

class QAbstractButton;
class QLabel;
class QVBoxLayout;

namespace tessaril {
class AppShellState;
class AudioOutput;
}
namespace tessaril::platform {
class SettingsStore;
}
namespace tessaril::speech {
class SpeechTimeline;
}

// The cue picker of one phase ("reading.cuePicker"): no music or one of the nine recordings, each with its
// length and a preview. A row only marks the choice; "确定" (or Return) stores it, "取消", the close button or
// Escape leave the settings as they were. Main thread only.
namespace tessaril::ui {

class ReadingCueSettings;

// The picker's state: the choice being made, the one recording previewed at a time and the lengths shown.
class ReadingCuePickerModel : public QObject {
    Q_OBJECT
public:
    // `selectedID` is the phase's stored music; an id outside the catalogue starts as "off".
    ReadingCuePickerModel(bool startPhase, const std::string& selectedID, QObject* parent = nullptr);
    ~ReadingCuePickerModel() override;

    bool startPhase() const { return startPhase_; }  // test seam
    const QString& selectedID() const { return selectedID_; }
    void setSelectedID(const QString& id);
    const std::optional<QString>& playingID() const { return playingID_; }
    const std::optional<QString>& error() const { return error_; }
    // The length in seconds of every recording that could be measured.
    const std::map<QString, double>& durations() const { return durations_; }
    static std::optional<double> cueDuration(const std::string& cueID);

    // Plays a recording (the one already playing goes on); a recording that cannot be played sets `error`.
    void preview(const QString& cueID);
    void stopPreview();
    // Stores the choice as the phase's music (nothing for an unknown id) and stops the preview.
    void apply(ReadingCueSettings& settings);

signals:
    void changed();

private:
    void checkFinished();
    bool startPhase_;
    QString selectedID_;
    std::optional<QString> playingID_;
    std::optional<QString> error_;
    std::map<QString, double> durations_;
    std::shared_ptr<speech::SpeechTimeline> timeline_;
    std::unique_ptr<AudioOutput> output_;
    QTimer finished_;
};

class ReadingCuePicker : public QWidget {
    Q_OBJECT
public:
    ReadingCuePicker(AppShellState& shell, std::shared_ptr<platform::SettingsStore> settings, bool startPhase,
                     QWidget* parent = nullptr);
    ~ReadingCuePicker() override;

    ReadingCuePickerModel& model() { return model_; }  // test seam
    // Its size is fixed, whatever the wrapped texts inside would need.
    bool hasHeightForWidth() const override { return false; }
    QSize sizeHint() const override { return size(); }
    void confirm();
    void cancel();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;

private:
    void addRow(QVBoxLayout* rows, const QString& id, const QString& title);
    void refresh();
    // The title, the lengths, the message and the list's fill and border in the appearance drawn now.
    void applyColors();
    AppShellState& shell_;
    std::shared_ptr<ReadingCueSettings> cues_;
    ReadingCuePickerModel model_;
    QLabel* title_ = nullptr;
    QLabel* error_ = nullptr;
    QWidget* list_ = nullptr;
    std::vector<QLabel*> lengths_;
    std::optional<int> coloredAppearance_;
};

// Registers the picker as a layer above the settings while the shell names a phase.
void registerReadingCuePicker(std::shared_ptr<platform::SettingsStore> settings);

}  // namespace tessaril::ui
