// Rebuilding a damaged history file: what can still be read is copied into a
// fresh file, and the damaged one is kept beside it as it was.
#pragma once

#include <cstdint>
#include <string>

namespace vantrel::store {

struct SalvageOutcome {
  std::int64_t runs_kept = 0;
  std::string damaged_copy;  // where the damaged file now lives
};

// The file beside the database whose presence asks the next start to salvage it.
std::string salvage_marker(const std::string& db_path);
// Leaves that file (a file of its own: the damaged database may refuse every write).
void mark_for_salvage(const std::string& db_path) noexcept;

// Copies every readable run with its readable samples, the upload queue, the
// saved servers and (only where their pages are sound) the settings into a fresh
// file, moves the damaged file (with its -wal and -shm) to
// "<path>.damaged-<UTC stamp>" and puts the fresh one in its place.
// When it fails (StoreError), the damaged file is still where it was.
SalvageOutcome salvage_history(const std::string& db_path);

}  // namespace vantrel::store
