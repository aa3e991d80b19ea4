"""Images into PDF pages through the VR8PDF.del plug-in, as the vr8pdf command
writes them: the same options, the same output rule, locks, undo records and
atomic renames, in the calling process.

    import vr8pdf
    pages = vr8pdf.convert(["scan1.tif", "scan2.png"], "scans.pdf", compress="g4")
    vr8pdf.convert(numpy_array, "picture.pdf", page_size="A4", margin="10mm")
"""

import io
import math
import os

from . import _vr8pdf

__all__ = [
    "convert",
    "options",
    "each_output_name",
    "describe_output",
    "Page",
    "Pages",
    "Error",
    "UsageError",
    "InputError",
    "ExportError",
]

# As the command finds it: VR8PDF_PLUGIN when set, else the one beside the module.
_BESIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "VR8PDF.del")


def _plugin_path():
    return os.environ.get("VR8PDF_PLUGIN") or _BESIDE


class Error(Exception):
    """A conversion that did not write every page. `messages` holds the lines the
    command would have printed for it (errors and notices), `pages` the pages
    that were written nonetheless (a list of Page)."""

    def __init__(self, messages, pages=()):
        self.messages = list(messages)
        self.pages = list(pages)
        super().__init__("\n".join(self.messages) or "vr8pdf failed")


class UsageError(Error):
    """The call itself is wrong (an option, an existing output without append or
    replace): nothing was read or written."""


class InputError(Error):
    """An input could not be read; the pages of the other inputs may have been
    written (`pages`)."""


class ExportError(Error):
    """The plug-in or the output failed; the message names the page."""


class Page:
    """One page written (or, in an error's record, failed)."""

    __slots__ = ("input", "page", "pages", "written", "width", "height", "bit_count", "format",
                 "page_width", "page_height", "rotate", "coding", "carried", "notes", "message")

    def __init__(self, **fields):
        for name in self.__slots__:
            setattr(self, name, fields.get(name))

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
            words.append("--%s=%s" % (option, value))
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

    def file_of(self, data):
        fd = os.memfd_create("vr8pdf-input", os.MFD_CLOEXEC)
        self.descriptors.append(fd)
        with open(fd, "wb", closefd=False) as memory:
            if isinstance(data, (bytes, bytearray, memoryview)):
                memory.write(data)
            else:
                while True:
                    chunk = data.read(1 << 20)
                    if not chunk:
                        break
                    if isinstance(chunk, str):
                        raise TypeError("vr8pdf.convert(): a file object input must be opened in "
                                        "binary mode")
                    memory.write(chunk)
        return "/proc/self/fd/%d" % fd

    def close(self):
        for fd in self.descriptors:
            os.close(fd)
        self.descriptors = []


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
    if char not in ("B", "?"):
        raise TypeError("vr8pdf.convert(): an array input holds uint8 (gray or RGB) or bool "
                        "(bilevel) pixels, not %s" % array.dtype)
    shape = tuple(array.shape)
    if char == "?" and len(shape) != 2:
        raise ValueError("vr8pdf.convert(): a bool array is H×W (bilevel), not of shape %r" %
                         (shape,))
    if len(shape) == 3 and shape[2] not in (2, 3, 4) or len(shape) not in (2, 3):
        raise ValueError("vr8pdf.convert(): a uint8 array is H×W (gray), H×W×2 (gray and "
                         "alpha), H×W×3 (RGB) or H×W×4 (RGB and alpha), not of shape %r" % (shape,))
    if shape[0] == 0 or shape[1] == 0:
        raise ValueError("vr8pdf.convert(): an array of shape %r has no pixels" % (shape,))
    strides = tuple(array.strides)
    if char == "?":
        return _pixels(array, "bilevel", shape[1], shape[0], strides[0], strides[1], label=label)
    if len(shape) == 2:
        return _pixels(array, "gray", shape[1], shape[0], strides[0], strides[1], label=label)
    kind = {2: "graya", 3: "rgb", 4: "rgba"}[shape[2]]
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


