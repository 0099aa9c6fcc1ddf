#include "ui/window/PageStateStore.hpp"

#include <utility>

namespace tessaril::ui {

namespace {

struct Registration {
    std::type_index type;
    PageStateStore::Factory make;
};

std::map<AppPageID, Registration>& registrations() {
    static std::map<AppPageID, Registration> registered;
    return registered;
}

}  // namespace

void PageStateStore::registerFactory(AppPageID page, std::type_index type, Factory make) {
    registrations().insert_or_assign(page, Registration{type, std::move(make)});
}

PageStateStore::PageStateStore() {
    for (const auto& [page, registration] : registrations())
        states_.emplace(page, Entry{registration.type, registration.make()});
}

}  // namespace tessaril::ui
