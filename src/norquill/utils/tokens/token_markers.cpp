// Special-token markers (token_markers.h).
#include "tokens/token_markers.h"

#include "shared/compat.h"

#include <cstring>

namespace nq {
namespace {

// The first "<|" of [bytes, bytes + length), or null: each '<' found by
// memchr, which reads many bytes a step (texts hold few '<').
const uint8_t* find_marker(const uint8_t* bytes, size_t length) noexcept
{
    const uint8_t* end = bytes + length;
    for (const uint8_t* at = bytes; at + 1 < end; ++at) {
        at = static_cast<const uint8_t*>(std::memchr(at, '<', static_cast<size_t>(end - 1 - at)));
        if (at == nullptr)
            return nullptr;
        if (at[1] == '|')
            return at;
    }
    return nullptr;
}

// Whether the text holds `special`, an exact str (true too when its UTF-8
// cannot be had: the text then goes to tiktoken, which is always right).
bool holds(const uint8_t* bytes, size_t length, PyObject* special) noexcept
{
    Py_ssize_t size;
    const char* utf8 = PyUnicode_Check(special) ? PyUnicode_AsUTF8AndSize(special, &size) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return true;
    }
    return size == 0 || memmem(bytes, length, utf8, static_cast<size_t>(size)) != nullptr;
}

// Whether the text holds one of the special tokens that encode refuses by
// default: those of the set cached in the instance when there is one (the
// guard keeps a snapshot of its items), else the keys of _special_tokens,
// of which the set is made, walked under the dict's lock (another thread
// may change it meanwhile).
bool holds_special_token(const NativeEncoding& encoding, const uint8_t* bytes,
                         size_t length) noexcept
{
    if (encoding.cached_set) {
        PyObject* snapshot = encoding.snapshot;
        if (snapshot == nullptr)
            return true;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(snapshot); ++i)
            if (holds(bytes, length, PyTuple_GET_ITEM(snapshot, i)))
                return true;
        return false;
    }
    compat::CriticalSection section(encoding.specials);
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(encoding.specials, &position, &key, &value))
        if (holds(bytes, length, key))
            return true;
    return false;
}

}  // namespace

Markers find_markers(const NativeEncoding& encoding, const uint8_t* bytes, size_t length,
                     uint8_t** split) noexcept
{
    const uint8_t* marker = find_marker(bytes, length);
    if (marker == nullptr)
        return Markers::none;
    if (holds_special_token(encoding, bytes, length))
        return Markers::special_token;
    auto* copy = static_cast<uint8_t*>(PyMem_Malloc(length));
    if (copy == nullptr) {
        PyErr_NoMemory();
        return Markers::no_memory;
    }
    std::memcpy(copy, bytes, length);
    for (; marker != nullptr; marker = find_marker(marker + 2, bytes + length - (marker + 2)))
        copy[marker - bytes + 1] = '!';
    *split = copy;
    return Markers::broken;
}

}  // namespace nq
