// Whether this build runs under AddressSanitizer, whose allocator and crash handlers replace
// the system's: TILEMAP_ADDRESS_SANITIZER is 1 there, 0 elsewhere (GCC and Clang alike).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define TILEMAP_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TILEMAP_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef TILEMAP_ADDRESS_SANITIZER
#define TILEMAP_ADDRESS_SANITIZER 0
#endif
