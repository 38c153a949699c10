"""Wrong use of norquill.utils.text. Each line marked `# error: CODE` must
draw exactly that mypy error code, and no other line may draw any."""

from typing import Dict, List, Set

from norquill.utils import text

text.normalize_term(b"bytes")  # error: arg-type
text.normalize_term(None)  # error: arg-type
text.normalize_items({"a", "b"})  # error: arg-type
text.normalize_items([1, 2])  # error: list-item
text.extract_concepts("query", min_length="2")  # error: arg-type
text.extract_concepts("query", 2, 3)  # error: call-arg
text.count_tokens("text", model=None)  # error: arg-type
text.count_tokens(text="text", encoding="o200k_base")  # error: call-arg
text.count_messages_tokens({"content": "x"})  # error: arg-type
text.count_messages_tokens(["just text"])  # error: type-var
text.count_messages_tokens(({"content": "x"},))  # error: arg-type
text.count_messages_tokens({"just text"})  # error: arg-type
text.count_messages_tokens([{1: "x"}])  # error: type-var
text.count_messages_tokens([["content", "x"]])  # error: type-var
text.count_messages_tokens([{"content": "x"}], model=4)  # error: arg-type
text.validate_file_path(path=None)  # error: arg-type
text.validate_file_path("/p", base_dir=0)  # error: arg-type

as_int: int = text.normalize_term("x")  # error: assignment
as_list: List[str] = text.normalize_items(["x"])  # error: assignment
as_set: Set[str] = text.extract_concepts("x")  # error: assignment
as_str: str = text.count_tokens("x")  # error: assignment
as_dict: Dict[str, int] = text.IRREGULAR_PLURALS  # error: assignment
text.STOP_WORDS.add(3)  # error: arg-type
text.count_messages_tokens([{"content": "x"}]).upper()  # error: attr-defined
text.no_such_function("x")  # error: attr-defined
