#pragma once

// What an Open With menu offers for one file: the desktop's default application, then the others (without the
// default, each once, in the desktop's order).

#include <optional>
#include <vector>

#include "platform/OpenWith.hpp"

namespace tessaril::ui {

struct OpenWithChoices {
    std::optional<platform::ApplicationInfo> defaultApplication;
    std::vector<platform::ApplicationInfo> otherApplications;
};

}  // namespace tessaril::ui
