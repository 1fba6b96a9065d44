// Where the event store lives, made ready before SQLite opens it: the platform's
// part of opening the store.
#pragma once

#include <filesystem>

namespace quarneld {

// Creates the store's folder if it is missing (private to the service's user) and
// the database file itself if it is missing (readable and writable by that user
// only), so the events are never readable by others even for a moment. An
// existing folder or file is left as it is. Throws StoreError naming the path and
// the cause.
void prepare_store_location(const std::filesystem::path& file);

// Renames `from` to `to` in the same folder; `to` does not exist. Throws StoreError
// naming `file` (the store's file) and the cause.
void move_store_file(const std::filesystem::path& file, const std::filesystem::path& from,
                     const std::filesystem::path& to);

}  // namespace quarneld
