// Character-level work of the normaliser; see normalise_chars.h.
#include "normalise_chars.h"

#include "compat.h"
#include "interned.h"
#include "state.h"

namespace nq {

Ref ascii_lower(PyObject* text, Span span) noexcept
{
    const Py_UCS1* data = PyUnicode_1BYTE_DATA(text);
    Py_ssize_t length = span.end - span.begin;
    bool changes = length != PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = span.begin; i < span.end && !changes; ++i)
        changes = data[i] >= 'A' && data[i] <= 'Z';
    if (!changes)
        return borrow(text);
    if (length == 0)
        return borrow(interned.empty);
    Ref result = steal(PyUnicode_New(length, 127));
    if (!result)
        return {};
    Py_UCS1* out = PyUnicode_1BYTE_DATA(result.get());
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS1 ch = data[span.begin + i];
        out[i] = (ch >= 'A' && ch <= 'Z') ? static_cast<Py_UCS1>(ch + ('a' - 'A')) : ch;
    }
    return result;
}

// str.lower() of an exact str.
Ref lower(PyObject* text) noexcept
{
    if (PyUnicode_IS_ASCII(text))
        return ascii_lower(text, {0, PyUnicode_GET_LENGTH(text)});
    return steal(PyObject_CallMethodNoArgs(text, interned.lower));
}

namespace {

int ask_is_mark(Py_UCS4 ch) noexcept
{
    Ref character = steal(PyUnicode_FromOrdinal(static_cast<int>(ch)));
    if (!character)
        return -1;
    Ref category = call(state.trusted.category, character.get());
    if (!category)
        return -1;
    return PyUnicode_Compare(category.get(), interned.mn) == 0;
}

}  // namespace

// Asked once per code point, then remembered: the answers cannot change,
// they come from the built-in function of the interpreter's own tables.
int is_mark(Py_UCS4 ch) noexcept
{
    if (ch < 0x80)
        return 0;
    uint8_t*& block = state.chars.mark_blocks[ch >> 8];
    if (block == nullptr) {
        block = static_cast<uint8_t*>(PyMem_RawCalloc(256, 1));
        if (block == nullptr)
            return ask_is_mark(ch);
    }
    uint8_t& known = block[ch & 0xff];
    if (known == 0) {
        int mark = ask_is_mark(ch);
        if (mark < 0)
            return -1;
        known = mark ? 2 : 1;
    }
    return known == 2;
}

CharEntry* CharTable::entry(Py_UCS4 ch) noexcept
{
    CharEntry*& block = blocks[ch >> 8];
    if (block == nullptr)
        block = static_cast<CharEntry*>(PyMem_RawCalloc(256, sizeof(CharEntry)));
    return block == nullptr ? nullptr : &block[ch & 0xff];
}

// --- per-character tables ----------------------------------------------------
//
// Lower-casing, NFD and the removal of nonspacing marks act character by
// character, with two exceptions: str.lower() treats U+03A3 GREEK CAPITAL
// LETTER SIGMA by its context, and NFD puts runs of combining characters
// (canonical combining class > 0) in canonical order. So for each code point
// the tables remember what str.lower() makes of it alone, and what NFD makes
// of it once its nonspacing marks are dropped; a code point whose
// decomposition keeps a combining character that is not a nonspacing mark is
// marked "not simple", and a term holding one (or a U+03A3) takes the
// whole-string path. Everything else comes out the same: the combining
// characters that reordering would move are exactly the ones dropped.
// The entries are asked once from str.lower and the genuine unicodedata
// functions and cannot change.

namespace {

constexpr uint8_t entry_unknown = 0;
constexpr uint8_t entry_unusable = 0xff;

// Stores `text` (an exact str) as the entry's characters if it fits.
void store(CharEntry& entry, PyObject* text) noexcept
{
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (length >= static_cast<Py_ssize_t>(sizeof entry.chars / sizeof entry.chars[0])) {
        entry.state = entry_unusable;
        return;
    }
    for (Py_ssize_t i = 0; i < length; ++i)
        entry.chars[i] = PyUnicode_READ_CHAR(text, i);
    entry.state = static_cast<uint8_t>(1 + length);
}

// The entry for `ch` in `table`, filled by `fill` when unknown; nullptr when
// it could not be filled (the caller then takes the whole-string path).
template <typename Fill>
const CharEntry* lookup(CharTable& table, Py_UCS4 ch, Fill fill) noexcept
{
    CharEntry* entry = table.entry(ch);
    if (entry == nullptr)
        return nullptr;
    if (entry->state == entry_unknown) {
        compat::SavedError none;  // a failed fill only means "not cached"
        if (fill(ch, *entry) < 0)
            return nullptr;
    }
    return entry->state == entry_unusable ? nullptr : entry;
}

int fill_lower(Py_UCS4 ch, CharEntry& entry) noexcept
{
    if (ch == 0x3a3) {  // its lower case depends on the letters around it
        entry.state = entry_unusable;
        return 0;
    }
    Ref character = steal(PyUnicode_FromOrdinal(static_cast<int>(ch)));
    Ref lowered =
        character ? steal(PyObject_CallMethodNoArgs(character.get(), interned.lower)) : Ref();
    if (!lowered)
        return -1;
    store(entry, lowered.get());
    return 0;
}

int fill_fold(Py_UCS4 ch, CharEntry& entry) noexcept
{
    Ref character = steal(PyUnicode_FromOrdinal(static_cast<int>(ch)));
    Ref decomposed =
        character ? call(state.trusted.normalize, interned.nfd, character.get()) : Ref();
    Ref kept = decomposed ? steal(PyList_New(0)) : Ref();
    if (!kept)
        return -1;
    Py_ssize_t length = PyUnicode_GET_LENGTH(decomposed.get());
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 part = PyUnicode_READ_CHAR(decomposed.get(), i);
        int mark = is_mark(part);
        if (mark < 0)
            return -1;
        if (mark)
            continue;
        Ref single = steal(PyUnicode_FromOrdinal(static_cast<int>(part)));
        Ref combining = single ? call(state.trusted.combining, single.get()) : Ref();
        if (!combining)
            return -1;
        long combining_class = PyLong_AsLong(combining.get());
        if (combining_class == -1 && PyErr_Occurred())
            return -1;
        if (combining_class != 0) {
            entry.state = entry_unusable;
            return 0;
        }
        if (PyList_Append(kept.get(), single.get()) < 0)
            return -1;
    }
    Ref folded = steal(PyUnicode_Join(interned.empty, kept.get()));
    if (!folded)
        return -1;
    store(entry, folded.get());
    return 0;
}

