#pragma once

// A view under the pointer that may refuse the detail area's back swipe: a sideways swipe over it belongs to
// the view itself (content wider than the view) or there is nothing in it to leave from. The detail layout
// asks every view from the one under the pointer up to itself.
namespace tessaril::ui {

class BackSwipeGuard {
public:
    virtual ~BackSwipeGuard() = default;
    virtual bool refusesBackSwipe() const = 0;
};

}  // namespace tessaril::ui
