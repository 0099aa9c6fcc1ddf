#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <typeindex>

#include "app/shell/PageRegistry.hpp"

// The page states that outlive the page views (the Files, Trash and Backup pages' choices): created once by
// the main area, which owns the store for its lifetime, and handed to the page views and to the top bar's
// page actions. Each page registers how its state is made before the window is made; the store makes one
// of each when it is created, and of a page registered later at its first use. Main thread only.
namespace tessaril::ui {

class PageStateStore {
public:
    using Factory = std::function<std::shared_ptr<void>()>;
    // Registers the state of `page`, of type T, made by `make` (replacing an earlier registration).
    template <class T>
    static void registerState(AppPageID page, std::function<std::unique_ptr<T>()> make) {
        registerFactory(page, typeid(T), [make = std::move(make)] { return std::shared_ptr<void>(make()); });
    }

    // One state for every registered page, made now.
    PageStateStore();
    PageStateStore(const PageStateStore&) = delete;
    PageStateStore& operator=(const PageStateStore&) = delete;

    // The state of `page`; one registered after the store was made is made at its first use. Throws
    // std::logic_error when none of type T is registered for the page.
    template <class T>
    T& state(AppPageID page) {
        const Entry& entry = entryFor(page);
        if (entry.type != typeid(T)) throw std::logic_error("no page state of this type for the page");
        return *static_cast<T*>(entry.value.get());
    }

private:
    struct Entry {
        std::type_index type;
        std::shared_ptr<void> value;
    };
    static void registerFactory(AppPageID page, std::type_index type, Factory make);
    const Entry& entryFor(AppPageID page);

    std::map<AppPageID, Entry> states_;
};

}  // namespace tessaril::ui
