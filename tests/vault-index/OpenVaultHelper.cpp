// A separate launch of the app's store: opens the vault given as the only argument (running the start-up
// recovery of this new launch) and exits.
#include <cstdio>
#include <exception>

#include "vault/VaultStore.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    try {
        tessaril::VaultStore store(argv[1]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
