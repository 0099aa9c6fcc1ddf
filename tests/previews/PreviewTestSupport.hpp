#pragma once

// What the preview view tests share: files written into a temporary folder, a previewer shown in its own
// offscreen window at a given size, waits on widgets found by objectName, and PNGs of what they show.

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPointingDevice>
#include <QWheelEvent>
#include <QTest>
#include <QWidget>


#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "extraction/OfficeConverter.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/ZipPackage.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::test {

inline constexpr int kPreviewWait = 60'000;

// A window of its own holding one previewer, shown offscreen.
class PreviewHost {
public:
    explicit PreviewHost(QSize size = {900, 640}) : window_(std::make_unique<QWidget>()) {
        window_->resize(size);
        window_->show();
    }
    template <typename View>
    View* hold(View* view) {
        view->setParent(window_.get());
        view->setGeometry(QRect(QPoint(0, 0), window_->size()));
        view->show();
        UiHarness::settle();
        return view;
    }
    QWidget* window() const { return window_.get(); }
    void clear() {
        for (QObject* child : window_->children())
            if (child->isWidgetType()) delete child;
    }

private:
    std::unique_ptr<QWidget> window_;
};

template <typename T = QWidget>
T* findIn(QWidget* root, const QString& objectName) {
    for (QWidget* child : root->findChildren<QWidget*>(objectName))
        if (auto* typed = qobject_cast<T*>(child)) return typed;
    return nullptr;
}

inline std::string encodedImage(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes.toStdString();
}

// Writes a PNG of the widget into test-artifacts/<folder>/<name>.png.
// The four looks every previewer is pictured in.
struct PreviewLook {
    std::string name;      // "en-light", …, used in picture names
    std::string language;  // the "appLanguage" setting
    ui::ThemeAppearance appearance;
};
inline const std::vector<PreviewLook>& previewLooks() {
    static const std::vector<PreviewLook> looks = {{"en-light", "en-US", ui::ThemeAppearance::light},
                                                   {"en-dark", "en-US", ui::ThemeAppearance::dark},
                                                   {"zh-light", "zh-Hans-CN", ui::ThemeAppearance::light},
                                                   {"zh-dark", "zh-Hans-CN", ui::ThemeAppearance::dark}};
    return looks;
}

// The visible labels, button titles, tooltips and accessible names under `root` written in Chinese: in an
// English look they are texts that missed their translation. File names and contents shown must be ASCII
// for this to hold.
inline QStringList chineseInterfaceTexts(QWidget* root) {
    const auto chinese = [](const QString& text) {
        for (const QChar c : text)
            if ((c.unicode() >= 0x3400 && c.unicode() <= 0x9FFF) || (c.unicode() >= 0x3000 && c.unicode() <= 0x303F) ||
                (c.unicode() >= 0xFF00 && c.unicode() <= 0xFFEF))
                return true;
        return false;
    };
    QStringList found;
    const auto note = [&](QWidget* widget, const QString& text) {
        if (chinese(text)) found << (widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className()) : widget->objectName()) + QStringLiteral(": ") + text;
    };
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* widget : widgets) {
        if (!widget->isVisible()) continue;
        note(widget, widget->toolTip());
        note(widget, widget->accessibleName());
        if (auto* label = qobject_cast<QLabel*>(widget)) note(widget, label->text());
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) note(widget, button->text());
    }
    return found;
}

// The converter's fixed install places looked for under `root` while it lives (an empty folder: none).
struct ScopedConverterRoot {
    explicit ScopedConverterRoot(const std::filesystem::path& root) { extraction::setOfficeConverterSystemRoot(root); }
    ~ScopedConverterRoot() { extraction::setOfficeConverterSystemRoot("/"); }
    ScopedConverterRoot(const ScopedConverterRoot&) = delete;
    ScopedConverterRoot& operator=(const ScopedConverterRoot&) = delete;
};

inline std::filesystem::path grabPreview(QWidget* widget, const std::string& folder, const std::string& name) {
    UiHarness::settle();
    const auto directory = UiHarness::artifactsDirectory() / folder;
    std::filesystem::create_directories(directory);
    const auto path = directory / (name + ".png");
    widget->grab().save(QString::fromStdString(path.string()), "PNG");
    return path;
}

// One event of a two-finger pinch (or its start or end) at the widget's centre.
inline void pinch(QWidget* target, Qt::NativeGestureType type, double value = 0) {
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    QNativeGestureEvent event(type, QPointingDevice::primaryPointingDevice(), 2, at, at, target->mapToGlobal(at), value, QPointF());
    QApplication::sendEvent(target, &event);
}

// One turn of the wheel with Ctrl held (120 is a notch away from the user).
inline void ctrlWheel(QWidget* target, int delta) {
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    QWheelEvent event(at, target->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
}

// A PDF of `objects` (object i + 1 is objects[i], the first the catalog) with its cross-reference table; the
// trailer carries `trailerExtra` as well.
inline std::string pdfFromObjects(const std::vector<std::string>& objects, const std::string& trailerExtra = {}) {
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        const std::string digits = std::to_string(offset);
        pdf += std::string(10 - digits.size(), '0') + digits + " 00000 n \n";
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R " + trailerExtra + ">>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// A PDF of one blank page of width × height points, its trailer carrying `trailerExtra` as well.
inline std::string onePagePDF(int width, int height, const std::string& trailerExtra = {}) {
    return pdfFromObjects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " +
                               std::to_string(height) + "] >>",
                           "42"},
                          trailerExtra);
}

// A one-page PDF whose trailer names a number (object 4) as its encryption: poppler reads it as a plain PDF,
// the markup reader (qpdf) refuses the whole file.
inline std::string pdfOnlyPopplerReads() { return onePagePDF(400, 500, "/Encrypt 4 0 R "); }

// A stand-in office converter at `dir`/bin/soffice: asked for a PDF with a filter starting `filterPrefix`, it
// writes `pdf` as the converter would; every other conversion fails.
inline std::filesystem::path standInConverter(const std::filesystem::path& dir, const std::string& filterPrefix,
                                              const std::string& pdf) {
    const auto converter = dir / "bin" / "soffice";
    const auto made = dir / "made.pdf";
    std::filesystem::create_directories(converter.parent_path());
    writeFile(made, pdf);
    writeFile(converter, "#!/bin/sh\nout=; filter=; document=\n"
                         "while [ $# -gt 0 ]; do case \"$1\" in --outdir) out=$2; shift;; --convert-to) filter=$2; shift;; "
                         "-*) ;; *) document=$1;; esac; shift; done\n"
                         "case \"$filter\" in '" + filterPrefix + "'*) ;; *) exit 1;; esac\n"
                         "name=$(basename \"$document\")\nexec cp '" + made.string() + "' \"$out/${name%.*}.pdf\"\n");
    std::filesystem::permissions(converter, std::filesystem::perms::owner_all);
    return converter;
}

}  // namespace tessaril::test
