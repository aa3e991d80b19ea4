"""Images into PDF pages through the VR8PDF.del plug-in, as the vr8pdf command
writes them: the same options, the same output rule, locks, undo records and
atomic renames, in the calling process.

    import vr8pdf
    pages = vr8pdf.convert(["scan1.tif", "scan2.png"], "scans.pdf", compress="g4")
    vr8pdf.convert(numpy_array, "picture.pdf", page_size="A4", margin="10mm")
    pdf = vr8pdf.convert(pil_image, page_size=(595, 842))   # bytes, with .pages
"""

import errno
import io
import math
import os
import re
import shutil
import tempfile

from . import _vr8pdf

__version__ = _vr8pdf.__version__

__all__ = [
    "convert",
    "STDOUT",
    "Document",
    "options",
    "each_output_name",
    "describe_output",
    "Page",
    "Pages",
    "Error",
    "UsageError",
    "InputError",
    "InputNotFoundError",
    "ExportError",
]

# As the command finds it: VR8PDF_PLUGIN when set, else the one beside the module.
_BESIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "VR8PDF.del")


def _plugin_path():
    return os.environ.get("VR8PDF_PLUGIN") or _BESIDE


class Error(Exception):
    """A conversion that did not write every page. `messages` holds the lines the
    command would have printed for it (errors and notices), `pages` the pages
    that were written nonetheless (a list of Page), `document` the PDF of those
    pages when it was made in memory (output=None or a file object)."""

    document = None

    def __init__(self, messages, pages=()):
        if isinstance(messages, str):
            messages = [messages]
        self.messages = list(messages)
        self.pages = list(pages)
        super().__init__(self._text())

    def _text(self):
        return "\n".join(self.messages) or "vr8pdf failed"

    def __str__(self):
        return self._text()

    # Rebuilt from its lines and pages, not from the joined text: the same
    # exception after pickling (a Dask worker's, a process pool's).
    def __reduce__(self):
        return (type(self), (self.messages, self.pages), dict(self.__dict__))


class UsageError(Error, ValueError):
    """The call itself is wrong (an option, an existing output without append or
    replace): nothing was read or written. Also a ValueError."""


class InputError(Error):
    """An input could not be read; the pages of the other inputs may have been
    written (`pages`)."""


class InputNotFoundError(InputError, FileNotFoundError):
    """An input path that does not exist: an InputError that is also a
    FileNotFoundError, `filename` the path."""

    def __init__(self, messages, pages=(), filename=None):
        super().__init__(messages, pages)
        self.errno = errno.ENOENT
        self.strerror = os.strerror(errno.ENOENT)
        self.filename = filename

    def __reduce__(self):
        return (type(self), (self.messages, self.pages, self.filename), dict(self.__dict__))


class ExportError(Error):
    """The plug-in or the output failed; the message names the page."""


class Page:
    """One page written (or, in an error's record, failed)."""

    __slots__ = ("input", "page", "pages", "written", "width", "height", "bit_count", "format",
                 "page_width", "page_height", "rotate", "coding", "carried", "notes", "message")

    def __init__(self, **fields):
        for name in self.__slots__:
            setattr(self, name, fields.get(name))

    def __getstate__(self):
        return {name: getattr(self, name) for name in self.__slots__}

    def __setstate__(self, state):
        for name in self.__slots__:
            setattr(self, name, state.get(name))

    def __eq__(self, other):
        if not isinstance(other, Page):
            return NotImplemented
        return self.__getstate__() == other.__getstate__()

    __hash__ = None

    def __repr__(self):
        return ("Page(input=%r, page=%r, %dx%d, %.6g x %.6g pt, coding=%r, carried=%r)" %
                (self.input, self.page, self.width or 0, self.height or 0,
                 self.page_width or 0, self.page_height or 0, self.coding, self.carried))


