#include "platform/OpenWith.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <memory>
#include <set>

namespace tessaril::platform {

namespace {

struct GObjectDeleter {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectDeleter>;

struct GFreeDeleter {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

std::string text(const char* value) { return value ? std::string(value) : std::string(); }

ApplicationInfo describe(GAppInfo* info) {
    ApplicationInfo application;
    application.id = text(g_app_info_get_id(info));
    application.name = text(g_app_info_get_display_name(info));
    if (GIcon* icon = g_app_info_get_icon(info)) {
        if (G_IS_THEMED_ICON(icon)) {
            const gchar* const* names = g_themed_icon_get_names(G_THEMED_ICON(icon));
            if (names && names[0]) application.iconName = names[0];
        } else if (G_IS_FILE_ICON(icon)) {
            GString_ path(g_file_get_path(g_file_icon_get_file(G_FILE_ICON(icon))));
            application.iconName = text(path.get());
        }
    }
    if (G_IS_DESKTOP_APP_INFO(info)) application.desktopFile = text(g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(info)));
    return application;
}

}  // namespace

std::string contentTypeOfFile(const std::filesystem::path& file) {
    GPtr<GFile> handle(g_file_new_for_path(file.c_str()));
    GPtr<GFileInfo> info(g_file_query_info(handle.get(), G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                           G_FILE_QUERY_INFO_NONE, nullptr, nullptr));
    if (info) {
        const char* type = g_file_info_get_content_type(info.get());
        if (type && *type) return type;
    }
    gboolean uncertain = FALSE;
    GString_ guessed(g_content_type_guess(file.filename().c_str(), nullptr, 0, &uncertain));
    return text(guessed.get());
}

std::optional<ApplicationInfo> defaultApplicationForFile(const std::filesystem::path& file) {
    const std::string type = contentTypeOfFile(file);
    if (type.empty()) return std::nullopt;
    GPtr<GAppInfo> info(g_app_info_get_default_for_type(type.c_str(), FALSE));
    if (!info) return std::nullopt;
    return describe(info.get());
}

std::vector<ApplicationInfo> applicationsForFile(const std::filesystem::path& file) {
    const std::string type = contentTypeOfFile(file);
    std::vector<ApplicationInfo> result;
    if (type.empty()) return result;
    std::set<std::string> seen;
    if (auto chosen = defaultApplicationForFile(file)) {
        seen.insert(chosen->id);
        result.push_back(*chosen);
    }
    std::vector<ApplicationInfo> others;
    GList* list = g_app_info_get_all_for_type(type.c_str());
    for (GList* node = list; node; node = node->next) {
        auto* info = static_cast<GAppInfo*>(node->data);
        ApplicationInfo application = describe(info);
        if (seen.insert(application.id).second) others.push_back(std::move(application));
    }
    g_list_free_full(list, g_object_unref);
    std::stable_sort(others.begin(), others.end(),
                     [](const ApplicationInfo& a, const ApplicationInfo& b) { return a.name < b.name; });
    result.insert(result.end(), others.begin(), others.end());
    return result;
}

std::optional<ApplicationInfo> applicationInfo(const std::string& desktopFileOrID) {
    GPtr<GDesktopAppInfo> info(desktopFileOrID.find('/') != std::string::npos
                                   ? g_desktop_app_info_new_from_filename(desktopFileOrID.c_str())
                                   : g_desktop_app_info_new(desktopFileOrID.c_str()));
    if (!info) return std::nullopt;
    return describe(G_APP_INFO(info.get()));
}

void launchApplication(const ApplicationInfo& application, const std::vector<std::filesystem::path>& files) {
    GPtr<GDesktopAppInfo> info(!application.desktopFile.empty()
                                   ? g_desktop_app_info_new_from_filename(application.desktopFile.c_str())
                                   : g_desktop_app_info_new(application.id.c_str()));
    if (!info) throw OpenWithError("The application \"" + application.name + "\" is not installed.");
    GList* list = nullptr;
    for (const auto& file : files) list = g_list_append(list, g_file_new_for_path(file.c_str()));
    GError* error = nullptr;
    const gboolean launched = g_app_info_launch(G_APP_INFO(info.get()), list, nullptr, &error);
    g_list_free_full(list, g_object_unref);
    if (!launched) {
        const std::string message = error ? error->message : "The application could not be started.";
        if (error) g_error_free(error);
        throw OpenWithError(message);
    }
}

}  // namespace tessaril::platform
