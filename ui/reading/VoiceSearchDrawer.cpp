/*
 * Runs a dictated search from a panel that slides out under the search field. Signals from the
 * speech service and the shell lead to refresh(), which rebuilds the whole configuration of the
 * controls from the current state; the controls then call back into the drawer's methods. Stop and
 * submit share one path: finishSpeechTranscript() obtains the final text, and finishAttempt()
 * either delivers it and closes the panel or keeps the panel open with a message. attempt_ ties a
 * result to the request that asked for it, and shown_ drives both position and opacity.
 */
#include "ui/reading/VoiceSearchDrawer.hpp"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QLineEdit>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>

#include "app/dictation/SpeechInputService.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "models/DownloadCenter.hpp"
#include "speech/recognition/DictationText.hpp"
#include "speech/recognition/WhisperRecognizer.hpp"
#include "ui/reading/VoiceInputControls.hpp"
#include "ui/window/GlobalActionsView.hpp"

namespace tessaril::ui {
namespace {

std::string text(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

// The voice input model's snapshot as the shell last published it.
std::optional<models::DownloadArtifactSnapshot> recognitionModel(const AppShellState& shell) {
    // Empty when the shell has published no snapshot with the model's id; callers treat that as a
    // model that is not installed or not yet known.
    for (const auto& snapshot : shell.dependencyDownloadSnapshots())
        if (snapshot.id == speech::whisperModelID) return snapshot;
    return std::nullopt;
}

// The drawer hangs 39 points under the top of the 32-point field, flush with its trailing edge.
constexpr int drawerOffset = 39;

}  // namespace

// The closing refresh() reads service_ and configures controls_, so both must exist before it
// runs. It does not touch the geometry, because presented_ is still false.
VoiceSearchDrawer::VoiceSearchDrawer(AppShellState& shell, GlobalActionsView& field,
                                     const SpeechInputDependencies& dependencies, QWidget* parent)
    : QWidget(parent), shell_(shell), field_(&field) {
    setObjectName("global.voice-search.host");
    service_ = new SpeechInputService(dependencies, this);
    controls_ = new VoiceInputControls(*service_, this);
    connect(service_, &SpeechInputService::changed, this, [this] { refresh(); });
    connect(&shell, &AppShellState::published, this, [this](const QString& name) {
        if (name == "dependencyDownloadSnapshots") followModelDownload();
    });
    // Both the field and the parent are watched, because a move or resize of either one shifts the
    // place the drawer is measured from.
    field.installEventFilter(this);
    if (parent) parent->installEventFilter(this);
    transition_ = new QVariantAnimation(this);
    connect(transition_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) { applyTransition(value.toDouble()); });
    // The end value is applied once more so that shown_ lands exactly on 0 or 1. Hiding waits
    // until here, which keeps the drawer visible while it slides out; presented_ is already false
    // by then.
    connect(transition_, &QVariantAnimation::finished, this, [this] {
        applyTransition(transition_->endValue().toDouble());
        if (!presented_) hide();
    });
    hide();
    refresh();
}

VoiceSearchDrawer::~VoiceSearchDrawer() = default;

void VoiceSearchDrawer::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Every text of the drawer, the service's error included, is worded again in the new language.
    if (event->type() == QEvent::LanguageChange) refresh();
}

// The shell's completion terms are fetched anew on each start, so a retry or a change of language
// listens with the current ones.
void VoiceSearchDrawer::startListening(const std::string& localeIdentifier) {
    service_->start(localeIdentifier, shell_.searchCompletionTerms());
}

// Does nothing while the drawer is already presented, so a second click neither restarts the
// recogniser nor drops what was dictated. State left by the previous attempt is cleared before
// setPresented(), whose refresh() would otherwise show the old message.
void VoiceSearchDrawer::startVoiceSearch() {
    if (presented_) return;
    if (field_) {
        field_->setSearchExpanded(true);
        field_->lineEdit()->clearFocus();
    }
    feedback_.reset();
    completionMessage_.reset();
    converting_ = false;
    ++attempt_;
    setPresented(true);
    startListening(locale_);
}

// Refused during conversion, since the pending result still has to arrive. The new number is taken
// before the service is cancelled, so anything the old run still delivers no longer matches in
// finishAttempt().
void VoiceSearchDrawer::retryVoiceSearch() {
    if (converting_) return;
    ++attempt_;
    if (field_) field_->lineEdit()->clearFocus();
    feedback_.reset();
    completionMessage_.reset();
    service_->cancel();
    startListening(locale_);
}