class Pages(list):
    """The pages a conversion wrote, in order; `messages` holds every line the
    command would have printed for it (the pages added, notices such as a
    roll-back of an interrupted run), `skipped` says that skip_existing found
    the output complete and left it as it was."""

    def __init__(self, pages=(), messages=(), skipped=False):
        super().__init__(pages)
        self.messages = list(messages)
        self.skipped = skipped

    def __reduce__(self):
        return (type(self), (list(self), self.messages, self.skipped))


class Document(bytes):
    """The PDF a call made in memory (output=None): its bytes, and in `pages` the
    pages written (Pages, with the command's lines in `pages.messages`)."""

    def __new__(cls, data=b"", pages=None):
        document = super().__new__(cls, data)
        document.pages = pages if pages is not None else Pages()
        return document

    def __reduce__(self):
        return (type(self), (bytes(self), self.pages))


class _StandardOutput:
    """The process's standard output (file descriptor 1), as `vr8pdf -o -`."""

    __slots__ = ()

    def __repr__(self):
        return "vr8pdf.STDOUT"

    def __reduce__(self):
        return "STDOUT"


# output=STDOUT writes the PDF to the process's standard output, as `-o -` does;
# the text "-" names no output, so that no call pours a PDF into a log by mistake.
STDOUT = _StandardOutput()


def options():
    """The command's table of options, as convert() takes them: a list of dicts
    with "keyword" (None for those convert() takes otherwise), "option" (the
    command's long name), "short", "argument" (None for a flag),
    "optional_argument" (True where True alone stands for the option without its
    value, as encrypt=True for --encrypt) and "help"."""
    table = []
    for entry in _vr8pdf.options():
        entry = dict(entry)
        entry["keyword"] = _keyword_of(entry["option"])
        table.append(entry)
    return table


def _path(value, function="convert"):
    """A path as the command takes it: a text that the system's calls end at a
    NUL, so a path holding one would name another file."""
    path = os.fsdecode(value)
    if "\0" in path:
        raise ValueError("vr8pdf.%s(): a path holds a NUL character: %r" % (function, path))
    return path


def each_output_name(directory, input):
    """The output that the command's --each DIR gives `input`."""
    return _vr8pdf.each_output_name(_path(directory, "each_output_name"),
                                    _input_name(input, "each_output_name"))


def describe_output(path):
    """What an existing output is, in the command's words ("a PDF of 3 pages
    written by vr8pdf", "not a PDF", ...)."""
    return _vr8pdf.describe_output(_path(path, "describe_output"))


# Options that convert() takes in its own way, or that make no sense in a call:
# the output is an argument, passwords never go through option words, the
# permissions are a set, messages are returned rather than printed.
_OPTIONS_TAKEN_OTHERWISE = {
    "output", "each", "jobs", "owner-password-file", "user-password-file", "no-print",
    "no-modify", "no-copy", "no-annotate", "progress", "no-progress", "quiet", "version", "help",
}
_PERMISSIONS = {"print": "--no-print", "modify": "--no-modify", "copy": "--no-copy",
                "annotate": "--no-annotate"}


def _keyword_of(option):
    return None if option in _OPTIONS_TAKEN_OTHERWISE else option.replace("-", "_")


# Options whose value is one of a few words: taken in any case.
_CHOICE_OPTIONS = {"compress", "fit", "rotate", "encrypt", "dct", "zip-level"}


