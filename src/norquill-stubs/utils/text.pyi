# Type information for the native module norquill.utils.text. The types are
# the functions' own annotations; where an annotation leaves a type open
# (the bare `dict` of count_messages_tokens) the comment says what was chosen.
import os as os
import re as re
import unicodedata as unicodedata
from typing import Any, Dict
from typing import List as List
from typing import Optional as Optional
from typing import Set as Set

# The namespace also binds `tiktoken` when the optional package could be
# imported (`_HAS_TIKTOKEN` says whether); it is left out here because it
# exists only sometimes, and code that wants it imports tiktoken itself.

_EDGE_PUNCTUATION: re.Pattern[str]
_HAS_TIKTOKEN: bool
STOP_WORDS: Set[str]
IRREGULAR_PLURALS: Dict[str, str]
__test__: Dict[str, str]

def validate_file_path(path: str, base_dir: Optional[str] = None) -> str: ...
def normalize_term(term: str) -> str: ...
def normalize_items(items: List[str]) -> Set[str]: ...
def extract_concepts(query: str, min_length: int = 2) -> List[str]: ...
def count_tokens(text: str, model: str = "gpt-4o") -> int: ...

# Annotated List[dict]: a list of chat messages, each read with
# .get("content", ""). Dict[str, Any] keeps the list's elements plain dicts
# with string keys, so a literal [{"role": ..., "content": ...}] (inferred
# list[dict[str, str]]) is accepted, while the bare `dict` would be
# dict[Any, Any] and an error of its own under --strict.
def count_messages_tokens(messages: List[Dict[str, Any]], model: str = "gpt-4o") -> int: ...