// A growable buffer of code points, on the stack while short.
class CodePoints {
public:
    CodePoints() noexcept = default;
    CodePoints(const CodePoints&) = delete;
    CodePoints& operator=(const CodePoints&) = delete;
    ~CodePoints()
    {
        if (data_ != inline_)
            PyMem_Free(data_);
    }

    bool push(const Py_UCS4* chars, Py_ssize_t count) noexcept
    {
        if (size_ + count > capacity_ && !grow(size_ + count))
            return false;
        for (Py_ssize_t i = 0; i < count; ++i)
            data_[size_++] = chars[i];
        return true;
    }
    bool push(Py_UCS4 ch) noexcept { return push(&ch, 1); }

    Py_UCS4 operator[](Py_ssize_t i) const noexcept { return data_[i]; }
    Py_ssize_t size() const noexcept { return size_; }

    Ref make_str(Py_ssize_t begin, Py_ssize_t end) const noexcept
    {
        return steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, data_ + begin, end - begin));
    }

private:
    bool grow(Py_ssize_t needed) noexcept
    {
        Py_ssize_t capacity = capacity_ * 2 > needed ? capacity_ * 2 : needed;
        void* grown = data_ == inline_ ? PyMem_Malloc(sizeof(Py_UCS4) * capacity)
                                       : PyMem_Realloc(data_, sizeof(Py_UCS4) * capacity);
        if (grown == nullptr)
            return false;
        if (data_ == inline_)
            for (Py_ssize_t i = 0; i < size_; ++i)
                static_cast<Py_UCS4*>(grown)[i] = inline_[i];
        data_ = static_cast<Py_UCS4*>(grown);
        capacity_ = capacity;
        return true;
    }

    Py_UCS4 inline_[128];
    Py_UCS4* data_ = inline_;
    Py_ssize_t size_ = 0;
    Py_ssize_t capacity_ = 128;
};

}  // namespace

Ref fold_by_table(PyObject* term) noexcept
{
    if (state.trusted.combining == nullptr)
        return {};
    int kind = PyUnicode_KIND(term);
    const void* data = PyUnicode_DATA(term);
    Span span = strip_span(kind, data, 0, PyUnicode_GET_LENGTH(term));

    CodePoints lowered;
    for (Py_ssize_t i = span.begin; i < span.end; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        bool ok;
        if (ch < 0x80) {
            ok = lowered.push(ch >= 'A' && ch <= 'Z' ? ch + ('a' - 'A') : ch);
        } else {
            const CharEntry* entry = lookup(state.chars.lower, ch, fill_lower);
            if (entry == nullptr)
                return {};
            ok = lowered.push(entry->chars, entry->state - 1);
        }
        if (!ok)
            return steal(PyErr_NoMemory());
    }

    Py_ssize_t begin = 0, end = lowered.size();
    while (begin < end && !is_word(lowered[begin]))
        ++begin;
    while (end > begin && !is_word(lowered[end - 1]))
        --end;

    CodePoints folded;
    for (Py_ssize_t i = begin; i < end; ++i) {
        Py_UCS4 ch = lowered[i];
        bool ok;
        if (ch < 0x80) {
            ok = folded.push(ch);
        } else {
            const CharEntry* entry = lookup(state.chars.fold, ch, fill_fold);
            if (entry == nullptr)
                return {};
            ok = folded.push(entry->chars, entry->state - 1);
        }
        if (!ok)
            return steal(PyErr_NoMemory());
    }
    return folded.make_str(0, folded.size());
}

const CharEntry* lower_entry(Py_UCS4 ch) noexcept
{
    return lookup(state.chars.lower, ch, fill_lower);
}

const CharEntry* fold_entry(Py_UCS4 ch) noexcept
{
    return lookup(state.chars.fold, ch, fill_fold);
}

}  // namespace nq
