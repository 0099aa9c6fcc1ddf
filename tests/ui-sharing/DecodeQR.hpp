#pragma once

// Reads a QR code back with zbarimg: the image, framed in white so that the reader finds the quiet zone, is
// saved as test-artifacts/ui-sharing/<name>.png and decoded; the text without its line end, or nothing.

#include <QImage>
#include <QPainter>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/Process.hpp"

namespace tessaril::test {

inline std::optional<std::string> decodeQR(const QImage& image, const std::string& name) {
    const char* source = std::getenv("TESSARIL_SOURCE_DIR");
    const auto file = std::filesystem::path(source ? source : ".") / "test-artifacts" / "ui-sharing" / (name + ".png");
    std::filesystem::create_directories(file.parent_path());
    QImage framed(image.width() + 40, image.height() + 40, QImage::Format_RGB32);
    framed.fill(Qt::white);
    QPainter(&framed).drawImage(20, 20, image);
    framed.save(QString::fromStdString(file.string()));
    auto result = platform::runProcess({"zbarimg", "--quiet", "--raw", file.string()});
    if (result.exitCode != 0) return std::nullopt;
    std::string text = result.standardOutput;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace tessaril::test
