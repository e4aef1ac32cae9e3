// The history's paging queries, newest first: the store pages with them, and benches time them
// raw against the store's own page.
#pragma once

#include <string_view>

namespace vantrel::store {

// Keyset paging. The row-value comparison lets SQLite seek in runs_newest_first instead of
// scanning from the newest run down to the cursor. ?1 and ?2 are the cursor's start and id; ?3
// the number of rows (one more than a page, to learn whether another follows).
inline constexpr std::string_view kFirstPageQuery =
    "SELECT doc, state, finished_at, started_ms, id FROM runs ORDER BY started_ms DESC, id DESC "
    "LIMIT ?3";
inline constexpr std::string_view kNextPageQuery =
    "SELECT doc, state, finished_at, started_ms, id FROM runs WHERE (started_ms, id) < (?1, ?2) "
    "ORDER BY started_ms DESC, id DESC LIMIT ?3";

}  // namespace vantrel::store
