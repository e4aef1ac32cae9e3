// Writes runs straight into the history as they stand, for tests and benches that seed one.
#pragma once

#include <string_view>

#include "sqlite.h"
#include "store/store.h"

namespace vantrel::store {

inline constexpr std::string_view kInsertRunRow =
    "INSERT INTO runs (id, started_at, started_ms, finished_at, state, doc) VALUES (?1, ?2, ?3, "
    "?4, ?5, ?6)";

// Binds a run's row to a statement prepared from kInsertRunRow and runs it.
inline void put_run_row(sql::Statement& insert, const Run& run) {
  auto row = Store::encode_run(run);
  insert.bind(1, row.id)
      .bind(2, run.started_at)
      .bind(3, row.started_ms)
      .bind(4, run.finished_at)
      .bind(5, row.state)
      .bind(6, row.doc)
      .run();
}

inline void put_run_row(sql::Connection& conn, const Run& run) {
  auto insert = conn.prepare(kInsertRunRow);
  put_run_row(insert, run);
}

}  // namespace vantrel::store
