// Character-level work of the normaliser; see normalise_chars.h.
#include "normalise/normalise_chars.h"

#include "normalise/plurals.h"
#include "shared/compat.h"
#include "shared/interned.h"
#include "shared/state.h"

#include <thread>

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
    return shared_if_one_char(std::move(result));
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

// The block of 256 in `slot`, allocated zeroed on first use; nullptr when
// no memory was to be had. Threads that meet an empty slot at once each
// allocate one, and the first to publish it wins: the others free theirs
// and take the winner's, whose zeroes the publication carries. Blocks are
// never freed, since readers hold no lock.
template <typename T>
T* block_in(T*& slot) noexcept
{
    T* block = compat::load_acquire(slot);
    if (block != nullptr)
        return block;
    T* made = static_cast<T*>(PyMem_RawCalloc(256, sizeof(T)));
    if (made == nullptr)
        return nullptr;
    T* first = nullptr;
    if (compat::publish(slot, first, made))
        return made;
    PyMem_RawFree(made);
    return first;
}

}  // namespace

// Asked once per code point, then remembered: the answers cannot change,
// they come from the built-in function of the interpreter's own tables. A
// byte means what it says by itself: two threads asking at once store the
// same answer.
int is_mark(Py_UCS4 ch) noexcept
{
    if (ch < 0x80)
        return 0;
    uint8_t* block = block_in(state.chars.mark_blocks[ch >> 8]);
    if (block == nullptr)
        return ask_is_mark(ch);
    uint8_t& known = block[ch & 0xff];
    uint8_t answer = compat::load_relaxed(known);
    if (answer == 0) {
        int mark = ask_is_mark(ch);
        if (mark < 0)
            return -1;
        answer = mark ? 2 : 1;
        compat::store_relaxed(known, answer);
    }
    return answer == 2;
}