// Choosing the current language again keeps the running dictation, and a service that is
// finalizing is left to finish. Otherwise the old run is cancelled before locale_ changes and
// listening starts over.
void VoiceSearchDrawer::selectSpeechLocale(const std::string& localeIdentifier) {
    if (localeIdentifier == locale_ || service_->isFinalizing()) return;
    if (field_) field_->lineEdit()->clearFocus();
    service_->cancel();
    locale_ = localeIdentifier;
    startListening(locale_);
}

void VoiceSearchDrawer::downloadRecognitionModel() {
    // Set before the request, so a snapshot published while the request is being made is already
    // followed, and refresh() shows the queued stage even before any snapshot reports it.
    awaitsDownload_ = true;
    shell_.startOrResumeRecognitionModelDownload();
    refresh();
}

// Runs on each publication of the download snapshots. awaitsDownload_ works as a latch: it is set
// by the button or by a running download, and released by installed, failed, paused or stopped.
// Without it the snapshots are ignored.
void VoiceSearchDrawer::followModelDownload() {
    using Status = models::DownloadArtifactStatus;
    const auto snapshot = recognitionModel(shell_);
    // A download begun elsewhere (the download centre's page) is followed as well.
    if (snapshot && service_->awaitsModelDownload() &&
        (snapshot->status == Status::queued || snapshot->status == Status::downloading || snapshot->status == Status::verifying))
        awaitsDownload_ = true;
    if (!awaitsDownload_) return;
    if (snapshot && snapshot->status == Status::installed) {
        // The recogniser looks for its model on every start: listening again is all it takes.
        awaitsDownload_ = false;
        // The latch is released first because retryVoiceSearch() changes the service and can lead
        // back into refresh(). A drawer that has been closed meanwhile does not start listening by
        // itself.
        if (presented_ && service_->awaitsModelDownload()) retryVoiceSearch();
    } else if (snapshot && (snapshot->status == Status::failed || snapshot->status == Status::paused ||
                            snapshot->status == Status::stopped)) {
        awaitsDownload_ = false;
    }
    refresh();
}

void VoiceSearchDrawer::cancelVoiceSearch() {
    // Raised before the service is cancelled, so a result handed over during or after cancel()
    // carries an outdated number and is dropped.
    ++attempt_;
    service_->cancel();
    converting_ = false;
    completionMessage_.reset();
    feedback_.reset();
    setPresented(false);
}

// Hands the final text to done by one of three routes. While the service is starting, the call is
// postponed and then decides afresh, as the start may have ended in listening or in an error.
// While listening, the service finishes and calls done itself. Otherwise, for example after an
// error, the text recognised so far is used at once.
void VoiceSearchDrawer::finishSpeechTranscript(std::function<void(std::string)> done) {
    if (!service_->isListening() && !service_->errorMessage() && service_->isStarting()) {
        // Recognition may still be starting when the user clicks.
        service_->whenStarted([this, done = std::move(done)]() mutable { finishSpeechTranscript(std::move(done)); });
        return;
    }
    if (service_->isListening()) {
        service_->finishListening(std::move(done));
        return;
    }
    // Copied before the teardown, so the text handed to done does not depend on what the service
    // keeps afterwards.
    const std::string current = service_->transcript();
    service_->tearDownRecognition();
    done(current);
}

void VoiceSearchDrawer::stopVoiceSearch() {
    if (converting_) return;
    const std::uint64_t attempt = attempt_;
    // Must be set before finishSpeechTranscript(), which can call done before it returns.
    // finishAttempt() clears the flag; setting it afterwards would leave the drawer busy for good.
    converting_ = true;
    completionMessage_ = L10n::LocalizedMessage::key("正在完成转写…");
    feedback_.reset();
    refresh();
    finishSpeechTranscript([this, attempt](std::string result) { finishAttempt(attempt, result, false, {}); });
}

void VoiceSearchDrawer::searchWithTranscript() {
    if (converting_) return;
    const std::uint64_t attempt = attempt_;
    // Taken before recognition is finished, because the final text can differ from what was on
    // screen when the user pressed search. finishAttempt() compares the two.
    const std::optional<std::string> shown = service_->transcript();
    converting_ = true;
    completionMessage_ = L10n::LocalizedMessage::key("正在准备搜索…");
    feedback_.reset();
    refresh();
    finishSpeechTranscript(
        [this, attempt, shown](std::string result) { finishAttempt(attempt, result, true, shown); });
}

