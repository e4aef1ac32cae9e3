/*
 * Unpacks a ustar archive held in memory into a folder, one 512-byte header at a time. Each header
 * is checked, its name is split into steps, and the entry is written before the next header is
 * read. Links are judged by their text when written and by their resolution once all entries
 * exist. unpack_archive returns an error text, or nothing on success. A failure leaves the entries
 * written so far in place, so the caller has to remove the folder.
 */
#include "app/updates/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vantrel::app::updates {
namespace {

constexpr std::size_t kBlock = 512;

// Leading spaces are skipped and only spaces or NULs may follow the digits; a field without digits
// gives none. The text 0000644 gives 6*64 + 4*8 + 4 = 420.
std::optional<std::uint64_t> octal(std::string_view field) {
  std::uint64_t v = 0;
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  bool any = false;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    // Above this bound v * 8 would overflow; at the bound, v * 8 plus a digit of 7 is exactly
    // UINT64_MAX.
    if (v > (UINT64_MAX >> 3)) return std::nullopt;
    v = v * 8 + static_cast<std::uint64_t>(field[i] - '0');
    any = true;
  }
  for (; i < field.size(); ++i)
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  if (!any) return std::nullopt;
  return v;
}

std::string_view field(std::string_view header, std::size_t at, std::size_t len) {
  auto f = header.substr(at, len);
  auto nul = f.find('\0');
  return nul == std::string_view::npos ? f : f.substr(0, nul);
}

bool checksum_ok(std::string_view header) {
  auto stored = octal(header.substr(148, 8));
  if (!stored) return false;
  // The checksum field itself counts as eight spaces, since the sum cannot include its own value.
  // Bytes must be taken as unsigned, or a name with bytes above 127 would give another sum.
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i)
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
  return sum == *stored;
}

