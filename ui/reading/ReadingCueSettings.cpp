/*
 * Keeps the start and end cue choice in memory and writes each change through to the settings
 * store. The setters all end in change(), which swaps in an edited copy, signals, then saves.
 * Holders that came through forStore share one object per store, so the signal carries one
 * holder's edit to the others.
 */
#include "ui/reading/ReadingCueSettings.hpp"

#include <map>

#include "platform/SettingsStore.hpp"

namespace tessaril::ui {

// The store must not be null: the load dereferences defaults_, which is declared before value_ and
// so is already set.
ReadingCueSettings::ReadingCueSettings(std::shared_ptr<platform::SettingsStore> defaults, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)), value_(speech::loadCueSettings(*defaults_)) {}

std::shared_ptr<ReadingCueSettings> ReadingCueSettings::forStore(const std::shared_ptr<platform::SettingsStore>& store) {
    // Each object keeps its store alive, so a live entry never stands for another store at the same address.
    static std::map<const platform::SettingsStore*, std::weak_ptr<ReadingCueSettings>> objects;
    auto& entry = objects[store.get()];
    // Entries are weak, so the object dies with its last holder and a later call loads afresh from
    // the store.
    if (auto existing = entry.lock()) return existing;
    auto made = std::make_shared<ReadingCueSettings>(store);
    entry = made;
    return made;
}

void ReadingCueSettings::setMusicID(const std::string& musicID, speech::ReadingCuePhase phase) {
    change(phase, [&](speech::ReadingCueSelection& selection) { selection.musicID = musicID; });
}

void ReadingCueSettings::setPhraseID(const std::string& phraseID, speech::ReadingCuePhase phase) {
    change(phase, [&](speech::ReadingCueSelection& selection) { selection.phraseID = phraseID; });
}

bool ReadingCueSettings::setCustomPhrase(const std::string& text, speech::ReadingCuePhase phase) {
    const auto phrase = speech::validatedCustomPhrase(text);
    if (!phrase) return false;
    // Id and text change in one edit, so no listener sees "custom" paired with the old text.
    change(phase, [&](speech::ReadingCueSelection& selection) {
        selection.phraseID = "custom";
        selection.customText = *phrase;
    });
    return true;
}

void ReadingCueSettings::save() { speech::saveCueSettings(*defaults_, value_); }

void ReadingCueSettings::change(speech::ReadingCuePhase phase,
                                const std::function<void(speech::ReadingCueSelection&)>& edit) {
    auto next = value_;
    edit(phase == speech::ReadingCuePhase::start ? next.start : next.end);
    value_ = std::move(next);
    // Directly connected slots run before save(): they read the new value_ while the store still
    // holds the old one.
    emit valueChanged();
    save();
}

}  // namespace tessaril::ui
