#include "salvage.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "page_reader.h"
#include "row_feed.h"
#include "store/error.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "vantrel-protocol/json.h"
#include "vantrel-protocol/time.h"

namespace vantrel::store {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> kFileSuffixes{"", "-wal", "-shm"};

// Each statement writes a stretch of rows read from the damaged file (row_feed.h).
constexpr std::string_view kInsertRuns =
    "INSERT INTO runs (id, started_at, started_ms, finished_at, state, doc, account) SELECT c0, "
    "c1, c2, c3, c4, c5, c6 FROM salvage_feed(?1) WHERE true ON CONFLICT (id) DO UPDATE SET "
    "started_at = excluded.started_at, started_ms = excluded.started_ms, finished_at = "
    "excluded.finished_at, state = excluded.state, doc = excluded.doc, account = "
    "excluded.account WHERE runs.state IN ('queued', 'connecting', 'running', 'reversing', "
    "'finalising') AND excluded.state NOT IN ('queued', 'connecting', 'running', 'reversing', "
    "'finalising')";
constexpr std::string_view kInsertSamples =
    "INSERT OR IGNORE INTO run_samples (run_id, seq, doc) SELECT c0, c1, c2 FROM "
    "salvage_feed(?1)";
constexpr std::string_view kInsertQueue =
    "INSERT OR IGNORE INTO sync_queue (run_id, enqueued_at, synced_at, rejected, account, "
    "rejected_version) SELECT c0, c1, c2, c3, c4, c5 FROM salvage_feed(?1)";
constexpr std::string_view kInsertSaved =
    "INSERT OR IGNORE INTO saved_servers (id, saved_at, doc) SELECT c0, c1, c2 FROM "
    "salvage_feed(?1)";

constexpr std::size_t kRunColumns = 7, kSampleColumns = 3, kQueueColumns = 6, kSavedColumns = 3;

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

std::string free_damaged_name(const std::string& db_path) {
  const std::string base =
      db_path + ".damaged-" + format_basic_utc(std::chrono::system_clock::now());
  std::error_code ec;
  std::string name = base;
  for (int n = 2; fs::exists(name, ec) || fs::exists(name + "-wal", ec); ++n)
    name = base + "-" + std::to_string(n);
  return name;
}

bool text_or_null(const pages::Value& v) { return v.is_text() || v.is_null(); }
bool is_time(const pages::Value& v) { return v.is_text() && vantrel::rfc3339_to_ms(v.text); }
bool run_shape(const pages::Record& r) {
  return (r.size() == 6 || r.size() == 7) && r[0].is_text() && r[1].is_text() &&
         r[2].type == pages::Value::Type::integer && text_or_null(r[3]) && r[4].is_text() &&
         r[5].is_text() && (r.size() == 6 || text_or_null(r[6]));
}

bool queue_shape(const pages::Record& r) {
  if (r.size() < 3 || r.size() > 6 || !r[0].is_text() || !is_time(r[1])) return false;
  for (std::size_t i = 2; i < r.size(); ++i)
    if (!text_or_null(r[i])) return false;
  return r[2].is_null() || is_time(r[2]);
}

bool saved_shape(const pages::Record& r) {
  return r.size() == 3 && r[0].is_text() && r[1].is_text() && r[2].is_text();
}

bool readable_run(const pages::Record& r) {
  try {
    std::optional<std::string> finished;
    if (r[3].is_text()) finished = std::string(r[3].text);
    return Store::decode_run_row(r[5].text, r[4].text, finished).id == r[0].text;
  } catch (const std::exception&) {
    return false;  // a run whose document cannot be read is left behind
  }
}

bool readable_sample(std::string_view doc) {
  try {
    Store::decode_sample_row(doc);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool readable_server(std::string_view doc) {
  try {
    return parse_json(doc).kind() == JsonValue::Kind::object;
  } catch (const std::exception&) {
    return false;
  }
}

// Appends the record's values, and nulls up to `columns`.
void append_row(std::vector<pages::Value>& to, const pages::Record& r, std::size_t columns) {
  to.insert(to.end(), r.begin(), r.end());
  to.resize(to.size() + columns - r.size());
}

// The readable rows of a stretch of pages, a table's rows one after the other in
// one vector each; texts point into `keep`.
struct Chunk {
  pages::Keep keep;
  std::vector<pages::Value> runs, samples, queue, saved;
  std::exception_ptr failed;
};

// Keeps the record in the chunk when it is a readable row of a table that is copied.
void sort_row(Chunk& c, pages::TreeKind kind, const pages::Record& r) {
  if (kind == pages::TreeKind::index) {
    if (r.size() == 3 && r[0].is_text() && r[1].type == pages::Value::Type::integer &&
        r[2].is_text() && readable_sample(r[2].text))
      append_row(c.samples, r, kSampleColumns);
    return;
  }
  if (run_shape(r)) {
    if (readable_run(r)) append_row(c.runs, r, kRunColumns);
  } else if (queue_shape(r)) {
    append_row(c.queue, r, kQueueColumns);
  } else if (saved_shape(r) && readable_server(r[2].text)) {
    append_row(c.saved, r, kSavedColumns);
  }
}

// Reading and checking the documents is most of the work: it is done on a few
// threads, a stretch of pages at a time, while the rows already read are written.
Chunk read_chunk(const pages::PageImage& image, std::uint32_t first, std::uint32_t last) {
  Chunk c;
  try {
    pages::each_record(image, first, last, c.keep,
                       [&](pages::TreeKind kind, const pages::Record& r) { sort_row(c, kind, r); });
  } catch (...) {
    c.failed = std::current_exception();
  }
  return c;
}

// Workers read stretches of pages ahead of the writer, at most a few stretches
// ahead; the writer takes them in page order, as a single reader would.
class ChunkReader {
 public:
  static constexpr std::uint32_t kPages = 64;
  static constexpr std::size_t kThreads = 4;
  static constexpr std::size_t kAhead = 4 * kThreads;

  explicit ChunkReader(const pages::PageImage& image)
      : image_(image), count_((image.page_count() + kPages - 1) / kPages), ready_(count_) {
    for (std::size_t t = 0; t < kThreads; ++t) threads_.emplace_back([this] { work(); });
  }
  ~ChunkReader() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  // The next stretch in page order; false after the last.
  bool next(Chunk& out) {
    std::unique_lock lock(mu_);
    if (taken_ >= count_) return false;
    cv_.wait(lock, [&] { return ready_[taken_] != nullptr; });
    out = std::move(*ready_[taken_]);
    ready_[taken_].reset();
    ++taken_;
    lock.unlock();
    cv_.notify_all();
    if (out.failed) std::rethrow_exception(out.failed);
    return true;
  }

 private:
  void work() {
    for (;;) {
      std::uint32_t index = 0;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || claimed_ >= count_ || claimed_ < taken_ + kAhead; });
        if (stop_ || claimed_ >= count_) return;
        index = claimed_++;
      }
      auto chunk =
          std::make_unique<Chunk>(read_chunk(image_, index * kPages + 1, (index + 1) * kPages));
      {
        std::lock_guard lock(mu_);
        ready_[index] = std::move(chunk);
      }
      cv_.notify_all();
    }
  }

