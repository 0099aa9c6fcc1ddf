#pragma once

// What an Open With menu offers for one file: the desktop's default application, then the others (without the
// default, each once, in the desktop's order).

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/OpenWith.hpp"

namespace tessaril::ui {

struct OpenWithChoices {
    std::optional<platform::ApplicationInfo> defaultApplication;
    std::vector<platform::ApplicationInfo> otherApplications;

    // The default kept as given; the others in the given order, each desktop id once at its first place and
    // never the default's.
    static OpenWithChoices make(std::optional<platform::ApplicationInfo> defaultApplication,
                                std::vector<platform::ApplicationInfo> applications) {
        OpenWithChoices choices;
        choices.defaultApplication = std::move(defaultApplication);
        std::set<std::string> seen;
        if (choices.defaultApplication) seen.insert(choices.defaultApplication->id);
        for (auto& application : applications)
            if (seen.insert(application.id).second) choices.otherApplications.push_back(std::move(application));
        return choices;
    }
};

}  // namespace tessaril::ui
