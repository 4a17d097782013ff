// The CPU budget of the worker pool: how many threads the environment asks
// for, else how many CPUs the process may use (its affinity, limited by its
// cgroup v1/v2 CPU quota). Read once, when the pool is created.
//
// Tested by tests/pool/cpu_budget_test.cc.
#include "pool/cpu_budget.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace qel::pool {
namespace {

// More threads than this are never started, whatever the environment asks.
constexpr size_t kMaxThreads = 65535;

// A whole string of ASCII digits, optionally after one "+", that fits in a
// size_t. Anything else (empty, a sign of "-", blanks, trailing letters, a
// value too large) is not a number.
std::optional<size_t> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  size_t value = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<size_t> parse_env(const char* value) {
  if (value == nullptr) return std::nullopt;
  return parse_decimal(value);
}

// The number of CPUs in this process's affinity mask, 0 if it cannot be read.
// The kernel refuses a mask shorter than its own (EINVAL), so the buffer grows
// until it fits; this is what makes machines with more than 1024 CPUs work.
size_t affinity_cpus() {
  using Word = unsigned long;
  constexpr size_t kWordBits = std::numeric_limits<Word>::digits;
  for (size_t cpus = 1024; cpus <= (size_t{1} << 22); cpus *= 2) {
    std::vector<Word> mask(cpus / kWordBits);
    if (::sched_getaffinity(0, mask.size() * sizeof(Word),
                            reinterpret_cast<cpu_set_t*>(mask.data())) == 0) {
      size_t count = 0;
      for (Word w : mask) count += static_cast<size_t>(std::popcount(w));
      return count;
    }
    if (errno != EINVAL) return 0;
  }
  return 0;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)),
                      std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

std::string_view trim_blanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n";
  size_t begin = s.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kBlanks);
  return s.substr(begin, end - begin + 1);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

bool has_option(std::string_view list, std::string_view option) {
  for (std::string_view item : split(list, ','))
    if (item == option) return true;
  return false;
}

// The kernel writes blanks, tabs, newlines and backslashes in mountinfo paths
// as three-digit octal escapes ("\040" for a blank).
std::string unescape_mount_path(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      bool octal = true;
      int value = 0;
      for (size_t k = 1; k <= 3; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '7') {
          octal = false;
          break;
        }
        value = value * 8 + (c - '0');
      }
      if (octal && value <= 0xff) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

enum class CgroupVersion { kV1, kV2 };

struct CgroupMembership {
  CgroupVersion version;
  std::string path;  // As /proc/self/cgroup gives it, starting with "/".
};

// The process's cgroup for the cpu controller. A v1 hierarchy that names the
// "cpu" controller wins over the v2 line: on a hybrid system the v2 tree
// exists too, but the cpu controller is attached to the v1 one.
std::optional<CgroupMembership> own_cgroup(const std::string& proc_root) {
  std::optional<std::string> content = read_file(proc_root + "/proc/self/cgroup");
  if (!content) return std::nullopt;
  std::optional<CgroupMembership> v2;
  for (std::string_view line : split(*content, '\n')) {
    // "hierarchy-id:controllers:path"; the path itself may hold ':'.
    size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view id = line.substr(0, first);
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    if (path.empty() || path.front() != '/') continue;
    if (controllers.empty()) {
      if (id == "0" && !v2) v2 = CgroupMembership{CgroupVersion::kV2, std::string(path)};
    } else if (has_option(controllers, "cpu")) {
      return CgroupMembership{CgroupVersion::kV1, std::string(path)};
    }
  }
  return v2;
}

// The directory of the process's cgroup, and the mount point above which its
// ancestors stop being visible, both with `fs_root` in front.
struct CgroupDir {
  std::string mount_point;
  std::string dir;
};

// Finds, in /proc/self/mountinfo, the mount of the cgroup filesystem that
// holds `group`. Mountinfo fields: id, parent id, major:minor, root, mount
// point, mount options, optional fields, "-", fstype, source, super options.
// A mount whose root is not an ancestor of the group (a bind mount of some
// other subtree) cannot show the group and is passed over.
std::optional<CgroupDir> locate_cgroup(const CgroupMembership& group,
                                       const std::string& proc_root,
                                       const std::string& fs_root) {
  std::optional<std::string> content = read_file(proc_root + "/proc/self/mountinfo");
  if (!content) return std::nullopt;
  for (std::string_view line : split(*content, '\n')) {
    std::vector<std::string_view> fields = split(line, ' ');
    auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    if (dash == fields.end() || fields.end() - dash < 4 ||
        dash - fields.begin() < 6) {
      continue;
    }
    std::string_view fstype = dash[1];
    std::string_view super_options = dash[3];
    if (group.version == CgroupVersion::kV2) {
      if (fstype != "cgroup2") continue;
    } else if (fstype != "cgroup" || !has_option(super_options, "cpu")) {
      continue;
    }
    std::string root = unescape_mount_path(fields[3]);
    std::string mount_point = unescape_mount_path(fields[4]);
    std::string_view relative = group.path;
    if (root != "/") {
      if (relative.substr(0, root.size()) != root ||
          (relative.size() > root.size() && relative[root.size()] != '/')) {
        continue;
      }
      relative.remove_prefix(root.size());
    }
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    while (mount_point.size() > 1 && mount_point.back() == '/') mount_point.pop_back();
    CgroupDir found;
    found.mount_point = fs_root + mount_point;
    found.dir = found.mount_point;
    if (!relative.empty()) {
      if (found.dir.empty() || found.dir.back() != '/') found.dir += '/';
      found.dir += relative;
    }
    return found;
  }
  return std::nullopt;
}

