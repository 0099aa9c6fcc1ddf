#pragma once

// The sqlite-vec extension (vec0 virtual tables, vec_distance_cosine, vec_version) on one connection.

struct sqlite3;

namespace tessaril {

// Loads the sqlite-vec loadable extension from platform::sqliteVecExtensionPath() into the connection
// and returns SQLite's result code unchanged (SQLITE_OK on success; SQLITE_MISUSE for a null handle).
// Extension loading is enabled for the C API only for the duration of the call; the SQL function
// load_extension() is never enabled. Run it first on every vault connection, before any pragma.
int registerVectorExtension(sqlite3* connection);

}  // namespace tessaril
