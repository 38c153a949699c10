"""Correct use of norquill.utils.text: mypy --strict must find nothing here."""

import re
from typing import Any, Dict, List, Optional, Set

from norquill.utils import text


def keys_of(words: List[str]) -> Set[str]:
    return text.normalize_items(words) | {text.normalize_term(w) for w in words}


def concepts(query: str, shortest: Optional[int] = None) -> List[str]:
    if shortest is None:
        return text.extract_concepts(query)
    return text.extract_concepts(query, min_length=shortest)


def budget(history: List[Dict[str, Any]], question: str) -> int:
    return text.count_messages_tokens(history, model="gpt-4") + text.count_tokens(question)


def inside(path: str, base: Optional[str]) -> str:
    return text.validate_file_path(path, base) if base else text.validate_file_path(path)


chat = [{"role": "user", "content": "Olá"}, {"role": "assistant", "content": "Oi"}]
total: int = text.count_messages_tokens(chat)
edge: "re.Pattern[str]" = text._EDGE_PUNCTUATION
stripped: str = edge.sub("", "?carros!")
stop: bool = "the" in text.STOP_WORDS
plural: Optional[str] = text.IRREGULAR_PLURALS.get("carros")
tokenizer: bool = text._HAS_TIKTOKEN
doctests: Dict[str, str] = text.__test__
sep: str = text.os.sep
