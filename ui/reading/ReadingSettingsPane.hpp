#pragma once

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QLineEdit;
class QToolButton;
class QAbstractButton;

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

// The reading section of the settings ("settings.pane.reading"): for the start and the end of a reading,
// the cue's sound (chosen in the cue picker, "modal.readingCuePicker") and the spoken phrase (a predefined
// one, none, or the user's own, typed in place). Every choice is stored at once. Main thread only.
namespace tessaril::ui {

class ReadingSettingsPane : public QWidget {
    Q_OBJECT
public:
    ReadingSettingsPane(AppShellState& shell, std::shared_ptr<platform::SettingsStore> settings, QWidget* parent = nullptr);
    ~ReadingSettingsPane() override;
    // Re-reads the stored choice (the picker stores into the same settings).
    void refresh();
    // The voices section every pane made afterwards shows above the cue sections (the app installs it).
    using VoiceSectionFactory = std::function<QWidget*(QWidget* parent)>;
    static void setVoiceSection(VoiceSectionFactory factory);

private:
    static VoiceSectionFactory& voiceSectionFactory();
    struct PhaseRow;
    AppShellState& shell_;
    std::shared_ptr<platform::SettingsStore> settings_;
    std::unique_ptr<PhaseRow> start_, end_;
};

// The cue picker of one phase: "off" and the nine recordings, each with a preview; choosing stores at once.
class ReadingCuePicker : public QWidget {
    Q_OBJECT
public:
    ReadingCuePicker(AppShellState& shell, std::shared_ptr<platform::SettingsStore> settings, bool startPhase,
                     QWidget* parent = nullptr);
    ~ReadingCuePicker() override;

private:
    void rebuild();
    void updateMarks();
    void preview(const QString& cueID);
    AppShellState& shell_;
    std::shared_ptr<platform::SettingsStore> settings_;
    bool startPhase_;
    std::shared_ptr<speech::SpeechTimeline> timeline_;
    std::unique_ptr<AudioOutput> output_;
};

// Registers the pane in the settings and the cue picker as a layer above them.
void registerReadingSettings(std::shared_ptr<platform::SettingsStore> settings);

}  // namespace tessaril::ui
