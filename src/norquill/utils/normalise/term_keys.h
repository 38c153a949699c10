// The key of a word stored one byte per character, in line: normalize_term's
// steps 2 to 5 for an ASCII word, or through the Latin-1 tables, with the
// body's own unchanged IRREGULAR_PLURALS. For the bodies that have checked
// that the steps' globals hold (normalize_term, and the normalize_items
// walk): a word is a few dozen instructions, and a call of its own would
// add a fifth to that.
#pragma once

#include "normalise/normalise.h"
#include "normalise/normalise_chars.h"
#include "normalise/plurals.h"
#include "shared/interned.h"
#include "shared/object.h"
#include "shared/state.h"
#include "shared/thread_caches.h"

#include <bit>
#include <cstring>
#include <string_view>
#include <utility>

namespace nq {

// normalize_term's statements, for its traceback entries.
namespace term_lines {

// The line of the def; every statement's line is counted from it.
constexpr int def_line = 135;

enum : int {
    line_strip = def_line + 25,
    line_edge = def_line + 28,
    line_accents = def_line + 31,
    line_genexpr = def_line + 31,
    line_irregular = def_line + 35,
    line_rules = def_line + 38,
};

}  // namespace term_lines

// IRREGULAR_PLURALS[term] for a term that is one of the body's keys: the
// real lookup, on a str made for it.
Ref body_plural_value(PyObject* table, Ref term) noexcept;

// Up to eight characters as the high bytes of a little-endian word, the
// last character in the highest byte: as a word of a str reads them.
constexpr uint64_t high_bytes_of(std::string_view text) noexcept
{
    uint64_t chars = 0;
    for (char ch : text)
        chars = chars >> 8 | uint64_t{static_cast<unsigned char>(ch)} << 56;
    return chars;
}

// The ASCII keys of IRREGULAR_PLURALS of up to eight characters that way.
inline constexpr uint64_t short_body_plural_keys[] = {high_bytes_of("carros"),
                                                      high_bytes_of("veiculos")};
static_assert(body_plural_keys[0] == U"carros" && body_plural_keys[3] == U"veiculos");

// Steps 1 to 5 of a compact ASCII str of 0 to 8 characters (nearly
// every word of a sentence), all on the one word that holds them: the edges
// are the first and last bits of its word characters, and the capitals, the
// ending and the key are bits of it too. A word costs no loop and no branch
// on its characters. False, with nothing made, for a word whose key is
// looked up in IRREGULAR_PLURALS.
[[gnu::always_inline]] inline bool short_ascii_term_key(PyObject* word, Py_ssize_t length,
                                                        Ref& key) noexcept
{
    const Py_UCS1* data =
        reinterpret_cast<const Py_UCS1*>(reinterpret_cast<PyASCIIObject*>(word) + 1);
    const uint64_t chars = ascii::load_word(data + length - 8) & ascii::last_bytes_masks[length];
    const uint64_t words = ascii::word_mask(chars);
    if (words == 0) {
        key = borrow(interned.empty);
        return true;
    }
    // The term is bytes [first, 8 - after) of the word; shifted up by
    // `after` bytes, it is the word's high n bytes.
    const int first = std::countr_zero(words) >> 3;
    const int after = std::countl_zero(words) >> 3;
    const int n = 8 - first - after;
    const uint64_t term = (chars << 8 * after) & ascii::last_bytes_masks[n];
    const uint64_t capitals = ascii::upper_mask(term);
    const uint64_t lowered = term | capitals >> 2;
    if ((lowered == short_body_plural_keys[0]) | (lowered == short_body_plural_keys[1]))
        return false;
    const unsigned index = plural_index_of_ascii_ending(static_cast<uint32_t>(lowered >> 40));
    const int cut = static_cast<int>(plural_rules_by_index[index].cut);
    if ((cut | static_cast<int>(capitals != 0)) == 0 && n == length) {
        key = borrow(word);
        return true;
    }
    // The key in the high bytes: the kept characters, then the suffix.
    const int suffix_length = static_cast<int>(plural_rules_by_index[index].suffix_length);
    const Py_ssize_t m = n - cut + suffix_length;
    const uint64_t chars_of_key =
        (lowered << 8 * cut) >> 8 * suffix_length | plural_suffix_words[index];
    if (m == 1) {
        key = steal(PyUnicode_FromOrdinal(static_cast<int>(chars_of_key >> 56)));
        return true;
    }
    key = steal(PyUnicode_New(m, 127));
    if (key) {
        // Written as the word that ends at the key's last character; the
        // bytes before the characters (the str's header) are written back.
        Py_UCS1* out = PyUnicode_1BYTE_DATA(key.get());
        const uint64_t written =
            chars_of_key | (ascii::load_word(out + m - 8) & ascii::bytes_before_masks[m]);
        std::memcpy(out + m - 8, &written, 8);
    }
    return true;
}

// Steps 1 to 5 of an ASCII word, its strip span given, with the body's
// IRREGULAR_PLURALS: one pass over the characters, and a new str only when
// the key differs from the word. White space is no word character, so an
// ASCII word's edges lie inside its strip span: the span may be the whole
// word.
[[gnu::always_inline]] inline Ref ascii_term_key(PyObject* word, Span stripped, PyObject* table,
                                                 int& line) noexcept
{
    // A compact ASCII str (nearly every one) keeps its characters right
    // after its header: read a word at a time, its bytes stay in the object.
    const bool compact = PyUnicode_IS_COMPACT_ASCII(word);
    const bool by_words = ascii::words_of_eight && compact;
    const Py_UCS1* data =
        compact ? reinterpret_cast<const Py_UCS1*>(reinterpret_cast<PyASCIIObject*>(word) + 1)
                : PyUnicode_1BYTE_DATA(word);
    Py_ssize_t begin = stripped.begin, end = stripped.end;
    // Lower-casing ASCII changes no character class: the edges are found on
    // the word itself.
    ascii::narrow_edges(data, begin, end);
    const Py_UCS1* term = data + begin;
    const Py_ssize_t n = end - begin;
    auto at = [term](Py_ssize_t i) -> Py_UCS4 { return ascii::lower(term[i]); };

    if (is_body_plural_key(n, at)) {
        line = term_lines::line_irregular;
        Ref key = steal(PyUnicode_New(n, 127));
        if (key)
            ascii::copy_lower(PyUnicode_1BYTE_DATA(key.get()), term, n);
        return body_plural_value(table, std::move(key));
    }

    line = term_lines::line_rules;
    PluralRule rule;
    bool upper;
    if (by_words) {
        // The ending's word is the word's last eight characters: its
        // capitals count, and the eight before it (of a word of up to 16
        // characters, nearly every one) take one more word.
        uint64_t ending = ascii::last_word(term, n);
        uint64_t capitals = ascii::upper_mask(ending);
        ending |= capitals >> 2;
        rule = plural_rule_of_ascii_ending(static_cast<uint32_t>(ending >> 40));
        capitals |= ascii::upper_mask(ascii::load_word(term + n - 16) & ascii::last_bytes(n - 8));
        upper = (capitals != 0) | (n > 16 && ascii::has_upper_in_str(term, n - 16));
    } else {
        rule = plural_rule(n, at);
        upper = ascii::has_upper(term, n);
    }
    Py_ssize_t keep = n - rule.cut;
    if (rule.cut == 0 && n == PyUnicode_GET_LENGTH(word) && !upper)
        return borrow(word);
    if (keep + rule.suffix_length == 0)
        return borrow(interned.empty);
    Ref result = steal(PyUnicode_New(keep + rule.suffix_length, 127));
    if (!result)
        return {};
    Py_UCS1* out = PyUnicode_1BYTE_DATA(result.get());
    if (by_words)
        ascii::copy_lower_to_new_str(out, term, keep);
    else
        ascii::copy_lower(out, term, keep);
    if (rule.suffix_length != 0)
        std::memcpy(out + keep, rule.suffix, rule.suffix_length);
    return shared_if_one_char(std::move(result));
}

// Steps 1 to 5 of a word stored one byte per character, through the Latin-1
// tables: every character gives one character at every step, so the edges,
// the irregular keys and the rules are decided on the word's own bytes, and
// the key is written once.
[[gnu::always_inline]] inline Ref latin1_term_key(PyObject* word, Span stripped,
                                                  const NarrowTables& tables, PyObject* table,
                                                  int& line) noexcept
{
    line = term_lines::line_accents;
    const Py_UCS1* data = PyUnicode_1BYTE_DATA(word);
    Py_ssize_t begin = stripped.begin, end = stripped.end;
    while (begin < end && !tables.word[data[begin]])
        ++begin;
    while (end > begin && !tables.word[data[end - 1]])
        --end;
    const Py_UCS1* term = data + begin;
    const Py_ssize_t n = end - begin;
    auto at = [&tables, term](Py_ssize_t i) -> Py_UCS4 { return tables.key[term[i]]; };

    PluralRule rule = {0, "", 0};
    if (is_body_plural_key(n, at)) {
        line = term_lines::line_irregular;
    } else {
        line = term_lines::line_rules;
        rule = plural_rule(n, at);
    }
    Py_ssize_t keep = n - rule.cut;
    // A word's key is written once, on the stack, while its widest character
    // and whether it differs from the word are found; a long one is read
    // twice instead. A word of a compact str is read eight characters at a
    // time, the last ones as the eight that end at its last character (the
    // bytes before them land in the buffer's first eight and are not counted).
    alignas(8) Py_UCS1 buffer[8 + 128];
    Py_UCS1* const small = buffer + 8;
    const bool by_words = ascii::words_of_eight && PyUnicode_IS_COMPACT(word);
    Py_UCS1* written = keep <= 128 ? small : nullptr;
    uint64_t high = 0, differs = 0;
    if (written != nullptr && by_words) {
        Py_ssize_t i = 0;
        for (; keep - i > 8; i += 8) {
            uint64_t chars = ascii::load_word(term + i), keys = translate_word(tables.key, chars);
            high |= keys;
            differs |= keys ^ chars;
            std::memcpy(small + i, &keys, 8);
        }
        // Bytes before the characters are cleared first (they may be padding
        // never written); those before i are counted already.
        const uint64_t mine = ascii::last_bytes(keep - i);
        uint64_t chars = ascii::load_word(term + keep - 8) & ascii::last_bytes(keep);
        uint64_t keys = translate_word(tables.key, chars);
        high |= keys & mine;
        differs |= (keys ^ chars) & mine;
        std::memcpy(small + keep - 8, &keys, 8);
    } else {
        for (Py_ssize_t i = 0; i < keep; ++i) {
            Py_UCS1 ch = tables.key[term[i]];
            high |= ch;
            differs |= ch ^ term[i];
            if (written != nullptr)
                written[i] = ch;
        }
    }
    Ref key;
    if (!differs && keep == PyUnicode_GET_LENGTH(word) && rule.suffix_length == 0) {
        key = borrow(word);
    } else if (keep + rule.suffix_length == 0) {
        key = borrow(interned.empty);
    } else {
        key = steal(
            PyUnicode_New(keep + rule.suffix_length, high & 0x8080808080808080u ? 0xff : 0x7f));
        if (!key)
            return {};
        Py_UCS1* out = PyUnicode_1BYTE_DATA(key.get());
        if (written != nullptr && by_words)
            ascii::copy_to_new_str(out, small, keep);
        else if (written != nullptr)
            std::memcpy(out, written, keep);
        else
            for (Py_ssize_t i = 0; i < keep; ++i)
                out[i] = tables.key[term[i]];
        if (rule.suffix_length != 0)
            std::memcpy(out + keep, rule.suffix, rule.suffix_length);
        key = shared_if_one_char(std::move(key));
    }
    return line == term_lines::line_irregular ? body_plural_value(table, std::move(key)) : key;
}

// Whether held_one_byte_key() keys `word`, an exact, ready str.
inline bool is_held_one_byte(PyObject* word) noexcept
{
    return PyUnicode_IS_ASCII(word) ||
           (PyUnicode_KIND(word) == PyUnicode_1BYTE_KIND && latin1_tables_made());
}

// The key of a word of one byte per character while concept_steps_hold()
// holds, the checks it stands for skipped, and the Latin-1 tables made for
// a word beyond ASCII. A list walk that checks it at every element pays one
// epoch or three version comparisons per word instead of every global's own
// check.
[[gnu::always_inline]] inline Ref held_one_byte_key(PyObject* word, Span stripped,
                                                    int& line) noexcept
{
    PyObject* table = thread_caches().term_globals.irregular_plurals;
    if (!PyUnicode_IS_ASCII(word))
        return latin1_term_key(word, stripped, state.chars.latin1, table, line);
    // Nearly every word of a sentence has up to eight characters, so the
    // test of its length is well predicted here. normalize_term, called on
    // words of any length, goes without it: there it would be as good as
    // random.
    if (ascii::words_of_eight && PyUnicode_IS_COMPACT(word) && PyUnicode_GET_LENGTH(word) <= 8) {
        line = term_lines::line_rules;
        Ref key;
        if (short_ascii_term_key(word, PyUnicode_GET_LENGTH(word), key))
            return key;
    }
    return ascii_term_key(word, stripped, table, line);
}

}  // namespace nq
