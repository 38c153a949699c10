"""
Text processing utilities for Norquill, in plain Python.

The baseline that bench/run.py measures the native norquill.utils.text
against: the same six functions written as an ordinary Python module would
write them, with a plain isinstance check for each argument so that neither
side skips the argument checks.  It is also the source that mypyc compiles
for the compiled peer the bench times beside the two.

Why a second pure-Python version beside tests/model.py: that model is
written for exactness of outcomes (values, exact types, exception types and
messages, rebound globals) and is what the tests compare the module with;
this file is the code a user would otherwise write, kept plain so that the
figures measure what the native module saves them.  The two are kept
independent on purpose, so that a fault in one cannot hide in the other:
the bench checks this file against the module on its inputs, the tests
check the module against the model.
"""

import os
import re
import unicodedata
from typing import List, Optional, Set

_EDGE_PUNCTUATION = re.compile(r"^[^\w]+|[^\w]+$")

try:
    import tiktoken

    _HAS_TIKTOKEN = True
except ImportError:
    _HAS_TIKTOKEN = False

STOP_WORDS = {
    # Portuguese
    "o", "a", "os", "as", "um", "uma", "de", "da", "do", "em", "na", "no",
    "para", "com", "por", "sobre", "como", "que", "quando", "onde", "porque",
    "e", "ou", "mas", "se", "já", "mais", "menos", "muito", "pouco",
    # English
    "the", "a", "an", "and", "or", "but", "in", "on", "at", "to", "for", "of",  # noqa: B033 ("a" is Portuguese too)
    "with", "by", "from", "is", "are", "was", "were", "be", "been", "being",
    "have", "has", "had", "do", "does", "did", "will", "would", "could",  # noqa: B033 ("do" is Portuguese too)
    "should", "may", "might", "must", "shall", "can", "this", "that",
}

IRREGULAR_PLURALS = {
    "carros": "carro",
    "automoveis": "automovel",
    "automóveis": "automovel",
    "veiculos": "veiculo",
    "veículos": "veiculo",
}


def _expect(name: str, value, expected: type) -> None:
    if not isinstance(value, expected):
        raise TypeError(
            f"Argument '{name}' has incorrect type "
            f"(expected {expected.__name__}, got {type(value).__name__})"
        )


def validate_file_path(path: str, base_dir: Optional[str] = None) -> str:
    """Validate and resolve a file path, rejecting path traversal attempts."""
    _expect("path", path, str)
    if base_dir is not None:
        _expect("base_dir", base_dir, str)
    if ".." in path.split(os.sep):
        raise ValueError(
            f"Path traversal detected in '{path}'. "
            "Use an absolute path or a relative path without '..' components."
        )
    resolved = os.path.realpath(path)
    if base_dir is not None:
        base = os.path.realpath(base_dir)
        if resolved != base and not resolved.startswith(base + os.sep):
            raise ValueError(
                f"Path '{path}' resolves outside allowed directory '{base_dir}'."
            )
    return resolved


def normalize_term(term: str) -> str:
    """Normalize a term for comparison and search."""
    _expect("term", term, str)
    term = term.strip().lower()
    term = _EDGE_PUNCTUATION.sub("", term)
    term = "".join(
        c for c in unicodedata.normalize("NFD", term)
        if unicodedata.category(c) != "Mn"
    )
    if term in IRREGULAR_PLURALS:
        return IRREGULAR_PLURALS[term]
    if term.endswith("oes"):
        return term[:-3] + "ao"
    if term.endswith("as") or term.endswith("os"):
        return term[:-1]
    if term.endswith("ns"):
        return term[:-2] + "m"
    return term


def normalize_items(items: List[str]) -> Set[str]:
    """Normalize a list of items into a set of normalized strings."""
    _expect("items", items, list)
    result = set()
    for item in items or []:
        if isinstance(item, str) and item.strip():
            key = normalize_term(item)
            if key:
                result.add(key)
    return result


def extract_concepts(query: str, min_length: int = 2) -> List[str]:
    """Extract meaningful concepts from a query string."""
    _expect("query", query, str)
    _expect("min_length", min_length, int)
    concepts = []
    for word in query.lower().split():
        key = normalize_term(word)
        if len(key) > min_length and key not in STOP_WORDS:
            concepts.append(key)
    return concepts


def count_tokens(text: str, model: str = "gpt-4o") -> int:
    """Count the number of tokens in a text string."""
    _expect("text", text, str)
    _expect("model", model, str)
    if not text:
        return 0
    if _HAS_TIKTOKEN:
        try:
            encoding = tiktoken.encoding_for_model(model)
        except KeyError:
            encoding = tiktoken.get_encoding("cl100k_base")
        return len(encoding.encode(text))
    return len(text) // 4 + 1


def count_messages_tokens(messages: List[dict], model: str = "gpt-4o") -> int:
    """Count tokens in a list of chat messages."""
    _expect("messages", messages, list)
    _expect("model", model, str)
    total = 0
    for msg in messages:
        total += count_tokens(msg.get("content", ""), model)
    return total