def _number(value, keyword):
    """A finite int or float, not a bool."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError("vr8pdf.convert(): %s= takes numbers, not %r" % (keyword, value))
    if not math.isfinite(value):
        raise UsageError(["%s= takes finite numbers, not %r" % (keyword, value)])
    return value


def _points_text(value, keyword):
    """A length in points as the command reads it, in any locale."""
    number = _number(value, keyword)
    if isinstance(number, int):
        return "%dpt" % number
    return ("%.6f" % number).rstrip("0").rstrip(".") + "pt"


def _page_size_text(value):
    if isinstance(value, str):
        return value
    if isinstance(value, (tuple, list)) and len(value) == 2:
        # A side left None follows the picture, as "x297mm" does.
        return "x".join("" if side is None else _points_text(side, "page_size") for side in value)
    raise TypeError('vr8pdf.convert(): page_size= takes a name ("A4"), a text ("210x297mm") or '
                    "(width, height) in points, not %r" % (value,))


def _margin_text(value):
    if isinstance(value, str):
        return value
    if isinstance(value, (tuple, list)) and len(value) == 2:
        return ":".join(_points_text(side, "margin") for side in value)
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return _points_text(value, "margin")
    raise TypeError('vr8pdf.convert(): margin= takes points, (horizontal, vertical) in points or '
                    'a text ("10mm"), not %r' % (value,))


def _dpi_text(value):
    if isinstance(value, str):
        return value
    # The command takes whole dots per inch; a float is rounded as a PIL
    # image's resolution is.
    return str(int(round(_number(value, "dpi"))))


def _option_value(keyword, option, value):
    """An option's value as the command's word."""
    if option == "page-size":
        return _page_size_text(value)
    if option == "margin":
        return _margin_text(value)
    if option == "dpi":
        return _dpi_text(value)
    if option in _CHOICE_OPTIONS and isinstance(value, str):
        return value.lower()
    return value


_FLAG = re.compile(r"(?<![\w-])(-o -|--[a-z][a-z0-9-]*)")
_PERMISSION_FLAGS = "password files and --no-print/--no-modify/--no-copy/--no-annotate need"


def _in_keywords(line, table):
    """A line of the command's with its flags named as convert()'s keywords:
    `--page-size` as `page_size=`, `--append` as `append=True`."""
    line = line.replace(_PERMISSION_FLAGS, "permissions= needs")

    def keyword(match):
        flag = match.group(1)
        if flag == "-o -":
            return "output=vr8pdf.STDOUT"
        option = flag[2:]
        if option in ("no-print", "no-modify", "no-copy", "no-annotate"):
            return "permissions="
        entry = table.get(option)
        name = _keyword_of(option) if entry is not None else None
        if name is None:
            return flag
        return name + ("=True" if entry["argument"] is None else "=")
    return _FLAG.sub(keyword, line)


def _outcome_in_keywords(outcome):
    table = {entry["option"]: entry for entry in _vr8pdf.options()}
    outcome["messages"] = [(kind, _in_keywords(line, table)) for kind, line in outcome["messages"]]
    for record in outcome["pages"]:
        record["message"] = _in_keywords(record["message"], table)
    return outcome


def _option_words(keywords):
    """The command line words of keyword arguments, through the command's table."""
    table = {entry["option"]: entry for entry in _vr8pdf.options()}
    unknown = []
    words = []
    for keyword, value in keywords.items():
        option = keyword.replace("_", "-")
        entry = table.get(option)
        if entry is None or option in _OPTIONS_TAKEN_OTHERWISE:
            unknown.append(keyword)
            continue
        if value is None or value is False:
            continue
        if entry["argument"] is None:
            if value is not True:
                raise TypeError("vr8pdf.convert(): %s= takes True or False, not %r" % (keyword, value))
            words.append("--" + option)
        elif value is True and entry["optional_argument"]:
            words.append("--" + option)  # an option whose value may be left out
        else:
            if isinstance(value, (bytes, bytearray)) or value is True:
                raise TypeError("vr8pdf.convert(): %s= takes a text or a number, not %r" %
                                (keyword, value))
            words.append("--%s=%s" % (option, _option_value(keyword, option, value)))
    if unknown:
        raise TypeError("vr8pdf.convert() got unexpected keyword argument%s %s" %
                        ("s" if len(unknown) > 1 else "", ", ".join(map(repr, unknown))))
    return words


