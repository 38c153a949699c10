// The words of a query in one walk; see query_words.h.
//
// What a word's key is, step by step, as normalize_term computes it on the
// word that query.lower().split() gives:
//   - the query is lower-cased as a whole and split on str.isspace();
//   - normalize_term strips the word (nothing to strip: split() leaves no
//     whitespace in a word) and lower-cases it again;
//   - the edge strip keeps what lies between the first and the last word
//     character (\w: the underscore and str.isalnum());
//   - NFD, nonspacing marks dropped, character by character through the
//     tables of normalise_chars;
//   - the irregular plurals (a word whose term is one of the table's keys
//     goes through normalize_term itself), then the plural rules.
// str.lower() works character by character except for U+03A3, whose lower
// case depends on the characters around it up to the first one that is not
// case-ignorable: a word holding one is lower-cased by str.lower() together
// with the separator on each side, which bounds that context as the whole
// query does. Should a separator not bound it (or a character's lower case
// be unknown), the whole query is lower-cased once and the walk goes on
// over that copy.
#include "normalise/query_words.h"

#include "function/binding.h"
#include "normalise/normalise.h"
#include "normalise/normalise_chars.h"
#include "normalise/plurals.h"
#include "normalise/trusted.h"
#include "shared/compat.h"
#include "shared/globals.h"
#include "shared/interned.h"
#include "shared/interrupt.h"
#include "shared/state.h"

#include <cstring>
#include <initializer_list>
#include <new>

namespace nq {

namespace {

constexpr Py_UCS4 capital_sigma = 0x3a3;

inline Py_UCS4 ascii_lower(Py_UCS4 ch) noexcept
{
    return ch >= 'A' && ch <= 'Z' ? ch + ('a' - 'A') : ch;
}

// Classes of all of Latin-1 (ASCII from the shared table), the rest asked
// of the interpreter once. A function-local static: the language makes the
// first threads to meet it wait until it is made (it calls nothing of the
// interpreter's that could block), and then it never changes.
struct Latin1Classes {
    bool word[256];
    bool space[256];
};

const Latin1Classes& latin1() noexcept
{
    static const Latin1Classes classes = [] {
        Latin1Classes made{};
        for (Py_UCS4 ch = 0; ch < 256; ++ch) {
            made.word[ch] = is_word(ch);
            made.space[ch] = Py_UNICODE_ISSPACE(ch);
        }
        return made;
    }();
    return classes;
}

// str.isspace() and \w of one code point.
inline bool space_char(Py_UCS4 ch, const Latin1Classes& classes) noexcept
{
    return ch < 256 ? classes.space[ch] : (char_classes(state.chars, ch) & space_trait) != 0;
}
inline bool word_char(Py_UCS4 ch, const Latin1Classes& classes) noexcept
{
    return ch < 256 ? classes.word[ch] : (char_classes(state.chars, ch) & word_trait) != 0;
}

// A table's entry for `ch` when it is already filled and usable (states 1
// to 7: one more than its length), without the call that fills it.
// Other threads fill entries meanwhile: the block and the state are read
// with acquire, as normalise_chars publishes them (state last).
inline const CharEntry* filled(const CharTable& table, Py_UCS4 ch) noexcept
{
    const CharEntry* block = compat::load_acquire(table.blocks[ch >> 8]);
    if (block == nullptr)
        return nullptr;
    const CharEntry* entry = &block[ch & 0xff];
    const uint8_t state = compat::load_acquire(entry->state);
    return state >= 1 && state <= 7 ? entry : nullptr;
}
inline const CharEntry* lower_of(Py_UCS4 ch) noexcept
{
    const CharEntry* entry = filled(state.chars.lower, ch);
    return entry != nullptr ? entry : lower_entry(ch);
}
inline const CharEntry* fold_of(Py_UCS4 ch) noexcept
{
    const CharEntry* entry = filled(state.chars.fold, ch);
    return entry != nullptr ? entry : fold_entry(ch);
}

// Whether str.lower() looks past `ch` when it decides between the two lower
// cases of a capital sigma (whether `ch` is case-ignorable): asked of
// str.lower() itself, on "A" U+03A3 ch and on "A" U+03A3 ch "A", whose sigmas
// differ exactly then. Remembered below 256, a byte each that means what it
// says alone: threads asking at once store the same answer.
// 1 yes, 0 no, -1 error.
int sigma_looks_past(Py_UCS4 ch) noexcept
{
    static signed char known[256];  // 0 unknown, 1 no, 2 yes
    const signed char answer = ch < 256 ? compat::load_relaxed(known[ch]) : 0;
    if (answer != 0)
        return answer - 1;
    Py_UCS4 probe[] = {'A', capital_sigma, ch, 'A'};
    Ref alone = steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, probe, 3));
    Ref followed = steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, probe, 4));
    Ref lowered_alone = alone ? lower(alone.get()) : Ref();
    Ref lowered_followed = followed ? lower(followed.get()) : Ref();
    if (!lowered_alone || !lowered_followed)
        return -1;
    int looks = PyUnicode_READ_CHAR(lowered_alone.get(), 1) !=
                PyUnicode_READ_CHAR(lowered_followed.get(), 1);
    if (ch < 256)
        compat::store_relaxed(known[ch], static_cast<signed char>(looks + 1));
    return looks;
}

}  // namespace

