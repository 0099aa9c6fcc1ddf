/*
 * Keeps a process-wide table of how each page's state is made and gives a store one state per
 * page: the constructor makes those already registered, and entryFor() makes a later one when
 * first asked.
 */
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

const PageStateStore::Entry& PageStateStore::entryFor(AppPageID page) {
    // A state made earlier wins: registering the page again afterwards leaves this store's value
    // and its type as they were.
    if (const auto found = states_.find(page); found != states_.end()) return found->second;
    const auto registered = registrations().find(page);
    if (registered == registrations().end()) throw std::logic_error("no page state registered for the page");
    return states_.emplace(page, Entry{registered->second.type, registered->second.make()}).first->second;
}

PageStateStore::PageStateStore() {
    for (const auto& [page, registration] : registrations())
        states_.emplace(page, Entry{registration.type, registration.make()});
}

}  // namespace tessaril::ui