CharEntry* CharTable::entry(Py_UCS4 ch) noexcept
{
    CharEntry* block = block_in(blocks[ch >> 8]);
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
// One thread is writing the entry's characters: the state that follows
// them is published once they are in.
constexpr uint8_t entry_claimed = 0xfe;

// The most code points that one entry of a table holds; an entry's seventh
// slot is spare, so that copying all seven is always in bounds.
constexpr Py_ssize_t entry_most = sizeof(CharEntry::chars) / sizeof(CharEntry::chars[0]) - 1;
constexpr Py_ssize_t entry_slots = entry_most + 1;

// Remembers traits of `ch` (see has_trait); a block that cannot be had only
// means the entry is read, or the class asked, again. Each bit means what
// it says by itself, so threads add theirs with one atomic OR each, and the
// bits derived from two of them follow once both are in.
void add_traits(Py_UCS4 ch, uint8_t traits) noexcept
{
    uint8_t* block = block_in(state.chars.trait_blocks[ch >> 8]);
    if (block == nullptr)
        return;
    uint8_t& byte = block[ch & 0xff];
    uint8_t bits = static_cast<uint8_t>(compat::or_relaxed(byte, traits) | traits);
    if (bits & lowers_to_itself) {
        uint8_t derived = static_cast<uint8_t>((bits & folds_to_itself ? kept_alone : 0) |
                                               (bits & folds_away ? dropped_alone : 0));
        if (derived != 0)
            compat::or_relaxed(byte, derived);
    }
}

// The traits of the ASCII characters, known without asking: each is kept
// (lower-cased), none dropped. Written once into the first block, U+007F
// last and published with it: its kept_alone then says that all are there.
bool ascii_traits_known() noexcept
{
    uint8_t* block = compat::load_acquire(state.chars.trait_blocks[0]);
    if (block != nullptr && (compat::load_acquire(block[0x7f]) & kept_alone) != 0)
        return true;
    block = block_in(state.chars.trait_blocks[0]);
    if (block == nullptr)
        return false;
    for (int c = 0; c < 0x80; ++c) {
        unsigned char bits = ascii::classes.bits[c];
        auto traits = static_cast<uint8_t>((bits & ascii::upper_bit ? 0 : lowers_to_itself) |
                                           folds_to_itself | classes_known |
                                           (bits & ascii::space_bit ? space_trait : 0) |
                                           (bits & ascii::word_bit ? word_trait : 0) | kept_alone);
        if (c < 0x7f)
            compat::or_relaxed(block[c], traits);
        else
            compat::or_release(block[c], traits);
    }
    return true;
}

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

// Puts what a fill made into the shared entry, unless another thread did
// first; the entry's state then. The one thread that claims the entry
// writes its characters and then publishes its state, so a reader that
// loads a usable state finds the characters in; a thread that finds the
// entry claimed waits for that state (a few stores, no call in between).
uint8_t publish_entry(CharEntry& entry, const CharEntry& made) noexcept
{
    uint8_t found = entry_unknown;
    if (compat::publish(entry.state, found, entry_claimed)) {
        for (Py_ssize_t i = 0; i < entry_slots; ++i)
            entry.chars[i] = made.chars[i];
        compat::store_release(entry.state, made.state);
        return made.state;
    }
    while (found == entry_claimed) {
        std::this_thread::yield();
        found = compat::load_acquire(entry.state);
    }
    return found;
}

// The entry for `ch` in `table`, filled by `fill` when unknown; nullptr when
// it could not be filled (the caller then takes the whole-string path). The
// fill runs on an entry of its own: threads meeting the same new code point
// each ask, and the first answer is kept (they are all the same).
template <typename Fill>
[[gnu::noinline]] const CharEntry* fill_and_lookup(CharTable& table, Py_UCS4 ch, Fill fill) noexcept
{
    CharEntry* entry = table.entry(ch);
    if (entry == nullptr)
        return nullptr;
    uint8_t known = compat::load_acquire(entry->state);
    if (known == entry_unknown || known == entry_claimed) {
        CharEntry made{};
        {
            compat::SavedError none;  // a failed fill only means "not cached"
            if (fill(ch, made) < 0)
                return nullptr;
        }
        known = publish_entry(*entry, made);
    }
    return known == entry_unusable ? nullptr : entry;
}

// Whether an entry's state says its characters are in (1 to 7: one more
// than their count).
inline bool usable_state(uint8_t state) noexcept { return state >= 1 && state <= 7; }

// The same, the entries already known read in line.
template <typename Fill>
inline const CharEntry* lookup(CharTable& table, Py_UCS4 ch, Fill fill) noexcept
{
    if (const CharEntry* block = compat::load_acquire(table.blocks[ch >> 8])) {
        const CharEntry& entry = block[ch & 0xff];
        if (usable_state(compat::load_acquire(entry.state)))
            return &entry;
    }
    return fill_and_lookup(table, ch, fill);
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
    if (entry.state == 2 && entry.chars[0] == ch)
        add_traits(ch, lowers_to_itself);
    return 0;
}

// Builds no list nor any other object that the garbage collector tracks, so
// that filling an entry can never start a collection (and its finalisers)
// in the middle of a normalize_term step.
int fill_fold(Py_UCS4 ch, CharEntry& entry) noexcept
{
    Ref character = steal(PyUnicode_FromOrdinal(static_cast<int>(ch)));
    Ref decomposed =
        character ? call(state.trusted.normalize, interned.nfd, character.get()) : Ref();
    if (!decomposed)
        return -1;
    Py_UCS4 kept[entry_most];
    Py_ssize_t count = 0;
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
        if (combining_class != 0 || count == entry_most) {
            entry.state = entry_unusable;
            return 0;
        }
        kept[count++] = part;
    }
    for (Py_ssize_t i = 0; i < count; ++i)
        entry.chars[i] = kept[i];
    entry.state = static_cast<uint8_t>(1 + count);
    if (count == 1 && kept[0] == ch)
        add_traits(ch, folds_to_itself);
    else if (count == 0)
        add_traits(ch, folds_away);
    return 0;
}

}  // namespace

