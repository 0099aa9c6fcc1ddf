// Switching the interface language retranslates the running window: after a switch no visible text of the
// window (labels, buttons, placeholders, tooltips, accessible names) is left in the language before.

#include <QAbstractButton>
#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenuBar>

#include <functional>
#include <set>

#include "localization/L10n.hpp"
#include "localization/StringsFile.hpp"
#include "app/search/AppShellStateSearch.hpp"
#include <QLocale>

#include "tests/app-window/AppWindowFixture.hpp"
#include "ui/kit/Tooltip.hpp"

namespace tessaril::test {
namespace {

// Every text a widget shows or speaks that is the program's own.
QStringList shownTexts(QWidget* widget) {
    QStringList texts;
    if (auto* label = qobject_cast<QLabel*>(widget)) texts << label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) texts << button->text();
    if (auto* field = qobject_cast<QLineEdit*>(widget)) texts << field->placeholderText();
    if (auto* combo = qobject_cast<QComboBox*>(widget))
        for (int i = 0; i < combo->count(); ++i) texts << combo->itemText(i);
    texts << widget->toolTip() << ui::attachedTooltip(widget) << widget->accessibleName();
    texts.removeAll(QString());
    return texts;
}

// The texts of the window's visible widgets and of its menu bar.
QStringList windowTexts(QWidget* window) {
    QStringList texts;
    for (QWidget* widget : window->findChildren<QWidget*>())
        if (widget->isVisibleTo(window) && widget->isVisible()) texts << shownTexts(widget);
    if (auto* bar = window->findChild<QMenuBar*>())
        for (QAction* action : bar->actions()) texts << action->text();
    return texts;
}

bool hasHan(const QString& text) {
    for (const QChar c : text)
        if (c.unicode() >= 0x3400 && c.unicode() <= 0x9FFF) return true;
    return false;
}

// English texts of the tables whose Simplified Chinese differs: what a Chinese window must not show.
std::set<QString> englishOnlyTexts() {
    std::set<QString> texts;
    const auto& catalog = L10n::StringCatalog::shared();
    const auto* english = catalog.table("en");
    if (!english) return texts;
    for (const auto& [key, value] : *english)
        if (catalog.localizedString(key, "zh-Hans") != value && value.size() > 1) texts.insert(QString::fromStdString(value));
    return texts;
}

// Who shows a stale text, for the failure message.
QString describe(QWidget* widget, const QString& text) {
    QString path;
    for (QWidget* w = widget; w && !w->isWindow(); w = w->parentWidget())
        path.prepend(QString("/%1(%2)").arg(w->metaObject()->className(), w->objectName()));
    return text + " @" + path.right(160);
}

// The visible texts for which `stale` holds, leaving out the names of the vault's items (user content,
// whatever the interface language).
QStringList staleTexts(QWidget* window, const QStringList& itemNames, const std::function<bool(const QString&)>& stale) {
    QStringList found;
    // A toast already on screen keeps the words it was posted with until it leaves, seconds later.
    const auto inToast = [](QWidget* widget) {
        for (QWidget* w = widget; w; w = w->parentWidget())
            if (w->objectName() == QLatin1String("notification.overlay")) return true;
        return false;
    };
    for (QWidget* widget : window->findChildren<QWidget*>())
        if (widget->isVisible() && !inToast(widget))
            for (const QString& text : shownTexts(widget)) {
                QString own = text;
                for (const QString& name : itemNames) own.remove(name);
                if (stale(own)) found << describe(widget, text);
            }
    if (auto* bar = window->findChild<QMenuBar*>())
        for (QAction* action : bar->actions())
            if (stale(action->text())) found << "menu " + action->text();
    return found;
}

class LanguageSwitch : public AppWindow {
protected:
    std::vector<Entry> vaultEntries() const override { return {{"plan.md"}, {"report.pdf"}, {"photo.png"}}; }
    void switchBothWays(const std::string& scene) {
        grab("language-" + scene + "-zh");
        QStringList names;
        for (const auto& item : shell->items()) names << QString::fromStdString(item.name);
        switchLanguage("en-US");
        const QStringList chinese = staleTexts(window.get(), names, hasHan);
        EXPECT_TRUE(chinese.isEmpty()) << scene << ":\n" << chinese.join("\n").toStdString();
        grab("language-" + scene + "-en");
        switchLanguage("zh-Hans-CN");
        const auto english = englishOnlyTexts();
        const QStringList left = staleTexts(window.get(), names, [&](const QString& text) { return english.count(text) > 0; });
        EXPECT_TRUE(left.isEmpty()) << scene << ":\n" << left.join("\n").toStdString();
    }
};

// The toolkit's own texts (a file panel's Cancel, its labels) follow the interface language too.
TEST_F(LanguageSwitch, TheToolkitTextsOfPanelsFollowTheLanguage) {
    const auto cancel = [] { return QCoreApplication::translate("QPlatformTheme", "Cancel").toStdString(); };
    const auto lookIn = [] { return QCoreApplication::translate("QFileDialog", "Look in:").toStdString(); };
    EXPECT_EQ(cancel(), "取消");
    EXPECT_NE(lookIn(), "Look in:");
    switchLanguage("en-US");
    EXPECT_EQ(cancel(), "Cancel");
    EXPECT_EQ(lookIn(), "Look in:");
    switchLanguage("zh-Hant-TW");
    EXPECT_NE(cancel(), "Cancel");
    EXPECT_NE(lookIn(), "Look in:");
    switchLanguage("zh-Hans-CN");
    EXPECT_EQ(cancel(), "取消");
}

// The widgets' locale (numbers, dates, panels) is the interface language's, also for a new widget.
TEST_F(LanguageSwitch, TheWidgetsTakeTheLocaleOfTheLanguage) {
    EXPECT_EQ(QLocale().name(), "zh_CN");
    const std::pair<const char*, const char*> cases[] = {
        {"en-US", "en_US"}, {"zh-Hant-TW", "zh_TW"}, {"zh-Hans-CN", "zh_CN"}};
    for (const auto& [language, locale] : cases) {
        switchLanguage(language);
        EXPECT_EQ(QLocale().name(), locale) << language;
        QWidget fresh;
        EXPECT_EQ(fresh.locale().name(), locale) << language;
    }
}

TEST_F(LanguageSwitch, TheLinksPage) { switchBothWays("links"); }

TEST_F(LanguageSwitch, TheFilesPage) {
    shell->showPage(AppPageID::files);
    settle();
    switchBothWays("files");
}

TEST_F(LanguageSwitch, TheSearchPage) {
    shell->submitSearch("report");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !searchFacet(*shell).state().isSearching; }, 30'000));
    settle();
    switchBothWays("search");
}