void VoiceSearchDrawer::finishAttempt(std::uint64_t attempt, const std::string& result, bool submits,
                                      const std::optional<std::string>& shown) {
    // An outdated result leaves converting_ alone, since the flag may by now belong to a newer
    // attempt.
    if (attempt != attempt_ || !presented_) return;
    converting_ = false;
    const std::vector<std::string> alternatives = service_->alternativeTranscripts();
    if (speech::hasWords(result)) {
        if (submits) {
            // Tells the shell whether the final text still matches what the user saw when
            // submitting; the last two arguments are exact opposites of each other.
            const bool unchanged = AppShellState::searchTextMatchesTranscript(result, shown);
            shell_.submitSearch(result, true, alternatives, unchanged, !unchanged);
        } else {
            shell_.setGlobalSearchText(result);
        }
        setPresented(false);
        return;
    }
    completionMessage_.reset();
    // The service's own error takes precedence over the general message that no words were
    // recognised. The drawer stays presented here, so the user can retry from it.
    feedback_ = service_->localizedErrorMessage().value_or(L10n::LocalizedMessage::key("未识别到文字，请重新录音"));
    refresh();
}

// Refreshes even when the state stays the same, but animates only on a real change.
void VoiceSearchDrawer::setPresented(bool presented) {
    const bool changed = presented_ != presented;
    presented_ = presented;
    refresh();
    if (!changed) return;
    // Moves in from (and out to) its top edge while it fades.
    transition_->stop();
    QEasingCurve curve(QEasingCurve::BezierSpline);
    if (presented) curve.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    else curve.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
    transition_->setEasingCurve(curve);
    transition_->setDuration(presented ? 320 : 420);
    // Starting from shown_ rather than from 0 or 1 lets a reversal continue from where the drawer
    // is. Cancelled at 0.6 on its way in, it runs from 0.6 to 0 over the full 420 ms without a
    // jump.
    transition_->setStartValue(shown_);
    transition_->setEndValue(presented ? 1.0 : 0.0);
    if (presented) {
        place();
        show();
        raise();
    }
    // Reached when show() had no visible effect, as under a hidden parent, or when the drawer was
    // not visible at closing time. There is nothing to animate, so the end state is set directly.
    // hide() is still needed, or the drawer would appear together with its parent.
    if (!isVisible()) {
        applyTransition(presented ? 1.0 : 0.0);
        if (!presented) hide();
        return;
    }
    transition_->start();
}

void VoiceSearchDrawer::applyTransition(double value) {
    shown_ = value;
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect());
    // In its final place the drawer is painted without an effect. setGraphicsEffect(nullptr)
    // deletes the installed one, so the next value below 1 creates a new one.
    if (value >= 1) {
        if (effect) setGraphicsEffect(nullptr);
    } else {
        if (!effect) {
            effect = new QGraphicsOpacityEffect(this);
            setGraphicsEffect(effect);
        }
        effect->setOpacity(value);
    }
    place();
}

