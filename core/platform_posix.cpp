// Platform layer for POSIX systems (Linux, macOS, the BSDs): randomness, wiping, memory advice and
// the CPUs this process may use. Files are in platform_posix_file.cpp.
#ifdef HAVE_MEMSET_S
#define __STDC_WANT_LIB_EXT1__ 1
#endif
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>
#ifdef HAVE_SYS_RANDOM_H
#include <sys/random.h>
#endif
#ifdef HAVE_SCHED_GETAFFINITY
#include <sched.h>
#endif

#include "platform.h"
#include "platform_posix.h"

namespace talvik {

namespace {

constexpr std::size_t kMaxEntropyRequest = 256;  // getentropy refuses more in one call

}  // namespace

// This is the calling thread's errno, which a later library call may overwrite, so read it right
// after the failure.
int32_t last_os_error() { return errno; }

namespace platform_detail {

// A request of 600 bytes takes three calls, of 256, 256 and 88. On false, the leading part of
// `out` may already be filled and errno still holds getentropy's error.
bool system_random(uint8_t* out, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
        const std::size_t piece = std::min(n - done, kMaxEntropyRequest);
        if (retry_on_interrupt([&] { return ::getentropy(out + done, piece); }) != 0) return false;
        done += piece;
    }
    return true;
}

}  // namespace platform_detail

void secure_wipe(void* data, std::size_t size) {
    if (size == 0) return;
#if defined(HAVE_EXPLICIT_BZERO)
    ::explicit_bzero(data, size);
#elif defined(HAVE_MEMSET_S)
    ::memset_s(data, size, 0, size);
#else
    // Volatile makes each store count as an effect, so the compiler can't drop the loop when the
    // buffer isn't read again afterwards.
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) p[i] = 0;
#endif
}

void advise_huge_pages(void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kHugePageSize = 2 * 1024 * 1024;
    const auto begin = reinterpret_cast<uintptr_t>(data);
    // The start rounds up and the end rounds down, so the advice covers only whole huge pages
    // inside the buffer. With begin at 3 MiB and a size of 6 MiB, it runs from 4 MiB to 8 MiB.
    const uintptr_t first = (begin + kHugePageSize - 1) & ~(kHugePageSize - 1);
    const uintptr_t end = (begin + size) & ~(kHugePageSize - 1);
    // A buffer that holds no whole huge page ends with `end` at or below `first`; the test also
    // keeps the subtraction from wrapping. The result is ignored because this is only a hint.
    if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

// ---- CPUs this process may run on -------------------------------------------------------------

namespace platform_detail {

std::optional<int32_t> cpus_of_quota(int64_t quota, int64_t period) {
    // A quota of -1 is how cgroup v1 says "no limit"; a period of 0 would divide by zero below.
    if (quota <= 0 || period <= 0) return std::nullopt;
    // Rounds up: 150000 over 100000 gives 2 CPUs, and 50000 over 100000 still gives 1.
    const int64_t cpus = (quota + period - 1) / period;
    return static_cast<int32_t>(std::min<int64_t>(cpus, INT32_MAX));
}

std::optional<int32_t> cpus_of_cpu_max(const std::string& cpu_max) {
    std::istringstream fields(cpu_max);
    std::string quota;
    int64_t period = 0;
    // The quota is read as text first because it may be the word "max". Extraction skips newlines
    // too, so text joined from two files parses as well.
    if (!(fields >> quota >> period) || quota == "max") return std::nullopt;
    try {
        return cpus_of_quota(std::stoll(quota), period);
    } catch (const std::exception&) {  // not a number
        return std::nullopt;
    }
}

std::optional<std::string> cgroup_path_of(const std::string& proc_self_cgroup,
                                          const std::string& controller) {
    // Lines "hierarchy-id:controller,controller:path"; the unified hierarchy has none listed.
    std::istringstream lines(proc_self_cgroup);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t first = line.find(':');
        // Only the first two colons split the line, so a path that contains colons stays whole.
        // With no first colon, `second` becomes npos too and the line is skipped.
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        // The added commas make the search match whole names: "cpu" is found in ",cpu,cpuacct,"
        // but not in ",cpuset,". An empty list becomes ",,".
        const std::string listed = "," + line.substr(first + 1, second - first - 1) + ",";
        const bool wanted = controller.empty() ? listed == ",,"
                                               : listed.find("," + controller + ",") != std::string::npos;
        if (wanted) return line.substr(second + 1);
    }
    return std::nullopt;
}

}  // namespace platform_detail

namespace {

std::optional<std::string> small_file_text(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The group at `path` and those above it, up to the root of their mount.
std::vector<std::string> groups_up_from(std::string path) {
    std::vector<std::string> groups;
    while (!path.empty() && path != "/") {
        groups.push_back(path);
        // "/a/b" gives "/a/b", "/a" and then "". The root is the empty string because callers
        // append "/cpu.max" and the like directly.
        path.resize(path.rfind('/'));
    }
    groups.push_back("");
    return groups;
}

// The tightest CPU quota of this process's control groups, in CPUs.
std::optional<int32_t> cgroup_cpu_limit() {
    const std::optional<std::string> self = small_file_text("/proc/self/cgroup");
    if (!self) return std::nullopt;
    std::optional<int32_t> limit;
    // An absent value means no limit at that level and leaves the smallest one found so far.
    const auto tighten = [&limit](std::optional<int32_t> cpus) {
        if (cpus && (!limit || *cpus < *limit)) limit = cpus;
    };
    if (const auto path = platform_detail::cgroup_path_of(*self, "")) {
        for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
            // A quota on a parent group also binds the groups below it, so every level counts.
            // Levels without the file are passed over.
            for (const std::string& group : groups_up_from(*path)) {
                if (const auto max = small_file_text(mount + group + "/cpu.max")) {
                    tighten(platform_detail::cpus_of_cpu_max(*max));
                }
            }
        }
    }
    if (const auto path = platform_detail::cgroup_path_of(*self, "cpu")) {
        for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
            for (const std::string& group : groups_up_from(*path)) {
                const auto quota = small_file_text(mount + group + "/cpu.cfs_quota_us");
                const auto period = small_file_text(mount + group + "/cpu.cfs_period_us");
                if (!quota || !period) continue;
                // Version 1 keeps the two numbers in separate files; joined in the order of
                // cpu.max, they go through the same parser.
                tighten(platform_detail::cpus_of_cpu_max(*quota + " " + *period));
            }
        }
    }
    return limit;
}

// The CPUs of this process's affinity; the online ones where the system keeps none.
int32_t cpus_in_affinity() {
#ifdef HAVE_SCHED_GETAFFINITY
    // The set grows until it holds every CPU the kernel knows.
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        const bool got = ::sched_getaffinity(0, size, set) == 0;
        const int count = got ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (got) return count;
        // EINVAL means the set is smaller than the kernel's own mask, which a larger set can cure.
        // Any other error falls through to the online count.
        if (errno != EINVAL) break;
    }
#endif
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int32_t>(std::min<long>(online, INT32_MAX)) : 1;
}

}  // namespace

int32_t hardware_threads() {
    int32_t cpus = cpus_in_affinity();
    // The quota can only lower the count: 8 CPUs with a limit of 3 give 3, while 2 CPUs with a
    // limit of 4 stay at 2.
    if (const std::optional<int32_t> limit = cgroup_cpu_limit()) cpus = std::min(cpus, *limit);
    return std::max(cpus, 1);
}

}  // namespace talvik
