/*
 * Wraps xxHash's streaming state in an owning Digest: newDigest prepares it, feedDigest and
 * feedFile add bytes, and finishDigest reads the result. One-shot and streamed digests share
 * hashText, so equal bytes give equal text either way.
 */
#include "pipeline/digest.h"

#include <xxhash.h>

#include <cerrno>
#include <cstdio>

#include "common/error.h"
#include "common/input_file.h"

// Memory from XXH3_createState must go back through XXH3_freeState, not delete.
void Digest::StateFreer::operator()(XXH3_state_s* state) const {
    XXH3_freeState(state);
}

Digest newDigest() {
    Digest digest;
    digest.state.reset(XXH3_createState());
    // A created state is not ready for use: it must be reset before the first update.
    if (!digest.state || XXH3_128bits_reset(digest.state.get()) != XXH_OK) {
        failPlain("out of memory", "a digest's state");
    }
    return digest;
}

void feedDigest(Digest& digest, const void* bytes, size_t count) {
    XXH3_128bits_update(digest.state.get(), bytes, count);
}

void feedDigest(Digest& digest, const std::string& text) {
    feedDigest(digest, text.data(), text.size());
}

namespace {

std::string hashText(XXH128_hash_t hash) {
    // 32 digits and the terminating zero. The padding to 16 digits keeps leading zeros, so the
    // length never varies.
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(hash.high64),
                  static_cast<unsigned long long>(hash.low64));
    return text;
}

}  // namespace

std::string finishDigest(const Digest& digest) {
    return hashText(XXH3_128bits_digest(digest.state.get()));
}

std::string bytesDigest(const void* bytes, size_t count) {
    return hashText(XXH3_128bits(bytes, count));
}

void feedFile(Digest& digest, const std::string& path) {
    InputFile file = openInput(path);
    // 128 KiB kept off the stack, one buffer per thread so that threads can digest files at once.
    static thread_local char buffer[1 << 17];
    for (;;) {
        size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
        feedDigest(digest, buffer, got);
        // A short read means the end or an error, which only ferror tells apart. An empty file
        // ends here with 0 bytes fed.
        if (got < sizeof buffer) {
            if (std::ferror(file.get())) {
                failSystem(path, "cannot read", errno);
            }
            return;
        }
    }
}

std::string fileDigest(const std::string& path) {
    Digest digest = newDigest();
    feedFile(digest, path);
    return finishDigest(digest);
}
