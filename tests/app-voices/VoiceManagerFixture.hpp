/*
 * Runs a SpeechVoiceManager over a real VaultStore in a temporary folder, with scripted objects in
 * place of the microphone and the recogniser. The fixture's constructor sets the environment, then
 * builds the store, then the manager; a test calls attach() to give the manager the store and wait
 * for its voice list. The waiting helpers start a manager call and wait on a flag set by its
 * completion callback. ScriptedCapture keeps the handler given to start() and passes it samples on
 * the thread that calls feed().
 */
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>

#include "app/voices/MicrophoneCapture.hpp"
#include "app/voices/SpeechVoiceManager.hpp"
#include "localization/L10n.hpp"
#include "tests/app-reading/ReadingTestSupport.hpp"
#include "platform/QuitConfirmationCoordinator.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/speech-voices/ScriptedRecognizer.hpp"
#include "tests/speech-voices/VoiceTestAudio.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/VaultStore.hpp"
#include "vault/organisation/SpeechVoiceChecks.hpp"

namespace tessaril::test {

inline std::string text(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

inline std::string clip(const char* number) { return librivoxClip(number); }

// A capture the test feeds by hand, standing for the microphone (its buffers arrive on the test's thread).
class ScriptedCapture final : public AudioCapture {
public:
    bool available = true;
    // The reason a start fails with while not available: no input at all, or one that would not open.
    std::string failure = audioCaptureNoInput;
    int starts = 0;  // every start asked for, failed ones too
    // A refused start leaves the stored handler as it was and writes the reason only if the caller
    // passed a place for it. A second successful start replaces the handler.
    bool start(int, BufferHandler handler, std::string* error) override {
        ++starts;
        if (!available) {
            if (error) *error = failure;
            return false;
        }
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
        return true;
    }
    void stop() override {
        std::lock_guard lock(mutex_);
        handler_ = nullptr;
    }
    bool isRunning() const override {
        std::lock_guard lock(mutex_);
        return handler_ != nullptr;
    }
    void setConfigurationChangeHandler(std::function<void()> handler) override { onChange_ = std::move(handler); }
    // Feeds `seconds` of a 220 Hz tone at 24 kHz in 1024-frame reads; false once the capture was stopped.
    bool feed(double seconds, double amplitude = 0.2) {
        // Half a second gives 12,000 samples: with 1,024-frame reads that is eleven full reads and
        // a last one cut to 736.
        const auto total = static_cast<std::size_t>(seconds * 24'000);
        std::vector<std::int16_t> read(audioCaptureReadFrames);
        for (std::size_t done = 0; done < total; done += read.size()) {
            for (std::size_t i = 0; i < read.size(); ++i)
                read[i] = static_cast<std::int16_t>(amplitude * 32767 * std::sin(2 * 3.14159265 * 220 * double(position_++) / 24'000));
            BufferHandler handler;
            {
                // The handler is copied under the lock but called outside it, so it may call
                // stop() itself without deadlocking on this non-recursive mutex. Copying it again
                // for each read makes a stop take effect before the next one.
                std::lock_guard lock(mutex_);
                handler = handler_;
            }
            if (!handler) return false;
            handler(std::span<const std::int16_t>(read.data(), std::min(read.size(), total - done)));
        }
        return true;
    }
    // Stops first, so the change handler already sees isRunning() as false. Neither setting nor
    // calling onChange_ takes the lock.
    void loseInput() {
        stop();
        if (onChange_) onChange_();
    }

private:
    mutable std::mutex mutex_;
    BufferHandler handler_;
    std::function<void()> onChange_;
    std::size_t position_ = 0;
};

// A real vault in temporary XDG folders, a voice manager over it with a scripted recogniser.
class VoiceManagerFixture : public ::testing::Test {
protected:
    VoiceManagerFixture() {
        environment.useXdgSandbox(root.path());
        environment.set("LANG", "en_US.UTF-8");
        environment.unset("LANGUAGE");
        platform::SettingsStore::standard()->set("appLanguage", "en-US");
        VaultStore::installSpeechVoiceFileSynchronizer();
        store = std::make_shared<VaultStore>(root / "vault");
        recognizer->script = {finalResult("and mister john dashwood had then leisure to consider", 0.3, 12.2)};
        SpeechVoiceManager::Options options;
        options.recognizer = recognizer;
        options.capture = capture;
        options.quitCoordinator = &coordinator;
        manager = std::make_unique<SpeechVoiceManager>(options);
    }
    // The manager goes first, and the events it left queued are then run while the store,
    // recogniser, capture and coordinator still exist.
    ~VoiceManagerFixture() override {
        manager.reset();
        QCoreApplication::processEvents();
    }
    void attach() {
        bool loaded = false;
        QObject listener;  // disconnects the handler before the locals it uses go
        QObject::connect(manager.get(), &SpeechVoiceManager::changed, &listener, [&] { loaded = !manager->voices().empty(); });
        manager->attachStore(store);
        ASSERT_TRUE(waitFor([&] { return loaded; }));
        // Without arguments this drops every connection made from the manager's signals, so a test
        // must make its own connections after attach().
        manager->disconnect();
    }
    std::filesystem::path make(const std::string& name, const std::string& arguments) {
        return ffmpegFixture(root.path(), name, arguments);
    }
    std::filesystem::path joinedClips() {
        // The concat filter plays the audio of the two inputs one after the other into a single
        // stream without video.
        return make("joined.wav", "-i " + clip("0870") + " -i " + clip("0890") +
                                      " -filter_complex '[0:a][1:a]concat=n=2:v=0:a=1'");
    }
    void importAndWait(const std::filesystem::path& file) {
        bool done = false;
        manager->importAudio(file, [&] { done = true; });
        ASSERT_TRUE(waitFor([&] { return done; }));
    }
    void saveAndWait() {
        bool done = false;
        manager->save([&] { done = true; });
        ASSERT_TRUE(waitFor([&] { return done; }));
    }
    // Adds a user voice through an import and a save.
    std::string addVoice(const std::string& name) {
        // An ASSERT inside a helper returns from that helper only, so after a failed import the
        // steps below still run.
        importAndWait(joinedClips());
        manager->setDraftName(name);
        saveAndWait();
        for (const auto& voice : manager->voices())
            if (voice.name == name) return voice.id;
        // An ASSERT needs a function returning void, so this records the failure and returns an
        // empty id for the caller to carry on with.
        ADD_FAILURE() << "no voice " << name << ": " << manager->error().value_or("");
        return "";
    }
    std::size_t voiceRows() { return store->fetchSpeechVoices().size(); }

    // Members are destroyed in reverse order: the folder outlives everything that keeps files in
    // it, and the coordinator outlives the manager, which was given a plain pointer to it.
    TempDir root{"voices-app"};
    ScopedEnvironment environment;
    std::shared_ptr<VaultStore> store;
    std::shared_ptr<ScriptedRecognizer> recognizer = std::make_shared<ScriptedRecognizer>();
    std::shared_ptr<ScriptedCapture> capture = std::make_shared<ScriptedCapture>();
    platform::QuitConfirmationCoordinator coordinator;
    std::unique_ptr<SpeechVoiceManager> manager;
};

}  // namespace tessaril::test