// --- the walk -----------------------------------------------------------------

QueryWords::QueryWords(PyObject* query) noexcept
    : query_(query), ascii_(PyUnicode_IS_ASCII(query)), kind_(PyUnicode_KIND(query)),
      data_(PyUnicode_DATA(query)), length_(PyUnicode_GET_LENGTH(query))
{
}

QueryWords::~QueryWords()
{
    if (buffers_ != nullptr) {
        buffers_->~Buffers();
        PyMem_Free(buffers_);
    }
}

QueryWords::Next QueryWords::next() noexcept
{
    word_.reset();
    if (ascii_)
        return next_narrow(ascii_tables);
    if (kind_ == PyUnicode_1BYTE_KIND && !lowered_ && narrow_ == nullptr && concept_steps_hold())
        narrow_ = latin1_tables();
    if (narrow_ != nullptr)
        return next_narrow(*narrow_);
    if (buffers_ == nullptr) {
        void* memory = PyMem_Malloc(sizeof(Buffers));
        if (memory == nullptr) {
            PyErr_NoMemory();
            return Next::error;
        }
        buffers_ = new (memory) Buffers;
    }
    return next_wide();
}

Ref QueryWords::make_key() const noexcept
{
    if (key_table_ == nullptr) {
        const CodePoints& chars = buffers_->key_chars;
        Ref key = steal(PyUnicode_New(key_length_, key_max_));
        if (!key)
            return {};
        PyObject* made = key.get();
        if (PyUnicode_IS_ASCII(made)) {
            Py_UCS1* to = PyUnicode_1BYTE_DATA(made);
            for (Py_ssize_t i = 0; i < key_length_; ++i)
                to[i] = static_cast<Py_UCS1>(chars[i]);
        } else {
            int kind = PyUnicode_KIND(made);
            void* to = PyUnicode_DATA(made);
            for (Py_ssize_t i = 0; i < key_length_; ++i)
                PyUnicode_WRITE(kind, to, i, chars[i]);
        }
        return shared_if_one_char(std::move(key));
    }
    Ref key = steal(PyUnicode_New(key_length_, key_max_));
    if (!key)
        return {};
    const Py_UCS1* from = static_cast<const Py_UCS1*>(data_) + key_begin_;
    const Py_UCS1* table = key_table_;
    Py_UCS1* to = static_cast<Py_UCS1*>(PyUnicode_DATA(key.get()));
    for (Py_ssize_t i = 0; i < key_kept_; ++i)
        to[i] = table[from[i]];
    std::memcpy(to + key_kept_, key_suffix_, key_length_ - key_kept_);
    return shared_if_one_char(std::move(key));
}