uint8_t learn_classes(Py_UCS4 ch) noexcept
{
    uint8_t traits = static_cast<uint8_t>(classes_known | (is_space(ch) ? space_trait : 0) |
                                          (is_word(ch) ? word_trait : 0));
    add_traits(ch, traits);
    return traits;
}

bool CodePoints::grow(Py_ssize_t needed) noexcept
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

namespace {

// The code points that step 1 makes of one character of the term: the
// character alone (ASCII, or one that lowers to itself) or its entry of the
// lower-case table.
struct Lowered {
    const Py_UCS4* chars;
    Py_ssize_t count;
    Py_UCS4 alone;
};

// False for "take the whole-string path".
template <typename Char>
[[gnu::always_inline]] inline bool lower_one(const Char* data, Py_ssize_t i, Lowered& out) noexcept
{
    Py_UCS4 ch = data[i];
    if (ch < 0x80 || has_trait(state.chars, ch, lowers_to_itself)) {
        out.alone = ch < 0x80 ? ascii::lower(static_cast<Py_UCS1>(ch)) : ch;
        out.chars = &out.alone;
        out.count = 1;
        return true;
    }
    const CharEntry* entry = lookup(state.chars.lower, ch, fill_lower);
    if (entry == nullptr)
        return false;
    out.chars = entry->chars;
    out.count = chars_in(entry);
    return true;
}

// \w of one code point, its class remembered beyond ASCII.
inline bool is_word_known(Py_UCS4 ch) noexcept
{
    return ch < 0x80 ? (ascii::classes.bits[ch] & ascii::word_bit) != 0
                     : (char_classes(state.chars, ch) & word_trait) != 0;
}

// Where the edge strip of step 2 cuts the lower-cased term, found from the
// term's two ends: only the characters passed over are lower-cased here.
// False for "take the whole-string path".
template <typename Char>
bool find_edges(const Char* data, Span span, FoldPlan& plan) noexcept
{
    plan.empty = true;
    Lowered lowered;
    Py_ssize_t i = span.begin;
    for (; i < span.end; ++i) {
        if (!lower_one(data, i, lowered))
            return false;
        Py_ssize_t k = 0;
        while (k < lowered.count && !is_word_known(lowered.chars[k]))
            ++k;
        if (k < lowered.count) {
            plan.first = i;
            plan.first_from = k;
            break;
        }
    }
    if (i == span.end)
        return true;
    for (Py_ssize_t j = span.end - 1;; --j) {
        if (!lower_one(data, j, lowered))
            return false;
        Py_ssize_t k = lowered.count;
        while (k > 0 && !is_word_known(lowered.chars[k - 1]))
            --k;
        if (k > 0) {
            plan.last = j;
            plan.last_to = k;
            break;
        }
    }
    plan.empty = false;
    return true;
}

// Step 3 on lowered.chars[from, to): each code point kept goes to `visit`.
// `changed` is set unless each of them is the character `ch` itself.
template <bool track, typename Visit>
[[gnu::always_inline]] inline bool fold_lowered(Py_UCS4 ch, const Lowered& lowered, Py_ssize_t from,
                                                Py_ssize_t to, bool& changed, Visit& visit) noexcept
{
    if constexpr (track)
        changed |= lowered.count != 1 || lowered.chars[0] != ch || from != 0 || to != 1;
    for (Py_ssize_t k = from; k < to; ++k) {
        Py_UCS4 low = lowered.chars[k];
        if (low < 0x80 || has_trait(state.chars, low, folds_to_itself)) {
            visit(low, true);
            continue;
        }
        const CharEntry* entry = lookup(state.chars.fold, low, fill_fold);
        if (entry == nullptr)
            return false;
        if constexpr (track)
            changed |= chars_in(entry) != 1 || entry->chars[0] != low;
        for (Py_ssize_t m = 0, n = chars_in(entry); m < n; ++m)
            visit(entry->chars[m], true);
    }
    return true;
}

// Steps 1 to 3 between the edges of `plan`, each code point of the result
// to `visit` in order; `changed` as fold_lowered() sets it. False for "take
// the whole-string path", which only a first walk can meet: it leaves every
// entry it passed known.
template <bool track, typename Char, typename Visit>
[[gnu::always_inline]] inline bool walk_fold(const Char* data, const FoldPlan& plan, bool& changed,
                                             Visit visit) noexcept
{
    Lowered lowered;
    if (!lower_one(data, plan.first, lowered))
        return false;
    Py_UCS4 first = data[plan.first];
    if (plan.first == plan.last)
        return fold_lowered<track>(first, lowered, plan.first_from, plan.last_to, changed, visit);
    if (!fold_lowered<track>(first, lowered, plan.first_from, lowered.count, changed, visit))
        return false;
    // Most characters come out of both steps as themselves (ASCII: lower
    // case) or as nothing: one byte of the trait table tells, and no branch
    // depends on which, nor on the script.
    for (Py_ssize_t i = plan.first + 1; i < plan.last; ++i) {
        Py_UCS4 ch = data[i];
        const uint8_t traits = trait_byte(state.chars, ch);
        if (traits & (kept_alone | dropped_alone)) {
            const Py_UCS4 low = ch | (traits & lowers_to_itself ? 0 : 0x20);
            const bool kept = (traits & kept_alone) != 0;
            if constexpr (track)
                changed |= (low != ch) | !kept;
            visit(low, kept);
            continue;
        }
        if (!lower_one(data, i, lowered) ||
            !fold_lowered<track>(ch, lowered, 0, lowered.count, changed, visit))
            return false;
    }
    return lower_one(data, plan.last, lowered) &&
           fold_lowered<track>(data[plan.last], lowered, 0, plan.last_to, changed, visit);
}

// Steps 1 to 3 of a term of ordinary length in one walk, into `out`:
// what it holds is the result. 1 done, 0 the whole-string path, -1 no
// memory (raised).
template <typename Char>
int fold_of(const Char* data, Span span, CodePoints& out) noexcept
{
    FoldPlan plan;
    if (!find_edges(data, span, plan))
        return 0;
    if (plan.empty)
        return 1;
    // Room for the term as long as it is; the rare character that steps 1
    // and 3 make longer grows it.
    Py_ssize_t room = plan.last - plan.first + 1 + entry_slots;
    Py_UCS4* base = out.reserve(room);
    if (base == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    Py_ssize_t count = 0;
    bool failed = false;
    bool changed = false;  // not tracked: the caller compares
    bool walked = walk_fold<false>(data, plan, changed, [&](Py_UCS4 ch, bool kept) {
        if (count == room) [[unlikely]] {
            out.set_size(count);
            Py_UCS4* grown = failed ? nullptr : out.reserve(room);
            if (grown == nullptr) {
                failed = true;
                count = 0;  // what is written is dropped: no room is needed
                return;
            }
            base = grown - count;
            room += count;
        }
        base[count] = ch;
        count += kept;
    });
    if (failed) {
        PyErr_NoMemory();
        return -1;
    }
    if (!walked)
        return 0;
    out.set_size(count);
    return 1;
}

// Steps 1 to 3 (and step 5 with `rules`) of a long term in one walk,
// written straight into a str as wide and as long as the term: while no
// character grows, nor leaves the term's width, that str holds the result
// and is then cut (or narrowed) to it. 1 done, 0 take the planned way or
// the whole-string path (nothing made, nothing raised), -1 failed.
template <typename Char>
int fold_direct_of(PyObject* term, const Char* data, Span span, bool rules, Ref& key) noexcept
{
    FoldPlan plan;
    if (!find_edges(data, span, plan))
        return 0;
    if (plan.empty) {
        key = borrow(interned.empty);
        return 1;
    }
    constexpr Py_UCS4 widest_of_kind = sizeof(Char) == 1   ? 0xff
                                       : sizeof(Char) == 2 ? 0xffff
                                                           : 0x10ffff;
    constexpr Py_UCS4 least_of_kind = sizeof(Char) == 1   ? 0x80
                                      : sizeof(Char) == 2 ? 0x100
                                                          : 0x10000;
    Py_ssize_t room = plan.last - plan.first + 1;
    Ref made = steal(PyUnicode_New(room, widest_of_kind));
    if (!made)
        return -1;
    Char* out = static_cast<Char*>(PyUnicode_DATA(made.get()));
    Py_ssize_t count = 0;
    Py_UCS4 maxchar = 0;
    Py_UCS4 tail[4] = {};
    const Py_ssize_t length = PyUnicode_GET_LENGTH(term);
    bool changed = plan.first != 0 || plan.last != length - 1;
    // A code point not kept is written where the next one goes. Once the
    // str is too short or too narrow, room is -1 and nothing more is written.
    bool walked = walk_fold<true>(data, plan, changed, [&](Py_UCS4 ch, bool kept) {
        if (count >= room || ch > widest_of_kind) [[unlikely]] {
            room = -1;
            return;
        }
        out[count] = static_cast<Char>(ch);
        const Py_UCS4 counted = kept ? ch : 0;
        maxchar = counted > maxchar ? counted : maxchar;
        tail[count & 3] = ch;
        count += kept;
    });
    // A result as short as a key of IRREGULAR_PLURALS goes the planned way,
    // which looks it up.
    if (!walked || room < 0 || (rules && count <= 16))
        return 0;
    PluralRule rule = {0, "", 0};
    if (rules) {
        rule = plural_rule(count, [&tail](Py_ssize_t i) { return tail[i & 3]; });
        if (rule.cut == 0 && !changed) {
            key = borrow(term);
            return 1;
        }
    }
    const Py_ssize_t keep = count - rule.cut;
    for (Py_ssize_t i = 0; i < rule.suffix_length; ++i)  // within: a suffix is shorter than its cut
        out[keep + i] = static_cast<unsigned char>(rule.suffix[i]);
    const Py_ssize_t size = keep + rule.suffix_length;
    if (size == 0) {
        key = borrow(interned.empty);
        return 1;
    }
    // What is cut is ASCII: the widest kept code point is the result's
    // unless all of them are ASCII.
    const Py_UCS4 widest = keep != 0 && maxchar > 0x7f ? maxchar : 0x7f;
    if (widest < least_of_kind) {
        key = steal(PyUnicode_FromKindAndData(sizeof(Char), out, size));
        return key ? 1 : -1;
    }
    // Still a new str that nothing else holds: cut in place. A failed
    // resize leaves it where it was, still ours.
    PyObject* text = made.release();
    int resized = PyUnicode_Resize(&text, size);
    made = steal(text);
    if (resized < 0)
        return -1;
    key = shared_if_one_char(std::move(made));
    return 1;
}

template <typename Char>
bool plan_fold_of(const Char* data, Py_ssize_t length, Span span, FoldPlan& plan) noexcept
{
    if (!find_edges(data, span, plan))
        return false;
    plan.length = 0;
    plan.maxchar = 0;
    plan.unchanged = false;
    if (plan.empty)
        return true;
    Py_ssize_t count = 0;
    Py_UCS4 maxchar = 0;
    Py_UCS4 tail[4] = {};
    bool changed = plan.first != 0 || plan.last != length - 1;
    // A code point not kept is written where the next one goes: it is
    // overwritten, or lies past the end.
    bool walked = walk_fold<true>(data, plan, changed, [&](Py_UCS4 ch, bool kept) {
        const Py_UCS4 counted = kept ? ch : 0;
        maxchar = counted > maxchar ? counted : maxchar;
        tail[count & 3] = ch;
        count += kept;
    });
    if (!walked)
        return false;
    plan.length = count;
    plan.maxchar = maxchar;
    plan.unchanged = !changed;
    for (int k = 0; k < 4; ++k)
        plan.tail[k] = tail[k];
    return true;
}

// The first `keep` code points of the result into `out`.
template <typename Char, typename Out>
void write_fold_of(const Char* data, const FoldPlan& plan, Out* out, Py_ssize_t keep) noexcept
{
    if (plan.empty || keep == 0)
        return;
    Py_ssize_t count = 0;
    bool changed = false;
    (void)walk_fold<false>(data, plan, changed, [&](Py_UCS4 ch, bool kept) {
        if (count < keep) {
            out[count] = static_cast<Out>(ch);
            count += kept;
        }
    });
}

template <typename Out>
void write_fold_as(PyObject* term, const FoldPlan& plan, Out* out, Py_ssize_t keep) noexcept
{
    switch (PyUnicode_KIND(term)) {
    case PyUnicode_1BYTE_KIND:
        write_fold_of(PyUnicode_1BYTE_DATA(term), plan, out, keep);
        break;
    case PyUnicode_2BYTE_KIND:
        write_fold_of(PyUnicode_2BYTE_DATA(term), plan, out, keep);
        break;
    default:
        write_fold_of(PyUnicode_4BYTE_DATA(term), plan, out, keep);
        break;
    }
}

}  // namespace

int fold_into(PyObject* term, Span span, CodePoints& out) noexcept
{
    if (state.trusted.combining == nullptr || !ascii_traits_known())
        return 0;
    switch (PyUnicode_KIND(term)) {
    case PyUnicode_1BYTE_KIND:
        return fold_of(PyUnicode_1BYTE_DATA(term), span, out);
    case PyUnicode_2BYTE_KIND:
        return fold_of(PyUnicode_2BYTE_DATA(term), span, out);
    default:
        return fold_of(PyUnicode_4BYTE_DATA(term), span, out);
    }
}

int fold_direct(PyObject* term, Span span, bool rules, Ref& key) noexcept
{
    if (state.trusted.combining == nullptr || !ascii_traits_known())
        return 0;
    switch (PyUnicode_KIND(term)) {
    case PyUnicode_1BYTE_KIND:
        return fold_direct_of(term, PyUnicode_1BYTE_DATA(term), span, rules, key);
    case PyUnicode_2BYTE_KIND:
        return fold_direct_of(term, PyUnicode_2BYTE_DATA(term), span, rules, key);
    default:
        return fold_direct_of(term, PyUnicode_4BYTE_DATA(term), span, rules, key);
    }
}

bool plan_fold(PyObject* term, Span span, FoldPlan& plan) noexcept
{
    if (state.trusted.combining == nullptr || !ascii_traits_known())
        return false;
    Py_ssize_t length = PyUnicode_GET_LENGTH(term);
    switch (PyUnicode_KIND(term)) {
    case PyUnicode_1BYTE_KIND:
        return plan_fold_of(PyUnicode_1BYTE_DATA(term), length, span, plan);
    case PyUnicode_2BYTE_KIND:
        return plan_fold_of(PyUnicode_2BYTE_DATA(term), length, span, plan);
    default:
        return plan_fold_of(PyUnicode_4BYTE_DATA(term), length, span, plan);
    }
}

void write_fold(PyObject* term, const FoldPlan& plan, Py_UCS4* out, Py_ssize_t keep) noexcept
{
    write_fold_as(term, plan, out, keep);
}

Ref make_fold(PyObject* term, const FoldPlan& plan, Py_ssize_t keep, const char* suffix,
              Py_ssize_t suffix_length) noexcept
{
    Py_ssize_t size = keep + suffix_length;
    if (size == 0)
        return borrow(interned.empty);
    // What is cut (by step 5) is ASCII: the widest kept code point is the
    // result's unless all of them are ASCII.
    Py_UCS4 widest = keep != 0 && plan.maxchar > 0x7f ? plan.maxchar : 0x7f;
    Ref result = steal(PyUnicode_New(size, widest));
    if (!result)
        return {};
    PyObject* text = result.get();
    void* data = PyUnicode_DATA(text);
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
        write_fold_as(term, plan, static_cast<Py_UCS1*>(data), keep);
        break;
    case PyUnicode_2BYTE_KIND:
        write_fold_as(term, plan, static_cast<Py_UCS2*>(data), keep);
        break;
    default:
        write_fold_as(term, plan, static_cast<Py_UCS4*>(data), keep);
        break;
    }
    for (Py_ssize_t i = 0; i < suffix_length; ++i)
        PyUnicode_WRITE(PyUnicode_KIND(text), data, keep + i, static_cast<Py_UCS4>(suffix[i]));
    return shared_if_one_char(std::move(result));
}

