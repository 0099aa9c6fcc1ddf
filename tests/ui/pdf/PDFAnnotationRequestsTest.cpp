// The clear request's count and texts and the annotation inventory over a document held in memory.

#include <gtest/gtest.h>

#include "pdf/PDFMarkupVocabulary.hpp"
#include "ui/pdf/PDFAnnotationRequests.hpp"

namespace tessaril::ui {
namespace {

using pdf::PDFMarkupColor;

// Builds two pages of 600 by 800 that carry the same annotations, so each row passed in counts
// twice and the totals expected below are double the matching rows. A row without a colour leaves
// the annotation's colour unset.
pdf::PDFMarkupDocument documentWith(const std::vector<std::pair<const char*, std::optional<QColor>>>& annotations) {
    pdf::PDFMarkupDocument::Page page;
    page.size = QSizeF(600, 800);
    double y = 700;
    for (const auto& [subtype, color] : annotations) {
        auto a = std::make_shared<pdf::PDFAnnotation>();
        a->subtype = subtype;
        // y is lowered before it is used: the first box sits at 680, the next at 660. With a
        // height of 12 the boxes never overlap, and ten rows end at 500, still on the page.
        a->bounds = QRectF(72, y -= 20, 100, 12);
        a->color = color;
        page.annotations.push_back(a);
    }
    // The same annotations again on a second page: every page counts.
    pdf::PDFMarkupDocument::Page second = page;
    // Copying the page copied only the shared pointers. Each one is replaced by a copy of its
    // annotation, so that the two pages don't share objects.
    for (auto& a : second.annotations) a = std::make_shared<pdf::PDFAnnotation>(*a);
    // Every page gets an empty text, so the counts have to come from the annotations alone.
    return pdf::PDFMarkupDocument({page, second}, [](int) { return pdf::PDFPageText(); });
}

// Without a colour the request covers its category in every colour.
PDFAnnotationClearRequest clearing(PDFAnnotationCategory category, std::optional<PDFMarkupColor> color = std::nullopt) {
    return PDFAnnotationClearRequest{"request", "item", category, color};
}

// Kinds by the markup kind rule, colours by the nearest markup colour (none counts as yellow in every place),
// other subtypes nowhere.
TEST(PDFAnnotationRequests, TheInventoryAndTheClearCountSortAnnotationsAlike) {
    // The subtypes vary in slashes and letter case on purpose: "/Highlight", "HIGHLIGHT" and
    // "StrikeOut/" must still be recognised. Squiggly counts as an underline, while Ink, Link and
    // FreeText add nothing.
    const auto document = documentWith({
        {"/Highlight", pdf::highlightAnnotationColor(PDFMarkupColor::blue)},
        {"HIGHLIGHT", std::nullopt},
        {"Underline", pdf::lineColor(PDFMarkupColor::yellow)},
        {"Squiggly", pdf::lineColor(PDFMarkupColor::blue)},
        {"StrikeOut/", pdf::lineColor(PDFMarkupColor::black)},
        {"Text", pdf::lightColor(PDFMarkupColor::yellow)},
        {"Text", pdf::lightColor(PDFMarkupColor::pink)},
        {"Ink", pdf::lineColor(PDFMarkupColor::blue)},
        {"Link", std::nullopt},
        {"FreeText", pdf::lightColor(PDFMarkupColor::yellow)},
    });
    const auto inventory = makeAnnotationInventory("item", &document);
    EXPECT_EQ(inventory.itemID, "item");
    // A bare key holds the category's total, a key with a number one colour's share. One yellow
    // and one blue underline on two pages give "underline" 4, "underline.0" 2 and "underline.2" 2.
    // The whole map is compared, so a colour that doesn't occur must have no key at all.
    EXPECT_EQ(inventory.counts, (std::map<std::string, int>{{"highlight", 4}, {"highlight.2", 2}, {"highlight.0", 2},
                                                            {"underline", 4}, {"underline.0", 2}, {"underline.2", 2},
                                                            {"strikeOut", 2}, {"strikeOut.6", 2},
                                                            {"note", 4}, {"note.0", 2}, {"note.3", 2}}));
    EXPECT_TRUE(makeAnnotationInventory("item", nullptr).counts.empty());

    struct Case {
        PDFAnnotationCategory category;
        std::optional<PDFMarkupColor> color;
        int count;
    };
    for (const Case& c : std::vector<Case>{{PDFAnnotationCategory::highlight, std::nullopt, 4},
                                           {PDFAnnotationCategory::highlight, PDFMarkupColor::yellow, 2},
                                           {PDFAnnotationCategory::underline, PDFMarkupColor::blue, 2},
                                           {PDFAnnotationCategory::underline, std::nullopt, 4},
                                           {PDFAnnotationCategory::strikeOut, PDFMarkupColor::pink, 0},
                                           {PDFAnnotationCategory::note, PDFMarkupColor::yellow, 2},
                                           {PDFAnnotationCategory::note, std::nullopt, 4}}) {
        const auto request = clearing(c.category, c.color);
        EXPECT_EQ(matchingAnnotationCount(request, document), c.count) << static_cast<int>(c.category);
        // Both ways of counting must agree, also for the pink strike-out, which has no key in the
        // map and still has to give 0.
        EXPECT_EQ(matchingAnnotationCount(request, document), inventory.count(c.category, c.color));
    }
}

TEST(PDFAnnotationRequests, TheConfirmationNamesItsScopeAndWarnsOnlyForNotes) {
    // Fills the first "%@" left with each name in turn, so the order of the names matters and the
    // text needs at least as many placeholders as names.
    const auto filled = [](const char* key, const QStringList& names) {
        QString text = pdf::localizedText(key);
        for (const QString& name : names) text.replace(text.indexOf(QStringLiteral("%@")), 2, name);
        return text;
    };
    EXPECT_EQ(scopeDescription(clearing(PDFAnnotationCategory::underline)),
              filled("PDF Clear All Markup", {pdf::localizedName(PDFAnnotationCategory::underline)}));
    EXPECT_EQ(scopeDescription(clearing(PDFAnnotationCategory::highlight, PDFMarkupColor::green)),
              filled("PDF Clear Color Markup", {pdf::localizedName(PDFMarkupColor::green),
                                                pdf::localizedName(PDFAnnotationCategory::highlight)}));
    const QString markup = confirmationMessage(clearing(PDFAnnotationCategory::strikeOut), 7);
    EXPECT_TRUE(markup.contains(u'7'));
    EXPECT_FALSE(markup.contains(u'\n'));
    // A percent sign left over would mean a placeholder that was never filled.
    EXPECT_FALSE(markup.contains(u'%'));
    const QString notes = confirmationMessage(clearing(PDFAnnotationCategory::note, PDFMarkupColor::yellow), 3);
    EXPECT_TRUE(notes.endsWith(u'\n' + pdf::localizedText("PDF Clear Note Contents Warning")));
    // Category and colour differ here but the count is the same, so the text before the warning
    // may depend on the count only.
    EXPECT_TRUE(notes.startsWith(confirmationMessage(clearing(PDFAnnotationCategory::strikeOut), 3)));
}

}  // namespace
}  // namespace tessaril::ui
