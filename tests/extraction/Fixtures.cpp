#include "tests/extraction/Fixtures.hpp"

#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

#include <stdexcept>
#include <vector>
#include <string>
#include <fstream>
#include <cstdio>
#include <unistd.h>

#include "platform/Process.hpp"
#include "platform/Uuid.hpp"

namespace tessaril::test::fixtures {
namespace {

// Latin text in DejaVu Sans: Qt writes Noto CJK's digits into PDFs without their Unicode values.
QFont documentFont(int pointSize) {
    QFont font("DejaVu Sans");
    font.setPointSize(pointSize);
    return font;
}

QImage pictureOf(const Lines& lines, int width, int height, int pixelSize) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    QFont font("Noto Sans CJK SC");
    font.setPixelSize(pixelSize);
    painter.setFont(font);
    painter.setPen(Qt::black);
    int y = pixelSize * 2;
    for (const auto& line : lines) {
        painter.drawText(pixelSize * 2, y, QString::fromStdString(line));
        y += pixelSize * 2;
    }
    painter.end();
    return image;
}

}  // namespace

void writeSparsePdf(const std::filesystem::path& path, std::uint64_t hole) {
    const std::string head = "%PDF-1.4\n4 0 obj << /Length " + std::to_string(hole) + " >> stream\n";
    const std::vector<std::string> objects{"1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n",
                                           "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n",
                                           "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] >> endobj\n"};
    const auto entry = [](std::uint64_t offset) {
        char text[32];
        std::snprintf(text, sizeof text, "%010llu 00000 n \n", static_cast<unsigned long long>(offset));
        return std::string(text);
    };
    std::string body = "\nendstream endobj\n", table = "xref\n0 5\n0000000000 65535 f \n";
    std::uint64_t offset = head.size() + hole + body.size();
    for (const auto& object : objects) {
        table += entry(offset);
        body += object;
        offset += object.size();
    }
    table += entry(std::string("%PDF-1.4\n").size());
    body += table + "trailer << /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(offset) + "\n%%EOF\n";
    std::ofstream file(path, std::ios::binary);
    file << head;
    file.seekp(static_cast<std::streamoff>(head.size() + hole));
    file << body;
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

void writeTextPdf(const std::filesystem::path& path, const std::vector<Lines>& pages) {
    QPdfWriter writer(QString::fromStdString(path.string()));
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setResolution(72);
    QPainter painter(&writer);
    painter.setFont(documentFont(11));
    for (size_t p = 0; p < pages.size(); ++p) {
        if (p > 0) writer.newPage();
        int y = 60;
        for (const auto& line : pages[p]) {
            painter.drawText(60, y, QString::fromStdString(line));
            y += 18;
        }
    }
    painter.end();
}

void writeTwoColumnPdf(const std::filesystem::path& path, const Lines& left, const Lines& right) {
    QPdfWriter writer(QString::fromStdString(path.string()));
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setResolution(72);
    QPainter painter(&writer);
    painter.setFont(documentFont(10));
    for (size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const int y = 60 + static_cast<int>(i) * 16;
        if (i < left.size()) painter.drawText(40, y, QString::fromStdString(left[i]));
        if (i < right.size()) painter.drawText(320, y, QString::fromStdString(right[i]));
    }
    painter.end();
}

void writeManualPdf(const std::filesystem::path& path, const std::string& title,
                    const std::vector<std::vector<ManualLine>>& pages, CoverPlace place) {
    QPdfWriter writer(QString::fromStdString(path.string()));
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setResolution(72);
    QPainter painter(&writer);
    bool firstPage = true;
    const auto nextPage = [&] {
        if (!firstPage) writer.newPage();
        firstPage = false;
    };
    // The cover: a picture of bands and a disc, and the title in large letters across it.
    const auto drawCover = [&] {
        nextPage();
        QImage cover(420, 560, QImage::Format_RGB32);
        cover.fill(QColor(32, 64, 112));
        {
            QPainter picture(&cover);
            picture.setPen(Qt::NoPen);
            for (int band = 0; band < 6; ++band) {
                picture.setBrush(QColor(40 + band * 30, 90 + band * 20, 160));
                picture.drawRect(0, 300 + band * 40, 420, 20);
            }
            picture.setBrush(QColor(240, 200, 60));
            picture.drawEllipse(QPoint(210, 160), 90, 90);
        }
        painter.drawImage(QRect(80, 120, 420, 560), cover);
        painter.setFont(documentFont(30));
        painter.setPen(Qt::white);
        painter.drawText(QRect(80, 420, 420, 80), Qt::AlignCenter, QString::fromStdString(title));
    };
    if (place == CoverPlace::first) drawCover();
    for (const auto& page : pages) {
        nextPage();
        painter.setPen(Qt::black);
        painter.setFont(documentFont(10));
        const QFontMetrics metrics = painter.fontMetrics();
        int y = 60;
        for (const auto& line : page) {
            painter.drawText(60, y, QString::fromStdString(line.text));
            if (!line.label.empty()) {
                const QString label = QString::fromStdString(line.label);
                painter.drawText(535 - metrics.horizontalAdvance(label), y, label);
            }
            y += 14;
        }
    }
    if (place == CoverPlace::last) drawCover();
    painter.end();
}

void writeScannedPdf(const std::filesystem::path& path, const std::vector<Lines>& pages) {
    QPdfWriter writer(QString::fromStdString(path.string()));
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setResolution(150);
    QPainter painter(&writer);
    for (size_t p = 0; p < pages.size(); ++p) {
        if (p > 0) writer.newPage();
        // A4 at 150 dpi is 1240 × 1754 pixels; 12 pt text is 25 pixels.
        const QImage image = pictureOf(pages[p], 1240, 1754, 25);
        painter.drawImage(QRect(0, 0, writer.width(), writer.height()), image);
    }
    painter.end();
}

void writePicture(const std::filesystem::path& path, const Lines& lines, int pixelSize) {
    const int height = pixelSize * 2 * (static_cast<int>(lines.size()) + 1);
    const QImage image = pictureOf(lines, pixelSize * 40, height, pixelSize);
    if (!image.save(QString::fromStdString(path.string())))
        throw std::runtime_error("cannot write picture " + path.string());
}

void writeBlankPicture(const std::filesystem::path& path) {
    QImage image(400, 300, QImage::Format_RGB32);
    image.fill(Qt::white);
    if (!image.save(QString::fromStdString(path.string())))
        throw std::runtime_error("cannot write picture " + path.string());
}

std::string sofficePath() {
    if (const char* configured = std::getenv("TESSARIL_SOFFICE_PATH"); configured && *configured)
        return ::access(configured, X_OK) == 0 ? configured : "";
    return ::access("/usr/bin/soffice", X_OK) == 0 ? "/usr/bin/soffice" : "";
}

int run(const std::vector<std::string>& arguments) {
    platform::ProcessOptions options;
    options.captureOutput = false;
    options.timeout = std::chrono::seconds(240);
    return platform::runProcess(arguments, options).exitCode;
}

std::filesystem::path convertWithSoffice(const std::filesystem::path& input, const std::string& filter,
                                         const std::filesystem::path& outputDirectory,
                                         const std::string& outputExtension) {
    const auto profile = std::filesystem::temp_directory_path() / ("tessaril-fixture-profile-" + platform::randomUUID());
    const std::string installation = "-env:UserInstallation=file://" + profile.string();
    std::filesystem::create_directories(outputDirectory);
    platform::ProcessOptions options;
    options.timeout = std::chrono::seconds(240);
    // On a new profile soffice.bin only sets the profile up and exits asking to be restarted (status 81); the
    // wrapper starts it again and that second process converts. The profile is set up by a run of its own
    // first, so the conversion runs in one process.
    // Should a start still fail (a process ended from outside on a machine short of memory), the set-up
    // profile is tried once more; the failure message carries what soffice said.
    const auto output = outputDirectory / (input.stem().string() + "." + outputExtension);
    platform::runProcess({sofficePath(), installation, "--headless", "--terminate_after_init"}, options);
    platform::ProcessResult result;
    for (int attempt = 0; attempt < 2 && !(result.succeeded() && std::filesystem::exists(output)); ++attempt)
        result = platform::runProcess({sofficePath(), installation, "--headless", "--convert-to", filter, "--outdir",
                                       outputDirectory.string(), input.string()},
                                      options);
    std::filesystem::remove_all(profile);
    if (!result.succeeded() || !std::filesystem::exists(output))
        throw std::runtime_error("soffice could not convert " + input.string() + " (exit " + std::to_string(result.exitCode) +
                                 ", signal " + std::to_string(result.terminatingSignal) + (result.timedOut ? ", timed out" : "") +
                                 "): " + result.standardOutput + result.standardError);
    return output;
}

}  // namespace tessaril::test::fixtures
