#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

// A private PulseAudio server with one null sink ("reading", 24 kHz mono) in a temporary folder, and a recorder
// of what that sink plays (parec on its monitor, 32-bit float samples).
namespace tessaril::test {

class SoundServer {
public:
    static void startShared();
    static void stopShared();
    // The end of a test program, called once its application object is gone: stops the shared server and
    // ends the process with `status` without the exit-time destructors of Qt Multimedia's statics. Those
    // hold the sound library's connection and run in no fixed order against the server, which has just
    // gone; they can crash after every test has passed.
    [[noreturn]] static void endTestProcess(int status);
    static SoundServer* shared();
    bool running() const { return pid_ > 0; }
    const std::string& address() const { return address_; }

    // Starts recording the sink into a fresh file; stop() ends it and returns the samples.
    void startRecording();
    std::vector<float> stopRecording();
    // What the recording holds so far; it goes on.
    std::vector<float> recordedSoFar() const;

    // How many playback streams the server has open (its sink inputs), -1 when it cannot tell.
    int playbackStreams() const;
    // A second null sink "mic" (16 kHz mono) whose monitor becomes the default source (through a plain source
    // "microphone" over it): what is played into the sink is what the process's microphone hears. removeMicrophone() unloads it, as when a device is unplugged.
    bool addMicrophone();
    bool removeMicrophone();
    // Plays raw 16 kHz mono 16-bit samples (or a WAV file) into the microphone sink and returns when done.
    bool playIntoMicrophone(const std::filesystem::path& file);

private:
    std::filesystem::path folder_;
    std::string address_;
    pid_t pid_ = -1;
    pid_t recorder_ = -1;
    std::filesystem::path recording_;
    std::vector<std::string> microphoneModules_;
};

}  // namespace tessaril::test
