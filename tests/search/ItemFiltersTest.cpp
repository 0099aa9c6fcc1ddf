// The quick item filters and tag lists over the host's item lists (no services needed).
#include <chrono>

#include "tests/search/SearchTestSupport.hpp"

namespace tessaril::search::testing {
namespace {

std::int64_t nowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

VaultItem item(const std::string& id, bool favorite, std::int64_t importedAt, const std::string& path = "") {
    VaultItem value;
    value.id = id;
    value.name = id + ".txt";
    value.managedPath = path.empty() ? "inbox/" + id + ".txt" : path;
    value.isFavorite = favorite;
    value.importedAt = importedAt;
    return value;
}

std::vector<std::string> ids(const std::vector<VaultItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
}

std::vector<std::pair<std::string, int>> counted(const std::vector<VaultTag>& tags) {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& t : tags) out.emplace_back(t.name, t.usageCount);
    return out;
}

class ItemFiltersTest : public SearchFixture {
protected:
    void SetUp() override {
        SearchFixture::SetUp();
        host.services = {};
        const std::int64_t now = nowMilliseconds();
        const std::int64_t day = 86'400'000;
        host.itemList = {item("a", true, now - day), item("b", false, now - 8 * day), item("c", true, now - 30 * day),
                         item("d", false, now - 2 * day, "inbox/2024/d.txt")};
        host.itemList[2].fileModifiedAt = now - 7 * day + 60'000;  // modified inside the window
        host.tagList = {{"t1", "beta", 0}, {"t2", "Alpha", 0}, {"t3", "gamma", 0}, {"t4", "delta", 0}};
        host.tagsByItem = {{"a", {"t1", "t2"}}, {"b", {"t1"}}, {"c", {"t2", "t3"}}, {"d", {"t1"}}};
        auto link = [](const char* id, const char* source, const char* target) {
            ItemLink value;
            value.id = id;
            value.sourceItemID = source;
            value.targetItemID = target;
            return value;
        };
        host.links = {link("l1", "a", "b"), link("l2", "a", "d"), link("l3", "c", "a")};
    }
};

TEST_F(ItemFiltersTest, QuickFiltersAndTagCounts) {
    EXPECT_EQ(ids(facet->quickFilteredItems()), (std::vector<std::string>{"a", "b", "c", "d"}));
    facet->setFavoritesOnly(true);
    EXPECT_EQ(ids(facet->quickFilteredItems()), (std::vector<std::string>{"a", "c"}));
    facet->setRecentOnly(true);  // a (imported a day ago) and c (modified six days ago)
    EXPECT_EQ(ids(facet->quickFilteredItems()), (std::vector<std::string>{"a", "c"}));
    facet->setFavoritesOnly(false);
    EXPECT_EQ(ids(facet->quickFilteredItems()), (std::vector<std::string>{"a", "c", "d"}));
    EXPECT_TRUE(facet->hasActiveItemFilter());

    // Counts over the quick-filtered items; a selected tag nobody carries stays last with 0; equal counts by
    // name, ignoring case.
    facet->toggleFilterTag("t4");
    facet->refreshFilterTags();
    EXPECT_EQ(counted(facet->state().filterTags),
              (std::vector<std::pair<std::string, int>>{{"Alpha", 2}, {"beta", 2}, {"gamma", 1}, {"delta", 0}}));

    // Several selected tags are alternatives.
    facet->toggleFilterTag("t4");
    facet->toggleFilterTag("t3");
    facet->toggleFilterTag("t1");
    EXPECT_EQ(ids(facet->tagFilteredItems(host.itemList)), (std::vector<std::string>{"a", "b", "c", "d"}));
    facet->toggleFilterTag("t1");
    EXPECT_EQ(ids(facet->tagFilteredItems(host.itemList)), (std::vector<std::string>{"c"}));

    // Labels: favourites, then recent, then the selected tags in tag order.
    facet->setFavoritesOnly(true);
    facet->toggleFilterTag("t1");
    EXPECT_EQ(facet->activeFilterLabels(), "收藏 · 最近 · beta、gamma");
    // In English the words and the list separator come from the string table; the dots stay.
    platform::SettingsStore::standard()->set("appLanguage", "en-US");
    EXPECT_EQ(facet->activeFilterLabels(), "Favorites · Recent · beta, gamma");
    platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
    facet->clearItemFilters();
    EXPECT_EQ(facet->activeFilterLabels(), "");
    EXPECT_FALSE(facet->hasActiveItemFilter());
}

TEST_F(ItemFiltersTest, NavigationAndLinkFilters) {
    facet->setFavoritesOnly(true);
    facet->showItemDirectory(host.itemList[3]);
    EXPECT_EQ(host.currentDirectory, "inbox/2024");
    EXPECT_FALSE(facet->state().favoritesOnly);

    host.page = "links";
    facet->showFilesTagged("t1", 0);
    EXPECT_EQ(host.page, "links");
    facet->showFilesTagged("t1", 3);
    EXPECT_EQ(host.page, "files");
    EXPECT_EQ(host.currentDirectory, "inbox");
    EXPECT_EQ(facet->state().selectedFilterTagIDs, std::set<std::string>{"t1"});
    EXPECT_TRUE(facet->state().isTagFilterPanelExpanded);

    // Without a link filter, links with an end placed in the graph still go.
    host.placed = {"d"};
    EXPECT_EQ(facet->linkFilteredItemIDs(), (std::set<std::string>{"a", "b", "c"}));
    auto linkIDs = [&] {
        std::vector<std::string> out;
        for (const auto& link : facet->linkFilteredLinks()) out.push_back(link.id);
        return out;
    };
    EXPECT_EQ(linkIDs(), (std::vector<std::string>{"l1", "l3"}));
    facet->setLinkFavoritesOnly(true);
    EXPECT_EQ(linkIDs(), std::vector<std::string>{"l3"});
    facet->toggleLinkFilterTag("t1");
    EXPECT_TRUE(linkIDs().empty());
    // The link tag list counts placed items too and keeps the selected tag.
    facet->setLinkFavoritesOnly(false);
    EXPECT_EQ(counted(facet->linkFilterTags()),
              (std::vector<std::pair<std::string, int>>{{"beta", 3}, {"Alpha", 2}, {"gamma", 1}}));
}

}  // namespace
}  // namespace tessaril::search::testing
