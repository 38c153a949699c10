"""norquill.utils.text at work on a small conversation in Portuguese and English."""

import os
import tempfile

from norquill.utils import text

CONVERSATION = [
    {"role": "user", "content": "Quais são os veículos da empresa? Preciso dos automóveis e dos caminhões."},
    {"role": "assistant", "content": "A frota tem três carros, dois caminhões e quatro motos."},
    {"role": "user", "content": "What did we discuss about AI projects last week?"},
    {"role": "assistant", "content": "We talked about the gateway rewrite and the new search index."},
]

QUERIES = [
    "Quais são os veículos da empresa?",
    "Automóveis e carros?",
    "What did we discuss about AI projects?",
    "Ações, homens e sons: onde estão?",
]


def tokenizer_or_estimate() -> str:
    """How the counts below are made, as a sentence.

    With tiktoken installed the module counts with it, and tiktoken fetches
    its encoding from the network the first time. Without a network and
    without the encoding in TIKTOKEN_CACHE_DIR that would fail, so the demo
    asks for the encoding first and, if it cannot be had, switches the module
    to its estimate through the documented flag _HAS_TIKTOKEN.

    The demo imports tiktoken itself rather than reach it as `text.tiktoken`:
    the module binds that name only when tiktoken is installed, so its type
    stub leaves it out and `mypy --strict` refuses the attribute."""
    if not text._HAS_TIKTOKEN:
        return "Estimated from the length: tiktoken is not installed."
    import tiktoken  # installed, since the module counts with it

    try:
        tiktoken.encoding_for_model("gpt-4o")
    except Exception as error:  # no network, no cached encoding, ...
        text._HAS_TIKTOKEN = False
        return (f"Estimated from the length: tiktoken could not load the gpt-4o encoding "
                f"({type(error).__name__}).\n  docs/packaging.md, 'Tokenizer data offline', "
                f"says how to give it the files.")
    return "Counted by tiktoken, with the gpt-4o encoding."


def heading(title: str) -> None:
    print()
    print(title)
    print("-" * len(title))


def main() -> None:
    heading("Match keys of single terms")
    for term in ["Automóveis", "Carros?", "  Gateway?  ", "ações", "homens", "İstanbul", "¿Qué?"]:
        print(f"  {term!r:16} -> {text.normalize_term(term)!r}")

    heading("Concepts of queries")
    for query in QUERIES:
        print(f"  {query!r}")
        print(f"      -> {text.extract_concepts(query)}")

    heading("Match set of a message's terms")
    words = CONVERSATION[1]["content"].split()
    print(f"  terms: {words}")
    print(f"  keys:  {sorted(text.normalize_items(words))}")

    heading("Tokens of the chat")
    how = tokenizer_or_estimate()
    print(f"  {how}")
    total = text.count_messages_tokens(CONVERSATION)
    for message in CONVERSATION:
        print(f"  {text.count_tokens(message['content']):3}  {message['role']}: {message['content']}")
    print(f"  {total:3}  in all")

    heading("File paths")
    with tempfile.TemporaryDirectory() as base:
        base = os.path.realpath(base)
        os.mkdir(os.path.join(base, "notes"))
        for path in [os.path.join(base, "notes", "today.md"), os.path.join(base, "notes", "..", "x"), "/etc/passwd"]:
            try:
                print(f"  accepted: {text.validate_file_path(path, base)}")
            except ValueError as error:
                print(f"  refused:  {error}")


if __name__ == "__main__":
    main()