def _permission_words(permissions):
    if permissions is None:
        return []
    if isinstance(permissions, str):
        permissions = {permissions}
    allowed = set(permissions)
    strange = allowed - set(_PERMISSIONS)
    if strange:
        raise ValueError("vr8pdf.convert(): permissions= takes a set of %s, not %s" %
                         (", ".join(sorted(_PERMISSIONS)), ", ".join(map(repr, sorted(strange)))))
    return [word for action, word in sorted(_PERMISSIONS.items()) if action not in allowed]


def _password_buffer(password, which):
    """A password as a bytearray of its own, wiped after the call."""
    if password is None:
        return None
    if isinstance(password, str):
        return bytearray(password.encode("utf-8"))
    if isinstance(password, (bytes, bytearray, memoryview)):
        return bytearray(password)
    raise TypeError("vr8pdf.convert(): %s_password= takes str, bytes or bytearray, not %s" %
                    (which, type(password).__name__))


def _wipe(buffer):
    if buffer is not None:
        buffer[:] = bytes(len(buffer))


def _input_name(input, function):
    if isinstance(input, (str, os.PathLike)):
        return _path(input, function)
    name = getattr(input, "name", None)
    if isinstance(name, str):
        return name
    return "page"


class _Spooled:
    """Inputs held in memory files for the duration of a call."""

    def __init__(self):
        self.descriptors = []

    def file_of(self, data, label=""):
        fd = os.memfd_create("vr8pdf-input", os.MFD_CLOEXEC)
        self.descriptors.append(fd)
        with open(fd, "wb", closefd=False) as memory:
            if isinstance(data, (bytes, bytearray, memoryview)):
                memory.write(data)
            else:
                _copy_stream(data, memory, label)
        return "/proc/self/fd/%d" % fd

    def close(self):
        for fd in self.descriptors:
            os.close(fd)
        self.descriptors = []


def _stream_chunk(stream, count):
    chunk = stream.read(count)
    if isinstance(chunk, str):
        raise TypeError("vr8pdf.convert(): a file object input must be opened in binary mode")
    return chunk or b""


def _copy_stream(stream, memory, label):
    """Copies a file object as the command keeps standard input: its first bytes
    alone when they are no image file's (the reader then says what they are),
    otherwise only as far as its format goes, and never more than any image
    the plug-in can take needs."""
    first = b""
    while len(first) < _vr8pdf.STREAM_START_BYTES:
        chunk = _stream_chunk(stream, _vr8pdf.STREAM_START_BYTES - len(first))
        if not chunk:
            break
        first += chunk
    end = _vr8pdf.StreamEnd(first)
    if not end.recognised():
        memory.write(first)
        return
    chunk, total = first, 0
    while chunk:
        kept = end.take(chunk)
        total += kept
        if total > _vr8pdf.MAX_STREAM_BYTES:
            raise InputError(["%s: more than %d GiB in the stream, more than any image the plug-in "
                              "can take" % (label, _vr8pdf.MAX_STREAM_BYTES >> 30)])
        memory.write(memoryview(chunk)[:kept])
        if kept < len(chunk):
            return
        chunk = _stream_chunk(stream, 1 << 20)


def _is_pil_image(value):
    module = type(value).__module__ or ""
    return module.startswith("PIL.") and hasattr(value, "mode") and hasattr(value, "tobytes")


def _is_array(value):
    return hasattr(value, "__array_interface__") and hasattr(value, "dtype") and \
        hasattr(value, "strides")


def _pixels(data, kind, width, height, row, pixel=0, sample=0, palette=None, dpi=0, label=""):
    return ("pixels", data, kind, width, height, row, pixel, sample, palette,
            _vr8pdf.pixels_per_meter(dpi) if dpi else 0, label)


