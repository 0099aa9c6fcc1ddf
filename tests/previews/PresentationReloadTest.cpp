// The presentation viewer moved to another file while its conversion still runs, over a stand-in converter:
// one deck it never finishes, one it turns into a three-page PDF written here.

#include <gtest/gtest.h>

#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTest>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/previews/PreviewTestSupport.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/previews/PresentationPreview.hpp"

namespace tessaril::test {
namespace {

// Whether the process has ended (gone, or a zombie nobody has reaped yet).
bool processEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidField, name, state;
    if (!(stat >> pidField >> name >> state)) return true;
    return state == "Z";
}

// Another file while the first one converts: that conversion is stopped (its converter ends), it leaves no
// message, and the new file's slides show.
TEST(PresentationReload, AnotherFileStopsTheRunningConversionWithoutAMessage) {
    TempDir dir("presentation-reload");
    const auto pdf = dir / "three.pdf";
    {
        QPdfWriter writer(QString::fromStdString(pdf.string()));
        writer.setPageSize(QPageSize(QSizeF(400, 300), QPageSize::Point, QString(), QPageSize::ExactMatch));
        writer.setPageMargins(QMarginsF());
        QPainter painter(&writer);
        for (int page = 0; page < 3; ++page) {
            if (page > 0) writer.newPage();
            painter.fillRect(painter.viewport(), QColor(40, 90 + 40 * page, 160));
        }
    }
    const auto started = dir / "slow.pid";
    const auto fake = dir / "soffice";
    {
        std::ofstream(fake) << "#!/bin/sh\nout=; previous=\n"
                               "for a; do [ \"$previous\" = --outdir ] && out=$a; previous=$a; done\n"
                               "name=$(basename \"$a\"); stem=${name%.*}\n"
                               "case \"$stem\" in\n"
                               "  Slow*) echo $$ > '" << started.string() << "'; exec sleep 600;;\n"
                               "  *) cp '" << pdf.string() << "' \"$out/$stem.pdf\";;\n"
                               "esac\n";
    }
    std::filesystem::permissions(fake, std::filesystem::perms(0755), std::filesystem::perm_options::replace);
    ScopedEnvironment environment;
    environment.set("TESSARIL_SOFFICE_PATH", fake.string());
    for (const char* name : {"Slow deck.pptx", "Quick deck.pptx"}) std::ofstream(dir / name) << name;

    ui::previews::PresentationDocumentView view(nullptr, dir / "Slow deck.pptx", std::string());
    view.resize(800, 600);
    view.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(started) && std::filesystem::file_size(started) > 0; },
                                kPreviewWait))
        << "the first conversion runs";
    pid_t converter = 0;
    std::ifstream(started) >> converter;
    ASSERT_GT(converter, 0);
    ASSERT_TRUE(view.isLoading());

    view.showFile(dir / "Quick deck.pptx", std::string());
    EXPECT_TRUE(QTest::qWaitFor([&] { return processEnded(converter); }, kPreviewWait)) << "the first converter still runs";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.isLoading(); }, kPreviewWait));
    EXPECT_FALSE(view.errorMessage()) << view.errorMessage().value_or("").toStdString();
    ASSERT_TRUE(view.deck());
    EXPECT_EQ(view.deck()->pageCount(), 3);
    EXPECT_FALSE(view.findChild<QWidget*>("presentation.error"));
    if (!processEnded(converter)) ::kill(converter, SIGKILL);
}

}  // namespace
}  // namespace tessaril::test
