/*
 * Makes single-colour pictures in memory and runs each test in a temporary folder of its own. The
 * encoded bytes go to the code under test and, through asString, into comparisons with file
 * contents. SetUp points the environment into the sandbox, so a derived fixture that overrides it
 * must call it before using anything that reads those variables.
 */
#pragma once

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include <filesystem>
#include <string>

#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

namespace tessaril::test {

// Encoded picture bytes of one colour.
inline QByteArray encodedImage(int width, int height, const char* format = "png", QColor color = Qt::red,
                               QImage::Format pixels = QImage::Format_RGB32) {
  QImage image(width, height, pixels);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  writer.write(image);
  return bytes;
}

inline std::string asString(const QByteArray& bytes) { return bytes.toStdString(); }

// A sandbox with its own XDG folders and temporary folder.
class NoteImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment.useXdgSandbox(sandbox.path());
    std::filesystem::create_directories(sandbox / "tmp");
    environment.set("TMPDIR", (sandbox / "tmp").string());
  }
  // Names in the sandbox's temporary folder (downloads leave nothing there).
  std::vector<std::string> temporaryFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(sandbox / "tmp"))
      names.push_back(entry.path().filename().string());
    return names;
  }
  static std::vector<std::string> entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so without sorting a comparison with an expected
    // list could fail by chance.
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir sandbox{"tessaril-note-images"};
  // Declared after sandbox and so destroyed before it, while the folders its variables name still
  // exist.
  ScopedEnvironment environment;
};

}  // namespace tessaril::test
