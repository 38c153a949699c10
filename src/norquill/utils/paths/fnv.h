// FNV-1a, 64 bits: the hash of the walk's remembered names (realpath.cpp)
// and of the realpath bodies' fingerprints (realpath_shapes.cpp), which
// tools/realpath_fingerprint.py computes again in Python.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nq {

inline constexpr uint64_t fnv1a_basis = 0xcbf29ce484222325ULL;

// `hash` carried on over [data, data + size).
inline uint64_t fnv1a(const void* data, size_t size, uint64_t hash = fnv1a_basis) noexcept
{
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ p[i]) * 0x100000001b3ULL;
    return hash;
}

}  // namespace nq