// The first index in [from, length) at which `stop` holds, or `length`;
// pending signal handlers run every interrupt_stride indices (-1 when one
// raised).
template <typename Stop>
static Py_ssize_t find(Py_ssize_t from, Py_ssize_t length, Stop stop) noexcept
{
    Py_ssize_t i = from;
    while (i < length) {
        Py_ssize_t chunk_end = (i | (interrupt_stride - 1)) + 1;
        if (chunk_end > length)
            chunk_end = length;
        for (; i < chunk_end; ++i)
            if (stop(i))
                return i;
        if (!keep_going(i - 1))
            return -1;
    }
    return length;
}

// Calls body(i) for i = from, from + 1, ... up to `to` while it returns
// true. Between chunks of interrupt_stride indices (never inside the inner
// loop, which stays a plain loop) pending signal handlers run, then
// between(), which may end the loop. -1: a handler raised; 0: body or
// between ended the loop; 1: it ran to `to`.
template <typename Body, typename Between>
static int chunked(Py_ssize_t from, Py_ssize_t to, Body body, Between between) noexcept
{
    Py_ssize_t i = from;
    while (i < to) {
        Py_ssize_t stop = (i | (interrupt_stride - 1)) + 1;
        if (stop > to)
            stop = to;
        for (; i < stop; ++i)
            if (!body(i))
                return 0;
        if (i < to) {
            if (!keep_going(i - 1))
                return -1;
            if (!between())
                return 0;
        }
    }
    return 1;
}

QueryWords::Next QueryWords::next_narrow(const NarrowTables& tables) noexcept
{
    const Py_UCS1* text = static_cast<const Py_UCS1*>(data_);
    Py_ssize_t begin = find(pos_, length_, [&](Py_ssize_t i) { return !tables.space[text[i]]; });
    if (begin < 0)
        return Next::error;
    if (begin == length_) {
        pos_ = length_;
        return Next::done;
    }
    Py_ssize_t end = find(begin, length_, [&](Py_ssize_t i) { return tables.space[text[i]]; });
    if (end < 0)
        return Next::error;
    pos_ = end;

    if (concept_steps_hold()) {
        Py_ssize_t b = begin, e = end;
        while (b < e && !tables.word[text[b]])
            ++b;
        while (e > b && !tables.word[text[e - 1]])
            --e;
        Py_ssize_t length = e - b;
        auto key = [&](Py_ssize_t i) -> Py_UCS4 { return tables.key[text[b + i]]; };
        if (!is_body_plural_key(length, key)) {
            PluralRule rule = plural_rule(length, key);
            key_table_ = tables.key;
            key_begin_ = b;
            key_kept_ = length - rule.cut;
            key_suffix_ = rule.suffix;
            key_length_ = key_kept_ + rule.suffix_length;
            key_max_ = 127;
            if (&tables != &ascii_tables)
                for (Py_ssize_t i = 0; i < key_kept_; ++i)
                    key_max_ = key(i) > key_max_ ? key(i) : key_max_;
            return Next::key;
        }
    }
    Py_UCS4 largest = 127;
    for (Py_ssize_t i = begin; i < end; ++i)
        largest = tables.lowered[text[i]] > largest ? tables.lowered[text[i]] : largest;
    word_ = steal(PyUnicode_New(end - begin, largest));
    if (!word_)
        return Next::error;
    Py_UCS1* to = static_cast<Py_UCS1*>(PyUnicode_DATA(word_.get()));
    for (Py_ssize_t i = begin; i < end; ++i)
        to[i - begin] = tables.lowered[text[i]];
    return Next::word;
}

// Lower-cases the whole query and goes on over the copy, from where the
// walk stood at `query_pos` of the query itself.
QueryWords::Scan QueryWords::switch_to_lowered(Py_ssize_t query_pos) noexcept
{
    lowered_ = steal(PyObject_CallMethodNoArgs(query_, interned.lower));
    if (!lowered_) {
        failed_lowering_ = true;
        return Scan::error;
    }
    // Every character before query_pos is lower-cased on its own by
    // str.lower() (it is not U+03A3, or the walk would have switched
    // there): its lower-cased copy starts where the walk counted.
    pos_ = query_pos + growth_;
    PyObject* text = lowered_.get();
    kind_ = PyUnicode_KIND(text);
    data_ = PyUnicode_DATA(text);
    length_ = PyUnicode_GET_LENGTH(text);
    return Scan::switched;
}

