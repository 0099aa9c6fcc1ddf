#pragma once

#include <exception>
#include <functional>
#include <memory>

#include "app/shell/AppShellState.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {

// Runs `work` on the store in the shell's worker pool, then `then` with its result (or `fail` with its error) on
// the main thread.
template <typename Result>
void onStore(AppShellState& shell, std::shared_ptr<VaultStore> store, std::function<Result(VaultStore&)> work,
             std::function<void(Result)> then, std::function<void(std::exception_ptr)> fail) {
    shell.startTask([&shell, store = std::move(store), work = std::move(work), then = std::move(then),
                     fail = std::move(fail)](platform::TaskContext&) {
        try {
            auto result = work(*store);
            shell.postToMain([then, result = std::move(result)]() mutable { then(std::move(result)); });
        } catch (...) {
            auto error = std::current_exception();
            shell.postToMain([fail, error] { fail(error); });
        }
    });
}

}  // namespace tessaril
