// Steps 4 and 5 of normalize_term on code points, for the bodies that
// compute keys themselves (normalize_term and the extract_concepts walk).
#pragma once

#include "object.h"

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
    // Most terms differ from every key in their length or first letter.
    if ((n != 6 && n != 8 && n != 10) || (at(0) != 'c' && at(0) != 'v' && at(0) != 'a'))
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

template <typename At>
inline PluralRule plural_rule(Py_ssize_t n, At at) noexcept
{
    if (n < 2 || at(n - 1) != 's')
        return {0, "", 0};
    Py_UCS4 before = at(n - 2);
    if (before == 'e' && n >= 3 && at(n - 3) == 'o')
        return {3, "ao", 2};
    if (before == 'a' || before == 'o')
        return {1, "", 0};
    if (before == 'n')
        return {2, "m", 1};
    return {0, "", 0};
}

}  // namespace nq