def _array_input(array, label):
    """A pixel plane over the array's own memory, by its strides."""
    char = array.dtype.char
    if char not in ("B", "?", "H"):
        raise TypeError("vr8pdf.convert(): an array input holds uint8 or uint16 (gray or RGB) "
                        "or bool (bilevel) pixels, not %s" % array.dtype)
    if char == "H" and not array.dtype.isnative:
        # The plane reads 16-bit samples in this machine's order.
        array = array.astype(array.dtype.newbyteorder("="))
    shape = tuple(array.shape)
    if char == "?" and len(shape) != 2:
        raise ValueError("vr8pdf.convert(): a bool array is H×W (bilevel), not of shape %r" %
                         (shape,))
    if char == "H":
        if len(shape) == 3 and shape[2] != 3 or len(shape) not in (2, 3):
            raise ValueError("vr8pdf.convert(): a uint16 array is H×W (gray) or H×W×3 (RGB), not "
                             "of shape %r" % (shape,))
    elif len(shape) == 3 and shape[2] not in (2, 3, 4) or len(shape) not in (2, 3):
        raise ValueError("vr8pdf.convert(): a uint8 array is H×W (gray), H×W×2 (gray and "
                         "alpha), H×W×3 (RGB) or H×W×4 (RGB and alpha), not of shape %r" % (shape,))
    if shape[0] == 0 or shape[1] == 0:
        raise ValueError("vr8pdf.convert(): an array of shape %r has no pixels" % (shape,))
    strides = tuple(array.strides)
    if char == "?":
        return _pixels(array, "bilevel", shape[1], shape[0], strides[0], strides[1], label=label)
    wide = "16" if char == "H" else ""
    if len(shape) == 2:
        return _pixels(array, "gray" + wide, shape[1], shape[0], strides[0], strides[1],
                       label=label)
    kind = {2: "graya", 3: "rgb" + wide, 4: "rgba"}[shape[2]]
    return _pixels(array, kind, shape[1], shape[0], strides[0], strides[1], strides[2],
                   label=label)


def _pil_dpi(image, label):
    """The image's dots per inch, 0 for none or one out of range; an infinite or
    NaN resolution is no number at all and refuses the image."""
    dpi = image.info.get("dpi")
    try:
        given = float(dpi[0])
    except (TypeError, ValueError, IndexError):
        return 0
    if not math.isfinite(given):
        raise InputError(["%s: its resolution of %r dots per inch is not a number of dots" %
                          (label, given)])
    value = int(round(given))
    return value if 1 <= value <= 100000 else 0


def _pil_input(image, label, spooled):
    """Modes 1, L, RGB and P as pixel planes of the image's bytes (PIL lends no
    memory of its own); every other mode as the uncompressed TIFF file PIL
    writes of it, read as the command reads that file."""
    width, height = image.size
    dpi = _pil_dpi(image, label)
    mode = image.mode
    if mode == "1":
        return _pixels(image.tobytes(), "packed", width, height, (width + 7) // 8, dpi=dpi,
                       label=label)
    if mode == "L":
        return _pixels(image.tobytes(), "gray", width, height, width, 1, dpi=dpi, label=label)
    if mode == "RGB":
        return _pixels(image.tobytes(), "rgb", width, height, 3 * width, 3, 1, dpi=dpi,
                       label=label)
    if mode == "P":
        palette = bytes(image.getpalette("RGB") or b"")
        return _pixels(image.tobytes(), "indexed", width, height, width, 1, palette=palette,
                       dpi=dpi, label=label)
    if mode == "PA":
        # A palette with alpha: its colours and alpha as RGBA, which TIFF holds.
        image = image.convert("RGBA")
        mode = "RGBA"
    buffer = io.BytesIO()
    try:
        if dpi:
            image.save(buffer, "TIFF", dpi=(dpi, dpi))
        else:
            image.save(buffer, "TIFF")
    except (OSError, KeyError, ValueError) as failure:
        raise TypeError("vr8pdf.convert(): a PIL image of mode %s cannot be taken: %s" %
                        (mode, failure)) from None
    return ("file", spooled.file_of(buffer.getbuffer()), label)


