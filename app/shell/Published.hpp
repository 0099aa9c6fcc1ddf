#pragma once

#include <functional>
#include <utility>

// A published property of the shell state: every assignment notifies the owner's observers, also when the
// new value equals the old one; an optional hook runs after each assignment with the previous value (the
// property observers of the shell). Main thread only, like the shell itself.
namespace tessaril {

class PublishedNotifier {
public:
    virtual ~PublishedNotifier() = default;
    // Called after each assignment of the property named `name`.
    virtual void propertyPublished(const char* name) = 0;
};

template <typename T>
class Published {
public:
    Published(PublishedNotifier* owner, const char* name, T initial = T{})
        : owner_(owner), name_(name), value_(std::move(initial)) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& get() const { return value_; }
    const T& operator()() const { return value_; }
    operator const T&() const { return value_; }
    const T* operator->() const { return &value_; }

    void set(T value) {
        T previous = std::exchange(value_, std::move(value));
        owner_->propertyPublished(name_);
        if (didSet_) didSet_(previous);
    }
    Published& operator=(T value) {
        set(std::move(value));
        return *this;
    }
    // Changes the value in place and publishes once.
    template <typename Change>
    void modify(Change&& change) {
        T next = value_;
        change(next);
        set(std::move(next));
    }

    // Builds the next value from the current one (which `build` may move from), publishes it and hands the
    // previous value back, so that the caller decides where it is destroyed.
    template <typename Build>
    T rebuild(Build&& build) {  // test seam
        T next = build(value_);
        T previous = std::exchange(value_, std::move(next));
        owner_->propertyPublished(name_);
        if (didSet_) didSet_(previous);
        return previous;
    }
    // Publishes `value` and hands the previous value back.
    T exchange(T value) {
        T previous = std::exchange(value_, std::move(value));
        owner_->propertyPublished(name_);
        if (didSet_) didSet_(previous);
        return previous;
    }

    // Sets the initial value during construction: no observer is told and no hook runs.
    template <typename Change>
    void modifyWithoutPublishing(Change&& change) {
        change(value_);
    }

    const char* name() const { return name_; }  // test seam
    // The observer run after every assignment with the previous value (set once, at construction).
    void setDidSet(std::function<void(const T& previous)> hook) { didSet_ = std::move(hook); }

private:
    PublishedNotifier* owner_;
    const char* name_;
    T value_;
    std::function<void(const T&)> didSet_;
};

}  // namespace tessaril
