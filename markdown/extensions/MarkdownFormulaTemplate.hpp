#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

// The ready-made TeX snippets of the formula editor: the catalogue "formula-templates.json" that ships with
// the renderer page, one JSON array of records with `id`, `category`, `source`, `names`, optional `notes` and
// `reference`. A file that is missing, unreadable or holds one bad record gives an empty catalogue. Pure but
// for the catalogue's one-time load.
namespace tessaril::markdown::extensions {

enum class MarkdownFormulaCategory { symbols, math, physics, chemistry };
const QList<MarkdownFormulaCategory>& allFormulaCategories();
QString rawValue(MarkdownFormulaCategory category);
std::optional<MarkdownFormulaCategory> formulaCategoryFromRaw(const QString& raw);
// "markdown.formula.category." + the raw name, localized.
QString title(MarkdownFormulaCategory category);

struct MarkdownFormulaTemplate {
    QString id;
    MarkdownFormulaCategory category = MarkdownFormulaCategory::symbols;
    QString source;
    QMap<QString, QString> names;
    std::optional<QMap<QString, QString>> notes;
    QString reference;

    bool operator==(const MarkdownFormulaTemplate&) const = default;

    // The name in `language`, else in "en", else the id.
    QString displayName(const QString& language) const;
    QString displayName() const;
    // The notes in `language`, else in "en", else empty.
    QString localizedNotes(const QString& language) const;
    QString localizedNotes() const;

    // Every record of `json` in file order; empty when any record is malformed or it is not an array.
    static QList<MarkdownFormulaTemplate> decode(const QByteArray& json);
    QByteArray encode() const;
    // The shipped catalogue, loaded on first use and never again.
    static const QList<MarkdownFormulaTemplate>& catalogue();
    static QList<MarkdownFormulaTemplate> templates(MarkdownFormulaCategory category);
};

}  // namespace tessaril::markdown::extensions
