#include "tests/support/ApplicationSandbox.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "tests/support/ScopedEnvironment.hpp"

namespace tessaril::test {

namespace fs = std::filesystem;

namespace {

std::string text(const char* value) { return value ? std::string(value) : std::string(); }

// What an entry says, as compared with what GIO has read of it: an entry rewritten under the same name
// differs from the one GIO still holds until GIO has read it again.
std::string described(const std::string& id, const std::string& name, const std::string& exec, const std::string& icon) {
    return id + "|" + name + "|" + exec + "|" + icon + ";";
}

// The applications GIO lists for `type` (with its default first when `withDefault`), as one comparable text.
std::string listing(const std::string& type, bool withDefault) {
    std::string result;
    GAppInfo* chosen = withDefault ? g_app_info_get_default_for_type(type.c_str(), FALSE) : nullptr;
    if (chosen) {
        result = "default " + text(g_app_info_get_id(chosen)) + ";";
        g_object_unref(chosen);
    }
    std::set<std::string> entries;
    GList* list = g_app_info_get_all_for_type(type.c_str());
    for (GList* node = list; node; node = node->next) {
        auto* info = static_cast<GAppInfo*>(node->data);
        char* icon = G_IS_DESKTOP_APP_INFO(info) ? g_desktop_app_info_get_string(G_DESKTOP_APP_INFO(info), "Icon") : nullptr;
        entries.insert(described(text(g_app_info_get_id(info)), text(g_app_info_get_name(info)),
                                 text(g_app_info_get_commandline(info)), text(icon)));
        g_free(icon);
    }
    g_list_free_full(list, g_object_unref);
    for (const auto& entry : entries) result += entry;
    return result;
}

std::vector<std::string> typesOf(const std::string& list) {
    std::vector<std::string> types;
    std::size_t start = 0;
    while (start < list.size()) {
        const std::size_t end = std::min(list.find(';', start), list.size());
        if (end > start) types.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return types;
}

// Made before main: nothing in a test binary asks GLib before its tests run.
const ApplicationSandbox& madeAtStart = ApplicationSandbox::shared();

}  // namespace

ApplicationSandbox& ApplicationSandbox::shared() {
    static ApplicationSandbox sandbox;
    return sandbox;
}

ApplicationSandbox::ApplicationSandbox() {
    char pattern[] = "/tmp/tessaril-applications-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("no temporary folder for the application sandbox");
    root_ = pattern;
    fs::create_directories(applications());
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / "system");
    fs::create_directories(root_ / "system-config");
    fs::create_directory_symlink("/usr/share/mime", root_ / "system" / "mime");
    // GLib keeps the folders it first reads; the environment goes back to what it was once it has read them.
    ScopedEnvironment environment;
    environment.set("XDG_DATA_HOME", (root_ / "data").string());
    environment.set("XDG_CONFIG_HOME", (root_ / "config").string());
    environment.set("XDG_DATA_DIRS", (root_ / "system").string());
    environment.set("XDG_CONFIG_DIRS", (root_ / "system-config").string());
    const bool fixed = g_get_user_data_dir() == (root_ / "data").string() &&
                       g_get_user_config_dir() == (root_ / "config").string() &&
                       g_get_system_data_dirs()[0] && g_get_system_data_dirs()[0] == (root_ / "system").string() &&
                       g_get_system_config_dirs()[0] &&
                       g_get_system_config_dirs()[0] == (root_ / "system-config").string();
    if (!fixed) {
        std::fprintf(stderr, "GLib read the XDG folders before the application sandbox was made\n");
        std::abort();
    }
}

ApplicationSandbox::~ApplicationSandbox() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

bool ApplicationSandbox::replace(const std::vector<Application>& applications,
                                 const std::vector<Default>& defaults) {
    std::set<std::string> types;
    for (const auto& entry : fs::directory_iterator(this->applications())) {
        if (entry.path().extension() != ".desktop") continue;
        // The types of the old entries too: GIO must stop listing them there.
        std::ifstream file(entry.path());
        for (std::string line; std::getline(file, line);)
            if (line.rfind("MimeType=", 0) == 0)
                for (auto& type : typesOf(line.substr(9))) types.insert(type);
        fs::remove(entry.path());
    }
    std::map<std::string, std::set<std::string>> expected;
    for (const auto& application : applications) {
        std::ofstream(this->applications() / application.id)
            << "[Desktop Entry]\nType=Application\nName=" << application.name << "\nExec=" << application.exec
            << "\nMimeType=" << application.types << "\n"
            << (application.icon.empty() ? "" : "Icon=" + application.icon + "\n");
        for (auto& type : typesOf(application.types)) {
            types.insert(type);
            expected[type].insert(described(application.id, application.name, application.exec, application.icon));
        }
    }
    std::ofstream mimeapps(root_ / "config" / "mimeapps.list");
    mimeapps << "[Default Applications]\n";
    for (const auto& [type, id] : defaults) mimeapps << type << "=" << id << "\n";
    mimeapps.close();
    std::string index = "update-desktop-database '";
    index += this->applications().string();
    index += "'";
    if (std::system(index.c_str()) != 0) return false;

    // Without a default of its own a type's default is whichever application GIO ranks first: not compared.
    std::map<std::string, std::pair<bool, std::string>> wanted;
    for (const auto& type : types) {
        std::string listed;
        for (const auto& [defaultType, id] : defaults)
            if (defaultType == type) listed = "default " + id + ";";
        const bool withDefault = !listed.empty();
        for (const auto& entry : expected[type]) listed += entry;
        wanted[type] = {withDefault, listed};
    }
    // GIO notices changed folders on its own worker thread; the lookups show the new entries once it has
    // read them again.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
        bool seen = true;
        for (const auto& [type, want] : wanted) seen = seen && listing(type, want.first) == want.second;
        if (seen) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace tessaril::test