// The name's steps, or none when it is absolute, empty or climbs with "..".
std::optional<std::vector<std::string>> safe_steps(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> steps;
  while (!name.empty()) {
    auto slash = name.find('/');
    auto step = name.substr(0, slash);
    if (step == "..") return std::nullopt;
    // Empty and single-dot steps vanish, so ./a//b gives a and b.
    if (!step.empty() && step != ".") steps.emplace_back(step);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  if (steps.empty()) return std::nullopt;
  return steps;
}

// A link's target read from the folder holding the link: it must stay inside the archive's
// folder at every step.
bool link_stays_inside(const std::vector<std::string>& link_steps, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // Depth of the folder holding the link. For a/b/l it is 2: the target ../../x goes 1, 0, 1 and
  // passes, while ../../../x reaches -1 and is refused.
  auto depth = static_cast<long>(link_steps.size()) - 1;
  while (!target.empty()) {
    auto slash = target.find('/');
    auto step = target.substr(0, slash);
    if (step == "..") {
      if (--depth < 0) return false;
    } else if (!step.empty() && step != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return true;
}

std::string system_text(int err) { return std::strerror(err); }

// The parent folders of every entry must be real folders made by this archive: a link the
// archive made earlier must never be walked through.
std::optional<std::string> check_parents(const std::filesystem::path& into,
                                         const std::vector<std::string>& steps) {
  std::filesystem::path at = into;
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    at /= steps[i];
    // lstat reports a link as a link, where stat would report the folder behind it. The last step
    // is left out of the loop because write_entry creates it.
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) return system_text(errno);
      if (::mkdir(at.c_str(), 0755) != 0) return system_text(errno);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return "an entry lies below something that is not a folder";
  }
  return std::nullopt;
}

std::optional<std::string> write_file(const std::filesystem::path& path, std::string_view data,
                                      bool executable) {
  // O_EXCL makes a second entry of the same name fail instead of overwriting the first, and a link
  // already at this name is not followed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  executable ? 0755 : 0644);
  if (fd < 0) return system_text(errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first because close may change errno.
      int err = errno;
      ::close(fd);
      return system_text(err);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return system_text(errno);
  return std::nullopt;
}

struct Entry {
  std::vector<std::string> steps;
  char type = '0';
  std::uint64_t mode = 0;
  std::string_view data;
  std::string link;
};

std::optional<std::string> write_entry(const std::filesystem::path& into, const Entry& e) {
  if (auto bad = check_parents(into, e.steps)) return bad;
  std::filesystem::path path = into;
  for (const auto& s : e.steps) path /= s;
  switch (e.type) {
    case '0':
    case '\0':
      // Only the owner's execute bit of the archive's mode counts: 0600 gives a file of 0644 and
      // 0700 one of 0755, both before the umask.
      return write_file(path, e.data, (e.mode & 0100) != 0);
    case '5': {
      struct stat st {};
      // The folder may already exist, from an earlier entry or because check_parents made it for
      // something below it.
      if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return "a folder's name is taken by another entry";
        return std::nullopt;
      }
      if (::mkdir(path.c_str(), 0755) != 0) return system_text(errno);
      return std::nullopt;
    }
    case '2':
      if (!link_stays_inside(e.steps, e.link)) return "a link leads out of the package";
      if (::symlink(e.link.c_str(), path.c_str()) != 0) return system_text(errno);
      return std::nullopt;
    default:
      return "the package holds an entry of a kind it may not hold";
  }
}

// A link may also lead out through another link of the archive ("a" -> ".", "b" -> "a/.."):
// once everything is written, each one's full resolution must stay inside.
std::optional<std::string> check_links(const std::filesystem::path& into) {
  std::error_code ec;
  const auto root = std::filesystem::canonical(into, ec);
  if (ec) return ec.message();
  for (auto it = std::filesystem::recursive_directory_iterator(into, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    auto resolved = std::filesystem::weakly_canonical(it->path(), ec);
    if (ec) return "a link in the package cannot be followed";
    // In the example above, b passes the check by text (a goes to depth 1, ".." back to 0) but
    // resolves to the folder above root, so rel begins with "..".
    auto rel = resolved.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return "a link leads out of the package";
  }
  if (ec) return ec.message();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unpack_archive(std::string_view archive,
                                          const std::filesystem::path& into) {
  std::size_t at = 0;
  bool ended = false;
  while (at + kBlock <= archive.size()) {
    std::string_view header = archive.substr(at, kBlock);
    // One block of zeros ends the archive; whatever follows is not read.
    if (header.find_first_not_of('\0') == std::string_view::npos) {
      ended = true;
      break;
    }
    if (header.substr(257, 5) != "ustar" || !checksum_ok(header))
      return "the package is not an archive this program reads";
    Entry e;
    e.type = header[156];
    auto size = octal(header.substr(124, 12));
    auto mode = octal(header.substr(100, 8));
    if (!size || !mode) return "the package is not an archive this program reads";
    e.mode = *mode;
    std::string name(field(header, 0, 100));
    std::string prefix(field(header, 345, 155));
    if (!prefix.empty()) name = prefix + "/" + name;
    auto steps = safe_steps(name);
    // The folder itself ("./") carries nothing to write.
    if (!steps && e.type == '5' && (name == "." || name == "./")) {
      at += kBlock;
      continue;
    }
    if (!steps) return "an entry's name leads out of the package";
    e.steps = std::move(*steps);
    e.link = std::string(field(header, 157, 100));
    at += kBlock;
    // Data fills whole blocks: 700 bytes give (700 + 511) / 512 = 2 blocks, so 1024 bytes. A size
    // field of 12 octal digits stays below 2^36, so the sum cannot wrap.
    std::uint64_t padded = (*size + kBlock - 1) / kBlock * kBlock;
    if (padded > archive.size() - at) return "the package is cut short";
    e.data = archive.substr(at, static_cast<std::size_t>(*size));
    at += static_cast<std::size_t>(padded);
    if (auto bad = write_entry(into, e)) return bad;
  }
  // Without the zero block the end may have been lost, so the archive is refused even if its last
  // entry was complete.
  if (!ended) return "the package is cut short";
  return check_links(into);
}

}  // namespace vantrel::app::updates
