// The words of a query, as extract_concepts takes them, in one walk.
//
// query.lower().split() and then normalize_term on every word, done as the
// query is read: there is no lower-cased copy of the query, no word list,
// and no str for a word unless its key is kept (or the word has to go
// through normalize_term itself). A word whose key cannot be computed here
// is handed out as the str that split() would have given, for the caller
// to pass to normalize_term.
#pragma once

#include "normalise/normalise_chars.h"
#include "shared/compat.h"
#include "shared/object.h"

#include <cstdint>

namespace nq {

struct NarrowTables;

class QueryWords {
public:
    enum class Next {
        done,   // no more words
        key,    // the word's key is known: key_length(), make_key()
        word,   // word() is the word; its key is normalize_term(word())
        error,  // an exception is set (no memory, a signal handler raised)
    };

    // `query` is an exact, ready str that outlives the walk.
    explicit QueryWords(PyObject* query) noexcept;
    QueryWords(const QueryWords&) = delete;
    QueryWords& operator=(const QueryWords&) = delete;
    ~QueryWords();

    // Moves to the next word. Its key is computed here only while
    // concept_steps_hold() (normalise.h).
    Next next() noexcept;

    // The key of the current word (after Next::key).
    Py_ssize_t key_length() const noexcept { return key_length_; }
    Ref make_key() const noexcept;

    // The current word (after Next::word), borrowed.
    PyObject* word() const noexcept { return word_.get(); }

    // Whether the last error came from str.lower() of the whole query.
    bool failed_lowering() const noexcept { return failed_lowering_; }

private:
    enum class Scan { word, done, error, switched };

    template <typename Char>
    Scan scan(const Char* text, Py_ssize_t length) noexcept;
    template <typename Char>
    Scan sigma_word(const Char* text, Py_ssize_t length, Py_ssize_t begin) noexcept;
    Scan switch_to_lowered(Py_ssize_t query_pos) noexcept;

    Next next_narrow(const NarrowTables& tables) noexcept;
    Next next_wide() noexcept;
    Next wide_key() noexcept;

    PyObject* query_;
    bool ascii_;
    // What is walked: the query itself, or once it needed str.lower() of the
    // whole (a capital sigma, whose lower case depends on its neighbours),
    // that lower-cased copy.
    Ref lowered_;
    int kind_;
    const void* data_;
    Py_ssize_t length_;
    Py_ssize_t pos_ = 0;
    // While the query itself is walked: the lower-cased length of what was
    // read so far minus its length (lower-casing can lengthen a character).
    Py_ssize_t growth_ = 0;

    // The current word, for the wide walk: its characters once lower-cased
    // (as split() gives them), them lower-cased again (normalize_term's own
    // lower()), and the key. On the heap, made for the first wide word: a
    // call that recurses through normalize_term must not take stack for
    // them at every level.
    struct Buffers {
        CodePoints word_chars, relowered, key_chars;
    };
    Buffers* buffers_ = nullptr;
    // Whether lower-casing changed a character of the word beyond ASCII (only
    // what it changed can change again in normalize_term's own lower()).
    bool changed_ = false;

    // For a Latin-1 query, once the walk found the Latin-1 tables made and
    // usable: those tables (an ASCII query always walks fixed ones).
    const NarrowTables* narrow_ = nullptr;

    // The current word's key, for the narrow walk: key_table_ applied to
    // query[key_begin_ .. key_begin_ + key_kept_), then key_suffix_; for
    // the wide walk (key_table_ null) the characters in buffers_.
    const Py_UCS1* key_table_ = nullptr;
    Py_ssize_t key_begin_ = 0, key_kept_ = 0;
    const char* key_suffix_ = "";
    Py_ssize_t key_length_ = 0;
    Py_UCS4 key_max_ = 0;  // the largest character of the key (at least 127)

    Ref word_;
    bool failed_lowering_ = false;
};

}  // namespace nq
