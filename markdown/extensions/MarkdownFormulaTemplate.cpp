/*
 * Loads the formula templates from an embedded JSON array, looks up their names and notes by
 * language, and writes single templates back as JSON. catalogue reads the file once through decode
 * and keeps the result, and templates filters that list by category. The category strings tie the
 * parts together: rawValue writes them, formulaCategoryFromRaw reads them back, and title builds
 * its localization key from them.
 */
#include "markdown/extensions/MarkdownFormulaTemplate.hpp"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "localization/L10n.hpp"

namespace tessaril::markdown::extensions {

void ensureRendererResources();

namespace {

QString currentLanguage() { return QString::fromStdString(L10n::currentLanguageCode()); }

// A missing member arrives as an undefined value, which is not an object, so it fails like a wrong
// type. One value that is not a string refuses the whole map, while an empty object gives an empty
// map.
std::optional<QMap<QString, QString>> stringMap(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    QMap<QString, QString> map;
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isString()) return std::nullopt;
        map.insert(it.key(), it.value().toString());
    }
    return map;
}

QJsonObject jsonMap(const QMap<QString, QString>& map) {
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it) object.insert(it.key(), it.value());
    return object;
}

// Codes are compared whole: de-AT does not fall back to de but goes straight to English. An empty
// result can mean no entry or an empty one.
QString lookUp(const QMap<QString, QString>& map, const QString& language) {
    if (const auto it = map.find(language); it != map.end()) return *it;
    if (const auto it = map.find(QStringLiteral("en")); it != map.end()) return *it;
    return {};
}

}  // namespace

// formulaCategoryFromRaw searches this list, so a category left out here could be written by
// rawValue but not read back.
const QList<MarkdownFormulaCategory>& allFormulaCategories() {
    static const QList<MarkdownFormulaCategory> all{MarkdownFormulaCategory::symbols, MarkdownFormulaCategory::math,
                                                    MarkdownFormulaCategory::physics, MarkdownFormulaCategory::chemistry};
    return all;
}

// These strings stand in the JSON and end the localization keys, so changing one breaks the
// reading of existing templates and the lookup of its title. The return after the switch covers
// values outside the enumeration.
QString rawValue(MarkdownFormulaCategory category) {
    switch (category) {
        case MarkdownFormulaCategory::symbols: return QStringLiteral("symbols");
        case MarkdownFormulaCategory::math: return QStringLiteral("math");
        case MarkdownFormulaCategory::physics: return QStringLiteral("physics");
        case MarkdownFormulaCategory::chemistry: return QStringLiteral("chemistry");
    }
    return {};
}

// The comparison is exact: math is found, Math is not.
std::optional<MarkdownFormulaCategory> formulaCategoryFromRaw(const QString& raw) {
    for (const MarkdownFormulaCategory category : allFormulaCategories())
        if (rawValue(category) == raw) return category;
    return std::nullopt;
}

QString title(MarkdownFormulaCategory category) {
    const std::string key = "markdown.formula.category." + rawValue(category).toStdString();
    return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode()));
}

QString MarkdownFormulaTemplate::displayName(const QString& language) const {
    const QString name = lookUp(names, language);
    // The maps are asked again because an empty name looks like a missing one. The id steps in
    // when neither the language nor English has an entry; an entry that is empty is returned as it
    // is.
    return names.contains(language) || names.contains(QStringLiteral("en")) ? name : id;
}

QString MarkdownFormulaTemplate::displayName() const { return displayName(currentLanguage()); }

// Unlike the name, notes have no last resort: without notes, or without a fitting language, the
// result is empty.
QString MarkdownFormulaTemplate::localizedNotes(const QString& language) const {
    return notes ? lookUp(*notes, language) : QString();
}

QString MarkdownFormulaTemplate::localizedNotes() const { return localizedNotes(currentLanguage()); }

// All or nothing: one faulty entry empties the whole list. Array order is kept, unknown members
// are ignored and a repeated id is not noticed.
QList<MarkdownFormulaTemplate> MarkdownFormulaTemplate::decode(const QByteArray& json) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray()) return {};
    QList<MarkdownFormulaTemplate> templates;
    for (const QJsonValue& element : document.array()) {
        if (!element.isObject()) return {};
        const QJsonObject object = element.toObject();
        const QJsonValue id = object.value(u"id"), category = object.value(u"category"),
                         source = object.value(u"source"), reference = object.value(u"reference");
        if (!id.isString() || !category.isString() || !source.isString() || !reference.isString()) return {};
        const auto kind = formulaCategoryFromRaw(category.toString());
        const auto names = stringMap(object.value(u"names"));
        if (!kind || !names) return {};
        // The values are matched to the members by position, so this list has to follow their
        // order of declaration.
        MarkdownFormulaTemplate entry{id.toString(), *kind, source.toString(), *names, std::nullopt, reference.toString()};
        // Absent and null both mean no notes; anything else has to be a map of strings, or the
        // decoding fails.
        if (object.contains(u"notes") && !object.value(u"notes").isNull()) {
            entry.notes = stringMap(object.value(u"notes"));
            if (!entry.notes) return {};
        }
        templates.append(std::move(entry));
    }
    return templates;
}

// Writes one object, while decode expects an array, so the result needs enclosing brackets to be
// read back. Notes are left out when there are none, which decode accepts.
QByteArray MarkdownFormulaTemplate::encode() const {
    QJsonObject object{{QStringLiteral("id"), id},
                       {QStringLiteral("category"), rawValue(category)},
                       {QStringLiteral("source"), source},
                       {QStringLiteral("names"), jsonMap(names)},
                       {QStringLiteral("reference"), reference}};
    if (notes) object.insert(QStringLiteral("notes"), jsonMap(*notes));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

const QList<MarkdownFormulaTemplate>& MarkdownFormulaTemplate::catalogue() {
    // Filled on the first call and kept for the life of the process. If the file cannot be opened
    // or decoded, the empty list is kept too and no later call tries again.
    static const QList<MarkdownFormulaTemplate> loaded = [] {
        ensureRendererResources();
        QFile file(QStringLiteral(":/markdown-renderer/formula-templates.json"));
        if (!file.open(QIODevice::ReadOnly)) return QList<MarkdownFormulaTemplate>{};
        return decode(file.readAll());
    }();
    return loaded;
}

// Returns copies in catalogue order; a category without templates gives an empty list.
QList<MarkdownFormulaTemplate> MarkdownFormulaTemplate::templates(MarkdownFormulaCategory category) {
    QList<MarkdownFormulaTemplate> found;
    for (const MarkdownFormulaTemplate& entry : catalogue())
        if (entry.category == category) found.append(entry);
    return found;
}

}  // namespace tessaril::markdown::extensions