  const pages::PageImage& image_;
  const std::uint32_t count_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Chunk>> ready_;
  std::uint32_t claimed_ = 0, taken_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Writes the checked rows into the fresh file's tables, in the order they were read.
class Copier {
 public:
  explicit Copier(sql::Connection& conn)
      : conn_(conn),
        runs_(conn.prepare(kInsertRuns)),
        samples_(conn.prepare(kInsertSamples)),
        queue_(conn.prepare(kInsertQueue)),
        saved_(conn.prepare(kInsertSaved)) {}

  void take(const Chunk& c) {
    write(runs_, c.runs, kRunColumns);
    write(samples_, c.samples, kSampleColumns);
    write(queue_, c.queue, kQueueColumns);
    write(saved_, c.saved, kSavedColumns);
    for (std::size_t i = 0; i < c.runs.size(); i += kRunColumns) run_ids_.emplace(c.runs[i].text);
    for (std::size_t i = 0; i < c.samples.size(); i += kSampleColumns) {
      const auto id = c.samples[i].text;
      if (id == last_sample_run_) continue;
      last_sample_run_ = std::string(id);
      sample_run_ids_.insert(last_sample_run_);
    }
  }

  // Samples whose run was not kept go too; answers how many runs were kept.
  std::int64_t finish() {
    auto drop = conn_.prepare("DELETE FROM run_samples WHERE run_id = ?1");
    for (const auto& id : sample_run_ids_) {
      if (run_ids_.count(id)) continue;
      drop.reset();
      drop.bind(1, id).run();
    }
    conn_.exec("DELETE FROM sync_queue WHERE run_id NOT IN (SELECT id FROM runs)");
    return static_cast<std::int64_t>(run_ids_.size());
  }

