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
    static SoundServer* shared();
    bool running() const { return pid_ > 0; }
    const std::string& address() const { return address_; }

    // Starts recording the sink into a fresh file; stop() ends it and returns the samples.
    void startRecording();
    std::vector<float> stopRecording();

private:
    std::filesystem::path folder_;
    std::string address_;
    pid_t pid_ = -1;
    pid_t recorder_ = -1;
    std::filesystem::path recording_;
};

}  // namespace tessaril::test
