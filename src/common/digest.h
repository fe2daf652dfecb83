// SHA-256 digests of byte streams and files: what tells a part of a build that its inputs are
// those of the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A digest being formed: feed bytes in any pieces, then take the digest once.
struct Digest {
    uint32_t state[8];
    uint64_t length = 0;  // bytes fed so far
    uint8_t block[64];
    size_t filled = 0;  // bytes of `block` in use
};

// A digest with nothing fed yet.
Digest newDigest();

void feedDigest(Digest& digest, const void* bytes, size_t count);
void feedDigest(Digest& digest, const std::string& text);

// The SHA-256 of everything fed, as 64 lowercase hexadecimal digits. Leaves `digest` spent.
std::string finishDigest(Digest& digest);

// Feeds the bytes of the file at `path`, read to its end. Throws Error "<path>: cannot open:
// <reason>" or "<path>: cannot read: <reason>".
void feedFile(Digest& digest, const std::string& path);

// The SHA-256 of the file at `path`; throws as feedFile.
std::string fileDigest(const std::string& path);
