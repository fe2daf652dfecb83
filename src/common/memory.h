// How much memory a run may still take: what the machine has free, what the address space
// limit leaves, and what the control group's limit leaves, whichever is least.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

// The bytes this process may still obtain: the smaller of the machine's available memory
// (MemAvailable, or all of its memory where that is not told), the address space limit
// (RLIMIT_AS) less the address space in use, and the control group's memory limit less its
// use. UINT64_MAX when nothing is known. Never fails.
uint64_t availableMemory();

// The address space each thread started beside the first reserves: its stack, of the size new
// threads get (glibc takes it from the stack limit, ulimit -s), and the 64 MiB heap arena that
// glibc's allocator reserves for a thread of its own. Never fails.
uint64_t threadAddressSpace();

// Has the system back the whole pages within `bytes` bytes from `start` with memory now, without
// changing them, where it can: so that code reading before it writes there later meets no fresh
// page, which would cost it two faults a page. Safe while another thread writes them; does
// nothing where the system cannot.
void populatePages(void* start, uint64_t bytes);

// Gives the whole pages within `bytes` bytes from `start` back to the system, where it can: they
// read as zeros from then on. For memory that nothing reads again before it is freed or written
// afresh, so that its pages are freed by the thread that asks (several at once, say) rather than
// one after another as the process ends. Does nothing where the system cannot.
void releasePages(void* start, uint64_t bytes);

// releasePages over each of the blocks, in pieces of a mebibyte shared by the processors: for
// memory that a run holds to its end, whose pages the process's exit would otherwise free one
// after another on one thread.
void releasePagesInParallel(const std::vector<std::pair<void*, uint64_t>>& blocks);

// Gives the memory freed in the heap's arenas back to the system where it can (glibc's
// malloc_trim). Does nothing where the heap is not glibc's: under AddressSanitizer glibc's heap
// holds nothing, and threads trimming it at once would set it up at once, which glibc does not
// guard. Never fails.
void trimHeap();
