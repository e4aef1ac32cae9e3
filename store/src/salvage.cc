#include "salvage.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "page_reader.h"
#include "store/error.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "vantrel-protocol/json.h"
#include "vantrel-protocol/time.h"

namespace vantrel::store {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> kFileSuffixes{"", "-wal", "-shm"};

constexpr std::string_view kInsertRun =
    "INSERT INTO runs (id, started_at, started_ms, finished_at, state, doc, account) VALUES (?1, "
    "?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (id) DO UPDATE SET started_at = excluded.started_at, "
    "started_ms = excluded.started_ms, finished_at = excluded.finished_at, state = "
    "excluded.state, doc = excluded.doc, account = excluded.account WHERE runs.state IN "
    "('queued', 'connecting', 'running', 'reversing', 'finalising') AND excluded.state NOT IN "
    "('queued', 'connecting', 'running', 'reversing', 'finalising')";

void fail_on(const std::error_code& ec, std::string_view what) {
  if (ec) throw StoreError::database(fmt::format("{}: {}", what, ec.message()));
}

void remove_with_companions(const std::string& path) {
  std::error_code ec;
  for (auto suffix : kFileSuffixes) fs::remove(path + std::string(suffix), ec);
}

void sync_path(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string utc_stamp() {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string free_damaged_name(const std::string& db_path) {
  const std::string base = db_path + ".damaged-" + utc_stamp();
  std::error_code ec;
  std::string name = base;
  for (int n = 2; fs::exists(name, ec) || fs::exists(name + "-wal", ec); ++n)
    name = base + "-" + std::to_string(n);
  return name;
}

bool text_or_null(const pages::Value& v) { return v.is_text() || v.is_null(); }
bool is_time(const pages::Value& v) { return v.is_text() && vantrel::rfc3339_to_ms(v.text); }
bool bind_optional(sql::Statement& s, int index, const pages::Value& v) {
  if (v.is_null())
    s.bind_null(index);
  else
    s.bind(index, v.text);
  return true;
}

// Sorts the decoded rows of the damaged file into the fresh one's tables.
class Copier {
 public:
  explicit Copier(sql::Connection& conn)
      : run_(conn.prepare(kInsertRun)),
        sample_(conn.prepare("INSERT OR IGNORE INTO run_samples (run_id, seq, doc) VALUES (?1, "
                             "?2, ?3)")),
        queue_(conn.prepare("INSERT OR IGNORE INTO sync_queue (run_id, enqueued_at, synced_at, "
                            "rejected, account, rejected_version) VALUES (?1, ?2, ?3, ?4, ?5, "
                            "?6)")),
        saved_(conn.prepare(
            "INSERT OR IGNORE INTO saved_servers (id, saved_at, doc) VALUES (?1, ?2, ?3)")) {}

  void take(pages::TreeKind kind, const pages::Record& r) {
    if (kind == pages::TreeKind::index) {
      if (r.size() == 3 && r[0].is_text() && r[1].type == pages::Value::Type::integer &&
          r[2].is_text())
        take_sample(r);
      return;
    }
    if ((r.size() == 6 || r.size() == 7) && r[0].is_text() && r[1].is_text() &&
        r[2].type == pages::Value::Type::integer && text_or_null(r[3]) && r[4].is_text() &&
        r[5].is_text() && (r.size() == 6 || text_or_null(r[6])))
      return take_run(r);
    if (r.size() >= 3 && r.size() <= 6 && r[0].is_text() && is_time(r[1])) {
      bool all = true;
      for (std::size_t i = 2; i < r.size(); ++i) all = all && text_or_null(r[i]);
      if (all && (r[2].is_null() || is_time(r[2]))) return take_queue_row(r);
    }
    if (r.size() == 3 && r[0].is_text() && r[1].is_text() && r[2].is_text()) take_saved(r);
  }

 private:
  void take_run(const pages::Record& r) {
    try {
      std::optional<std::string> finished;
      if (r[3].is_text()) finished = r[3].text;
      auto run = Store::decode_run_row(r[5].text, r[4].text, finished);
      if (run.id != r[0].text) return;
    } catch (const std::exception&) {
      return;  // a run whose document cannot be read is left behind
    }
    run_.reset();
    run_.bind(1, r[0].text).bind(2, r[1].text).bind(3, r[2].integer);
    bind_optional(run_, 4, r[3]);
    run_.bind(5, r[4].text).bind(6, r[5].text);
    if (r.size() == 7)
      bind_optional(run_, 7, r[6]);
    else
      run_.bind_null(7);
    run_.run();
  }

  // Reading a sample's document is most of the work: batches are read on a few threads.
  void take_sample(const pages::Record& r) {
    batch_.push_back(r);
    if (batch_.size() >= kBatch) flush_samples();
  }

 public:
  void flush_samples() {
    std::vector<char> readable(batch_.size(), 0);
    auto check = [&](std::size_t first) {
      for (std::size_t i = first; i < batch_.size(); i += kThreads) {
        try {
          Store::decode_sample_row(batch_[i][2].text);
          readable[i] = 1;
        } catch (const std::exception&) {
        }
      }
    };
    std::vector<std::thread> threads;
    for (std::size_t t = 1; t < kThreads; ++t) threads.emplace_back(check, t);
    check(0);
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < batch_.size(); ++i) {
      if (!readable[i]) continue;
      const auto& r = batch_[i];
      sample_.reset();
      sample_.bind(1, r[0].text).bind(2, r[1].integer).bind(3, r[2].text).run();
    }
    batch_.clear();
  }

 private:
  static constexpr std::size_t kBatch = 8192;
  static constexpr std::size_t kThreads = 4;
  std::vector<pages::Record> batch_;

  void take_queue_row(const pages::Record& r) {
    queue_.reset();
    queue_.bind(1, r[0].text).bind(2, r[1].text);
    for (int i = 2; i < 6; ++i) {
      if (static_cast<std::size_t>(i) < r.size())
        bind_optional(queue_, i + 1, r[static_cast<std::size_t>(i)]);
      else
        queue_.bind_null(i + 1);
    }
    queue_.run();
  }

  void take_saved(const pages::Record& r) {
    try {
      if (parse_json(r[2].text).kind() != JsonValue::Kind::object) return;
    } catch (const std::exception&) {
      return;
    }
    saved_.reset();
    saved_.bind(1, r[0].text).bind(2, r[1].text).bind(3, r[2].text).run();
  }

  sql::Statement run_, sample_, queue_, saved_;
};

std::int64_t copy_readable(const std::string& from, const std::string& to) {
  Store::open(to);  // the schema and its ledger
  auto conn = sql::Connection::open(to);
  // The file is thrown away unless it is finished, so the copy need not be durable
  // until the end; orphans are removed before the commit.
  conn.exec("PRAGMA foreign_keys = OFF");
  conn.exec("PRAGMA synchronous = OFF");
  // No journal while building: a failed build is thrown away whole. The next
  // open switches the finished file back to WAL.
  conn.exec("PRAGMA journal_mode = OFF");
  conn.exec("PRAGMA cache_size = -65536");
  sql::Transaction tx(conn);
  {
    Copier copier(conn);
    pages::PageImage image(from);
    pages::each_record(image,
                       [&](pages::TreeKind kind, const pages::Record& r) { copier.take(kind, r); });
    copier.flush_samples();
  }
  conn.exec("DELETE FROM run_samples WHERE run_id NOT IN (SELECT id FROM runs)");
  conn.exec("DELETE FROM sync_queue WHERE run_id NOT IN (SELECT id FROM runs)");
  auto count = conn.prepare("SELECT COUNT(*) FROM runs");
  count.step();
  const auto runs = count.int64(0);
  count = sql::Statement();
  tx.commit();
  return runs;
}

}  // namespace

std::string salvage_marker(const std::string& db_path) { return db_path + ".salvage"; }

void mark_for_salvage(const std::string& db_path) noexcept {
  const auto marker = salvage_marker(db_path);
  if (int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

SalvageOutcome salvage_history(const std::string& db_path) {
  const std::string fresh = db_path + ".salvage-new";
  remove_with_companions(fresh);
  SalvageOutcome outcome;
  try {
    outcome.runs_kept = copy_readable(db_path, fresh);
  } catch (...) {
    remove_with_companions(fresh);
    throw;
  }
  sync_path(fresh, O_RDONLY);
  // Nothing of the damaged file changes: it is only renamed.
  outcome.damaged_copy = free_damaged_name(db_path);
  std::error_code ec;
  for (auto suffix : kFileSuffixes) {
    const std::string from = db_path + std::string(suffix);
    if (!fs::exists(from, ec)) continue;
    fs::rename(from, outcome.damaged_copy + std::string(suffix), ec);
    fail_on(ec, "the damaged history file could not be moved aside");
  }
  fs::rename(fresh, db_path, ec);
  fail_on(ec, "the rebuilt history file could not be put in place");
  remove_with_companions(fresh);
  sync_path(fs::path(db_path).parent_path().string(), O_RDONLY | O_DIRECTORY);
  fs::remove(salvage_marker(db_path), ec);
  return outcome;
}

}  // namespace vantrel::store