def _prepare_inputs(inputs, spooled):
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
            prepared.append(_pil_input(value, "<image %d>" % number, spooled))
        elif _is_array(value):
            prepared.append(_array_input(value, "<array %d>" % number))
        elif hasattr(value, "read"):
            name = getattr(value, "name", None)
            label = name if isinstance(name, str) else "<file %d>" % number
            prepared.append(("file", spooled.file_of(value), label))
        else:
            raise TypeError("vr8pdf.convert(): an input is a path, bytes, a binary file object, "
                            "a PIL image or a NumPy array, not %s" % type(value).__name__)
    return prepared


def _page_of(record):
    return Page(**record)


def _failure(outcome, labels):
    """The exception of a conversion that failed. A page's line starts with its
    input's name when the input could not be read, with the output's when the
    plug-in or the output failed."""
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


def convert(inputs, output, *, owner_password=None, user_password=None, permissions=None,
            **keywords):
    """Writes every page of `inputs` into the PDF `output`, as
    `vr8pdf [OPTIONS] -o OUTPUT INPUT...` does, and returns the pages written.

    `inputs` is one input or a list of them: paths (str or os.PathLike), bytes,
    binary file objects, PIL images or NumPy arrays (uint8 H×W gray, H×W×3 RGB,
    H×W×2 or H×W×4 with alpha, bool H×W bilevel). The keyword arguments are the command's options
    (vr8pdf.options()): `append=True` is --append, `page_size="A4"` is
    --page-size A4, `encrypt="128"` --encrypt 128. Passwords (str, bytes or
    bytearray; a bytearray is wiped afterwards) and `permissions`, the set of
    actions allowed of "print", "modify", "copy" and "annotate" (the others are
    withheld), apply with `encrypt`.

    The output follows the command's rule: an existing one is only changed with
    append=True or replace=True, and skip_existing=True leaves a complete PDF of
    vr8pdf's as it is (the result's `skipped`). Returns the pages written (Pages:
    a list of Page, with the command's lines in `messages`); raises UsageError,
    InputError or ExportError with the command's lines.
    """
    owner = _password_buffer(owner_password, "owner")
    user = _password_buffer(user_password, "user")
    spooled = _Spooled()
    try:
        words = _option_words(keywords) + _permission_words(permissions)
        if keywords.get("encrypt") not in (None, False) and owner is None:
            raise UsageError(["encrypt needs an owner password: give owner_password="])
        prepared = _prepare_inputs(inputs, spooled)
        outcome = _vr8pdf.convert(words, _path(output), prepared, owner, user,
                                  _plugin_path())
    finally:
        _wipe(owner)
        _wipe(user)
        if isinstance(owner_password, bytearray):
            _wipe(owner_password)
        if isinstance(user_password, bytearray):
            _wipe(user_password)
        spooled.close()
    if outcome["result"] not in ("written", "skipped"):
        labels = [item[-1] or item[1] for item in prepared]
        raise _failure(outcome, labels)
    return Pages([_page_of(record) for record in outcome["pages"] if record["written"]],
                 [line for kind, line in outcome["messages"]],
                 outcome["result"] == "skipped")


def _convert_signature():
    """convert()'s signature with every option of the table as a keyword, for
    help() and editors; the keywords themselves are read from the table."""
    import inspect
    keyword = inspect.Parameter.KEYWORD_ONLY
    parameters = [
        inspect.Parameter("inputs", inspect.Parameter.POSITIONAL_OR_KEYWORD),
        inspect.Parameter("output", inspect.Parameter.POSITIONAL_OR_KEYWORD),
    ]
    for entry in _vr8pdf.options():
        name = _keyword_of(entry["option"])
        if name is not None:
            parameters.append(inspect.Parameter(name, keyword,
                                                default=False if entry["argument"] is None else None))
    for name in ("owner_password", "user_password", "permissions"):
        parameters.append(inspect.Parameter(name, keyword, default=None))
    return inspect.Signature(parameters, return_annotation="Pages")


convert.__signature__ = _convert_signature()


def __getattr__(name):
    # vr8pdf.batch(), the function of the module vr8pdf.batch, imported when first
    # asked for: `python3 -m vr8pdf.batch` runs that module as the main one, which
    # must not be imported already.
    if name == "batch":
        from .batch import batch
        globals()["batch"] = batch
        return batch
    raise AttributeError("module 'vr8pdf' has no attribute %r" % name)
