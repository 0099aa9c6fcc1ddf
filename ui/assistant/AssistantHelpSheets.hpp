#pragma once

#include <QPainterPath>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

// The two help sheets of the assistant settings: the relay sheet explains how work passes from one assistant to
// the next (a drawn workflow and the relay operations), the document sheet the document tools (three example
// exchanges and the capabilities). Every text is a string-table key read in the app's language when the sheet
// is made. The sheets hold no logic beyond layout; their one effect is `onDismiss` (Done, Return, Escape and
// the close button). Main thread only.
namespace tessaril::ui {

// The relay operations and document capabilities the sheets list, in their order.
const std::vector<QString>& relayHelpOperations();
const std::vector<QString>& documentHelpCapabilities();

// The open fork of the workflow diagram in a rectangle: a stem from the top middle that splits into three
// branches ending in open arrow heads above the middles of three equal columns 24 points apart.
QPainterPath relayHelpForkPath(const QRectF& rect);
// The horizontal middle of the 24-point gap between the first two of three equal columns of a row `width` wide.
double relayHelpSourceArrowX(double width);

class AIRelayHelpModal final : public QWidget {
    Q_OBJECT
public:
    AIRelayHelpModal(std::function<void()> onDismiss, std::vector<QString> operations, QWidget* parent = nullptr);

private:
    std::function<void()> onDismiss_;
};

class AIDocumentHelpModal final : public QWidget {
    Q_OBJECT
public:
    AIDocumentHelpModal(std::function<void()> onDismiss, std::vector<QString> capabilities, QWidget* parent = nullptr);

private:
    std::function<void()> onDismiss_;
};

// The workflow diagram: the wide arrangement (source row, fork, the three assistants side by side, the step
// chain) from 620 points of width on, the compact one (everything stacked, down arrows) below.
class AIRelayHelpWorkflow final : public QWidget {
    Q_OBJECT
public:
    explicit AIRelayHelpWorkflow(QWidget* parent = nullptr);
    bool showsWideArrangement() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void chooseArrangement();
    QWidget* card_ = nullptr;
    QWidget* wide_ = nullptr;
    QWidget* compact_ = nullptr;
};

// Registers the sheets' root layers (z 46): each shows while the settings overlay is open and its flag is set.
void registerAssistantHelpSheets();

}  // namespace tessaril::ui