// Finds the next word of the wide walk, fills word_chars and changed_.
template <typename Char>
QueryWords::Scan QueryWords::scan(const Char* text, Py_ssize_t length) noexcept
{
    const bool walking_query = !lowered_;
    const Latin1Classes& classes = latin1();
    // What lower-casing makes of text[i]: a separator, characters of a word,
    // or a reason to lower-case the whole query first.
    enum class Kind { separator, chars, whole } kind;
    Py_UCS4 single;
    const Py_UCS4* chars;
    Py_ssize_t count;
    auto classify = [&](Py_UCS4 ch) {
        count = 1;
        chars = &single;
        if (ch < 0x80) {
            single = ascii_lower(ch);
            kind =
                (ascii::classes.bits[ch] & ascii::space_bit) != 0 ? Kind::separator : Kind::chars;
            return;
        }
        single = ch;
        if (!walking_query || has_trait(state.chars, ch, lowers_to_itself)) {
            kind = space_char(ch, classes) ? Kind::separator : Kind::chars;
            return;
        }
        const CharEntry* entry = ch == capital_sigma ? nullptr : lower_of(ch);
        if (entry == nullptr) {
            kind = Kind::whole;
            return;
        }
        count = chars_in(entry);
        if (count == 1 && entry->chars[0] == ch) {
            kind = space_char(ch, classes) ? Kind::separator : Kind::chars;
            return;
        }
        chars = entry->chars;
        kind = Kind::chars;
        if (count == 1 && space_char(chars[0], classes)) {
            kind = Kind::separator;
            return;
        }
        for (Py_ssize_t i = 0; i < count; ++i)
            if (space_char(chars[i], classes))
                kind = Kind::whole;  // split() would cut inside it
    };

    Py_ssize_t i = pos_;
    for (;; ++i) {
        if (i == length) {
            pos_ = i;
            return Scan::done;
        }
        classify(text[i]);
        if (kind == Kind::whole && text[i] != capital_sigma)
            return switch_to_lowered(i);
        if (kind != Kind::separator)
            break;
        if (!keep_going(i))
            return Scan::error;
    }
    Py_ssize_t begin = i, growth_at_begin = growth_;
    CodePoints& word_chars = buffers_->word_chars;
    word_chars.truncate(0);
    changed_ = !walking_query;  // the copy's characters may lower-case again
    enum class Stop { separator, whole, no_memory } stop = Stop::separator;
    Py_ssize_t end = length;  // where the word ends
    int ran = chunked(
        i, length,
        [&](Py_ssize_t at) {
            Py_UCS4 ch = text[at];
            bool more;
            if (ch < 0x80) {  // most characters of most text
                // 'A' to 'Z' become letters that lower-case to themselves: no
                // second look needed.
                more = (ascii::classes.bits[ch] & ascii::space_bit) == 0;
                if (more && !word_chars.push(ascii_lower(ch))) {
                    stop = Stop::no_memory;
                    more = false;
                }
            } else {
                classify(ch);
                more = kind == Kind::chars;
                if (!more) {
                    stop = kind == Kind::whole ? Stop::whole : Stop::separator;
                } else if (!word_chars.push(chars, count)) {
                    stop = Stop::no_memory;
                    more = false;
                } else {
                    if (chars != &single || single != ch)
                        changed_ = true;
                    if (walking_query)
                        growth_ += count - 1;
                }
            }
            if (!more)
                end = at;
            return more;
        },
        [] { return true; });
    if (ran < 0)
        return Scan::error;
    if (ran == 0 && stop == Stop::whole) {
        growth_ = growth_at_begin;
        if (text[end] == capital_sigma)
            return sigma_word(text, length, begin);
        return switch_to_lowered(begin);
    }
    if (ran == 0 && stop == Stop::no_memory) {
        PyErr_NoMemory();
        return Scan::error;
    }
    pos_ = end;
    return Scan::word;
}

