// Rebuilding a damaged history file: what can still be read is copied into a
// fresh file, and the damaged one is kept beside it as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "store/store.h"

namespace vantrel::store {

struct SalvageOutcome {
  std::int64_t runs_kept = 0;
  std::string damaged_copy;  // where the damaged file now lives
};

// The file beside the database whose presence asks the next start to salvage it.
std::string salvage_marker(const std::string& db_path);
// Leaves that file (a file of its own: the damaged database may refuse every write).
void mark_for_salvage(const std::string& db_path) noexcept;

// The points of a salvage after which a stop (a crash, a kill) leaves a history
// that the next start finds whole or still damaged in place, never empty.
enum class SalvageStep {
  built,            // the fresh file is complete, not yet synced
  synced,           // the fresh file and its folder are on disk
  swap_noted,       // the note naming the damaged copy is on disk: the swap will finish
  companion_moved,  // one of the damaged file's -wal and -shm is beside its copy
  damaged_moved,    // the damaged file is at its copy's name; no history file in place
  fresh_in_place,   // the fresh file has the history's name
  done,             // the notes are gone
};
using SalvageStepHook = std::function<void(SalvageStep)>;

// Copies every readable run with its readable samples, the upload queue, the
// saved servers and (only where their pages are sound) the settings into a fresh
// file, moves the damaged file (with its -wal and -shm) to
// "<path>.damaged-<UTC stamp>" and puts the fresh one in its place.
// When it fails (StoreError) before the swap is noted, the damaged file is still
// where it was; once noted, finish_salvage_swap completes it. `after` (tests)
// is called after each step.
SalvageOutcome salvage_history(const std::string& db_path, const SalvageStepHook& after = {});

// Completes a swap that a stop left half done; answers the damaged copy's name,
// or an empty text when no swap was pending. Throws StoreError.
std::string finish_salvage_swap(const std::string& db_path);

// A finished run that the damaged file would not take: kept whole (samples and
// the account it was queued for) in a file of its own beside the database, so
// that the next start writes it into the rebuilt history. False when it could
// not be kept either.
bool keep_for_rebuild(const std::string& db_path, const Run& run,
                      const std::optional<std::string>& account) noexcept;

// Writes the kept runs into the store as finished runs and removes their files;
// answers how many were written. A file that cannot be read is left for a look.
// Throws StoreError when the store refuses one (the rest stay kept).
std::int64_t restore_kept(Store& store);

}  // namespace vantrel::store
