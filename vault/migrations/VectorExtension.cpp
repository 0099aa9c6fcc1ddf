/*
 * Switches extension loading on for one SQLite handle, loads the vector extension by its path, and
 * switches loading off again whether or not that worked.
 */
#include "vault/migrations/VectorExtension.hpp"

#include "platform/Log.hpp"
#include "platform/Paths.hpp"

#include <sqlite3.h>
#include <string>

namespace tessaril {

int registerVectorExtension(sqlite3* connection) {
    if (connection == nullptr) return SQLITE_MISUSE;
    const std::string path = platform::sqliteVecExtensionPath().string();

    int result = sqlite3_db_config(connection, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
    if (result != SQLITE_OK) return result;
    char* message = nullptr;
    result = sqlite3_load_extension(connection, path.c_str(), "sqlite3_vec_init", &message);
    // Runs before the result is examined, so a failed load can't leave loading enabled. Its own
    // result is dropped to keep the load's code.
    sqlite3_db_config(connection, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);

    if (result != SQLITE_OK) {
        platform::log(platform::LogLevel::error, "database",
                      "Tessaril: sqlite-vec could not be loaded from " + path + ": " +
                          (message ? message : sqlite3_errstr(result)));
    }
    // SQLite allocates the message, and freeing null does nothing.
    sqlite3_free(message);
    return result;
}

}  // namespace tessaril
