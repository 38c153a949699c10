"""The normaliser under threads: callers racing meddlers that rebind the
module's globals, change STOP_WORDS and IRREGULAR_PLURALS in place, or
change the very list normalize_items walks.

Every caller checks its answer against what the plain steps (tests/model.py)
could give under some interleaving of the meddlers' changes: the one answer
when a meddler only swaps in an equal object (which turns a fast path off
and on), else any answer built from the states each read could have seen.
On a free-threaded build the threads run at once; elsewhere they interleave
at the interpreter's switches, made as frequent as they go.
"""

import os
import random
import textwrap
import types
import unicodedata

import pytest

import model
from helpers_subprocess import run_json
from threads import race

pytestmark = pytest.mark.thread_unsafe

SECONDS = 1.0

TERMS = ["Carros", "veículos", "Automóveis", "gateway?", "ações", "tokens", "Straße",
         "ΟΔΥΣΣΕΥΣ", "東京", "naïve", "  Café!  ", "?!", "ÇÃO", "x"]
QUERY = ("Quais são os veículos da empresa? Carros, canções e ações do ΟΔΥΣΣΕΥΣ naïve tokens "
         "veiculos")


def fresh(text):
    """An equal str that is a new object, made by the thread that uses it."""
    return "".join(list(text)) + ""


def plural_states(*tables):
    return [dict(table) for table in tables]


def term_answers(term, plurals_states):
    return {model.normalize_term(term, irregular_plurals=p) for p in plurals_states}


def concept_answers_ok(result, query, plurals_states, stop_states, min_length=2):
    """Whether `result` is what extract_concepts could give when each word's
    key and stop test may each have seen any of the states."""
    reachable = {0}
    for word in query.lower().split():
        keys = {model.normalize_term(word, irregular_plurals=p) for p in plurals_states}
        after = set()
        for at in reachable:
            for key in keys:
                if len(key) <= min_length:
                    after.add(at)
                    continue
                if any(key in stops for stops in stop_states):
                    after.add(at)
                if (any(key not in stops for stops in stop_states)
                        and at < len(result) and result[at] == key):
                    after.add(at + 1)
        reachable = after
    return len(result) in reachable


def items_answer_ok(result, items, plurals_states):
    possible = [term_answers(item, plurals_states) - {""} for item in items
                if isinstance(item, str) and item.strip()]
    union = set().union(*possible)
    return result <= union and all(result & keys for keys in possible if keys)


def callers(mod, plurals_states, stop_states, threads=3):
    """Callers of the three functions, each with inputs of its own."""
    def term_caller():
        terms = [fresh(t) for t in TERMS]
        expected = {t: term_answers(t, plurals_states) for t in terms}

        def call():
            for term in terms:
                got = mod.normalize_term(term)
                assert got in expected[term], (term, got, expected[term])
        return call

    def items_caller():
        items = [fresh(t) for t in TERMS] + [3, None]

        def call():
            got = mod.normalize_items(items)
            assert items_answer_ok(got, items, plurals_states), got
        return call

    def concepts_caller():
        query = fresh(QUERY)

        def call():
            got = mod.extract_concepts(query)
            assert concept_answers_ok(got, query, plurals_states, stop_states), got
        return call

    return [make() for make in (term_caller, items_caller, concepts_caller)
            for _ in range(threads)]


def rebinding(mod, name, other):
    """A meddler that binds `name` to `other` and back."""
    original = getattr(mod, name)

    def meddle():
        setattr(mod, name, other)
        setattr(mod, name, original)
    return meddle


def equal_unicodedata():
    """A module whose normalize and category are the genuine ones, seen
    through Python functions: the same answers, none of the fast paths."""
    stand_in = types.ModuleType("unicodedata")
    stand_in.normalize = lambda form, text: unicodedata.normalize(form, text)
    stand_in.category = lambda ch: unicodedata.category(ch)
    return stand_in


# Each global bound to an object that gives the same answers: a caller's
# answer is the one answer, whichever path each step took.
EQUAL_REBINDINGS = [
    ("STOP_WORDS", lambda mod: set(mod.STOP_WORDS)),
    ("STOP_WORDS", lambda mod: frozenset(mod.STOP_WORDS)),
    ("IRREGULAR_PLURALS", lambda mod: dict(mod.IRREGULAR_PLURALS)),
    ("unicodedata", lambda mod: equal_unicodedata()),
    ("normalize_term", lambda mod: (lambda term, f=mod.normalize_term: f(term))),
]


@pytest.mark.parametrize(("name", "make"), EQUAL_REBINDINGS,
                         ids=[f"{n}-{i}" for i, (n, _) in enumerate(EQUAL_REBINDINGS)])
def test_rebinding_to_equal_objects(mod, name, make):
    plurals = plural_states(model.IRREGULAR_PLURALS)
    stops = [model.STOP_WORDS]
    race(callers(mod, plurals, stops), [rebinding(mod, name, make(mod))], SECONDS)


