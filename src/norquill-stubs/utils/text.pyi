# Type information for the native module norquill.utils.text. The types are
# the functions' own annotations; where an annotation leaves a type open
# (the bare `dict` of count_messages_tokens) the comment says what was chosen.
# (_Message and _MessageT are names of this stub only; the module has neither.)
import os as os
import re as re
import unicodedata as unicodedata
from typing import Any, Dict, Protocol, TypeVar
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

# A chat message as the body reads it: message.get("content", ""), the
# result counted as the text. Any object with such a `get` serves at run time,
# so the bound is a protocol, not dict: dict[str, str], dict[str, Any],
# Mapping[str, str] and TypedDicts all have it. The content's type is left
# open (`object`): a TypedDict's get gives `object`, and a content that is not
# a str is refused when it is counted. A key type other than str has no
# "content" and is refused.
class _Message(Protocol):
    def get(self, key: str, default: str, /) -> object: ...

# Annotated List[dict]. list is invariant, so List[_Message] would refuse a
# list[dict[str, str]]; a type variable bound by the protocol takes the list's
# own element type instead.
_MessageT = TypeVar("_MessageT", bound=_Message)

def count_messages_tokens(messages: List[_MessageT], model: str = "gpt-4o") -> int: ...
