#pragma once

#include <functional>
#include <string>
#include <vector>

// The app-wide list of reasons to confirm quitting (reading aloud, recording a voice, saving one). Features
// register a reason, already in the interface language, while the condition lasts and remove it when it
// ends. A quit request with no reason goes ahead at once; otherwise one confirmation alert shows the most
// recent reason, follows the list while it is open, and approves the quit by itself when the last reason
// goes away. The alert itself is drawn by the interface through `AlertPresenter`.
//
// Main thread only (like the alert it drives); no locks.
namespace tessaril::platform {

class QuitConfirmationCoordinator {
public:
    struct Entry {
        std::string token;    // the registration's identity
        std::string message;  // the text to show
        bool operator==(const Entry&) const = default;
    };

    // The interface's side of the confirmation: shows, re-words and closes the one alert. Its buttons and its
    // Escape key answer through `finish`.
    class AlertPresenter {
    public:
        virtual ~AlertPresenter() = default;
        virtual void present(const std::string& message) = 0;
        virtual void setMessage(const std::string& message) = 0;
        // Closes the alert without calling back (the coordinator has already answered).
        virtual void close(bool approved) = 0;
    };

    static QuitConfirmationCoordinator& shared();
    QuitConfirmationCoordinator() = default;
    QuitConfirmationCoordinator(const QuitConfirmationCoordinator&) = delete;
    QuitConfirmationCoordinator& operator=(const QuitConfirmationCoordinator&) = delete;

    // Appends a reason; returns its token.
    std::string registerReason(const std::string& message);
    // Replaces the message of the first entry with the token; nothing when none has it.
    void update(const std::string& token, const std::string& message);
    // Removes every entry with the token.
    void remove(const std::string& token);

    // Asks to quit. `completion` gets the answer: at once (true) when no reason is registered, else when the
    // user answers the alert or the last reason goes away. A request while one is pending is ignored.
    void requestTermination(std::function<void(bool approved)> completion);
    // The alert's answer (its buttons, Escape). Nothing when no confirmation is pending.
    void finish(bool approved);

    // The alert the interface draws; nullptr leaves confirmations without an alert (they then wait for the
    // reasons to go away).
    void setAlertPresenter(AlertPresenter* presenter) { presenter_ = presenter; }

    const std::vector<Entry>& entries() const { return entries_; }
    bool isConfirming() const { return static_cast<bool>(completion_); }
    // True once quitting was approved; the app clears it when a later quit step fails.
    bool terminationApproved() const { return terminationApproved_; }
    void setTerminationApproved(bool approved) { terminationApproved_ = approved; }

private:
    void refresh();
    void dismiss(bool approved);

    std::vector<Entry> entries_;
    AlertPresenter* presenter_ = nullptr;
    std::function<void(bool)> completion_;
    bool terminationApproved_ = false;
};

}  // namespace tessaril::platform