def _pil_frames(image, number, spooled, first_frame):
    """Every frame of a multi-frame image (an animation, a multi-page TIFF) as a
    page of its own, in order; the image is left at the frame it was at."""
    frames = getattr(image, "n_frames", 1)
    if first_frame or not isinstance(frames, int) or frames <= 1:
        return [_pil_input(image, "<image %d>" % number, spooled)]
    position = image.tell()
    prepared = []
    try:
        for frame in range(1, frames + 1):
            image.seek(frame - 1)
            prepared.append(_pil_input(image, "<image %d, frame %d>" % (number, frame), spooled))
    finally:
        image.seek(position)
    return prepared


def _prepare_inputs(inputs, spooled, first_frame=False):
    """The inputs for the command's export, in the order given."""
    if isinstance(inputs, (list, tuple)):
        given = list(inputs)
    else:
        given = [inputs]
    if not given:
        raise UsageError(["no INPUT given"])
    prepared = []
    for number, value in enumerate(given, 1):
        if isinstance(value, (str, os.PathLike)):
            prepared.append(("file", _path(value), ""))
        elif isinstance(value, (bytes, bytearray, memoryview)):
            prepared.append(("file", spooled.file_of(value), "<bytes %d>" % number))
        elif _is_pil_image(value):
            prepared.extend(_pil_frames(value, number, spooled, first_frame))
        elif _is_array(value):
            prepared.append(_array_input(value, "<array %d>" % number))
        elif hasattr(value, "read"):
            name = getattr(value, "name", None)
            label = name if isinstance(name, str) else "<file %d>" % number
            prepared.append(("file", spooled.file_of(value, label), label))
        else:
            raise TypeError("vr8pdf.convert(): an input is a path, bytes, a binary file object, "
                            "a PIL image or a NumPy array, not %s" % type(value).__name__)
    return prepared


def _page_of(record):
    return Page(**record)


def _missing_path(outcome, prepared):
    """The first input path that is not there, when the command's lines name it."""
    errors = [line for kind, line in outcome["messages"] if kind == "error"]
    for kind, path, label in (item for item in prepared if item[0] == "file"):
        if not label and any(line.startswith(path + ": ") for line in errors) and \
                not os.path.exists(path):
            return path
    return None


def _failure(outcome, prepared):
    """The exception of a conversion that failed. A page's line starts with its
    input's name when the input could not be read, with the output's when the
    plug-in or the output failed."""
    error = _failure_of_kind(outcome, [item[-1] or item[1] for item in prepared])
    if type(error) is InputError:
        missing = _missing_path(outcome, prepared)
        if missing is not None:
            return InputNotFoundError(error.messages, error.pages, missing)
    return error


def _failure_of_kind(outcome, labels):
    messages = [line for kind, line in outcome["messages"] if kind in ("error", "notice")]
    pages = [_page_of(record) for record in outcome["pages"]]
    written = [page for page in pages if page.written]
    if outcome["result"] == "usage":
        return UsageError(messages)
    failed = [page for page in pages if not page.written]
    if any(not page.message.startswith(page.input + ": ") for page in failed):
        return ExportError(messages, written)
    if failed:
        return InputError(messages, written)
    errors = [line for kind, line in outcome["messages"] if kind == "error"]
    if any(line.startswith(label + ": ") for line in errors for label in labels):
        return InputError(messages, written)
    return ExportError(messages, written)


def _memory_output(output):
    """A binary file object to write the PDF to, or None for a path."""
    if output is None or output is STDOUT or isinstance(output, (str, bytes, os.PathLike)):
        return None
    if isinstance(output, io.TextIOBase):
        raise TypeError("vr8pdf.convert(): a file object output must be opened in binary mode")
    if not hasattr(output, "write"):
        raise TypeError("vr8pdf.convert(): output is a path, None, a binary file object or "
                        "vr8pdf.STDOUT, not %s" % type(output).__name__)
    return output


