// Digests of byte streams and files (128-bit XXH3): what tells a part of a build that its inputs
// are those of the others. They find changed and damaged files, not forged ones.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

struct XXH3_state_s;

// A digest being formed: feed bytes in any pieces, then take the digest once.
struct Digest {
    struct StateFreer {
        void operator()(XXH3_state_s* state) const;
    };
    std::unique_ptr<XXH3_state_s, StateFreer> state;
};

// A digest with nothing fed yet. Throws Error when out of memory.
Digest newDigest();

void feedDigest(Digest& digest, const void* bytes, size_t count);
void feedDigest(Digest& digest, const std::string& text);

// The digest of everything fed, as 32 lowercase hexadecimal digits.
std::string finishDigest(const Digest& digest);

// The digest of `count` bytes, as finishDigest gives it; never fails.
std::string bytesDigest(const void* bytes, size_t count);

// Feeds the bytes of the file at `path`, read to its end. Throws Error "<path>: cannot open:
// <reason>" or "<path>: cannot read: <reason>".
void feedFile(Digest& digest, const std::string& path);

// The digest of the file at `path`; throws as feedFile.
std::string fileDigest(const std::string& path);
