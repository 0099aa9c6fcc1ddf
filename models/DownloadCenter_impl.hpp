#pragma once

#include "models/DownloadCenter.hpp"

// Records private to the download centre's own files.
namespace tessaril::models {

// One install task: its stop source and, once done, its folder or error.
struct DownloadCenter::TaskState {
    std::stop_source stop;
    bool done = false;
    std::filesystem::path result;
    std::exception_ptr error;
};

// A caller waiting for the download slot.
struct DownloadCenter::Waiter {
    std::string id;
    bool resumed = false;
    std::exception_ptr error;
};

// A pending automatic retry.
struct DownloadCenter::RetryTimer {
    std::stop_source stop;
};

}  // namespace tessaril::models
