// The created view of a new share in the real window: the package's end time stands under a caption that says
// it is an end time ("Valid until"), while the form's caption over the length to choose says "Valid for".

#include <QAbstractButton>
#include <QBoxLayout>
#include <QComboBox>
#include <QLabel>

#include <fstream>

#include "tests/app-window/AppWindowFixture.hpp"

namespace tessaril::test {
namespace {

class ShareCreatedView : public AppWindow {
protected:
    std::vector<Entry> vaultEntries() const override { return {{"plan.txt"}}; }
    std::string language() const override { return "en-US"; }
    // The text of the label laid out just before the given widget in its layout: the caption over it.
    static QString captionAbove(QWidget* widget) {
        for (auto* layout : widget->parentWidget()->findChildren<QBoxLayout*>()) {
            // Spacing may stand between them.
            for (int index = layout->indexOf(widget) - 1; index >= 0; --index) {
                QWidget* before = layout->itemAt(index)->widget();
                if (!before) continue;
                if (auto* label = qobject_cast<QLabel*>(before)) return label->text();
                break;
            }
        }
        return {};
    }
    // Creates a share of the one file through the dialog and returns the captions over the form's length of
    // time and over the created package's end time.
    std::pair<QString, QString> captions() {
        // The fixture's rows have no files; a share reads its file.
        std::ofstream(store->filesURL() / "inbox" / "plan.txt") << "Plant the beans in May.\n";
        shell->presentLocalShareCreation({"inbox/plan.txt"});
        settle();
        auto* validity = find<QComboBox>("shares.create.validity");
        auto* submit = find<QAbstractButton>("shares.create.submit");
        if (!validity || !submit) return {};
        const QString before = captionAbove(validity);
        EXPECT_TRUE(QTest::qWaitFor([&] { return submit->isEnabled(); }, 10'000));
        submit->click();
        QLabel* expiry = nullptr;
        EXPECT_TRUE(QTest::qWaitFor([&] { return (expiry = find<QLabel>("shares.created.expiry")) && expiry->isVisible(); }, 30'000));
        settle();
        return {before, expiry ? captionAbove(expiry) : QString()};
    }
};

TEST_F(ShareCreatedView, TheEndTimeIsCaptionedAsAnEndTime) {
    const auto [form, created] = captions();
    EXPECT_EQ(form.toStdString(), "Valid for");
    EXPECT_EQ(created.toStdString(), "Valid until");
}

}  // namespace
}  // namespace tessaril::test
