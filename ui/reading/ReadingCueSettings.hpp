#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <string>

#include "speech/reading/ReadingCueSettings.hpp"

namespace tessaril::platform {
class SettingsStore;
}

// The user's cue choice as one observable object: the reading settings pane and the cue picker change it
// through here and each sees the other's change at once. Every change is stored straight away under
// "readingCueSettings.v1". Main thread only.
namespace tessaril::ui {

class ReadingCueSettings : public QObject {
    Q_OBJECT
public:
    // Loads the stored choice (the default one when nothing valid is stored; nothing is written then).
    explicit ReadingCueSettings(std::shared_ptr<platform::SettingsStore> defaults, QObject* parent = nullptr);

    // The one object over `store` while anyone holds it, so that every view of the same settings (the app's
    // standard ones among them) observes the same choice.
    static std::shared_ptr<ReadingCueSettings> forStore(const std::shared_ptr<platform::SettingsStore>& store);

    const speech::ReadingCueSnapshot& value() const { return value_; }  // test seam
    const speech::ReadingCueSelection& selection(speech::ReadingCuePhase phase) const { return value_.selection(phase); }
    void setMusicID(const std::string& musicID, speech::ReadingCuePhase phase);
    // A predefined phrase id or "off"; the phase's own text is kept for later.
    void setPhraseID(const std::string& phraseID, speech::ReadingCuePhase phase);
    // The user's own phrase, trimmed; false (and nothing changed) when it does not pass as a phrase.
    bool setCustomPhrase(const std::string& text, speech::ReadingCuePhase phase);
    void save();

signals:
    // `value` has changed (once per change, with both phases already in place).
    void valueChanged();

private:
    void change(speech::ReadingCuePhase phase, const std::function<void(speech::ReadingCueSelection&)>& edit);
    std::shared_ptr<platform::SettingsStore> defaults_;
    speech::ReadingCueSnapshot value_;
};

}  // namespace tessaril::ui