void VoiceSearchDrawer::refresh() {
    const bool failed = feedback_.has_value() || service_->errorMessage().has_value();
    VoiceInputControls::Configuration c;
    c.localeIdentifier = locale_;
    c.onSelectLocale = [this](const std::string& identifier) { selectSpeechLocale(identifier); };
    c.onCancel = [this] { cancelVoiceSearch(); };
    c.onStop = [this] { stopVoiceSearch(); };
    // A retry is offered only after a failure; otherwise the handler stays empty.
    if (failed) c.onRetry = [this] { retryVoiceSearch(); };
    if (converting_) {
        c.statusMessage = text("正在转换…");
    } else {
        if (feedback_) c.statusMessage = feedback_->text();
    }
    if (completionMessage_) {
        c.emptyTranscriptMessage = completionMessage_->text();
    } else if (failed) {
        c.emptyTranscriptMessage = text("请重新录音");
    }
    c.isBusy = converting_;
    c.extraActionSymbol = "magnifyingglass";
    c.extraActionLabel = text("使用转写内容搜索");
    c.onExtraAction = [this] { searchWithTranscript(); };
    c.cancelIdentifier = "global.voice-search.cancel";
    c.stopIdentifier = "global.voice-search.stop";
    c.extraIdentifier = "global.voice-search.submit";
    c.containerIdentifier = "global.voice-search.drawer";
    if (service_->awaitsModelDownload() && !converting_) {
        // The download centre's own words for the stages and the failure.
        using Status = models::DownloadArtifactStatus;
        const auto snapshot = recognitionModel(shell_);
        const Status status = snapshot ? snapshot->status : Status::notInstalled;
        VoiceInputControls::Configuration::ModelDownload offer;
        // awaitsDownload_ bridges the time between the click and the first snapshot: with status
        // notInstalled it leads to the queued text below. A failed status overrides it, so the
        // failure and the retry button show at once.
        const bool onItsWay = awaitsDownload_ || status == Status::queued || status == Status::downloading ||
                              status == Status::verifying;
        if (onItsWay && status != Status::failed) {
            if (status == Status::downloading) {
                offer.stage = text("下载中");
                // A status other than notInstalled can only come from a snapshot here, so the
                // dereference needs no check of its own. The same holds for the failed case below.
                offer.fraction = snapshot->fractionCompleted;
            } else if (status == Status::verifying) {
                offer.stage = text("正在校验…");
            } else {
                offer.stage = text("排队中");
            }
        } else {
            if (status == Status::failed)
                offer.failure = snapshot->lastErrorText().value_or(text("失败"));
            offer.actionTitle = text(status == Status::failed ? "重试下载并安装" : "下载并安装语音识别模型");
            offer.onDownload = [this] { downloadRecognitionModel(); };
        }
        c.modelDownload = std::move(offer);
    }
    controls_->setConfiguration(std::move(c));

    // Typing is possible while nothing is heard, and after a failure of the service the field takes the keys.
    const bool serviceError = service_->errorMessage().has_value();
    if (field_) {
        field_->setVoiceInputState(presented_, presented_ && (!serviceError || converting_));
        // Focus moves only on the first refresh that sees the error. Later refreshes find
        // hadError_ set and do not pull the focus back from wherever the user has put it.
        if (presented_ && serviceError && !hadError_ && !converting_) field_->lineEdit()->setFocus();
    }
    hadError_ = serviceError;
    if (presented_) place();
}

// With a 40-point view the field's top is at 4, so the drawer's place is at 4 + 39 = 43. At a
// height of 100 and shown_ 0.25 the lift is 75, which puts the top at 43 - 75 = -32. mapTo()
// requires the parent to be an ancestor of the field.
void VoiceSearchDrawer::place() {
    if (!field_ || !parentWidget()) return;
    const int width = field_->fieldWidth();
    // The 32-point field stands centred in the view's 40-point row; the drawer is measured from its top.
    const int fieldTop = (field_->height() - 32) / 2;
    const QPoint fieldTopRight = field_->mapTo(parentWidget(), QPoint(field_->width(), fieldTop));
    const int height = controls_->sizeHint().height();
    const int lift = static_cast<int>(std::lround((1 - shown_) * height));
    setGeometry(fieldTopRight.x() - width, fieldTopRight.y() + drawerOffset - lift, width, height);
    controls_->setGeometry(0, 0, width, height);
}

bool VoiceSearchDrawer::eventFilter(QObject* watched, QEvent* event) {
    // The field leaving the screen (not a minimised window) stops the recogniser; the drawer and its attempt
    // stay as they are.
    if (watched == field_ && event->type() == QEvent::Hide && !event->spontaneous()) service_->cancel();
    // isVisible() covers the slide out, when presented_ is already false but the drawer must still
    // follow the field.
    if ((presented_ || isVisible()) && (event->type() == QEvent::Resize || event->type() == QEvent::Move ||
                       event->type() == QEvent::LayoutRequest)) {
        place();
    }
    return QWidget::eventFilter(watched, event);
}

void registerVoiceSearch() {
    GlobalActionsView::setVoiceSearchInstaller([](GlobalActionsView& field, AppShellState& shell) {
        QWidget* host = field.window();
        // The window is the parent and owns the drawer, so the drawer can extend below the field's
        // own bounds. The callbacks stored in the field hold a QPointer, because they may still be
        // called after the window has deleted the drawer.
        auto* drawer = new VoiceSearchDrawer(shell, field, SpeechInputDependencies::installed(), host);
        QPointer<VoiceSearchDrawer> guard(drawer);
        field.onStartVoiceInput = [guard] {
            if (guard) guard->startVoiceSearch();
        };
        field.onCancelVoiceInput = [guard] {
            if (guard && guard->isPresented()) guard->cancelVoiceSearch();
        };
    });
}

}  // namespace tessaril::ui