// The word of the query that starts at `begin` and holds a capital sigma:
// lower-cased by str.lower() with one character of context on each side.
// What str.lower() makes of a sigma depends on the characters around it up
// to the first that is not case-ignorable; the word ends at whitespace (or
// at an end of the query), and whitespace that str.lower() does not look
// past bounds that context exactly as the whole query would. Otherwise the
// whole query is lower-cased.
template <typename Char>
QueryWords::Scan QueryWords::sigma_word(const Char* text, Py_ssize_t length,
                                        Py_ssize_t begin) noexcept
{
    const Latin1Classes& classes = latin1();
    Py_ssize_t end = length;
    bool whole = false;
    int ran = chunked(
        begin, length,
        [&](Py_ssize_t at) {
            Py_UCS4 ch = text[at];
            bool space;
            if (ch < 0x80 || ch == capital_sigma) {
                space = ch < 0x80 && (ascii::classes.bits[ch] & ascii::space_bit) != 0;
            } else {
                const CharEntry* entry = lower_of(ch);
                if (entry == nullptr) {
                    whole = true;
                    return false;
                }
                Py_ssize_t count = chars_in(entry);
                space = false;
                for (Py_ssize_t k = 0; k < count; ++k)
                    space = space || space_char(entry->chars[k], classes);
                whole = space && count != 1;  // split() would cut inside it
            }
            if (space)
                end = at;
            return !space;
        },
        [] { return true; });
    if (ran < 0)
        return Scan::error;
    bool before = begin > 0, after = end < length;
    for (Py_ssize_t at : {begin - 1, end}) {
        if (whole || at < 0 || at >= length)
            continue;
        int looks = sigma_looks_past(text[at]);
        if (looks < 0)
            return Scan::error;
        whole = looks == 1;
    }
    if (whole)
        return switch_to_lowered(begin);

    Ref slice = steal(PyUnicode_Substring(query_, begin - before, end + after));
    Ref lowered = slice ? lower(slice.get()) : Ref();
    if (!lowered) {
        failed_lowering_ = true;
        return Scan::error;
    }
    // Each separator lower-cases to one character on its own.
    PyObject* done = lowered.get();
    Py_ssize_t stop = PyUnicode_GET_LENGTH(done) - after;
    CodePoints& word_chars = buffers_->word_chars;
    word_chars.truncate(0);
    for (Py_ssize_t at = before; at < stop; ++at)
        if (!word_chars.push(PyUnicode_READ_CHAR(done, at))) {
            PyErr_NoMemory();
            return Scan::error;
        }
    changed_ = true;
    growth_ += (stop - before) - (end - begin);
    pos_ = end;
    return Scan::word;
}

QueryWords::Next QueryWords::next_wide() noexcept
{
    Scan found;
    do {
        switch (kind_) {
        case PyUnicode_1BYTE_KIND:
            found = scan(static_cast<const Py_UCS1*>(data_), length_);
            break;
        case PyUnicode_2BYTE_KIND:
            found = scan(static_cast<const Py_UCS2*>(data_), length_);
            break;
        default:
            found = scan(static_cast<const Py_UCS4*>(data_), length_);
            break;
        }
    } while (found == Scan::switched);
    if (found == Scan::done)
        return Next::done;
    if (found == Scan::error)
        return Next::error;

    if (concept_steps_hold()) {
        Next got = wide_key();
        if (got != Next::word)
            return got;
    }
    const CodePoints& word_chars = buffers_->word_chars;
    word_ = steal(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, word_chars.data(), word_chars.size()));
    return word_ ? Next::word : Next::error;
}

