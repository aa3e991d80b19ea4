# Types of the package vr8pdf.
import os
from typing import (IO, Any, BinaryIO, Iterable, Literal, Mapping, Optional, Protocol, Sequence,
                    Tuple, Union, overload)

__version__: str

_Path = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", bytes]

class _Readable(Protocol):
    def read(self, size: int = ..., /) -> bytes: ...

class _Writable(Protocol):
    def write(self, data: bytes, /) -> Any: ...

# A path, the bytes of a file, a binary file object, a PIL image or a NumPy array.
Input = Union[_Path, bytes, bytearray, memoryview, _Readable, Any]
Inputs = Union[Input, Sequence[Input]]

Compression = Literal["auto", "flate", "jpeg", "g3", "g4", "lzw", "rle",
                      "AUTO", "FLATE", "JPEG", "G3", "G4", "LZW", "RLE"]
FitMode = Literal["into", "fill", "exact", "shrink", "enlarge",
                  "INTO", "FILL", "EXACT", "SHRINK", "ENLARGE"]
Rotation = Literal["auto", "AUTO", "0", "90", "180", "270", 0, 90, 180, 270]
Encryption = Literal["aes256", "AES256", "128", "40", 128, 40, True]
DctMethod = Literal["islow", "ifast", "float", "ISLOW", "IFAST", "FLOAT"]
ZipLevel = Union[Literal["none", "max", "NONE", "MAX"], int]
Permission = Literal["print", "modify", "copy", "annotate"]
PaperName = Literal["A0", "A1", "A2", "A3", "A4", "A5", "A6", "B4", "B5", "Letter", "Legal",
                    "Tabloid", "a0", "a1", "a2", "a3", "a4", "a5", "a6", "b4", "b5", "letter",
                    "legal", "tabloid"]
Points = Union[int, float]
# A paper's name (in any case), a text such as "210x297mm", or (width, height)
# in points, a side None to follow the picture.
PageSize = Union[PaperName, str, Tuple[Optional[Points], Optional[Points]]]
# Points, (horizontal, vertical) in points, or a text such as "10mm" or "1cm:2cm".
Margin = Union[Points, Tuple[Points, Points], str]
Password = Union[str, bytes, bytearray]
# What transparency is laid on: a name or "#RRGGBB" (either case).
Background = Union[Literal["white", "black", "gray", "grey"], str]

class _StandardOutput: ...

STDOUT: _StandardOutput
MEMORY_NAME: str

class Page:
    input: str
    page: int
    pages: int
    written: bool
    width: int
    height: int
    bit_count: int
    format: str
    page_width: float
    page_height: float
    rotate: int
    coding: str
    carried: bool
    notes: str
    message: str
    def __init__(self, **fields: Any) -> None: ...

class Pages(list[Page]):
    messages: list[str]
    skipped: bool
    def __init__(self, pages: Iterable[Page] = ..., messages: Iterable[str] = ...,
                 skipped: bool = ...) -> None: ...

class Document(bytes):
    pages: Pages
    def __new__(cls, data: bytes = ..., pages: Optional[Pages] = ...) -> Document: ...

class Error(Exception):
    messages: list[str]
    pages: list[Page]
    document: Optional[Document]  # a PDF made in memory with the pages of other inputs
    def __init__(self, messages: Union[str, Iterable[str]], pages: Iterable[Page] = ...) -> None: ...

class UsageError(Error, ValueError): ...
class InputError(Error): ...

class InputNotFoundError(InputError, FileNotFoundError):
    def __init__(self, messages: Union[str, Iterable[str]], pages: Iterable[Page] = ...,
                 filename: Optional[str] = ...) -> None: ...

class ExportError(Error): ...

# The keyword options of convert(), the command's options.
@overload
def convert(inputs: Inputs, output: None = ..., *, owner_password: Optional[Password] = ...,
            user_password: Optional[Password] = ..., permissions: Optional[Iterable[Permission]] = ...,
            first_frame: bool = ..., replace: bool = ..., no_wait: bool = ...,
            compress: Optional[Compression] = ..., png_filter: bool = ...,
            no_png_filter: bool = ..., zip_level: Optional[ZipLevel] = ...,
            threads: Optional[int] = ..., fast_deflate: bool = ..., quality: Optional[int] = ...,
            dct: Optional[DctMethod] = ..., encrypt: Union[Encryption, None, Literal[False]] = ...,
            title: Optional[str] = ..., author: Optional[str] = ..., subject: Optional[str] = ...,
            keywords: Optional[str] = ..., creator: Optional[str] = ...,
            producer: Optional[str] = ..., creation_date: bool = ...,
            dpi: Optional[Points] = ..., page_size: Optional[PageSize] = ...,
            fit: Optional[FitMode] = ..., margin: Optional[Margin] = ...,
            rotate: Optional[Rotation] = ..., whole_points: bool = ..., depth: Optional[int] = ...,
            keep_colors: bool = ..., to_srgb: bool = ..., to_rgb: bool = ...,
            zlib_deflate: bool = ..., flatten: bool = ...,
            background: Optional[Background] = ...) -> Document: ...
