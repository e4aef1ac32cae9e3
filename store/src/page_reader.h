// Reads rows straight from the pages of a history file and its write-ahead log, without
// SQLite, so a file whose header, schema or tree pages are damaged still gives up the rows
// that sit on its sound pages. Never writes to the files it reads.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vantrel::store::pages {

struct Value {
  enum class Type { null, integer, real, text, blob };
  Type type = Type::null;
  std::int64_t integer = 0;
  std::string_view text;  // text and blob bytes, in the Keep the record was read into

  bool is_text() const { return type == Type::text; }
  bool is_null() const { return type == Type::null; }
};
using Record = std::vector<Value>;
// Holds the pages and payloads that records' texts point into; a deque, so what
// is kept never moves.
using Keep = std::deque<std::string>;

// Table rows sit on table pages; rows of a table without row ids (and index
// entries) sit on index pages.
enum class TreeKind { table, index };

class PageImage {
 public:
  // Reads the file's header and the committed frames of its -wal; a missing or
  // unreadable file gives an image without pages.
  explicit PageImage(const std::string& path);
  ~PageImage();
  PageImage(const PageImage&) = delete;
  PageImage& operator=(const PageImage&) = delete;

  std::uint32_t page_size() const { return page_size_; }
  std::uint32_t usable_size() const { return usable_; }
  std::uint32_t page_count() const { return page_count_; }
  // The page as the last commit left it; false when it cannot be read whole.
  bool read(std::uint32_t number, std::string& out) const;
  bool is_free(std::uint32_t number) const { return free_.count(number) > 0; }
  // The first page starts as a database's does, with a page size it can have.
  bool header_sound() const { return header_ok_; }

 private:
  void read_wal(const std::string& path);
  void read_freelist();

  bool header_ok_ = false;
  int db_fd_ = -1;
  int wal_fd_ = -1;
  std::uint32_t page_size_ = 4096;
  std::uint32_t usable_ = 4096;
  std::uint32_t page_count_ = 0;
  std::unordered_map<std::uint32_t, std::int64_t> wal_offset_;  // page -> offset of its data
  std::unordered_set<std::uint32_t> free_;
};

using RowFn = std::function<void(TreeKind, const Record&)>;

// Calls `row` for every cell of every leaf page (and interior index page) from
// `first` to `last` that decodes whole, pages on the free list excepted. Safe to
// call from several threads on one image.
void each_record(const PageImage& image, std::uint32_t first, std::uint32_t last, Keep& keep,
                 const RowFn& row);

// The rows of the table whose tree starts at page `root`, read down from the root
// only. False (and rows may have been given) when any page of the tree or any
// cell on it cannot be read as such.
bool table_rows(const PageImage& image, std::uint32_t root, Keep& keep,
                const std::function<void(const Record&)>& row);

}  // namespace vantrel::store::pages
