#pragma once

#include <QWidget>

#include <optional>

class QComboBox;
class QLabel;

// The general settings pane ("settings.pane.general"): the interface language, the appearance and the login
// item. The first two are written to the settings file at once (the app applies them when the file changes);
// the login item is read when the pane is shown and after every change. Main thread only.
namespace tessaril::ui {

class AppSegmentedPicker;
class SettingsSwitch;

class GeneralSettingsPane : public QWidget {
    Q_OBJECT
public:
    explicit GeneralSettingsPane(QWidget* parent = nullptr);

    std::optional<QString> errorMessage() const { return errorMessage_; }  // test seam
    void applyLaunchAtLogin(bool enabled);
    void refreshLoginItem();

private:
    void setLaunchesAtLogin(bool value);
    void setErrorMessage(std::optional<QString> message);

    QComboBox* language_ = nullptr;
    AppSegmentedPicker* theme_ = nullptr;
    SettingsSwitch* startup_ = nullptr;
    QLabel* error_ = nullptr;
    bool launchesAtLogin_ = false;
    bool isRefreshingLoginItem_ = false;
    std::optional<QString> errorMessage_;
};

}  // namespace tessaril::ui
