#pragma once

#include <string>
#include <vector>

#include "store/store.h"
#include "vantrel-protocol/run.h"

namespace vantrel::store::testing {

// A small run as the coordinator makes it: state connecting, one log line.
Run make_run(std::string id, std::string started_at, RunState state = RunState::connecting);

// Samples whose bytes count on from `first`, so their order is visible.
std::vector<IntervalSample> make_samples(int count, int first = 0);

Route make_route(std::string target);

// A store on a fresh history.db in `folder`.
Store open_store(const std::string& folder);

// Writes the run's row and its samples as they stand, past the code under test.
void insert_row(Store& store, const Run& run);
// Runs one statement with one text parameter.
void exec(Store& store, const std::string& sql, const std::string& param);

// Raw reads for checks that must not go through the code under test.
std::vector<std::int64_t> sample_bytes(Store& store, const std::string& run_id);
std::vector<std::int64_t> sample_seqs(Store& store, const std::string& run_id);
std::string column(Store& store, const std::string& sql, const std::string& param);

}  // namespace vantrel::store::testing