// Whole CPUs that `quota` microseconds per `period` allow: rounded down, as a
// fractional CPU cannot host a whole thread, but never below one.
size_t quota_cpus(size_t quota, size_t period) {
  return std::max<size_t>(quota / period, 1);
}

// The limit that one cgroup directory sets, if any. Unreadable or malformed
// files set none.
std::optional<size_t> directory_limit(CgroupVersion version, const std::string& dir) {
  if (version == CgroupVersion::kV2) {
    // "max 100000" or "<quota> <period>".
    std::optional<std::string> content = read_file(dir + "/cpu.max");
    if (!content) return std::nullopt;
    std::string_view text = trim_blanks(*content);
    text = text.substr(0, text.find('\n'));
    std::vector<std::string_view> parts = split(text, ' ');
    if (parts.size() != 2 || parts[0] == "max") return std::nullopt;
    std::optional<size_t> quota = parse_decimal(parts[0]);
    std::optional<size_t> period = parse_decimal(parts[1]);
    if (!quota || !period || *period == 0) return std::nullopt;
    return quota_cpus(*quota, *period);
  }
  // v1: a quota of -1 means no limit, which does not parse as unsigned.
  std::optional<std::string> quota_text = read_file(dir + "/cpu.cfs_quota_us");
  std::optional<std::string> period_text = read_file(dir + "/cpu.cfs_period_us");
  if (!quota_text || !period_text) return std::nullopt;
  std::optional<size_t> quota = parse_decimal(trim_blanks(*quota_text));
  std::optional<size_t> period = parse_decimal(trim_blanks(*period_text));
  if (!quota || !period || *period == 0) return std::nullopt;
  return quota_cpus(*quota, *period);
}

// The CPU count that the cgroup quota allows, or nullopt when no quota
// applies or none can be found. A quota on an ancestor limits the process as
// much as one on its own group (a container's quota often sits a level or two
// above the process), so every directory from the process's group up to the
// mount point is read and the smallest limit wins.
std::optional<size_t> cgroup_cpus(const std::string& proc_root, const std::string& fs_root) {
  std::optional<CgroupMembership> group = own_cgroup(proc_root);
  if (!group) return std::nullopt;
  std::optional<CgroupDir> where = locate_cgroup(*group, proc_root, fs_root);
  if (!where) return std::nullopt;
  std::optional<size_t> limit;
  std::string dir = where->dir;
  while (true) {
    std::optional<size_t> here = directory_limit(group->version, dir);
    if (here) limit = limit ? std::min(*limit, *here) : *here;
    if (dir.size() <= where->mount_point.size()) break;
    dir.resize(dir.rfind('/'));
  }
  return limit;
}

}  // namespace

size_t pool_size(const char* num_threads, const char* rs_num_cpus,
                 const std::function<size_t()>& available_cpus) {
  size_t count;
  std::optional<size_t> requested = parse_env(num_threads);
  if (requested && *requested > 0) {
    count = *requested;
  } else if (requested) {  // "0": as many as there are CPUs.
    count = available_cpus();
  } else if (std::optional<size_t> cpus = parse_env(rs_num_cpus); cpus && *cpus > 0) {
    // Same parser as above, "+" included; "0" is not a count here.
    count = *cpus;
  } else {
    count = available_cpus();
  }
  return std::clamp<size_t>(count, 1, kMaxThreads);
}

size_t available_cpus(const std::string& proc_root, const std::string& fs_root) {
  size_t cpus = affinity_cpus();
  if (cpus == 0) {
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    cpus = online > 0 ? static_cast<size_t>(online) : 0;
  }
  if (cpus == 0) return 1;
  std::optional<size_t> quota = cgroup_cpus(proc_root, fs_root);
  return quota ? std::min(cpus, *quota) : cpus;
}

}  // namespace qel::pool
