#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QProgressBar;
class QScrollArea;
class QToolButton;

namespace tessaril {
class SpeechInputService;
}

// The dictation bar: a floating panel with the live transcript on top and one row of controls below (cancel,
// the language badge with its menu, the level waveform or a status line, stop or record again, and the host's
// optional extra action). A view over a SpeechInputService: it never starts or stops recognition itself; every
// button calls an action of its host. Main thread only.
namespace tessaril::ui {

// The microphone levels as bars 2 points wide with 2 between them, the newest on the right.
class VoiceLevelWaveform : public QWidget {
    Q_OBJECT
public:
    explicit VoiceLevelWaveform(QWidget* parent = nullptr);

    static int barCount(double width);
    // The bar heights for a width: idle bars (3.88) on the left when fewer levels than bars are given.
    static std::vector<double> barHeights(const std::vector<double>& levels, double width);

    void setLevels(const std::vector<double>& levels);
    const std::vector<double>& levels() const { return levels_; }  // test seam
    // The heights drawn now (between the last two level lists while they animate).
    std::vector<double> shownHeights() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<double> levels_;
    std::vector<double> from_;
    QVariantAnimation animation_;
};

// A 28-point round button with a symbol: normal (faint fill) or prominent (accent fill, white symbol).
class VoiceCircleButton : public QAbstractButton {
    Q_OBJECT
public:
    VoiceCircleButton(const QString& identifier, std::string symbol, QWidget* parent = nullptr);
    void setSymbol(std::string symbol);
    void setProminent(bool prominent);
    bool isProminent() const { return prominent_; }  // test seam
    void setLabel(const QString& text);
    QSize sizeHint() const override { return {28, 28}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& position) const override;

private:
    std::string symbol_;
    bool prominent_ = false;
};

class VoiceInputControls : public QWidget {
    Q_OBJECT
public:
    // What the host gives the bar; it sets it again whenever one of its own values changes.
    struct Configuration {
        std::string localeIdentifier = "en-US";
        std::function<void(const std::string&)> onSelectLocale;
        std::function<void()> onCancel;
        std::function<void()> onStop;
        std::function<void()> onRetry;  // none: no record-again button
        std::optional<std::string> statusMessage;
        std::optional<std::string> emptyTranscriptMessage;
        bool isBusy = false;
        std::optional<std::string> extraActionSymbol;
        std::string extraActionLabel;
        std::function<void()> onExtraAction;
        std::string cancelIdentifier;
        std::string stopIdentifier;
        std::string extraIdentifier;
        std::string containerIdentifier;
        // The model the recogniser still needs: a row above the controls with the download's button, or its
        // stage and progress while it is on its way, and the last attempt's failure.
        struct ModelDownload {
            std::string actionTitle;
            std::function<void()> onDownload;  // none while the download is on its way
            std::optional<std::string> stage;
            std::optional<double> fraction;  // while downloading: the bar and its percentage
            std::optional<std::string> failure;
        };
        std::optional<ModelDownload> modelDownload;
    };

    explicit VoiceInputControls(SpeechInputService& service, QWidget* parent = nullptr);

    void setConfiguration(Configuration configuration);
    const Configuration& configuration() const { return configuration_; }  // test seam

    // "EN" for anything but "zh-CN" and "zh-TW".
    static QString badgeText(const std::string& localeIdentifier);
    // The preview's height for a text height: 56 to 120.
    static int previewHeight(double textHeight);

    // Test seams: the parts the voice input tests look at.
    VoiceLevelWaveform* waveform() const { return waveform_; }
    QToolButton* badge() const { return badge_; }
    QLabel* transcriptLabel() const { return transcript_; }
    QLabel* centreLabel() const { return centre_; }
    QScrollArea* preview() const { return preview_; }
    VoiceCircleButton* cancelButton() const { return cancel_; }
    VoiceCircleButton* stopButton() const { return stop_; }
    VoiceCircleButton* retryButton() const { return retry_; }
    VoiceCircleButton* extraButton() const { return extra_; }
    QAbstractButton* modelDownloadButton() const { return modelButton_; }
    QWidget* modelDownloadRow() const { return modelRow_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    void refreshModelDownload();
    void fitPreview();
    int modelRowHeight() const;

    QPointer<SpeechInputService> service_;
    Configuration configuration_;
    QScrollArea* preview_;
    QLabel* transcript_;
    VoiceCircleButton* cancel_;
    QToolButton* badge_;
    QWidget* centreArea_;
    QLabel* centre_;
    VoiceLevelWaveform* waveform_;
    VoiceCircleButton* retry_;
    VoiceCircleButton* stop_;
    VoiceCircleButton* extra_;
    QWidget* modelRow_;
    QLabel* modelFailure_;
    QLabel* modelStage_;
    QProgressBar* modelBar_;
    QLabel* modelPercent_;
    QAbstractButton* modelButton_;
    std::string shownTranscript_;
    bool appeared_ = false;
};

}  // namespace tessaril::ui
