#pragma once

#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>

#include "ui/kit/Theme.hpp"

class QLineEdit;

namespace tessaril {
class AppShellState;
}

// The global search field of the top bar. Collapsed: a 26-pixel drag strip, then the field 269 wide;
// expanded: the exit button, then the field at the expanded width (at least 269). Expanding and collapsing
// animate over 0.28 s ease-in-out (whatever the reduce-motion setting): the width, and the exit button
// fading in or out (it takes no clicks while it fades out). The text is the shell's
// `globalSearchText`: typing writes it, Return or the magnifier submits it (`submitSearch`), the exit button
// closes the search tab on the search page and clears the text elsewhere. Voice search (the microphone) is
// reached through `onStartVoiceInput`, which the voice-search drawer installs.
//
// Main thread only.
namespace tessaril::ui {

class ChromeButton;

class GlobalActionsView : public QWidget {
    Q_OBJECT
public:
    explicit GlobalActionsView(AppShellState& shell, QWidget* parent = nullptr);

    bool isSearchExpanded() const { return expanded_; }
    void setSearchExpanded(bool expanded);
    // The width asked for while expanded (the top bar passes min(bar width − 320, bar width / 2)).
    void setExpandedSearchWidth(double width);
    // The field's width now.
    int fieldWidth() const;
    // 0 collapsed … 1 expanded, and the animation between the two.
    double expansion() const { return expansion_; }  // test seam
    QVariantAnimation& expansionAnimation() { return expansionAnimation_; }  // test seam

    void closeSearch();
    void submitTypedSearch();
    std::function<void()> onStartVoiceInput;
    // Ends a voice search in progress (closing the search and typed submission end it).
    std::function<void()> onCancelVoiceInput;
    // Called for every view when it is first shown, where voice search attaches its drawer.
    static void setVoiceSearchInstaller(std::function<void(GlobalActionsView&, AppShellState&)> installer);
    // The voice drawer's state as the field shows it. While the drawer is presented the microphone is an
    // accent-coloured waveform that takes no clicks; with `textInputDisabled` the text field, the magnifier and
    // the clear button take no input either.
    void setVoiceInputState(bool drawerPresented, bool textInputDisabled);

    QLineEdit* lineEdit() const { return edit_; }

signals:
    void searchExpandedChanged(bool expanded);
    // The view's own width changed (the top bar places it by its right edge).
    void widthChanged();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void published(const QString& name);
    void relayout();
    void syncText();
    void updateButtons();
    void applyFieldColors();
    QString trimmedText() const;

    AppShellState& shell_;
    QWidget* field_;
    QLineEdit* edit_;
    ChromeButton* exit_;
    QWidget* dragStrip_;
    ChromeButton* submit_;
    ChromeButton* clear_;
    ChromeButton* voice_;
    void setExpansion(double value);
    bool expanded_ = false;
    double expansion_ = 0;
    QVariantAnimation expansionAnimation_;
    double expandedWidth_ = 269;
    int pageRevision_ = 0;
    int lastPage_ = -1;
    bool appeared_ = false;
    bool voiceDrawerPresented_ = false;
    bool textInputDisabled_ = false;
    ThemeAppearance coloredAppearance_ = currentAppearance();
};

}  // namespace tessaril::ui
