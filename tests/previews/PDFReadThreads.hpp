#pragma once

#include <QCoreApplication>
#include <QThread>

#include <mutex>
#include <vector>

#include "pdf/PDFMarkupDocument.hpp"

// While it lives: on which threads the viewers read their PDF files (true: the main thread).
namespace tessaril::test {

class PDFReadThreads {
public:
    PDFReadThreads() {
        pdf::PDFMarkupDocument::setLoadObserver([this](const QString&) {
            const std::lock_guard<std::mutex> hold(lock_);
            onMainThread_.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
        });
    }
    ~PDFReadThreads() { pdf::PDFMarkupDocument::setLoadObserver({}); }
    PDFReadThreads(const PDFReadThreads&) = delete;
    PDFReadThreads& operator=(const PDFReadThreads&) = delete;

    std::vector<bool> reads() {
        const std::lock_guard<std::mutex> hold(lock_);
        return onMainThread_;
    }
    // Files were read, none of them on the main thread.
    bool allOffTheMainThread() {
        const auto all = reads();
        if (all.empty()) return false;
        for (bool main : all)
            if (main) return false;
        return true;
    }

private:
    std::mutex lock_;
    std::vector<bool> onMainThread_;
};

}  // namespace tessaril::test
