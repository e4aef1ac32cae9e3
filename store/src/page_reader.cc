/*
 * Reads rows straight from the pages of a SQLite file, without the SQLite library, so that damage
 * in one page need not cost the rows in others. PageImage settles the page size, then maps the
 * committed pages of the "-wal" log, then the page count and the free list; each step relies on
 * the ones before. On top of it, each_record scans a range of pages and passes over what it cannot
 * read, while table_rows walks one tree and gives up at the first flaw. Both decode cells through
 * page_records, and the bytes they read stay in the caller's Keep.
 */
#include "page_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace vantrel::store::pages {

namespace {

// The length is explicit because the 16th byte is a NUL, where a view made from the literal alone
// would end.
constexpr std::string_view kMagic{"SQLite format 3\0", 16};
constexpr std::uint32_t kWalHeader = 32;
constexpr std::uint32_t kFrameHeader = 24;

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
std::uint32_t be16(const unsigned char* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Loops because pread may return fewer bytes than asked. End of file or an error gives false, with
// `out` already resized and perhaps partly filled.
bool read_at(int fd, std::int64_t offset, std::size_t size, std::string& out) {
  out.resize(size);
  std::size_t done = 0;
  while (done < size) {
    auto n = pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool valid_page_size(std::uint32_t size) {
  return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

// The log's running checksum over 8-byte pieces, in the byte order its magic names.
void wal_checksum(bool big_endian, const unsigned char* p, std::size_t n, std::uint32_t& s0,
                  std::uint32_t& s1) {
  // s1 takes in the new s0, so the order of the two sums matters. From 0 and 0, the piece (1, 2)
  // gives 1 and 3, and a second (1, 2) gives 5 and 10. Sums wrap at 32 bits.
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint32_t x0, x1;
    if (big_endian) {
      x0 = be32(p + i);
      x1 = be32(p + i + 4);
    } else {
      std::memcpy(&x0, p + i, 4);
      std::memcpy(&x1, p + i + 4, 4);
    }
    s0 += x0 + s1;
    s1 += x1 + s0;
  }
}

// A varint of the file format: 1 to 9 bytes, big-endian, 7 bits a byte but the ninth.
bool varint(const unsigned char* p, std::size_t avail, std::uint64_t& value, std::size_t& used) {
  value = 0;
  // The bytes 0x81 0x00 give (1 << 7) | 0 = 128 with `used` 2. A ninth byte adds all its 8 bits,
  // which makes 64.
  for (std::size_t i = 0; i < 9; ++i) {
    if (i >= avail) return false;
    if (i == 8) {
      value = (value << 8) | p[i];
      used = 9;
      return true;
    }
    value = (value << 7) | (p[i] & 0x7f);
    if (!(p[i] & 0x80)) {
      used = i + 1;
      return true;
    }
  }
  return false;
}

// The header holds its own length and one type code per column; the values follow. The bytes 03 01
// 11 05 61 62 are a 3-byte header with types 1 and 17, then the integer 5 and the text "ab".
// Values must end exactly where the payload ends, which rejects many byte runs that are no record.
bool decode_record(std::string_view payload, Record& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  std::uint64_t header = 0;
  std::size_t used = 0;
  if (!varint(p, payload.size(), header, used) || header > payload.size() || header < used)
    return false;
  std::vector<std::uint64_t> types;
  for (std::size_t at = used; at < header;) {
    std::uint64_t t = 0;
    if (!varint(p + at, header - at, t, used)) return false;
    if (t == 10 || t == 11) return false;
    types.push_back(t);
    at += used;
  }
  out.clear();
  std::size_t at = header;
  static constexpr std::size_t kIntSize[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
  for (auto t : types) {
    Value v;
    // From 12 on, even codes are blobs and odd ones text; the division drops the odd bit, so 18
    // and 19 both mean 3 bytes.
    std::size_t size = t < 10 ? kIntSize[t] : static_cast<std::size_t>((t - 12) / 2);
    if (at + size > payload.size()) return false;
    if (t == 0) {
      v.type = Value::Type::null;
    } else if (t == 7) {
      // Only the type is reported for a real; its 8 bytes are skipped undecoded.
      v.type = Value::Type::real;
    } else if (t < 10) {
      v.type = Value::Type::integer;
      if (t == 8 || t == 9) {
        v.integer = t == 8 ? 0 : 1;
      } else {
        // Starting from all ones extends the sign of a short integer: the single byte 0xFE becomes
        // -2.
        std::uint64_t u = (p[at] & 0x80) ? ~std::uint64_t{0} : 0;
        for (std::size_t i = 0; i < size; ++i) u = (u << 8) | p[at + i];
        v.integer = static_cast<std::int64_t>(u);
      }
    } else {
      v.type = t % 2 ? Value::Type::text : Value::Type::blob;
      v.text = payload.substr(at, size);
    }
    at += size;
    out.push_back(std::move(v));
  }
  return at == payload.size();
}

}  // namespace

PageImage::PageImage(const std::string& path) {
  db_fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::int64_t file_size = 0;
  std::string header;
  bool header_ok = false;
  if (db_fd_ >= 0) {
    struct stat st {};
    if (fstat(db_fd_, &st) == 0) file_size = st.st_size;
    if (read_at(db_fd_, 0, 100, header) && std::string_view(header).substr(0, 16) == kMagic) {
      std::uint32_t size = be16(bytes(header) + 16);
      // The 16-bit field cannot hold 65536, so the format writes 1 for it.
      if (size == 1) size = 65536;
      if (valid_page_size(size)) {
        page_size_ = size;
        usable_ = size - static_cast<unsigned char>(header[20]);
        header_ok = usable_ >= 480;
      }
    }
  }
  read_wal(path + "-wal");
  if (!header_ok) usable_ = page_size_;
  header_ok_ = header_ok;
  const auto in_file = static_cast<std::uint32_t>(file_size / page_size_);
  // A count from the log's last commit wins, since the file itself may not have grown to that size
  // yet.
  if (page_count_ == 0) page_count_ = in_file;
  read_freelist();
}

PageImage::~PageImage() {
  if (db_fd_ >= 0) ::close(db_fd_);
  if (wal_fd_ >= 0) ::close(wal_fd_);
}

void PageImage::read_wal(const std::string& path) {
  wal_fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (wal_fd_ < 0) return;
  std::string head;
  if (!read_at(wal_fd_, 0, kWalHeader, head)) return;
  const auto* h = bytes(head);
  const auto magic = be32(h);
  if (magic != 0x377f0682 && magic != 0x377f0683) return;
  const bool big_endian = magic == 0x377f0683;
  const auto size = be32(h + 8);
  if (!valid_page_size(size)) return;
  std::uint32_t s0 = 0, s1 = 0;
  wal_checksum(big_endian, h, 24, s0, s1);
  if (s0 != be32(h + 24) || s1 != be32(h + 28)) return;
  // Pages of the database file must agree with the log's; a damaged header loses to the log.
  page_size_ = size;
  // Frames wait here until a commit frame, one with a nonzero database size, so an unfinished
  // transaction at the log's end is not used. For frames of page 5, page 7 (commit) and page 5
  // again without a commit, the first copy of 5 and that of 7 count.
  std::unordered_map<std::uint32_t, std::int64_t> pending;
  std::string frame;
  for (std::int64_t at = kWalHeader;; at += kFrameHeader + size) {
    if (!read_at(wal_fd_, at, kFrameHeader + size, frame)) break;
    const auto* f = bytes(frame);
    if (std::memcmp(f + 8, h + 16, 8) != 0) break;  // a frame of an older log generation
    // The sums run on from the log's header through every frame, so after one bad frame no later
    // one can be checked and the loop ends.
    wal_checksum(big_endian, f, 8, s0, s1);
    wal_checksum(big_endian, f + kFrameHeader, size, s0, s1);
    if (s0 != be32(f + 16) || s1 != be32(f + 20)) break;
    const auto page = be32(f);
    if (page == 0) break;
    pending[page] = at + kFrameHeader;
    if (const auto commit_size = be32(f + 4); commit_size != 0) {
      for (auto& [p, off] : pending) wal_offset_[p] = off;
      pending.clear();
      page_count_ = commit_size;
    }
  }
}

bool PageImage::read(std::uint32_t number, std::string& out) const {
  if (number == 0 || number > page_count_) return false;
  // A committed copy in the log is newer than the file's. Pages count from 1: with 4096-byte
  // pages, page 3 starts at offset 8192.
  if (auto it = wal_offset_.find(number); it != wal_offset_.end())
    return read_at(wal_fd_, it->second, page_size_, out);
  return db_fd_ >= 0 &&
         read_at(db_fd_, static_cast<std::int64_t>(number - 1) * page_size_, page_size_, out);
}

void PageImage::read_freelist() {
  std::string first;
  if (!read(1, first) || std::string_view(first).substr(0, 16) != kMagic) return;
  auto trunk = be32(bytes(first) + 32);
  auto left = be32(bytes(first) + 36);
  std::string page;
  // Free pages may still hold deleted rows, which a scan would bring back. The set also ends the
  // loop when the chain returns to a trunk already seen; what was collected before an early exit
  // stays in use.
  while (trunk != 0 && left > 0 && free_.size() < page_count_ && !free_.count(trunk)) {
    if (!read(trunk, page)) return;
    free_.insert(trunk);
    --left;
    const auto* p = bytes(page);
    const auto leaves = be32(p + 4);
    if (leaves > (usable_ - 8) / 4) return;
    for (std::uint32_t i = 0; i < leaves && left > 0; ++i, --left) {
      const auto leaf = be32(p + 8 + 4 * i);
      if (leaf == 0 || leaf > page_count_) return;
      free_.insert(leaf);
    }
    trunk = be32(p);
  }
}

namespace {

// The cell's payload: on its page, or gathered from its overflow chain into
// `keep`; false when any part of it lies outside what can be read.
bool gather_payload(const PageImage& image, const std::string& page, std::size_t at,
                    std::uint64_t size, bool table_leaf, Keep& keep, std::string_view& out) {
  const std::uint64_t usable = image.usable_size();
  const std::uint64_t max_local = table_leaf ? usable - 35 : (usable - 12) * 64 / 255 - 23;
  const std::uint64_t min_local = (usable - 12) * 32 / 255 - 23;
  std::uint64_t local = size;
  if (size > max_local) {
    // With 4096 usable bytes, a table row of 5000 keeps 489 + 4511 % 4092 = 908 bytes here and
    // fills one overflow page with the other 4092. For 4100 the sum is 4100, above the maximum of
    // 4061, so 489 stay.
    local = min_local + (size - min_local) % (usable - 4);
    if (local > max_local) local = min_local;
  }
  if (size > std::uint64_t{image.page_count()} * usable) return false;
  if (at + local + (local < size ? 4 : 0) > usable) return false;
  if (local == size) {
    out = std::string_view(page).substr(at, local);
    return true;
  }
  auto& whole = keep.emplace_back(page, at, local);
  auto next = be32(bytes(page) + at + local);
  std::string overflow;
  std::uint32_t hops = 0;
  while (whole.size() < size) {
    // The hop count ends a chain that loops.
    if (next == 0 || ++hops > image.page_count() || !image.read(next, overflow)) return false;
    const auto take = std::min<std::uint64_t>(usable - 4, size - whole.size());
    whole.append(overflow, 4, take);
    next = be32(bytes(overflow));
  }
  out = whole;
  return true;
}

constexpr unsigned char kInteriorIndex = 0x02, kInteriorTable = 0x05, kLeafIndex = 0x0a,
                        kLeafTable = 0x0d;

// Gives the page's cells; with `strict`, stops at the first cell that cannot be
// read and answers false. `children` (interior table pages) gets the child pages.
bool page_records(const PageImage& image, std::uint32_t number, const std::string& page, Keep& keep,
                  bool strict, const RowFn& row, std::vector<std::uint32_t>* children = nullptr) {
  // Page 1 starts with the 100-byte file header, but its cell offsets still count from the start
  // of the page.
  const std::size_t start = number == 1 ? 100 : 0;
  const auto* p = bytes(page);
  const auto type = p[start];
  const bool table_interior = type == kInteriorTable && children;
  if (type != kLeafTable && type != kLeafIndex && type != kInteriorIndex && !table_interior)
    return false;
  const bool interior = type == kInteriorIndex || type == kInteriorTable;
  const std::size_t header = start + (interior ? 12 : 8);
  const auto cells = be16(p + start + 3);
  const std::size_t usable = image.usable_size();
  if (header + 2 * std::size_t{cells} > usable) return false;
  // The rightmost child stands in the page header and is listed first, so table_rows does not give
  // rows in rowid order.
  if (table_interior) children->push_back(be32(p + start + 8));
  std::string_view payload;
  Record record;
  for (std::uint32_t i = 0; i < cells; ++i) {
    std::size_t at = be16(p + header + 2 * i);
    if (at < header + 2 * std::size_t{cells} || at + (interior ? 4 : 0) >= usable) {
      if (strict) return false;
      continue;
    }
    if (table_interior) {
      children->push_back(be32(p + at));
      continue;
    }
    if (interior) at += 4;  // the left child's page number
    std::uint64_t size = 0, rowid = 0;
    std::size_t used = 0;
    bool ok = varint(p + at, usable - at, size, used);
    at += used;
    if (ok && type == kLeafTable) {
      // The rowid is read only to step past it. A column that is its alias, such as
      // cached_servers.position, therefore shows as null in the record.
      ok = varint(p + at, usable - at, rowid, used);
      at += used;
    }
    ok = ok && gather_payload(image, page, at, size, type == kLeafTable, keep, payload) &&
         decode_record(payload, record);
    if (!ok) {
      if (strict) return false;
      continue;
    }
    row(type == kLeafTable ? TreeKind::table : TreeKind::index, record);
  }
  return true;
}

// Depth of a table tree of a file of at most 2^32 pages, with room to spare.
constexpr int kMaxDepth = 40;

bool walk_table(const PageImage& image, std::uint32_t number, int depth,
                std::unordered_set<std::uint32_t>& seen, Keep& keep, const RowFn& row) {
  // A page that is free or was already visited means the tree's links are wrong; this also stops
  // cycles.
  if (depth > kMaxDepth || image.is_free(number) || !seen.insert(number).second) return false;
  // This reference is used while deeper calls add to `keep`, so Keep must not move its elements as
  // it grows.
  auto& page = keep.emplace_back();
  if (!image.read(number, page)) return false;
  std::vector<std::uint32_t> children;
  if (!page_records(image, number, page, keep, true, row, &children)) return false;
  const auto type = bytes(page)[number == 1 ? 100 : 0];
  if (type != kLeafTable && type != kInteriorTable) return false;
  for (auto child : children)
    if (!walk_table(image, child, depth + 1, seen, keep, row)) return false;
  return true;
}

}  // namespace

void each_record(const PageImage& image, std::uint32_t first, std::uint32_t last, Keep& keep,
                 const RowFn& row) {
  last = std::min(last, image.page_count());
  for (std::uint32_t n = std::max(first, 1u); n <= last; ++n) {
    if (image.is_free(n)) continue;
    // Pages stay in `keep` after the scan, so memory grows with the range.
    auto& page = keep.emplace_back();
    if (!image.read(n, page)) continue;
    page_records(image, n, page, keep, false, row);
  }
}

// Rows are handed out during the walk, before the result is known, so after false the caller has
// seen only part of the table. An index page is noticed only by its records or after them, hence
// the flag that holds such rows back.
bool table_rows(const PageImage& image, std::uint32_t root, Keep& keep,
                const std::function<void(const Record&)>& row) {
  std::unordered_set<std::uint32_t> seen;
  bool leaves_only = true;
  const bool ok = walk_table(image, root, 0, seen, keep, [&](TreeKind kind, const Record& r) {
    if (kind != TreeKind::table) leaves_only = false;
    if (leaves_only) row(r);
  });
  return ok && leaves_only;
}

}  // namespace vantrel::store::pages
