# The extension module under the package vr8pdf: the command's export, called
# with the command's option words.
from typing import Any, Optional, Sequence, Tuple, TypedDict, Union

__version__: str

_Buffer = Union[bytes, bytearray, memoryview]

class _Outcome(TypedDict):
    result: str  # "written", "skipped", "usage" or "failed"
    messages: list[Tuple[str, str]]  # (kind, line): "info", "notice" or "error"
    pages: list[dict[str, Any]]

def convert(words: Sequence[str], output: str, inputs: Sequence[Tuple[Any, ...]],
            owner_password: Optional[_Buffer], user_password: Optional[_Buffer], plugin: str,
            output_name: str = ..., refuse_output_link: bool = ...) -> _Outcome: ...
def run_command(arguments: Sequence[str]) -> int: ...
def options() -> list[dict[str, Any]]: ...
def each_output_name(directory: str, input: str) -> str: ...
def describe_output(path: str) -> str: ...
def pixels_per_meter(dots_per_inch: int) -> int: ...
