/*
 * Keeps the reasons against quitting and at most one pending quit request, whose stored completion
 * doubles as the sign that a confirmation is open. Changes to the list go through refresh, which
 * rewords the alert or, once the list is empty, approves the request. A pending request is
 * answered through finish, whether the alert or the emptied list decides.
 */
#include "platform/QuitConfirmationCoordinator.hpp"

#include <algorithm>
#include <utility>

#include "platform/Uuid.hpp"

namespace tessaril::platform {

QuitConfirmationCoordinator& QuitConfirmationCoordinator::shared() {
    static QuitConfirmationCoordinator coordinator;
    return coordinator;
}

std::string QuitConfirmationCoordinator::registerReason(const std::string& message) {
    std::string token = randomUUID();
    entries_.push_back({token, message});
    refresh();
    return token;
}

void QuitConfirmationCoordinator::update(const std::string& token, const std::string& message) {
    auto entry = std::find_if(entries_.begin(), entries_.end(),
                              [&token](const Entry& candidate) { return candidate.token == token; });
    if (entry == entries_.end()) return;
    entry->message = message;
    refresh();
}

void QuitConfirmationCoordinator::remove(const std::string& token) {
    std::erase_if(entries_, [&token](const Entry& entry) { return entry.token == token; });
    refresh();
}

void QuitConfirmationCoordinator::requestTermination(std::function<void(bool)> completion) {
    if (completion_) return;
    if (entries_.empty()) {
        terminationApproved_ = true;
        if (completion) completion(true);
        return;
    }
    // An empty completion would read as no request pending, so a do-nothing one takes its place.
    completion_ = completion ? std::move(completion) : [](bool) {};
    if (presenter_) presenter_->present(entries_.back().message);
}

void QuitConfirmationCoordinator::refresh() {
    if (!completion_) return;
    if (!entries_.empty()) {
        if (presenter_) presenter_->setMessage(entries_.back().message);
        return;
    }
    dismiss(true);
}

void QuitConfirmationCoordinator::dismiss(bool approved) {
    if (!completion_) return;
    // Read before finish because the completion may set another presenter; the alert to close
    // belongs to this one.
    AlertPresenter* presenter = presenter_;
    finish(approved);
    if (presenter) presenter->close(approved);
}

void QuitConfirmationCoordinator::finish(bool approved) {
    if (!completion_) return;
    // Cleared before the call, so a second answer finds nothing pending and the completion can
    // itself start a new request.
    auto completion = std::exchange(completion_, nullptr);
    terminationApproved_ = approved;
    completion(approved);
}

}  // namespace tessaril::platform
