/*
 * Counts and describes what clearing annotations would affect, and fills the localized templates
 * used for those texts. Both the count for one request and the inventory walk the annotations of
 * each page and leave the decision to PDFTextMarkupWriter::matchesClear, so the two follow one
 * rule. The document is only read here.
 */
#include "ui/pdf/PDFAnnotationRequests.hpp"

#include "pdf/PDFMarkupVocabulary.hpp"
#include "pdf/PDFTextMarkupWriter.hpp"

namespace tessaril::ui {

QString printfText(const char* key, const QStringList& arguments) {
    const QString templateText = pdf::localizedText(key);
    QString result;
    int next = 0;
    for (qsizetype i = 0; i < templateText.size(); ++i) {
        if (templateText[i] == u'%' && i + 1 < templateText.size()) {
            const QString rest = templateText.mid(i + 1, 2);
            // The placeholder's length after the percent sign: "@" and "d" take 1 character, "ld"
            // takes 2. With 0 the percent sign is copied like ordinary text.
            const int length = rest.startsWith(u"@") || rest.startsWith(u"d") ? 1 : (rest == u"ld" ? 2 : 0);
            if (length > 0) {
                // A missing argument leaves an empty text and surplus ones are ignored. Inserted
                // text is not scanned again, so a "%d" inside a name stays as it is.
                result += next < arguments.size() ? arguments[next] : QString();
                ++next;
                i += length;
                continue;
            }
        }
        result += templateText[i];
    }
    return result;
}

int matchingAnnotationCount(const PDFAnnotationClearRequest& request, const pdf::PDFMarkupDocument& document) {
    int count = 0;
    for (int i = 0; i < document.pageCount(); ++i)
        for (const auto& a : document.page(i).annotations)
            count += pdf::PDFTextMarkupWriter::matchesClear(*a, request.category, request.color) ? 1 : 0;
    return count;
}

QString scopeDescription(const PDFAnnotationClearRequest& request) {
    if (request.color)
        return printfText("PDF Clear Color Markup", {pdf::localizedName(*request.color), pdf::localizedName(request.category)});
    return printfText("PDF Clear All Markup", {pdf::localizedName(request.category)});
}

QString confirmationMessage(const PDFAnnotationClearRequest& request, int count) {
    QString message = printfText("PDF Clear Confirmation", {QString::number(count)});
    if (request.category == pdf::PDFAnnotationCategory::note)
        message += u'\n' + pdf::localizedText("PDF Clear Note Contents Warning");
    return message;
}

PDFAnnotationInventory makeAnnotationInventory(const std::string& itemID, const pdf::PDFMarkupDocument* document) {
    PDFAnnotationInventory inventory;
    inventory.itemID = itemID;
    if (!document) return inventory;
    for (int i = 0; i < document->pageCount(); ++i) {
        for (const auto& a : document->page(i).annotations) {
            for (auto category : {pdf::PDFAnnotationCategory::highlight, pdf::PDFAnnotationCategory::underline,
                                  pdf::PDFAnnotationCategory::strikeOut, pdf::PDFAnnotationCategory::note}) {
                if (!pdf::PDFTextMarkupWriter::matchesClear(*a, category, std::nullopt)) continue;
                const std::string key = pdf::rawValue(category).toStdString();
                ++inventory.counts[key];
                // The second key joins category and colour number with a dot. Each counted
                // annotation adds one to both keys, so a category's colour counts add up to its
                // own count.
                ++inventory.counts[key + "." + std::to_string(pdf::rawValue(pdf::nearestMarkupColor(*a)))];
                // Ends the category loop for this annotation, which keeps it from being counted
                // under a second category.
                break;
            }
        }
    }
    return inventory;
}

}  // namespace tessaril::ui
