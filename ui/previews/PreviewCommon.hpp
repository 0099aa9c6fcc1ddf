#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// What the previews share: their looked-up texts, the "open in the default application" action, the
// progress stand-in shown while a preview prepares and the in-place failures with their open button.
// Main thread only.
class QLabel;

namespace tessaril::ui {
class KitButton;
}

namespace tessaril::ui::previews {

// The text of a key in the current interface language (the Simplified Chinese text is the key).
QString previewText(const std::string& key);

// Opens the file with the desktop's default application (`xdg-open`, an argument vector, detached).
void openWithDefaultApplication(const std::filesystem::path& url);

// Ctrl and the wheel as zoom steps (a mouse has no pinch): the zoom row's step (±0.25 within 0.5 … 4) per
// notch of 120, from `zoom`; what is left of a notch waits in `remainder` for the next event. Returns the
// zoom asked for, or nothing when no whole notch has turned yet.
std::optional<double> wheelZoomStep(int& remainder, int angleDelta, double zoom);

// The secondary "用默认应用打开" button (objectName `objectName`) that opens `url` in its default application;
// its title follows the interface language.
KitButton* makeOpenDefaultButton(const QString& objectName, const std::filesystem::path& url, QWidget* parent);

// A progress spinner with a label, centred on the chrome background.
QWidget* makePreviewProgress(const QString& label, QWidget* parent);
// The same with the text of `key` as its label, read again when the interface language changes.
QWidget* makeLocalizedPreviewProgress(const std::string& key, QWidget* parent);

// The in-place failure: a symbol, a title, an optional description and a "用默认应用打开" button
// (objectName "<objectName>.openDefault") that runs `openAction` (the default application when empty). The
// button's title follows the interface language.
// `symbol` names the kit symbol drawn above the title; without one a framed exclamation mark is drawn.
class PreviewFailureView : public QWidget {
    Q_OBJECT
public:
    PreviewFailureView(const QString& objectName, const QString& title, const QString& description,
                       const std::filesystem::path& url, QWidget* parent = nullptr, std::string symbol = {});
    // The title as the text of a key, read again when the interface language changes (as the button's is
    // always); the description stays as given, the words of the moment it was made.
    struct TitleKey {
        std::string key;
    };
    PreviewFailureView(const QString& objectName, TitleKey title, const QString& description,
                       const std::filesystem::path& url, QWidget* parent = nullptr, std::string symbol = {});
    QString title() const { return title_; }  // test seam
    const std::string& symbol() const { return symbol_; }  // test seam
    QString description() const { return description_; }  // test seam
    void setSymbol(std::string symbol);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString title_;
    QString description_;
    std::string symbol_;  // the design's symbol name; empty draws the framed exclamation mark
};

// A preview that could not be read, told in words: the message as plain text, wrapped and centred, 12 points over
// the "用默认应用打开" button, the two centred in the view (objectName `objectName`, its parts
// "<objectName>.message" and "<objectName>.openDefault"; the button's title follows the interface language).
// The message takes `textColour` again whenever the appearance changes; `ground`, when given, is filled under
// both, else the parent's ground shows through.
class PreviewMessageView : public QWidget {
public:
    struct Look {
        std::function<QColor()> textColour;
        std::function<QColor()> ground;
        std::optional<int> margin;  // around the column; the layout's own margins without one
    };
    PreviewMessageView(const QString& objectName, const QString& message, const std::filesystem::path& url, Look look,
                       QWidget* parent = nullptr);
    // The message as the text of a key, read again when the interface language changes (as the button's is
    // always); a message given as text stays as given.
    struct MessageKey {
        std::string key;
    };
    PreviewMessageView(const QString& objectName, MessageKey message, const std::filesystem::path& url, Look look,
                       QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyColours();
    Look look_;
    QLabel* message_ = nullptr;
};

}  // namespace tessaril::ui::previews