Ref fold_by_table(PyObject* term) noexcept
{
    Span span = strip_span(term);
    if (span.end - span.begin <= long_fold) {
        CodePoints folded;
        if (fold_into(term, span, folded) <= 0)
            return {};
        return folded.make_str(0, folded.size());
    }
    Ref key;
    int done = fold_direct(term, span, false, key);
    if (done != 0)
        return key;
    FoldPlan plan;
    if (!plan_fold(term, span, plan))
        return {};
    return make_fold(term, plan, plan.length, "", 0);
}

const CharEntry* lower_entry(Py_UCS4 ch) noexcept
{
    return lookup(state.chars.lower, ch, fill_lower);
}

const CharEntry* fold_entry(Py_UCS4 ch) noexcept { return lookup(state.chars.fold, ch, fill_fold); }

namespace {

// One code point of the character tables as a single code point below 256,
// or -1.
int single_narrow(const CharEntry* entry) noexcept
{
    if (entry == nullptr || chars_in(entry) != 1 || entry->chars[0] > 0xff)
        return -1;
    return static_cast<int>(entry->chars[0]);
}

}  // namespace

const NarrowTables* make_latin1_tables() noexcept
{
    int8_t& made = state.chars.latin1_made;
    int8_t now = compat::load_acquire(made);
    if (now == 0) {
        // Made apart, then copied in by the one thread that claims the
        // tables and published as made once every entry is in; a thread
        // that finds them claimed takes the per-code-point path this time.
        NarrowTables tables;
        int8_t outcome = 1;
        for (Py_UCS4 ch = 0; ch < 256 && outcome == 1; ++ch) {
            int once =
                ch < 0x80 ? ascii::lower(static_cast<Py_UCS1>(ch)) : single_narrow(lower_entry(ch));
            int twice = once < 0x80 ? once : single_narrow(lower_entry(static_cast<Py_UCS4>(once)));
            int key = twice < 0x80 ? twice : single_narrow(fold_entry(static_cast<Py_UCS4>(twice)));
            // normalize_term lower-cases a word once, extract_concepts twice
            // (the query, then the word): one table serves both only while
            // the second changes nothing.
            if (once < 0 || twice != once || key < 0) {
                outcome = -1;
                break;
            }
            tables.space[ch] = Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(once));
            tables.word[ch] = is_word(static_cast<Py_UCS4>(once));
            tables.lowered[ch] = static_cast<Py_UCS1>(once);
            tables.key[ch] = static_cast<Py_UCS1>(key);
        }
        now = 0;
        if (compat::publish(made, now, latin1_claimed)) {
            if (outcome == 1)
                state.chars.latin1 = tables;
            compat::store_release(made, outcome);
            now = outcome;
        }
    }
    return now == 1 ? &state.chars.latin1 : nullptr;
}

}  // namespace nq