TEST_F(LanguageSwitch, TheNoteEditor) {
    shell->createMarkdownNote("inbox");
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activeNote().has_value(); }, 30'000));
    QTest::qWait(500);
    settle();
    switchBothWays("note");
}

TEST_F(LanguageSwitch, TheOtherPages) {
    for (const auto& [page, scene] : {std::pair{AppPageID::trash, "trash"}, std::pair{AppPageID::backup, "backup"},
                                      std::pair{AppPageID::shares, "shares"}, std::pair{AppPageID::analytics, "analytics"}}) {
        shell->showPage(page);
        settle();
        switchBothWays(scene);
    }
}

TEST_F(LanguageSwitch, TheSettings) {
    for (const auto& [section, scene] :
         {std::pair{TessarilSettingsSection::general, "settings-general"}, std::pair{TessarilSettingsSection::link, "settings-links"},
          std::pair{TessarilSettingsSection::reading, "settings-reading"}, std::pair{TessarilSettingsSection::backup, "settings-backup"}}) {
        shell->presentSettings(section);
        settle();
        switchBothWays(scene);
    }
}

// Panels one click away: the link settings of the Links page and the tag filter of the Files page.
TEST_F(LanguageSwitch, TheOpenedPanels) {
    QTest::mouseClick(find("links.expandSettings"), Qt::LeftButton);
    settle();
    QTest::qWait(400);
    switchBothWays("links-settings");
    key(Qt::Key_2, Qt::ControlModifier);
    QTest::mouseClick(find("filter.tags"), Qt::LeftButton);
    settle();
    QTest::qWait(400);
    switchBothWays("files-tags");
}

}  // namespace
}  // namespace tessaril::test
