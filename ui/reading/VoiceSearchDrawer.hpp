#pragma once

#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "localization/LocalizedMessage.hpp"

namespace tessaril {
class AppShellState;
class SpeechInputService;
struct SpeechInputDependencies;
}  // namespace tessaril

// Voice search: the drawer under the global search field in which the user dictates a search. It holds the
// dictation bar over its own speech service. Stop puts the text into the field; the magnifier submits it as a
// voice search with the recogniser's alternatives; cancel discards everything. Each attempt has its own
// number, so a late result of an abandoned attempt is dropped. Main thread only.
namespace tessaril::ui {

class GlobalActionsView;
class VoiceInputControls;

class VoiceSearchDrawer : public QWidget {
    Q_OBJECT
public:
    VoiceSearchDrawer(AppShellState& shell, GlobalActionsView& field, const SpeechInputDependencies& dependencies,
                      QWidget* parent);
    ~VoiceSearchDrawer() override;

    void startVoiceSearch();
    void cancelVoiceSearch();
    void stopVoiceSearch();
    void searchWithTranscript();
    void retryVoiceSearch();
    void selectSpeechLocale(const std::string& localeIdentifier);
    // Asks the download centre for the recogniser's model; the drawer follows it and listens again once the
    // model is installed.
    void downloadRecognitionModel();

    bool isPresented() const { return presented_; }
    // Test seams: the drawer's state and parts the voice search tests look at.
    bool isConverting() const { return converting_; }
    std::optional<std::string> feedback() const {
        return feedback_ ? std::optional(feedback_->text()) : std::nullopt;
    }
    const std::string& localeIdentifier() const { return locale_; }
    SpeechInputService& service() { return *service_; }
    VoiceInputControls& controls() { return *controls_; }


protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void startListening(const std::string& localeIdentifier);
    void finishSpeechTranscript(std::function<void(std::string)> done);
    void finishAttempt(std::uint64_t attempt, const std::string& text, bool submits,
                       const std::optional<std::string>& shown);
    void setPresented(bool presented);
    void refresh();
    void place();
    void followModelDownload();

    AppShellState& shell_;
    QPointer<GlobalActionsView> field_;
    SpeechInputService* service_;
    VoiceInputControls* controls_;
    bool presented_ = false;
    bool converting_ = false;
    std::optional<L10n::LocalizedMessage> completionMessage_;
    std::optional<L10n::LocalizedMessage> feedback_;
    std::uint64_t attempt_ = 1;
    std::string locale_ = "zh-CN";
    bool hadError_ = false;
    // Set by the download action until the model is installed or its download fails or stops.
    bool awaitsDownload_ = false;
    // The transition: 0 hidden above its place and clear, 1 in place; in over 0.32 s ease-out, out over
    // 0.42 s ease-in-out, then hidden.
    QVariantAnimation* transition_;
    double shown_ = 0;
    void applyTransition(double value);

public:
    QVariantAnimation& transition() { return *transition_; }  // test seam
};

// Gives every global search field its voice drawer (called once at start-up, before the window is made).
void registerVoiceSearch();

}  // namespace tessaril::ui
