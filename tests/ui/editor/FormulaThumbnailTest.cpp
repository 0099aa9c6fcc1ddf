// The formula templates' thumbnails across an appearance switch, drawn by a stand-in renderer.

#include <QApplication>
#include <QImage>

#include <gtest/gtest.h>

#include "markdown/model/MarkdownObjects.hpp"
#include "tests/support/EventLoopWait.hpp"
#include "ui/editor/MarkdownSourceControls.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::test {
namespace {

namespace md = tessaril::markdown;

// Answers every light render with a small picture and every dark one with an error.
class LightOnlyRenderer final : public md::MarkdownExtensionRenderer {
public:
    int darkAnswers = 0;
    void render(const Request& request, Completion completion) override {
        Output output;
        if (request.dark) {
            output.error = QStringLiteral("no dark rendering");
            ++darkAnswers;
        } else {
            output.image = QImage(20, 10, QImage::Format_ARGB32_Premultiplied);
            output.image.fill(Qt::black);
            output.size = QSizeF(20, 10);
        }
        completion(output);
    }
};

// A thumbnail whose render fails shows the blank placeholder, also after an appearance switch: the picture
// of the former appearance does not stay.
TEST(FormulaThumbnails, AFailedRenderAfterAnAppearanceSwitchLeavesThePlaceholder) {
    const auto previous = md::sharedExtensionRenderer();
    auto renderer = std::make_shared<LightOnlyRenderer>();
    md::setSharedExtensionRenderer(renderer);
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    {
        QWidget host;
        host.resize(600, 300);
        auto* section = new ui::editor::MarkdownFormulaTemplateSection(nullptr, false, &host);
        section->setGeometry(0, 0, 600, 300);
        host.show();
        ASSERT_TRUE(runEventsUntil([&] { return section->renderedThumbnails() > 0; }));
        const int shown = section->renderedThumbnails();
        ui::setCurrentAppearance(ui::ThemeAppearance::dark);
        ASSERT_TRUE(runEventsUntil([&] { return section->isDark() && renderer->darkAnswers >= shown; }));
        QApplication::processEvents();
        EXPECT_EQ(section->renderedThumbnails(), 0);
        ui::setCurrentAppearance(ui::ThemeAppearance::light);
        ASSERT_TRUE(runEventsUntil([&] { return !section->isDark() && section->renderedThumbnails() >= shown; }));
    }
    md::setSharedExtensionRenderer(previous);
}

}  // namespace
}  // namespace tessaril::test
