// PDF export of a 100-page note: the engine (layout in the light theme, painted page by page into QPdfWriter)
// against QTextDocument::print of the same Markdown into a QPdfWriter. Prints the median of five runs of each in
// milliseconds and the page counts. Target: 3 s for the export. Run by hand: build with -DTESSARIL_BUILD_BENCH=ON.

#include <QApplication>
#include <QDir>
#include <QPdfWriter>
#include <QTextDocument>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "ui/editor/MarkdownPDFExport.hpp"

using namespace tessaril;

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    std::string markdown = "# A long note\n\n";
    for (int i = 1; markdown.size() < 48'000; ++i) {
        markdown += "## Section " + std::to_string(i) + "\n\n";
        markdown += "Paragraph " + std::to_string(i) +
                    " of the long note, with enough words to wrap over two lines at the width of an A4 page, "
                    "so that pages fill the way real notes do.\n\n- one item\n- another item\n\n";
    }
    const MarkdownPDFExportRequest request{"bench", markdown, std::filesystem::temp_directory_path() / "Long note.md", "Long note.md"};
    const auto prepared = ui::editor::MarkdownPDFEngine::prepare(request);
    std::vector<double> engine, plain;
    int enginePages = 0, plainPages = 0;
    for (int run = 0; run < 5; ++run) {
        auto start = std::chrono::steady_clock::now();
        const QByteArray pdf = ui::editor::MarkdownPDFEngine::render(prepared, request, {});
        engine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        enginePages = ui::editor::MarkdownPDFEngine::inspect(pdf)->pageCount;

        start = std::chrono::steady_clock::now();
        const QString file = QDir::temp().filePath("tessaril-bench-plain.pdf");
        {
            QTextDocument document;
            document.setMarkdown(QString::fromStdString(markdown));
            QPdfWriter writer(file);
            writer.setPageSize(QPageSize(QPageSize::A4));
            document.setPageSize(QSizeF(writer.width(), writer.height()));
            plainPages = document.pageCount();
            document.print(&writer);
        }
        plain.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        QFile::remove(file);
    }
    std::sort(engine.begin(), engine.end());
    std::sort(plain.begin(), plain.end());
    std::printf("PDF export: %.0f ms (%d pages); QTextDocument::print: %.0f ms (%d pages)\n", engine[2], enginePages,
                plain[2], plainPages);
    return 0;
}
