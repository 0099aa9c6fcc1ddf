#pragma once

#include <QString>

#include <optional>

#include "markdown/model/MarkdownVocabulary.hpp"

// One formula's Markdown split into the delimiters with the white space around them, and the body that the
// formula editor edits: "$$ … $$" or "\[ … \]" for display formulas (a trailing appearance comment set
// aside), "$ … $" or "\( … \)" inline. Pure.
namespace tessaril::markdown::extensions {

struct MarkdownFormulaSource {
    QString original;
    MarkdownExtensionKind kind = MarkdownExtensionKind::mathBlock;
    QString body;
    QString prefix;
    QString suffix;

    static std::optional<MarkdownFormulaSource> parse(const QString& text, MarkdownExtensionKind kind);
    // The Markdown to store for a new body: the original itself while the body is unchanged.
    QString replacingBody(const QString& newBody) const;
    // Why an inline body cannot be stored ("markdown.formula.inlineDollar", "markdown.formula.inlineComment",
    // localized); nothing for display formulas and acceptable bodies.
    std::optional<QString> inlineProblem(const QString& body) const;
    // A pasted formula with its delimiters becomes its body; any other text stays as it is.
    static QString strippingDelimiters(const QString& text);
};

}  // namespace tessaril::markdown::extensions
