#pragma once

#include <QWidget>

#include <optional>
#include <string>

#include "platform/Clock.hpp"
#include "sharing/phone/PhoneImportModel.hpp"
#include "ui/sharing/ShareViews.hpp"

class QLabel;
class QPushButton;
class QScrollArea;
class QTimer;

// The phone import popover's content: opening it starts the service through the model; it shows the link
// as a QR code with its countdown and renewal, the link text with a copy button, the destination and the
// batches. Found by objectName ("phone.*"). Main thread only.
namespace tessaril::ui {

// Whole seconds from `now` until the expiry, never below 0.
std::int64_t phoneCountdownSeconds(platform::Clock::WallTime expiresAt, platform::Clock::WallTime now);
// "根目录", "phone.rootPrefix" + the folder below inbox/, or "phone.rootMonth" with year/year-month of `now`.
std::string phoneDestinationText(const std::optional<std::string>& targetDirectory, platform::Clock::WallTime now);
// The ring's fraction: received / total (at most 1); without bytes 1 for a completed batch, else 0.
double phoneTransferFraction(const PhoneTransferSnapshot& snapshot);
// The estimated height of the batch rows: 65 per row with a message, 45 without, 10 between rows. Above
// 220 the rows scroll in a view 220 high.
int phoneTransferListEstimate(const std::vector<PhoneTransferSnapshot>& transfers);
inline constexpr int phoneTransferListHeight = 220;

class PhoneImportPopover : public QWidget {
    Q_OBJECT
public:
    PhoneImportPopover(AppShellState& shell, PhoneImportModel& model, std::optional<std::string> directory,
                       const platform::Clock* clock, QWidget* parent = nullptr);
    ~PhoneImportPopover() override;
    void tick();

private:
    void render();
    AppShellState& shell_;
    PhoneImportModel& model_;
    std::optional<std::string> directory_;
    const platform::Clock* clock_;
    bool isURLCopied_ = false;
    ShareQRCodeView* qr_;
    QLabel* hint_;
    QPushButton* refresh_;
    QWidget* spinner_;
    QWidget* linkDivider_;
    QLabel* link_;
    QPushButton* copy_;
    QLabel* destination_;
    QLabel* status_;
    QWidget* transfersDivider_;
    QLabel* heading_;
    QScrollArea* rowsScroll_;
    QWidget* rows_;
    std::optional<std::string> firstRowID_;
    int observer_ = 0;
    QTimer* copyReset_;
    QTimer* ticker_;
};

}  // namespace tessaril::ui