@overload
def convert(inputs: Inputs, output: Union[_Path, _StandardOutput, _Writable, IO[bytes], BinaryIO],
            *, owner_password: Optional[Password] = ..., user_password: Optional[Password] = ...,
            permissions: Optional[Iterable[Permission]] = ..., first_frame: bool = ...,
            append: bool = ..., replace: bool = ..., skip_existing: bool = ..., no_wait: bool = ...,
            compress: Optional[Compression] = ..., png_filter: bool = ...,
            no_png_filter: bool = ..., zip_level: Optional[ZipLevel] = ...,
            threads: Optional[int] = ..., fast_deflate: bool = ..., quality: Optional[int] = ...,
            dct: Optional[DctMethod] = ..., encrypt: Union[Encryption, None, Literal[False]] = ...,
            title: Optional[str] = ..., author: Optional[str] = ..., subject: Optional[str] = ...,
            keywords: Optional[str] = ..., creator: Optional[str] = ...,
            producer: Optional[str] = ..., creation_date: bool = ...,
            dpi: Optional[Points] = ..., page_size: Optional[PageSize] = ...,
            fit: Optional[FitMode] = ..., margin: Optional[Margin] = ...,
            rotate: Optional[Rotation] = ..., whole_points: bool = ..., depth: Optional[int] = ...,
            keep_colors: bool = ..., to_srgb: bool = ..., to_rgb: bool = ...,
            zlib_deflate: bool = ..., flatten: bool = ...,
            background: Optional[Background] = ...) -> Pages: ...

def options() -> list[dict[str, Any]]: ...
def each_output_name(directory: _Path, input: Input) -> str: ...
def describe_output(path: _Path) -> str: ...

# The batch on a Dask cluster (vr8pdf.cluster), its names vr8pdf's too.
CONVERTED: str
ALREADY_THERE: str
REFUSED: str
FAILED: str
STATUSES: Tuple[str, str, str, str]
DEFAULT_RETRIES: int

class Outcome(dict[str, Any]):
    output: str
    status: str
    reason: str
    pages: int
    worker: str
    notes: list[str]
    def __init__(self, output: str, status: str, reason: str = ..., pages: int = ...,
                 worker: str = ..., notes: Iterable[str] = ...) -> None: ...
    def but(self, **changes: Any) -> Outcome: ...

class Summary:
    outcomes: list[Outcome]
    retried: dict[str, int]
    seconds: float
    workers: int
    planned: int
    stopped: str
    def __init__(self, outcomes: list[Outcome], retried: dict[str, int], seconds: float,
                 workers: int, planned: int = ..., stopped: str = ...) -> None: ...
    def of(self, status: str) -> list[Outcome]: ...
    @property
    def ok(self) -> bool: ...
    def table(self) -> str: ...

class ClusterError(RuntimeError): ...

class Interrupted(KeyboardInterrupt):
    summary: Summary
    def __init__(self, summary: Summary) -> None: ...

class SchedulerLost(ConnectionError):
    summary: Summary
    def __init__(self, summary: Summary) -> None: ...

# Inputs of every output: a list of inputs (each=True), or each output's name
# mapped to its inputs.
BatchInputs = Union[Iterable[_Path], Mapping[str, Sequence[Input]]]

# The options of convert() for every output, but those the batch owns (output,
# append, replace, skip_existing, no_wait); passwords come from files.
def batch(inputs: BatchInputs, out_dir: _Path, *, client: Any = ..., each: bool = ...,
          retries: int = ..., workers: Optional[int] = ..., window: Optional[int] = ...,
          progress: Optional[bool] = ..., chunk: int = ..., keep_folders: bool = ...,
          report: Optional[_Path] = ..., owner_password_file: Optional[_Path] = ...,
          user_password_file: Optional[_Path] = ...,
          permissions: Optional[Iterable[Permission]] = ..., first_frame: bool = ...,
          compress: Optional[Compression] = ..., png_filter: bool = ...,
          no_png_filter: bool = ..., zip_level: Optional[ZipLevel] = ...,
          threads: Optional[int] = ..., fast_deflate: bool = ..., quality: Optional[int] = ...,
          dct: Optional[DctMethod] = ..., encrypt: Union[Encryption, None, Literal[False]] = ...,
          title: Optional[str] = ..., author: Optional[str] = ..., subject: Optional[str] = ...,
          keywords: Optional[str] = ..., creator: Optional[str] = ...,
          producer: Optional[str] = ..., creation_date: bool = ...,
          dpi: Optional[Points] = ..., page_size: Optional[PageSize] = ...,
          fit: Optional[FitMode] = ..., margin: Optional[Margin] = ...,
          rotate: Optional[Rotation] = ..., whole_points: bool = ..., depth: Optional[int] = ...,
          keep_colors: bool = ..., to_srgb: bool = ..., to_rgb: bool = ...,
          zlib_deflate: bool = ..., flatten: bool = ...,
          background: Optional[Background] = ...) -> Summary: ...
def plan(inputs: BatchInputs, out_dir: _Path, *, each: bool = ...,
         keep_folders: bool = ...) -> list[tuple[str, list[Any]]]: ...
def check_options(options: dict[str, Any]) -> None: ...
def check_workers(client: Any) -> int: ...
def convert_output(output: str, inputs: list[Any], options: dict[str, Any],
                   out_dir: Optional[str] = ...) -> Outcome: ...
def convert_chunk(chunk: list[Any], options: dict[str, Any], since: float,
                  out_dir: Optional[str] = ...) -> Tuple[list[Outcome], list[str], list[str]]: ...
