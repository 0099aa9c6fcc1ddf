#pragma once

// What the shell asks of the voice manager when its sheet is to close (the app's SpeechVoiceManager).

namespace tessaril {

class VoiceManagerSheet {
public:
    virtual ~VoiceManagerSheet() = default;
    virtual bool saving() const = 0;
    // Not adding a voice, not working, not recording and no rename pending.
    virtual bool mayClose() const = 0;
    virtual void stop() = 0;
    virtual void setPendingRename(bool pending) = 0;
    virtual void clearError() = 0;
    // Asks the user before a draft, a recording or a rename is lost.
    virtual void setConfirmDiscard(bool confirm) = 0;
};

}  // namespace tessaril