def test_tables_changed_in_place(mod):
    """STOP_WORDS and IRREGULAR_PLURALS change under the calls: a key and a
    stop test may each see the table before or after a change."""
    table = mod.IRREGULAR_PLURALS
    stops = mod.STOP_WORDS
    # Values change, keys stay: a key removed between the plain steps' `in`
    # and their lookup would raise KeyError, which is not what is tested here.
    base = model.IRREGULAR_PLURALS
    plurals = plural_states(base, dict(base, carros="automovel"), dict(base, veiculos="carro"),
                            dict(base, carros="automovel", veiculos="carro"))
    stop_states = [model.STOP_WORDS, model.STOP_WORDS | {"empresa"},
                   model.STOP_WORDS | {"veiculo"}, model.STOP_WORDS | {"empresa", "veiculo"}]

    def change_plurals():
        table["carros"] = "automovel"
        table["veiculos"] = "carro"
        table["carros"] = "carro"
        table["veiculos"] = "veiculo"

    def change_stops():
        stops.add("empresa")
        stops.add("veiculo")
        stops.discard("empresa")
        stops.discard("veiculo")

    race(callers(mod, plurals, stop_states), [change_plurals, change_stops], SECONDS)
    assert table == model.IRREGULAR_PLURALS and stops == model.STOP_WORDS


def test_own_change_is_seen(mod):
    """A change a thread makes before its call is seen by the call, while
    other threads change the same set (and the dict) meanwhile."""
    stops = mod.STOP_WORDS
    table = mod.IRREGULAR_PLURALS

    def caller(index):
        word = f"palavra{index}x"
        query = fresh(f"Quais {word} {word.upper()} empresa")

        def call():
            stops.add(word)
            assert mod.extract_concepts(query) == ["quais", "empresa"]
            stops.discard(word)
            assert mod.extract_concepts(query) == ["quais", word, word, "empresa"]
            if index == 0:  # the one writer of IRREGULAR_PLURALS["carros"]
                table["carros"] = word
                assert mod.normalize_term("Carros") == word
                assert mod.normalize_items(["carros"]) == {word}
                assert mod.extract_concepts("os carros") == [word]
                table["carros"] = "carro"
                assert mod.extract_concepts("os carros") == ["carro"]
        return call

    def other_changes():
        stops.add("outra")
        stops.discard("outra")
        table["outra"] = "x"
        del table["outra"]

    race([caller(i) for i in range(6)], [other_changes], SECONDS)
    assert table == model.IRREGULAR_PLURALS and stops == model.STOP_WORDS


@pytest.mark.parametrize("length", [40, 3000], ids=["short", "long"])
def test_list_changed_while_walked(mod, length):
    """The list normalize_items walks is appended to, written and cut by
    other threads: every key comes from an item the list held, and the walk
    never fails."""
    words = [f"{w}{i}" for i, w in zip(range(length), TERMS * length)]
    shared = list(words)
    extra = ["Extras", "Veículos", "ÇÃO", 7]
    possible = set()
    for item in words + extra:
        if isinstance(item, str) and item.strip():
            possible.add(model.normalize_term(item))
    possible.discard("")

    def walk():
        got = mod.normalize_items(shared)
        assert got <= possible, got - possible

    def meddle():
        shared.extend(extra)
        shared[len(shared) // 2] = "Extras"
        del shared[length // 3:]
        shared.clear()
        shared.extend(words)

    race([walk] * 4, [meddle], SECONDS)


def test_fresh_tables_filled_at_once():
    """Threads that meet the character tables empty, in a new interpreter, all
    at once: the Latin-1 tables, the blocks and the entries are filled by
    several threads together, and every answer is the model's."""
    result = run_json(textwrap.dedent(
        r'''
        import random, sys, threading
        sys.path.insert(0, TESTS)
        import model
        from norquill.utils import text

        rng = random.Random(5)
        ranges = [(0xc0, 0x100), (0x100, 0x250), (0x370, 0x400), (0x400, 0x530),
                  (0x1e00, 0x1f00), (0x3040, 0x30ff), (0x4e00, 0x4f00)]
        def word(lo, hi):
            return "".join(chr(rng.randrange(lo, hi)) for _ in range(rng.randrange(1, 9)))
        inputs = [[word(*ranges[(t + k) % len(ranges)]) + rng.choice(["", "s", "os", "?"])
                   for k in range(200)] for t in range(8)]
        queries = [" ".join(words) for words in inputs]
        barrier = threading.Barrier(8)
        wrong = []

        def run(t):
            barrier.wait()
            for w in inputs[t]:
                if text.normalize_term(w) != model.normalize_term(w):
                    wrong.append(w)
            if text.extract_concepts(queries[t]) != model.extract_concepts(queries[t]):
                wrong.append(queries[t])
            if text.normalize_items(inputs[t]) != model.normalize_items(inputs[t]):
                wrong.append(t)

        threads = [threading.Thread(target=run, args=(t,)) for t in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        emit(wrong=[repr(w) for w in wrong])
        ''').replace("TESTS", repr(os.path.dirname(os.path.abspath(__file__)))))
    assert result["wrong"] == []


def test_random_terms_under_meddlers(mod):
    """Callers on text new to the character tables, while IRREGULAR_PLURALS
    and unicodedata are rebound to equal objects and back."""
    rng = random.Random(11)

    def caller(seed):
        local = random.Random(seed)

        def call():
            term = "".join(chr(local.randrange(0x80, 0x3000)) for _ in range(local.randrange(1, 12)))
            assert mod.normalize_term(term) == model.normalize_term(term), term
        return call

    meddlers = [rebinding(mod, "IRREGULAR_PLURALS", dict(mod.IRREGULAR_PLURALS)),
                rebinding(mod, "unicodedata", equal_unicodedata())]
    race([caller(rng.random()) for _ in range(4)], meddlers, SECONDS)