 private:
  static void write(sql::Statement& s, const std::vector<pages::Value>& values,
                    std::size_t columns) {
    if (values.empty()) return;
    const RowFeed feed{values, columns};
    s.reset();
    bind_feed(s, 1, feed);
    s.run();
  }

  sql::Connection& conn_;
  sql::Statement runs_, samples_, queue_, saved_;
  // Every id given to the runs table is in it afterwards, whichever copy won.
  std::unordered_set<std::string> run_ids_, sample_run_ids_;
  std::string last_sample_run_;
};

bool is_text(const pages::Value& v, std::string_view want) { return v.is_text() && v.text == want; }

using Settings = std::vector<std::pair<std::string, std::string>>;

// Settings (sync consent among them) are copied only when the first page and the
// settings' own tree read whole and are walked from the schema: a page found loose
// may be one no longer in use, holding a consent since withdrawn.
Settings sound_settings(const pages::PageImage& image) {
  if (!image.header_sound()) return {};
  pages::Keep keep;
  std::int64_t root = 0;
  int found = 0;
  const bool schema_read = pages::table_rows(image, 1, keep, [&](const pages::Record& r) {
    if (r.size() == 5 && is_text(r[0], "table") && is_text(r[1], "meta") &&
        r[3].type == pages::Value::Type::integer) {
      root = r[3].integer;
      ++found;
    }
  });
  if (!schema_read || found != 1 || root < 2 || root > image.page_count()) return {};
  Settings rows;
  bool shaped = true;
  const bool read =
      pages::table_rows(image, static_cast<std::uint32_t>(root), keep, [&](const pages::Record& r) {
        if (r.size() == 2 && r[0].is_text() && r[1].is_text())
          rows.emplace_back(r[0].text, r[1].text);
        else
          shaped = false;
      });
  if (!read || !shaped) return {};
  return rows;
}

void copy_settings(sql::Connection& conn, const pages::PageImage& image) {
  auto put = conn.prepare("INSERT OR IGNORE INTO meta (key, value) VALUES (?1, ?2)");
  for (const auto& [key, value] : sound_settings(image)) {
    // The cached server list is not copied; its tag and time would name a list that is gone.
    if (key.starts_with("servers_")) continue;
    put.reset();
    put.bind(1, key).bind(2, value).run();
  }
}

// Starts writing the fresh file out while it is built, so that the sync before it
// takes the old file's place has little left to do.
class EarlyWriteback {
 public:
  static constexpr std::uint32_t kEveryChunks = 256;
  explicit EarlyWriteback(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~EarlyWriteback() {
    if (fd_ >= 0) ::close(fd_);
  }
  EarlyWriteback(const EarlyWriteback&) = delete;
  EarlyWriteback& operator=(const EarlyWriteback&) = delete;
  void start() {
    if (fd_ >= 0) ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  }

 private:
  int fd_;
};

std::int64_t copy_readable(const std::string& from, const std::string& to) {
  Store::open(to);  // the schema and its ledger
  auto conn = sql::Connection::open(to);
  register_row_feed(conn);
  // The file is thrown away unless it is finished, so the copy need not be durable
  // until the end (the finished file is synced before it takes the old one's place).
  conn.exec("PRAGMA foreign_keys = OFF");
  conn.exec("PRAGMA synchronous = OFF");
  // No journal while building: a failed build is thrown away whole. The next
  // open switches the finished file back to WAL.
  conn.exec("PRAGMA journal_mode = OFF");
  conn.exec("PRAGMA cache_size = -65536");
  sql::Transaction tx(conn);
  std::int64_t runs = 0;
  {
    pages::PageImage image(from);
    Copier copier(conn);
    {
      ChunkReader reader(image);
      EarlyWriteback writeback(to);
      Chunk chunk;
      for (std::uint32_t n = 1; reader.next(chunk); ++n) {
        copier.take(chunk);
        if (n % EarlyWriteback::kEveryChunks == 0) writeback.start();
      }
    }
    runs = copier.finish();
    copy_settings(conn, image);
  }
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
