// The message of a file panel in the real window: the backup folder panel, opened from the empty Backup page,
// says where to choose on a line of its own over its controls, and its folder field keeps most of the panel's
// width for the path (as the "Look in" caption the message squeezed the field to a few letters).

#include <QAbstractButton>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>

#include "localization/L10n.hpp"
#include "tests/app-window/AppWindowFixture.hpp"

namespace tessaril::test {
namespace {

class PanelMessage : public AppWindow {
protected:
    std::string language() const override { return "en-US"; }
};

TEST_F(PanelMessage, TheBackupFolderPanelSaysWhereToChooseAboveAWideField) {
    key(Qt::Key_3, Qt::ControlModifier);
    auto* choose = find<QAbstractButton>("backup.choose-folder");
    ASSERT_NE(choose, nullptr);
    choose->click();
    QFileDialog* panel = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<QFileDialog*>(top); dialog && dialog->isVisible()) panel = dialog;
        return panel != nullptr;
    }, 5'000));
    settle();
    const QString message = QString::fromStdString(L10n::localizedString("选择一个不在 Tessaril 资料目录内的文件夹。", "en"));
    // The caption column keeps its short captions: the field takes more than half of the panel.
    auto* field = panel->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(field, nullptr);
    EXPECT_GT(field->width(), panel->width() / 2) << field->width() << " of " << panel->width();
    auto* line = panel->findChild<QLabel*>("panel.message");
    EXPECT_TRUE(line && line->isVisible() && line->text() == message);
    panel->reject();
}

}  // namespace
}  // namespace tessaril::test