// The key of word_chars, or Next::word when normalize_term itself has to
// compute it.
QueryWords::Next QueryWords::wide_key() noexcept
{
    // Signal handlers may run between chunks of a long word; what they
    // rebind is seen as from this word on.
    Next stopped = Next::key;
    auto between = [&] {
        if (concept_steps_hold())
            return true;
        stopped = Next::word;
        return false;
    };
    // How a loop ended: Next::key to go on, else what to return.
    auto outcome = [&](int ran) {
        if (ran < 0)
            return Next::error;
        return stopped;
    };
    const CodePoints& word_chars = buffers_->word_chars;
    CodePoints& relowered = buffers_->relowered;
    CodePoints& key_chars = buffers_->key_chars;

    // normalize_term's lower(): only characters that the first one changed
    // can change again.
    const CodePoints* term = &word_chars;
    if (changed_) {
        relowered.truncate(0);
        int ran = chunked(
            0, word_chars.size(),
            [&](Py_ssize_t i) {
                Py_UCS4 ch = word_chars[i];
                if (ch < 0x80 || has_trait(state.chars, ch, lowers_to_itself)) {
                    if (relowered.push(ascii_lower(ch)))
                        return true;
                } else {
                    const CharEntry* entry = ch == capital_sigma ? nullptr : lower_of(ch);
                    if (entry == nullptr) {
                        stopped = Next::word;
                        return false;
                    }
                    if (relowered.push(entry->chars, chars_in(entry)))
                        return true;
                }
                PyErr_NoMemory();
                stopped = Next::error;
                return false;
            },
            between);
        if (Next got = outcome(ran); got != Next::key)
            return got;
        term = &relowered;
    }

    // The edges: from the first word character to the last.
    const CodePoints& chars = *term;
    const Latin1Classes& classes = latin1();
    Py_ssize_t begin = chars.size(), end = chars.size();
    int ran = chunked(
        0, chars.size(),
        [&](Py_ssize_t i) {
            if (!word_char(chars[i], classes))
                return true;
            begin = i;
            return false;
        },
        between);
    if (Next got = outcome(ran); got != Next::key)
        return got;
    ran = chunked(
        0, end - begin,
        [&](Py_ssize_t) {
            if (word_char(chars[end - 1], classes))
                return false;
            --end;
            return true;
        },
        between);
    if (Next got = outcome(ran); got != Next::key)
        return got;

    key_table_ = nullptr;
    key_chars.truncate(0);
    // The plural rules only ever cut ASCII letters: the largest character of
    // the folded term decides the key's kind.
    key_max_ = 0;
    ran = chunked(
        begin, end,
        [&](Py_ssize_t i) {
            Py_UCS4 ch = chars[i];
            if (ch < 0x80 || has_trait(state.chars, ch, folds_to_itself)) {
                key_max_ = ch > key_max_ ? ch : key_max_;
                if (key_chars.push(ch))
                    return true;
            } else {
                const CharEntry* entry = fold_of(ch);
                if (entry == nullptr) {
                    stopped = Next::word;
                    return false;
                }
                for (Py_ssize_t k = 0, n = chars_in(entry); k < n; ++k)
                    key_max_ = entry->chars[k] > key_max_ ? entry->chars[k] : key_max_;
                if (key_chars.push(entry->chars, chars_in(entry)))
                    return true;
            }
            PyErr_NoMemory();
            stopped = Next::error;
            return false;
        },
        between);
    if (Next got = outcome(ran); got != Next::key)
        return got;

    Py_ssize_t length = key_chars.size();
    if (is_body_plural_key(length, [&](Py_ssize_t i) { return key_chars[i]; }))
        return Next::word;
    PluralRule rule = plural_rule(length, [&](Py_ssize_t i) { return key_chars[i]; });
    key_chars.truncate(length - rule.cut);
    for (Py_ssize_t i = 0; i < rule.suffix_length; ++i)
        if (!key_chars.push(static_cast<Py_UCS4>(rule.suffix[i]))) {
            PyErr_NoMemory();
            return Next::error;
        }
    key_length_ = key_chars.size();
    return Next::key;
}

}  // namespace nq
