#include "salvage.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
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
void bind_optional(sql::Statement& s, int index, const pages::Value& v) {
  if (v.is_null())
    s.bind_null(index);
  else
    s.bind(index, v.text);
}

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

struct SampleRow {
  std::string_view run_id;
  std::int64_t seq = 0;
  std::string_view doc;
};

// The readable rows of a stretch of pages, sorted by table; texts point into `keep`.
struct Chunk {
  pages::Keep keep;
  std::vector<pages::Record> runs, queue, saved;
  std::vector<SampleRow> samples;
  std::exception_ptr failed;
};

// Reading and checking the documents is most of the work: it is done on a few
// threads, a stretch of pages at a time, while the rows already read are written.
Chunk read_chunk(const pages::PageImage& image, std::uint32_t first, std::uint32_t last) {
  Chunk c;
  try {
    pages::each_record(
        image, first, last, c.keep, [&](pages::TreeKind kind, const pages::Record& r) {
          if (kind == pages::TreeKind::index) {
            if (r.size() == 3 && r[0].is_text() && r[1].type == pages::Value::Type::integer &&
                r[2].is_text() && readable_sample(r[2].text))
              c.samples.push_back({r[0].text, r[1].integer, r[2].text});
            return;
          }
          if (run_shape(r)) {
            if (readable_run(r)) c.runs.push_back(r);
          } else if (queue_shape(r)) {
            c.queue.push_back(r);
          } else if (saved_shape(r) && readable_server(r[2].text)) {
            c.saved.push_back(r);
          }
        });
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
        run_(conn.prepare(kInsertRun)),
        sample_(conn.prepare("INSERT OR IGNORE INTO run_samples (run_id, seq, doc) VALUES (?1, "
                             "?2, ?3)")),
        queue_(conn.prepare("INSERT OR IGNORE INTO sync_queue (run_id, enqueued_at, synced_at, "
                            "rejected, account, rejected_version) VALUES (?1, ?2, ?3, ?4, ?5, "
                            "?6)")),
        saved_(conn.prepare(
            "INSERT OR IGNORE INTO saved_servers (id, saved_at, doc) VALUES (?1, ?2, ?3)")) {}

  void take(const Chunk& c) {
    for (const auto& r : c.runs) take_run(r);
    for (const auto& s : c.samples) take_sample(s);
    for (const auto& r : c.queue) take_queue_row(r);
    for (const auto& r : c.saved) take_saved(r);
  }

  // Samples whose run was not kept go too; answers how many runs were kept.
  std::int64_t finish() {
    auto drop = conn_.prepare("DELETE FROM run_samples WHERE run_id = ?1");
    for (const auto& id : sample_runs_) {
      if (runs_.count(id)) continue;
      drop.reset();
      drop.bind(1, id).run();
    }
    conn_.exec("DELETE FROM sync_queue WHERE run_id NOT IN (SELECT id FROM runs)");
    return static_cast<std::int64_t>(runs_.size());
  }

 private:
  void take_run(const pages::Record& r) {
    run_.reset();
    run_.bind(1, r[0].text).bind(2, r[1].text).bind(3, r[2].integer);
    bind_optional(run_, 4, r[3]);
    run_.bind(5, r[4].text).bind(6, r[5].text);
    if (r.size() == 7)
      bind_optional(run_, 7, r[6]);
    else
      run_.bind_null(7);
    run_.run();
    runs_.emplace(r[0].text);
  }

  void take_sample(const SampleRow& s) {
    sample_.reset();
    sample_.bind(1, s.run_id).bind(2, s.seq).bind(3, s.doc).run();
    if (s.run_id != last_sample_run_) {
      last_sample_run_ = std::string(s.run_id);
      sample_runs_.insert(last_sample_run_);
    }
  }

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
    saved_.reset();
    saved_.bind(1, r[0].text).bind(2, r[1].text).bind(3, r[2].text).run();
  }

  sql::Connection& conn_;
  sql::Statement run_, sample_, queue_, saved_;
  std::unordered_set<std::string> runs_, sample_runs_;
  std::string last_sample_run_;
};

std::int64_t copy_readable(const std::string& from, const std::string& to) {
  Store::open(to);  // the schema and its ledger
  auto conn = sql::Connection::open(to);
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
      Chunk chunk;
      while (reader.next(chunk)) copier.take(chunk);
    }
    runs = copier.finish();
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
