#include "common/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "common/parallel.h"
#include "common/sanitizer.h"

namespace {

// The first number in a file, or false when there is none ("max" is none).
bool readNumber(const std::string& path, uint64_t& number) {
    std::ifstream file(path);
    unsigned long long value = 0;
    if (!(file >> value)) {
        return false;
    }
    number = value;
    return true;
}

// MemAvailable of /proc/meminfo, in bytes.
bool machineAvailable(uint64_t& bytes) {
    std::ifstream file("/proc/meminfo");
    std::string name;
    unsigned long long kilobytes = 0;
    std::string unit;
    while (file >> name >> kilobytes) {
        std::getline(file, unit);
        if (name == "MemAvailable:") {
            bytes = uint64_t{kilobytes} * 1024;
            return true;
        }
    }
    return false;
}

// The limit of this process's control group less its use: cgroup v2, then v1.
bool cgroupLeft(uint64_t& bytes) {
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        // "0::/path" under v2, "<n>:memory:/path" under v1.
        std::string::size_type first = line.find(':');
        std::string::size_type second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        // In a container the group's own files stand at the root of the mount.
        for (const std::string& folder : {path, std::string()}) {
            uint64_t limit = 0, used = 0;
            std::string v2 = "/sys/fs/cgroup" + folder;
            std::string v1 = "/sys/fs/cgroup/memory" + folder;
            if ((controllers.empty() && readNumber(v2 + "/memory.max", limit) &&
                 readNumber(v2 + "/memory.current", used)) ||
                (controllers == "memory" && readNumber(v1 + "/memory.limit_in_bytes", limit) &&
                 readNumber(v1 + "/memory.usage_in_bytes", used))) {
                bytes = limit > used ? limit - used : 0;
                return true;
            }
        }
    }
    return false;
}

}  // namespace

uint64_t availableMemory() {
    uint64_t bytes = UINT64_MAX;
    uint64_t machine = 0;
    if (machineAvailable(machine)) {
        bytes = machine;
    } else {
        long pages = sysconf(_SC_PHYS_PAGES);
        long pageSize = sysconf(_SC_PAGESIZE);
        if (pages > 0 && pageSize > 0) {
            bytes = uint64_t(pages) * uint64_t(pageSize);
        }
    }
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        // The address space in use: the first number of /proc/self/statm, in pages.
        uint64_t pages = 0;
        long pageSize = sysconf(_SC_PAGESIZE);
        uint64_t used =
            readNumber("/proc/self/statm", pages) && pageSize > 0 ? pages * uint64_t(pageSize) : 0;
        uint64_t cap = uint64_t(limit.rlim_cur);
        bytes = std::min(bytes, cap > used ? cap - used : 0);
    }
    uint64_t group = 0;
    if (cgroupLeft(group)) {
        bytes = std::min(bytes, group);
    }
    return bytes;
}

uint64_t threadAddressSpace() {
    // glibc's default where nothing is told: an 8 MiB stack limit, the usual one.
    uint64_t stack = uint64_t{8} << 20;
#if defined(__GLIBC__)
    pthread_attr_t attributes;
    if (pthread_getattr_default_np(&attributes) == 0) {
        size_t size = 0;
        if (pthread_attr_getstacksize(&attributes, &size) == 0 && size > 0) {
            stack = size;
        }
        pthread_attr_destroy(&attributes);
    }
#endif
    // An arena's heap is reserved whole, 2 x the largest mmap threshold (32 MiB) on 64-bit
    // systems, whatever it holds.
    return stack + (uint64_t{64} << 20);
}

namespace {

// madvise on the whole pages within the range: it takes page-aligned ranges, and a page that
// the range only shares with other memory is left alone.
void adviseWholePages(void* start, uint64_t bytes, int advice) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = reinterpret_cast<uintptr_t>(start);
    const uintptr_t first = (begin + page - 1) / page * page;
    const uintptr_t last = (begin + static_cast<uintptr_t>(bytes)) / page * page;
    if (first < last) {
        madvise(reinterpret_cast<void*>(first), last - first, advice);
    }
}

}  // namespace

void populatePages(void* start, uint64_t bytes) {
#ifdef MADV_POPULATE_WRITE
    adviseWholePages(start, bytes, MADV_POPULATE_WRITE);
#else
    (void)start;
    (void)bytes;
#endif
}

void releasePages(void* start, uint64_t bytes) {
    adviseWholePages(start, bytes, MADV_DONTNEED);
}

void releasePagesInParallel(const std::vector<std::pair<void*, uint64_t>>& blocks) {
    // Pieces end at mebibyte boundaries of the address space, so that a page is never cut in
    // two between pieces (and then given back by neither): only a block's own ends are cut.
    const uintptr_t piece = uintptr_t{1} << 20;
    std::vector<std::pair<uint8_t*, uint64_t>> pieces;
    for (const auto& block : blocks) {
        const uintptr_t end = reinterpret_cast<uintptr_t>(block.first) + block.second;
        for (uintptr_t at = reinterpret_cast<uintptr_t>(block.first); at < end;) {
            const uintptr_t next = std::min(end, (at / piece + 1) * piece);
            pieces.emplace_back(reinterpret_cast<uint8_t*>(at), next - at);
            at = next;
        }
    }
    forParts(static_cast<int64_t>(pieces.size()), 1, [&](int64_t begin, int64_t end) {
        for (auto i = static_cast<size_t>(begin); i < static_cast<size_t>(end); ++i) {
            releasePages(pieces[i].first, pieces[i].second);
        }
    });
}

void trimHeap() {
#if defined(__GLIBC__) && !TILEMAP_ADDRESS_SANITIZER
    malloc_trim(0);
#endif
}