def _output_path(output):
    if output is STDOUT:
        return "-"
    path = _path(output)
    if path == "-":
        raise UsageError(['output="-" names no file: give output=vr8pdf.STDOUT to write the PDF '
                          "to standard output, or output=None for its bytes"])
    return path


# The name a PDF made in memory goes by in the lines and in its file identifier:
# the bytes are those of the file that the same call writes under this name.
MEMORY_NAME = "<memory>"


def _memory_name(file):
    name = getattr(file, "name", None) if file is not None else None
    return name if isinstance(name, str) and name else MEMORY_NAME


def convert(inputs, output=None, *, owner_password=None, user_password=None, permissions=None,
            first_frame=False, **keywords):
    """Writes every page of `inputs` into a PDF, as `vr8pdf [OPTIONS] -o OUTPUT
    INPUT...` does.

    `output` is where: a path (str or os.PathLike), for which the call returns
    the pages written (Pages: a list of Page, with the command's lines in
    `messages`); None, for which it returns the PDF itself, a Document (bytes,
    with the Pages in `.pages`); a writable binary file object, which gets the
    PDF once it is complete, and the call returns the Pages; or vr8pdf.STDOUT,
    the process's standard output (`-o -`). The text "-" is no output: a PDF
    goes to standard output only when asked for by STDOUT. A PDF made in memory
    is a new one: append and skip_existing are usage errors with it.

    `inputs` is one input or a list of them: paths (str or os.PathLike), bytes,
    binary file objects, PIL images (every frame of a multi-frame one a page,
    unless first_frame=True) or NumPy arrays (uint8 H×W gray, H×W×3 RGB, H×W×2
    or H×W×4 with alpha, uint16 H×W or H×W×3 of 16-bit samples, bool H×W bilevel). The keyword arguments are the command's options
    (vr8pdf.options()): `append=True` is --append, `page_size="A4"` is
    --page-size A4 (or a (width, height) in points), `margin=` points or a
    (horizontal, vertical) pair of them, `dpi=` an int or a float, the choices
    (compress, fit, rotate, encrypt, dct) in any case. Passwords (str, bytes or
    bytearray; a bytearray is wiped afterwards) and `permissions`, the set of
    actions allowed of "print", "modify", "copy" and "annotate" (the others are
    withheld), apply with `encrypt`.

    A path output follows the command's rule: an existing one is only changed
    with append=True or replace=True, and skip_existing=True leaves a complete
    PDF of vr8pdf's as it is (the result's `skipped`). Raises UsageError (also a
    ValueError), InputError (InputNotFoundError, also a FileNotFoundError, for a
    path that is not there) or ExportError with the command's lines; when the
    pages of other inputs were written to a PDF in memory, the error's
    `document` holds it.
    """
    return _convert(inputs, output, None, owner_password=owner_password,
                    user_password=user_password, permissions=permissions, first_frame=first_frame,
                    **keywords)


