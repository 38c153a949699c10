// Steps 4 and 5 of normalize_term on code points, for the bodies that
// compute keys themselves (normalize_term and the extract_concepts walk).
#pragma once

#include "shared/object.h"

#include <cstdint>
#include <string_view>

namespace nq {

// The keys of IRREGULAR_PLURALS as the module body builds it, as code points:
// while the global is that very dict, unchanged, membership is decided by
// comparing code points, without making a str to hash.
inline constexpr std::u32string_view body_plural_keys[] = {
    U"carros", U"automoveis", U"autom\u00f3veis", U"veiculos", U"ve\u00edculos",
};

// `at(i)` is the i-th of the term's n code points.
template <typename At>
inline bool is_body_plural_key(Py_ssize_t n, At at) noexcept
{
    if (n == 0)
        return false;
    // Most terms differ from every key in their length or first letter. The
    // two tests are bits of two masks, ANDed, so that they make one branch,
    // taken for almost no word: a length test alone would often fail.
    constexpr uint64_t key_lengths = 1u << 6 | 1u << 8 | 1u << 10;
    constexpr uint64_t key_firsts = 1u << ('a' - 'a') | 1u << ('c' - 'a') | 1u << ('v' - 'a');
    const uint64_t first = at(0) - Py_UCS4{'a'};
    const uint64_t length_bit = static_cast<uint64_t>(n) < 64 ? key_lengths >> n : 0;
    const uint64_t first_bit = first < 64 ? key_firsts >> first : 0;
    if ((length_bit & first_bit & 1) == 0)
        return false;
    for (std::u32string_view key : body_plural_keys) {
        if (static_cast<Py_ssize_t>(key.size()) != n)
            continue;
        Py_ssize_t i = 0;
        while (i < n && at(i) == key[static_cast<size_t>(i)])
            ++i;
        if (i == n)
            return true;
    }
    return false;
}

// What step 5 does to a term: drop the last `cut` code points, add `suffix`.
struct PluralRule {
    Py_ssize_t cut;
    const char* suffix;
    Py_ssize_t suffix_length;
};

// The rules of step 5, and none, by the index that plural_rule_of_ending()
// and plural_rule_of_ascii_ending() find (at most one ending matches).
inline constexpr PluralRule plural_rules_by_index[4] = {
    {.cut = 0, .suffix = "", .suffix_length = 0},
    {.cut = 3, .suffix = "ao", .suffix_length = 2},  // -oes
    {.cut = 1, .suffix = "", .suffix_length = 0},    // -as, -os
    {.cut = 2, .suffix = "m", .suffix_length = 1},   // -ns
};

// The rule of a term that ends in `third`, `second`, `last` (0 for a code
// point before the term's start), decided without branches: a word's ending
// is as good as random to the branch predictor.
inline PluralRule plural_rule_of_ending(Py_UCS4 third, Py_UCS4 second, Py_UCS4 last) noexcept
{
    bool s = last == 's';
    bool oes = s & (second == 'e') & (third == 'o');
    bool as_os = s & ((second == 'a') | (second == 'o'));
    bool ns = s & (second == 'n');
    return plural_rules_by_index[oes + 2 * as_os + 3 * ns];
}

template <typename At>
inline PluralRule plural_rule(Py_ssize_t n, At at) noexcept
{
    if (n < 3)
        return plural_rule_of_ending(0, n == 2 ? at(0) : 0, n >= 1 ? at(n - 1) : 0);
    return plural_rule_of_ending(at(n - 3), at(n - 2), at(n - 1));
}

// The same for an ASCII term whose last three characters, lower-cased, are
// the bytes of `ending`: third | second << 8 | last << 16, 0 for one before
// the term's start. Whole-word compares and a table take fewer steps than
// the character tests.
inline unsigned plural_index_of_ascii_ending(uint32_t ending) noexcept
{
    constexpr uint32_t oes = 'o' | 'e' << 8 | 's' << 16;
    constexpr uint32_t as = 'a' | 's' << 8, os = 'o' | 's' << 8, ns = 'n' | 's' << 8;
    const uint32_t last_two = ending >> 8;
    return (ending == oes) + 2 * ((last_two == as) | (last_two == os)) + 3 * (last_two == ns);
}

inline PluralRule plural_rule_of_ascii_ending(uint32_t ending) noexcept
{
    return plural_rules_by_index[plural_index_of_ascii_ending(ending)];
}

// The suffixes of plural_rules_by_index as the high bytes of a word, the
// order of the characters of a little-endian word: "ao" is 'a' in byte 6
// and 'o' in byte 7.
inline constexpr uint64_t plural_suffix_words[4] = {
    0,
    uint64_t{'a'} << 48 | uint64_t{'o'} << 56,
    0,
    uint64_t{'m'} << 56,
};

}  // namespace nq
