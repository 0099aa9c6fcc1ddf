// The microphone through the private sound server: what is played into its null sink comes back through the
// default input (the sink's monitor).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QAudioDevice>
#include <QMediaDevices>

#include "tests/app-reading/SoundServer.hpp"
#include "tests/app-voices/VoiceManagerFixture.hpp"

namespace tessaril::test {
namespace {

// Plays a file into the sink; the player ends by itself at the file's end.
pid_t play(const std::string& file) {
    const pid_t pid = fork();
    if (pid == 0) {
        execlp("paplay", "paplay", ("--server=" + SoundServer::shared()->address()).c_str(), "--device=reading", file.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}
void finish(pid_t pid) {
    if (pid > 0) waitpid(pid, nullptr, 0);
}

TEST(MicrophoneCapture, HearsWhatThePrivateSinkPlays) {
    ASSERT_TRUE(SoundServer::shared()) << "no private sound server (pulseaudio)";
    MicrophoneCapture capture;
    std::mutex mutex;
    std::vector<std::size_t> reads;
    std::atomic<std::size_t> loud{0};
    std::string error;
    ASSERT_TRUE(capture.start(24'000, [&](std::span<const std::int16_t> samples) {
        std::lock_guard lock(mutex);
        reads.push_back(samples.size());
        for (std::int16_t s : samples) loud += std::abs(s) > 1'000;
    }, &error)) << error;
    EXPECT_TRUE(capture.isRunning());
    const pid_t player = play(clip("0880"));
    ASSERT_TRUE(waitFor([&] { return loud > 2'400; }, 20'000));
    capture.stop();
    finish(player);
    EXPECT_FALSE(capture.isRunning());
    std::lock_guard lock(mutex);
    ASSERT_GE(reads.size(), 2u);
    for (std::size_t i = 0; i + 1 < reads.size(); ++i) EXPECT_EQ(reads[i], audioCaptureReadFrames);
    const std::size_t count = reads.size();
    // Nothing arrives after stop().
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    EXPECT_EQ(reads.size(), count);
}

// A start while the input runs restarts it: one input runs, and only the new handler hears it.
TEST(MicrophoneCapture, AStartWhileRunningLeavesOneInputForTheNewHandler) {
    ASSERT_TRUE(SoundServer::shared()) << "no private sound server (pulseaudio)";
    MicrophoneCapture capture;
    std::atomic<std::size_t> first{0}, second{0}, loud{0};
    std::string error;
    ASSERT_TRUE(capture.start(24'000, [&](std::span<const std::int16_t> samples) { first += samples.size(); }, &error))
        << error;
    ASSERT_TRUE(capture.start(24'000, [&](std::span<const std::int16_t> samples) {
        second += samples.size();
        for (std::int16_t s : samples) loud += std::abs(s) > 1'000;
    }, &error)) << error;
    const std::size_t firstAfterRestart = first;
    EXPECT_TRUE(capture.isRunning());
    const pid_t player = play(clip("0880"));
    ASSERT_TRUE(waitFor([&] { return loud > 2'400; }, 20'000));
    capture.stop();
    finish(player);
    EXPECT_FALSE(capture.isRunning());
    EXPECT_EQ(first, firstAfterRestart);
    EXPECT_GT(second, 0u);
}

// Without any input on the system a start fails with the no-input reason and nothing runs; once the input is
// back the capture starts again.
TEST(MicrophoneCapture, WithoutAnInputTheStartFailsAndNothingRuns) {
    ASSERT_TRUE(SoundServer::shared()) << "no private sound server (pulseaudio)";
    const std::string server = "pactl --server=" + SoundServer::shared()->address();
    const auto inputs = [] { return static_cast<int>(QMediaDevices::audioInputs().size()); };
    ASSERT_EQ(std::system((server + " unload-module module-remap-source").c_str()), 0);
    const bool gone = waitFor([&] { return inputs() == 0 && QMediaDevices::defaultAudioInput().isNull(); }, 20'000);
    bool started = true;
    std::string error;
    bool running = true;
    if (gone) {
        MicrophoneCapture capture;
        std::atomic<std::size_t> heard{0};
        started = capture.start(24'000, [&](std::span<const std::int16_t> samples) { heard += samples.size(); }, &error);
        running = capture.isRunning();
    }
    // The input comes back for the tests that follow, whatever happened above.
    std::system((server + " load-module module-remap-source master=reading.monitor source_name=microphone "
                          "channels=1 >/dev/null").c_str());
    std::system((server + " set-default-source microphone").c_str());
    ASSERT_TRUE(waitFor([&] { return !QMediaDevices::defaultAudioInput().isNull(); }, 20'000));
    ASSERT_TRUE(gone) << inputs() << " inputs remain";
    EXPECT_FALSE(started);
    EXPECT_EQ(error, audioCaptureNoInput);
    EXPECT_FALSE(running);

    MicrophoneCapture capture;
    EXPECT_TRUE(capture.start(24'000, [](std::span<const std::int16_t>) {}, &error)) << error;
    capture.stop();
}

// A released capture hears no more of the inputs: when the input it used goes away afterwards, its handler is
// not called, while a capture still running on it is told.
TEST(MicrophoneCapture, AReleasedCaptureIsToldNothingOfLaterDeviceChanges) {
    ASSERT_TRUE(SoundServer::shared()) << "no private sound server (pulseaudio)";
    std::atomic<int> kept{0}, released{0};
    std::string error;
    MicrophoneCapture watching;
    watching.setConfigurationChangeHandler([&] { ++kept; });
    ASSERT_TRUE(watching.start(24'000, [](std::span<const std::int16_t>) {}, &error)) << error;
    {
        MicrophoneCapture capture;
        capture.setConfigurationChangeHandler([&] { ++released; });
        ASSERT_TRUE(capture.start(24'000, [](std::span<const std::int16_t>) {}, &error)) << error;
    }
    const std::string server = "pactl --server=" + SoundServer::shared()->address();
    ASSERT_EQ(std::system((server + " unload-module module-remap-source").c_str()), 0);
    const bool told = waitFor([&] { return kept > 0; }, 20'000);
    waitFor([] { return false; }, 300);
    watching.stop();
    // The input comes back for the tests that follow.
    std::system((server + " load-module module-remap-source master=reading.monitor source_name=microphone "
                          "channels=1 >/dev/null").c_str());
    std::system((server + " set-default-source microphone").c_str());
    ASSERT_TRUE(waitFor([&] { return !QMediaDevices::defaultAudioInput().isNull(); }, 20'000));
    ASSERT_TRUE(told);
    EXPECT_EQ(released, 0);
}

class RecordingFromTheSource : public VoiceManagerFixture {
protected:
    RecordingFromTheSource() {
        SpeechVoiceManager::Options options;
        options.recognizer = recognizer;
        options.quitCoordinator = &coordinator;  // the real microphone
        manager = std::make_unique<SpeechVoiceManager>(options);
    }
};

TEST_F(RecordingFromTheSource, LevelsMoveAndATwelveSecondTakeIsSaved) {
    ASSERT_TRUE(SoundServer::shared());
    attach();
    const auto clips = joinedClips();
    manager->beginAdding();
    manager->startRecording();
    ASSERT_TRUE(manager->recording()) << manager->error().value_or("");
    const pid_t player = play(clips.string());
    float loudest = 0;
    std::set<float> distinct;
    ASSERT_TRUE(waitFor([&] {
        loudest = std::max(loudest, manager->level());
        distinct.insert(manager->level());
        return manager->seconds() >= 12.6;
    }));
    finish(player);
    EXPECT_GT(loudest, 0.5f);
    EXPECT_GT(distinct.size(), 10u);
    EXPECT_NE(manager->levels(), std::vector<float>(SpeechVoiceManager::levelHistory, 0.0f));
    manager->finishRecording();
    ASSERT_TRUE(waitFor([&] { return !manager->working(); }));
    ASSERT_TRUE(manager->draft()) << manager->error().value_or("");
    EXPECT_FALSE(manager->draftTranscript().empty());
    saveAndWait();
    EXPECT_EQ(voiceRows(), 2u);
}

}  // namespace
}  // namespace tessaril::test
