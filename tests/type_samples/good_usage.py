"""Correct use of norquill.utils.text: mypy --strict must find nothing here."""

import re
from typing import Any, Dict, List, Mapping, Optional, Set, TypedDict

from norquill.utils import text


def keys_of(words: List[str]) -> Set[str]:
    return text.normalize_items(words) | {text.normalize_term(w) for w in words}


def concepts(query: str, shortest: Optional[int] = None) -> List[str]:
    if shortest is None:
        return text.extract_concepts(query)
    return text.extract_concepts(query, min_length=shortest)


def budget(history: List[Dict[str, Any]], question: str) -> int:
    return text.count_messages_tokens(history, model="gpt-4") + text.count_tokens(question)


class ChatMessage(TypedDict):
    role: str
    content: str


class Answer(TypedDict, total=False):
    content: str
    tokens: int


def chat_tokens(plain: List[Dict[str, str]], loose: List[Dict[str, Any]],
                typed: List[ChatMessage], partial: List[Answer],
                read_only: List[Mapping[str, str]]) -> int:
    # list is invariant: each of these is a list of its own element type
    return (text.count_messages_tokens(plain) + text.count_messages_tokens(loose)
            + text.count_messages_tokens(typed, "gpt-4") + text.count_messages_tokens(partial)
            + text.count_messages_tokens(read_only, model="gpt-4o"))


def inside(path: str, base: Optional[str]) -> str:
    return text.validate_file_path(path, base) if base else text.validate_file_path(path)


chat = [{"role": "user", "content": "Olá"}, {"role": "assistant", "content": "Oi"}]
total: int = text.count_messages_tokens(chat)
typed_chat: List[ChatMessage] = [{"role": "user", "content": "Olá"}]
typed_total: int = text.count_messages_tokens(typed_chat)
empty_total: int = text.count_messages_tokens([])
edge: "re.Pattern[str]" = text._EDGE_PUNCTUATION
stripped: str = edge.sub("", "?carros!")
stop: bool = "the" in text.STOP_WORDS
plural: Optional[str] = text.IRREGULAR_PLURALS.get("carros")
tokenizer: bool = text._HAS_TIKTOKEN
doctests: Dict[str, str] = text.__test__
sep: str = text.os.sep
