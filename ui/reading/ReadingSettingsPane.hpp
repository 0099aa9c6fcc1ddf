#pragma once

#include <QWidget>

#include <functional>
#include <memory>

#include "ui/reading/ReadingCuePicker.hpp"

class QLabel;
class QLineEdit;
class QToolButton;
class QAbstractButton;

namespace tessaril {
class AppShellState;
}
namespace tessaril::platform {
class SettingsStore;
}

// The reading section of the settings ("settings.pane.reading"): for the start and the end of a reading,
// the cue's sound (chosen in the cue picker, "reading.cuePicker") and the spoken phrase (a predefined
// one, none, or the user's own, typed in place). Every choice is stored at once. Main thread only.
namespace tessaril::ui {

class ReadingCueSettings;

class ReadingSettingsPane : public QWidget {
    Q_OBJECT
public:
    ReadingSettingsPane(AppShellState& shell, std::shared_ptr<platform::SettingsStore> settings, QWidget* parent = nullptr);
    ~ReadingSettingsPane() override;
    // Shows the current choice (every change of it calls this).
    void refresh();
    // The voices section every pane made afterwards shows above the cue sections (the app installs it).
    using VoiceSectionFactory = std::function<QWidget*(QWidget* parent)>;
    static void setVoiceSection(VoiceSectionFactory factory);

private:
    static VoiceSectionFactory& voiceSectionFactory();
    struct PhaseRow;
    AppShellState& shell_;
    std::shared_ptr<ReadingCueSettings> cues_;
    std::unique_ptr<PhaseRow> start_, end_;
};

// Registers the pane in the settings and the cue picker as a layer above them.
void registerReadingSettings(std::shared_ptr<platform::SettingsStore> settings);

}  // namespace tessaril::ui