def _convert(inputs, output, through, *, owner_password=None, user_password=None, permissions=None,
             first_frame=False, **keywords):
    """convert(); with `through`, the path output is written by that path (one
    that leads to the same file through a folder held open) and a symbolic link
    in its place is refused, not followed; the lines and the file identifier
    still name `output`."""
    owner = _password_buffer(owner_password, "owner")
    user = _password_buffer(user_password, "user")
    spooled = _Spooled()
    folder = None
    try:
        file = _memory_output(output)
        in_memory = output is None or file is not None
        words = _option_words(keywords) + _permission_words(permissions)
        if in_memory:
            refused = [name for name in ("append", "skip_existing") if keywords.get(name)]
            if refused:
                raise UsageError(["%s=True needs an output file: a PDF made in memory (output=None "
                                  "or a file object) is a new one" % refused[0]])
        if keywords.get("encrypt") not in (None, False) and owner is None:
            raise UsageError(["encrypt needs an owner password: give owner_password="])
        prepared = _prepare_inputs(inputs, spooled, first_frame)
        if first_frame:
            # The command's own option too: a GIF or WebP file gives its first frame.
            keywords["first_frame"] = True
        if in_memory:
            # Written through the command's own path for a new file, in a private
            # folder, and read back once complete.
            folder = tempfile.mkdtemp(prefix="vr8pdf-")
            written = os.path.join(folder, "document.pdf")
            outcome = _vr8pdf.convert(words, written, prepared, owner, user, _plugin_path(),
                                      _memory_name(file))
            data = None
            if os.path.exists(written):
                with open(written, "rb") as pdf:
                    data = pdf.read()
                if file is not None:
                    file.write(data)
        elif through is None:
            outcome = _vr8pdf.convert(words, _output_path(output), prepared, owner, user,
                                      _plugin_path())
        else:
            shown = _output_path(output)
            outcome = _vr8pdf.convert(words, through, prepared, owner, user, _plugin_path(),
                                      shown, True)
            outcome["messages"] = [(kind, line.replace(through, shown))
                                   for kind, line in outcome["messages"]]
    finally:
        _wipe(owner)
        _wipe(user)
        if isinstance(owner_password, bytearray):
            _wipe(owner_password)
        if isinstance(user_password, bytearray):
            _wipe(user_password)
        spooled.close()
        if folder is not None:
            shutil.rmtree(folder, ignore_errors=True)
    outcome = _outcome_in_keywords(outcome)
    pages = Pages([_page_of(record) for record in outcome["pages"] if record["written"]],
                  [line for kind, line in outcome["messages"]],
                  outcome["result"] == "skipped")
    if outcome["result"] not in ("written", "skipped"):
        failure = _failure(outcome, prepared)
        if in_memory and data is not None:
            failure.document = Document(data, pages)
        raise failure
    if output is None:
        return Document(data, pages)
    return pages


def _convert_signature():
    """convert()'s signature with every option of the table as a keyword, for
    help() and editors; the keywords themselves are read from the table."""
    import inspect
    keyword = inspect.Parameter.KEYWORD_ONLY
    parameters = [
        inspect.Parameter("inputs", inspect.Parameter.POSITIONAL_OR_KEYWORD),
        inspect.Parameter("output", inspect.Parameter.POSITIONAL_OR_KEYWORD, default=None),
    ]
    for entry in _vr8pdf.options():
        name = _keyword_of(entry["option"])
        if name is not None:
            parameters.append(inspect.Parameter(name, keyword,
                                                default=False if entry["argument"] is None else None))
    for name in ("owner_password", "user_password", "permissions"):
        parameters.append(inspect.Parameter(name, keyword, default=None))
    return inspect.Signature(parameters, return_annotation="Pages | Document")


convert.__signature__ = _convert_signature()


# The batch's names, from the module vr8pdf.cluster, imported when first asked
# for: `python3 -m vr8pdf.cluster` runs that module as the main one, which must
# not be imported already. The module is not named vr8pdf.batch: importing it
# would replace the function of that name.
_CLUSTER_NAMES = {
    "batch", "plan", "check_options", "check_workers", "convert_output", "convert_chunk",
    "Summary", "Outcome", "ClusterError", "Interrupted", "SchedulerLost",
    "CONVERTED", "ALREADY_THERE", "REFUSED", "FAILED", "STATUSES", "DEFAULT_RETRIES",
}


def __getattr__(name):
    if name in _CLUSTER_NAMES:
        from . import cluster
        value = getattr(cluster, name)
        globals()[name] = value
        return value
    raise AttributeError("module 'vr8pdf' has no attribute %r" % name)


def __dir__():
    return sorted(set(globals()) | _CLUSTER_NAMES)
