"""vr8pdf.convert() against the vr8pdf command: the same pages for the same pixels
and options, byte for byte, and the command's errors as exceptions.

Run through ctest (Python.convert), which preloads the plug-in's fixed clock:
files written at different moments then have the same identifier."""

import ast
import errno
import inspect
import io
import locale
import os
import pathlib
import signal
import subprocess
import sys

import numpy
import pytest
from PIL import Image

import vr8pdf

BUILD = os.environ.get("VR8PDF_BUILD", "")
COMMAND = os.path.join(BUILD, "vr8pdf")
FAULTY_COMMAND = os.path.join(BUILD, "vr8pdf_faulty")
FIXED_TICKS = os.environ.get("VR8PDF_FIXED_TICKS_LIBRARY", "")
OWNER, USER = "owner secret", "reader"


@pytest.fixture(scope="session", autouse=True)
def fixed_clock():
    assert FIXED_TICKS and FIXED_TICKS in os.environ.get("LD_PRELOAD", ""), (
        "run these tests through ctest (-R Python.convert): they need the plug-in's clock fixed")
    assert os.access(COMMAND, os.X_OK), "no vr8pdf command in VR8PDF_BUILD"


# ---- Pictures ---------------------------------------------------------------

def noise(shape, seed=7, dtype=numpy.uint8):
    return numpy.random.default_rng(seed).integers(0, 256, size=shape, dtype=numpy.uint8).astype(dtype)


def gray():
    return noise((23, 37))


def rgb():
    return noise((19, 29, 3))


def bilevel():
    return noise((21, 45)) > 127


def palette_image():
    image = Image.fromarray(noise((17, 31)) % 7, "L").convert("P")
    image.putpalette([value for index in range(7) for value in (index * 30, 255 - index * 20, index * 9)])
    return image


def pil_of(mode):
    if mode == "1":
        return Image.fromarray(bilevel())
    if mode == "L":
        return Image.fromarray(gray(), "L")
    if mode == "RGB":
        return Image.fromarray(rgb(), "RGB")
    if mode == "P":
        return palette_image()
    if mode == "RGBA":
        pixels = numpy.dstack([rgb(), noise((19, 29), seed=3)])
        return Image.fromarray(pixels, "RGBA")
    if mode == "CMYK":
        return Image.fromarray(noise((13, 11, 4)), "CMYK")
    if mode == "LA":
        return Image.fromarray(numpy.dstack([gray(), noise((23, 37), seed=5)]), "LA")
    if mode == "I;16":
        return Image.fromarray(noise((9, 14)).astype(numpy.uint16) * 257)
    raise ValueError(mode)


def save(image, path, format, **options):
    if format == "BMP":
        options.setdefault("dpi", (0, 0))  # PIL's default of 96 dpi is not the picture's
    image.save(path, format, **options)
    return path


def file_bytes(path):
    with open(path, "rb") as file:
        return file.read()


# ---- The two fronts -----------------------------------------------------------

def run_command(folder, words, inputs, output="out.pdf", environment=None, command=COMMAND,
                quiet=True):
    os.makedirs(folder, exist_ok=True)
    env = dict(os.environ)
    env.update(environment or {})
    return subprocess.run([command, *(["-q"] if quiet else []), *words, "-o", output, "--",
                           *map(str, inputs)],
                          cwd=folder, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True)


def command_pdf(folder, words, inputs, environment=None):
    run = run_command(folder, words, inputs, environment=environment)
    assert run.returncode == 0, run.stderr
    return file_bytes(os.path.join(folder, "out.pdf"))


def python_pdf(folder, monkeypatch, inputs, **keywords):
    os.makedirs(folder, exist_ok=True)
    with monkeypatch.context() as patch:
        patch.chdir(folder)
        pages = vr8pdf.convert(inputs, "out.pdf", **keywords)
    assert pages and all(page.written for page in pages)
    return file_bytes(os.path.join(folder, "out.pdf"))


def qpdf_check(path, password=None):
    words = ["qpdf", "--check"] + (["--password=" + password] if password else []) + [path]
    run = subprocess.run(words, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr


def assert_same_pdf(tmp_path, monkeypatch, python_inputs, command_inputs, words=(), password=None,
                    environment=None, **keywords):
    expected = command_pdf(tmp_path / "command", list(words), command_inputs, environment)
    got = python_pdf(tmp_path / "python", monkeypatch, python_inputs, **keywords)
    assert got == expected
    qpdf_check(str(tmp_path / "python" / "out.pdf"), password)


# ---- Inputs: paths, bytes, file objects ------------------------------------------

FILES = {
    "png": lambda path: save(Image.fromarray(rgb(), "RGB"), path, "PNG"),
    "jpeg": lambda path: save(Image.fromarray(rgb(), "RGB"), path, "JPEG", quality=80),
    "tiff": lambda path: save(Image.fromarray(gray(), "L"), path, "TIFF", dpi=(150, 150)),
    "pgm": lambda path: save(Image.fromarray(gray(), "L"), path, "PPM"),
    "bmp": lambda path: save(palette_image(), path, "BMP"),
    "pbm": lambda path: save(Image.fromarray(bilevel()), path, "PPM"),
}

GIVEN_AS = {
    "str": lambda path: str(path),
    "pathlike": lambda path: path,
    "bytes": lambda path: file_bytes(path),
    "bytearray": lambda path: bytearray(file_bytes(path)),
    "memoryview": lambda path: memoryview(file_bytes(path)),
    "file": lambda path: open(path, "rb"),
    "bytesio": lambda path: io.BytesIO(file_bytes(path)),
}


@pytest.mark.parametrize("format", sorted(FILES))
@pytest.mark.parametrize("given_as", sorted(GIVEN_AS))
def test_a_file_in_any_form_makes_the_commands_pdf(tmp_path, monkeypatch, format, given_as):
    path = FILES[format](tmp_path / ("picture." + format))
    given = GIVEN_AS[given_as](path)
    try:
        assert_same_pdf(tmp_path, monkeypatch, given, [path])
    finally:
        if hasattr(given, "close"):
            given.close()


def test_several_inputs_are_pages_in_order(tmp_path, monkeypatch):
    paths = [FILES[format](tmp_path / ("picture." + format)) for format in ("png", "pbm", "tiff")]
    given = [paths[0], file_bytes(paths[1]), open(paths[2], "rb")]
    try:
        assert_same_pdf(tmp_path, monkeypatch, given, paths)
    finally:
        given[2].close()


def test_pages_say_what_was_written(tmp_path, monkeypatch):
    path = FILES["pbm"](tmp_path / "scan.pbm")
    monkeypatch.chdir(tmp_path)
    pages = vr8pdf.convert(path, "out.pdf", dpi=300)
    assert len(pages) == 1
    page = pages[0]
    assert (page.input, page.page, page.pages) == (str(path), 1, 1)
    assert (page.width, page.height, page.written) == (45, 21, True)
    assert page.page_width == pytest.approx(45 * 72 / 300, abs=0.01)
    assert page.page_height == pytest.approx(21 * 72 / 300, abs=0.01)
    assert page.coding and page.carried is False


# ---- Transparency ---------------------------------------------------------------

def pnm_samples(path):
    """The samples of a binary PGM or PPM file, and its channels."""
    with open(path, "rb") as file:
        data = file.read()
    words, at = [], 0
    while len(words) < 4:
        while data[at:at + 1].isspace():
            at += 1
        start = at
        while not data[at:at + 1].isspace():
            at += 1
        words.append(data[start:at])
    return data[at + 1:], 3 if words[0] == b"P6" else 1


def page_and_mask(pdf, folder):
    """The page's image (as RGB) and its soft mask's samples, as pdfimages
    extracts them: the mask comes as a gray PPM."""
    subprocess.run(["pdfimages", str(pdf), str(folder / "x")], check=True)
    names = sorted(os.listdir(folder))
    colour, channels = pnm_samples(folder / [n for n in names if n.startswith("x-000")][0])
    if channels == 1:
        colour = bytes(value for value in colour for _ in range(3))
    masks = [n for n in names if n.startswith("x-001")]
    mask = pnm_samples(folder / masks[0])[0][::3] if masks else None
    return colour, mask


def rgba_pixels():
    return numpy.dstack([rgb(), noise((19, 29), seed=3)])


def gray_alpha_pixels():
    return numpy.dstack([gray(), noise((23, 37), seed=5)])


# Each input with alpha, and the colours and alpha its page must hold.
ALPHA_INPUTS = {
    "numpy rgba": lambda: (rgba_pixels(), rgba_pixels()),
    "numpy gray and alpha": lambda: (gray_alpha_pixels(), gray_alpha_pixels()),
    "numpy rgba flipped": lambda: (rgba_pixels()[::-1, :, :], rgba_pixels()[::-1, :, :]),
    "PIL RGBA": lambda: (Image.fromarray(rgba_pixels(), "RGBA"), rgba_pixels()),
    "PIL LA": lambda: (Image.fromarray(gray_alpha_pixels(), "LA"), gray_alpha_pixels()),
}


@pytest.mark.parametrize("name", sorted(ALPHA_INPUTS))
def test_alpha_goes_into_the_page_as_a_soft_mask(tmp_path, monkeypatch, name):
    source, pixels = ALPHA_INPUTS[name]()
    python_pdf(tmp_path / "python", monkeypatch, [source])
    pdf = tmp_path / "python" / "out.pdf"
    qpdf_check(str(pdf))
    os.makedirs(tmp_path / "images")
    colour, mask = page_and_mask(pdf, tmp_path / "images")
    gray_samples = pixels.shape[2] == 2
    expected = numpy.repeat(pixels[:, :, :1], 3, axis=2) if gray_samples else pixels[:, :, :3]
    assert colour == numpy.ascontiguousarray(expected).tobytes()
    assert mask == numpy.ascontiguousarray(pixels[:, :, -1]).tobytes()
    # flatten=True lays it on white: the page of the same colours laid on white.
    flat = python_pdf(tmp_path / "flat", monkeypatch, [source], flatten=True)
    assert b"/SMask" not in flat



def test_background_lays_alpha_on_its_colour(tmp_path, monkeypatch):
    pixels = rgba_pixels()
    pdf = python_pdf(tmp_path / "python", monkeypatch, [pixels], background="#336699")
    assert b"/SMask" not in pdf
    os.makedirs(tmp_path / "images")
    colour, mask = page_and_mask(tmp_path / "python" / "out.pdf", tmp_path / "images")
    assert mask is None
    alpha = pixels[:, :, 3:].astype(numpy.uint32)
    back = numpy.array([0x33, 0x66, 0x99], dtype=numpy.uint32)
    composite = (pixels[:, :, :3] * alpha + back * (255 - alpha) + 127) // 255
    assert colour == composite.astype(numpy.uint8).tobytes()
    with pytest.raises(ValueError, match="pink"):
        vr8pdf.convert([pixels], str(tmp_path / "bad.pdf"), background="pink")

def test_a_pil_palette_image_with_alpha_keeps_its_alpha(tmp_path, monkeypatch):
    given = palette_image()
    given.putalpha(Image.fromarray(noise((given.height, given.width), seed=9), "L"))
    assert given.mode == "PA"
    python_pdf(tmp_path / "python", monkeypatch, [given])
    os.makedirs(tmp_path / "images")
    colour, mask = page_and_mask(tmp_path / "python" / "out.pdf", tmp_path / "images")
    shown = numpy.array(given.convert("RGBA"))
    assert colour == numpy.ascontiguousarray(shown[:, :, :3]).tobytes()
    assert mask == numpy.ascontiguousarray(shown[:, :, 3]).tobytes()


# ---- PIL images -----------------------------------------------------------------

# Each mode against the command on the file of the same pixels.
PIL_FILES = {
    "1": ("pbm", "PPM"),
    "L": ("pgm", "PPM"),
    "RGB": ("ppm", "PPM"),
    "P": ("bmp", "BMP"),
    "RGBA": ("tif", "TIFF"),
    "CMYK": ("tif", "TIFF"),
    "LA": ("tif", "TIFF"),
    "I;16": ("tif", "TIFF"),
}


@pytest.mark.parametrize("mode", sorted(PIL_FILES))
def test_a_pil_image_makes_the_pdf_of_its_file(tmp_path, monkeypatch, mode):
    image = pil_of(mode)
    suffix, format = PIL_FILES[mode]
    path = save(image, tmp_path / ("picture." + suffix), format)
    assert_same_pdf(tmp_path, monkeypatch, image, [path])


def test_the_signature_names_the_options():
    import inspect
    parameters = inspect.signature(vr8pdf.convert).parameters
    assert list(parameters)[:2] == ["inputs", "output"]
    assert parameters["output"].default is None
    assert parameters["first_frame"].default is False
    for keyword in ("append", "replace", "skip_existing", "compress", "page_size", "encrypt",
                    "owner_password", "user_password", "permissions", "title"):
        assert parameters[keyword].kind == inspect.Parameter.KEYWORD_ONLY, keyword
    assert "each" not in parameters and "no_print" not in parameters


def test_a_pil_images_resolution_sizes_its_page(tmp_path, monkeypatch):
    image = pil_of("L")
    path = save(image, tmp_path / "picture.pgm", "PPM")
    image.info["dpi"] = (200, 200)
    assert_same_pdf(tmp_path, monkeypatch, image, [path], words=["--dpi", "200"])


@pytest.mark.parametrize("dpi", [float("inf"), float("-inf"), float("nan")])
def test_a_pil_image_whose_resolution_is_no_number_is_an_input_error(tmp_path, monkeypatch, dpi):
    monkeypatch.chdir(tmp_path)
    image = pil_of("L")
    image.info["dpi"] = (dpi, dpi)
    with pytest.raises(vr8pdf.InputError, match="<image 1>: its resolution"):
        vr8pdf.convert(image, "out.pdf")
    assert os.listdir(tmp_path) == []


def test_a_pil_mode_without_a_tiff_form_is_refused(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError, match="mode HSV"):
        vr8pdf.convert(Image.new("HSV", (4, 4)), "out.pdf")
    assert os.listdir(tmp_path) == []


# ---- NumPy arrays -----------------------------------------------------------------

def pnm_of(pixels, path):
    """The PBM, PGM or PPM file of an array's pixels."""
    pixels = numpy.ascontiguousarray(pixels)
    if pixels.dtype == bool:
        Image.fromarray(pixels).save(path, "PPM")
    else:
        Image.fromarray(pixels, "L" if pixels.ndim == 2 else "RGB").save(path, "PPM")
    return path


ARRAYS = {
    "gray": gray,
    "rgb": rgb,
    "bilevel": bilevel,
    "gray column slice": lambda: noise((23, 61))[:, 5:42],
    "rgb column slice": lambda: noise((19, 50, 3))[:, 3:40],
    "gray every other row": lambda: noise((46, 37))[::2],
    "rgb every other pixel": lambda: noise((19, 58, 3))[:, ::2],
    "gray flipped": lambda: gray()[::-1],
    "rgb mirrored": lambda: rgb()[:, ::-1],
    "rgb channels reversed": lambda: rgb()[:, :, ::-1],
    "bilevel flipped both ways": lambda: bilevel()[::-1, ::-1],
    "gray transposed": lambda: noise((37, 23)).T,
    "rgb planes": lambda: numpy.moveaxis(noise((3, 19, 29)), 0, -1),
    "gray broadcast": lambda: numpy.broadcast_to(noise((1, 37)), (23, 37)),
    "gray read-only": lambda: numpy.frombuffer(gray().tobytes(), numpy.uint8).reshape(23, 37),
    "one pixel": lambda: noise((1, 1)),
}


@pytest.mark.parametrize("name", sorted(ARRAYS))
def test_an_array_makes_the_pdf_of_its_pnm(tmp_path, monkeypatch, name):
    pixels = ARRAYS[name]()
    suffix = "pbm" if pixels.dtype == bool else "pgm" if pixels.ndim == 2 else "ppm"
    path = pnm_of(pixels, tmp_path / ("picture." + suffix))
    assert_same_pdf(tmp_path, monkeypatch, pixels, [path])


def wide_noise(shape, seed=11):
    return numpy.random.default_rng(seed).integers(0, 65536, size=shape, dtype=numpy.uint16)


def pnm16_of(pixels, path):
    """A PGM or PPM of maximum 65535 holding the array's samples."""
    rows = numpy.ascontiguousarray(pixels).astype(">u2")
    kind = b"P5" if pixels.ndim == 2 else b"P6"
    with open(path, "wb") as file:
        file.write(b"%s\n%d %d\n65535\n" % (kind, pixels.shape[1], pixels.shape[0]))
        file.write(rows.tobytes())
    return path


def decoded_image(path):
    run = subprocess.run(["qpdf", "--show-object=7", "--filtered-stream-data", str(path)],
                         capture_output=True)
    assert run.returncode == 0, run.stderr
    return run.stdout


WIDE_ARRAYS = {
    "gray": lambda: wide_noise((23, 37)),
    "rgb": lambda: wide_noise((19, 29, 3)),
    "rgb flipped, channels reversed": lambda: wide_noise((19, 29, 3))[::-1, :, ::-1],
    "gray big-endian": lambda: wide_noise((23, 37)).astype(">u2"),
    "gray every other pixel": lambda: wide_noise((23, 74))[:, ::2],
}


@pytest.mark.parametrize("name", sorted(WIDE_ARRAYS))
def test_a_uint16_array_is_a_page_of_its_16_bit_samples(tmp_path, monkeypatch, name):
    """The page of a PNM of the same samples, which qpdf decodes to them; with
    depth=8 the page of that PNM cut to 8 bits."""
    pixels = WIDE_ARRAYS[name]()
    path = pnm16_of(pixels, tmp_path / ("picture." + ("pgm" if pixels.ndim == 2 else "ppm")))
    assert_same_pdf(tmp_path, monkeypatch, pixels, [path])
    assert decoded_image(tmp_path / "python" / "out.pdf") == pixels.astype(">u2").tobytes()
    cut = tmp_path / "cut"
    assert_same_pdf(cut, monkeypatch, pixels, [path], words=["--depth", "8"], depth=8)
    assert b"/BitsPerComponent 8" in file_bytes(cut / "python" / "out.pdf")


def test_a_pil_image_of_16_bit_gray_keeps_its_samples(tmp_path, monkeypatch):
    samples = wide_noise((9, 14))
    monkeypatch.chdir(tmp_path)
    vr8pdf.convert(Image.fromarray(samples), "out.pdf")
    assert decoded_image(tmp_path / "out.pdf") == samples.astype(">u2").tobytes()


def test_a_large_view_is_read_block_by_block(tmp_path, monkeypatch):
    """A flipped view of every other pixel of a picture of many blocks of rows:
    every block is taken from the right rows of the array's memory."""
    pixels = noise((1200, 3200, 3))[::-1, ::2]
    path = pnm_of(pixels, tmp_path / "big.ppm")
    assert_same_pdf(tmp_path, monkeypatch, pixels, [path], compress="flate")


BAD_ARRAYS = [
    (lambda: numpy.zeros((4, 4), numpy.uint32), TypeError, "uint32"),
    (lambda: numpy.zeros((4, 4), numpy.float32), TypeError, "float32"),
    (lambda: numpy.zeros((4, 4), numpy.int8), TypeError, "int8"),
    (lambda: numpy.zeros((4, 4, 5), numpy.uint8), ValueError, r"\(4, 4, 5\)"),
    (lambda: numpy.zeros((4, 4, 1), numpy.uint8), ValueError, r"\(4, 4, 1\)"),
    (lambda: numpy.zeros((16,), numpy.uint8), ValueError, r"\(16,\)"),
    (lambda: numpy.zeros((2, 2, 2, 3), numpy.uint8), ValueError, "shape"),
    (lambda: numpy.zeros((4, 4, 3), bool), ValueError, "bool"),
    (lambda: numpy.zeros((0, 4), numpy.uint8), ValueError, "no pixels"),
]


@pytest.mark.parametrize("make, error, message", BAD_ARRAYS)
def test_an_array_of_another_type_or_shape_is_refused(tmp_path, monkeypatch, make, error, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error, match=message):
        vr8pdf.convert([gray(), make()], "out.pdf")
    assert os.listdir(tmp_path) == []


def test_an_array_too_large_for_a_page_is_an_input_error(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    wide = numpy.broadcast_to(numpy.zeros((1, 1), numpy.uint8), (2, 70000))
    with pytest.raises(vr8pdf.InputError) as raised:
        vr8pdf.convert(wide, "out.pdf")
    assert any(line.startswith("<array 1>: ") for line in raised.value.messages), raised.value.messages
    assert os.listdir(tmp_path) == []


# ---- Options ----------------------------------------------------------------------

OPTION_CASES = [
    ({"page_size": "A4"}, ["--page-size", "A4"]),
    ({"page_size": "A4", "margin": "15mm", "fit": "fill"}, ["--page-size=A4", "--margin", "15mm",
                                                            "--fit", "fill"]),
    ({"rotate": 90}, ["--rotate", "90"]),
    ({"rotate": "auto", "page_size": "Letter"}, ["--rotate", "auto", "--page-size", "Letter"]),
    ({"compress": "jpeg", "quality": 70}, ["-c", "jpeg", "--quality", "70"]),
    ({"compress": "lzw"}, ["--compress", "lzw"]),
    ({"compress": "rle"}, ["-c", "rle"]),
    ({"compress": "auto"}, []),
    ({"zip_level": 9, "png_filter": True}, ["--zip-level", "9", "--png-filter"]),
    ({"whole_points": True, "dpi": 96}, ["--whole-points", "--dpi", "96"]),
    ({"title": "Harbour at dusk", "author": "Zoë"}, ["--title", "Harbour at dusk", "--author", "Zoë"]),
    ({"append": False, "replace": False, "keep_colors": None}, []),
    ({"threads": 1}, ["--threads", "1"]),
    # Python's own values: sizes in points, numbers, choices in any case.
    ({"page_size": (595, 842)}, ["--page-size", "595x842pt"]),
    ({"page_size": (419.5, None)}, ["--page-size", "419.5ptx"]),
    ({"page_size": "a5", "fit": "FILL"}, ["--page-size", "A5", "--fit", "fill"]),
    ({"page_size": "LETTER", "margin": 12.5}, ["--page-size", "Letter", "--margin", "12.5pt"]),
    ({"page_size": "A5", "margin": (10, 20.25)}, ["--page-size", "A5", "--margin", "10pt:20.25pt"]),
    ({"dpi": 150.0}, ["--dpi", "150"]),
    ({"dpi": 299.6}, ["--dpi", "300"]),
    ({"compress": "LZW", "rotate": "AUTO", "page_size": "A4"},
     ["-c", "lzw", "--rotate", "auto", "--page-size", "A4"]),
    ({"compress": "JPEG", "dct": "IFAST", "zip_level": "MAX"},
     ["-c", "jpeg", "--dct", "ifast", "--zip-level", "max"]),
    ({"first_frame": True, "to_srgb": True}, ["--first-frame", "--to-srgb"]),
]


@pytest.mark.parametrize("keywords, words", OPTION_CASES)
def test_keywords_are_the_commands_options(tmp_path, monkeypatch, keywords, words):
    inputs = [FILES["png"](tmp_path / "photo.png"), FILES["pbm"](tmp_path / "scan.pbm")]
    assert_same_pdf(tmp_path, monkeypatch, inputs, inputs, words=words, **keywords)


ENCRYPTION_CASES = [
    ({"encrypt": 128}, ["--encrypt", "128"], {"user_password": USER}),
    ({"encrypt": "40"}, ["--encrypt", "40"], {"user_password": USER.encode()}),
    ({"encrypt": "128", "permissions": {"print"}},
     ["--encrypt", "128", "--no-modify", "--no-copy", "--no-annotate"], {}),
    ({"encrypt": "128", "permissions": set()},
     ["--encrypt", "128", "--no-print", "--no-modify", "--no-copy", "--no-annotate"], {}),
    ({"encrypt": "128", "permissions": {"print", "modify", "copy", "annotate"}},
     ["--encrypt", "128"], {"user_password": bytearray(USER.encode())}),
]


@pytest.mark.parametrize("keywords, words, passwords", ENCRYPTION_CASES)
def test_encryption_is_the_commands(tmp_path, monkeypatch, keywords, words, passwords):
    """RC4 files: their bytes depend on the passwords and the identifier only."""
    path = FILES["png"](tmp_path / "photo.png")
    environment = {"VR8PDF_OWNER_PASSWORD": OWNER}
    if "user_password" in passwords:
        environment["VR8PDF_USER_PASSWORD"] = USER
    given = dict(passwords)
    assert_same_pdf(tmp_path, monkeypatch, path, [path], words=words, password=OWNER,
                    environment=environment, owner_password=OWNER, **given, **keywords)
    for value in given.values():
        if isinstance(value, bytearray):
            assert value == bytearray(len(value)), "a bytearray password is wiped"


def test_aes256_files_open_with_their_passwords(tmp_path, monkeypatch):
    path = FILES["png"](tmp_path / "photo.png")
    monkeypatch.chdir(tmp_path)
    vr8pdf.convert(path, "out.pdf", encrypt=True, owner_password=OWNER, user_password=USER)
    qpdf_check("out.pdf", USER)
    run = subprocess.run(["qpdf", "--show-encryption", "--password=" + OWNER, "out.pdf"],
                         capture_output=True, text=True)
    assert "R = 6" in run.stdout, run.stdout


def test_options_are_the_commands_table():
    table = {entry["option"]: entry for entry in vr8pdf.options()}
    help_text = subprocess.run([COMMAND, "--help"], capture_output=True, text=True).stdout
    for option in table:
        assert "--" + option in help_text
    assert table["page-size"]["keyword"] == "page_size"
    assert table["page-size"]["argument"] == "SIZE"
    assert table["append"]["argument"] is None
    assert table["output"]["keyword"] is None
    assert table["compress"]["short"] == "c"


def test_to_rgb_converts_a_cmyk_tiff_as_the_command_does(tmp_path, monkeypatch):
    path = save(pil_of("CMYK"), tmp_path / "inks.tif", "TIFF")
    assert_same_pdf(tmp_path, monkeypatch, path, [path], words=["--to-rgb"], to_rgb=True)
    converted = vr8pdf.convert(path, to_rgb=True)
    assert [page.bit_count for page in converted.pages] == [24]
    assert b"/DeviceRGB" in converted and b"/DeviceCMYK" not in converted
    kept = vr8pdf.convert(path)
    assert [page.bit_count for page in kept.pages] == [32]
    assert b"/DeviceCMYK" in kept


# ---- Types ----------------------------------------------------------------------------

# The stubs that editors and type checkers read, as the build copies them.
STUBS = pathlib.Path(vr8pdf.__file__).with_name("__init__.pyi")
# convert()'s keywords beside those of the command's table.
CONVERT_OWN = {"owner_password", "user_password", "permissions", "first_frame"}


def stub_tree():
    return ast.parse(STUBS.read_text(encoding="utf-8"))


def stub_functions(name):
    return [node for node in stub_tree().body
            if isinstance(node, ast.FunctionDef) and node.name == name]


def stub_keywords(function):
    return {argument.arg: ast.unparse(argument.annotation) for argument in function.args.kwonlyargs}


def table_keywords():
    return {entry["keyword"]: entry for entry in vr8pdf.options() if entry["keyword"]}


def assert_typed_as_the_table(keywords, table):
    """A flag takes True or False; an option with a value takes None too, its default."""
    for keyword, annotation in keywords.items():
        entry = table.get(keyword)
        if entry is None:
            continue
        if entry["argument"] is None:
            assert annotation == "bool", keyword
        else:
            assert "Optional[" in annotation or "None" in annotation, (keyword, annotation)


def test_the_stubs_convert_takes_every_option_of_the_table():
    table = table_keywords()
    overloads = stub_functions("convert")
    assert len(overloads) == 2
    for overload in overloads:
        keywords = stub_keywords(overload)
        # A PDF made in memory is a new one: no append, no skip_existing.
        in_memory = ast.unparse(overload.args.args[1].annotation) == "None"
        expected = (set(table) | CONVERT_OWN) - ({"append", "skip_existing"} if in_memory else set())
        assert sorted(expected - set(keywords)) == [], "options the stubs lack"
        assert sorted(set(keywords) - expected) == [], "keywords that are no options"
        assert_typed_as_the_table(keywords, table)


def test_the_stubs_batch_takes_its_own_keywords_and_the_options_it_passes_on():
    from vr8pdf import cluster
    table = table_keywords()
    (batch,) = stub_functions("batch")
    keywords = stub_keywords(batch)
    own = {name for name, parameter in inspect.signature(cluster.batch).parameters.items()
           if parameter.kind == inspect.Parameter.KEYWORD_ONLY}
    passed_on = ((set(table) | CONVERT_OWN | set(cluster._SECRET_FILES))
                 - cluster._BATCH_OWNED - cluster._SECRETS)
    assert sorted((own | passed_on) - set(keywords)) == []
    assert sorted(set(keywords) - own - passed_on) == []
    assert_typed_as_the_table(keywords, table)
    # Every name of the cluster's that vr8pdf gives is in the stubs too.
    declared = set()
    for node in stub_tree().body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            declared.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            declared.add(node.target.id)
    assert sorted(vr8pdf._CLUSTER_NAMES - declared) == []



# ---- Errors -------------------------------------------------------------------------

USAGE_CASES = [
    ({"compress": "zip"}, "compress= takes auto|flate|jpeg|g3|g4|lzw|rle, not 'zip'"),
    ({"quality": 101}, "quality= takes a number from 0 to 100"),
    ({"page_size": "A9"}, "page_size= takes A0-A6"),
    ({"fit": "fill"}, "fit= needs page_size="),
    ({"append": True, "replace": True}, "append=True and replace=True exclude each other"),
    ({"permissions": {"print"}}, "permissions= needs encrypt="),
    ({"title": "\u4e16"}, "title= text"),
    ({"page_size": (float("nan"), 500)}, "page_size= takes finite numbers"),
    ({"margin": float("inf")}, "margin= takes finite numbers"),
    ({"dpi": float("nan")}, "dpi= takes finite numbers"),
    ({"dpi": 0.2}, "dpi= takes a number from 1 to 100000, not '0'"),
    ({"encrypt": "128"}, "owner password"),
    ({"encrypt": "128", "owner_password": ""}, "the owner password is empty"),
    ({"encrypt": "128", "owner_password": "a" * 200}, "longer than"),
    ({"owner_password": OWNER}, "need encrypt="),
    ({"user_password": b"reader", "encrypt": False}, "need encrypt="),
    ({"append": True, "owner_password": OWNER, "user_password": USER}, "need encrypt="),
]


@pytest.mark.parametrize("keywords, message", USAGE_CASES)
def test_bad_options_are_usage_errors_with_nothing_written(tmp_path, monkeypatch, keywords, message):
    path = FILES["pgm"](tmp_path / "in.pgm")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(vr8pdf.UsageError) as raised:
        vr8pdf.convert(path, "out.pdf", **keywords)
    assert any(message in line for line in raised.value.messages), raised.value.messages
    assert not any("--" in line for line in raised.value.messages), "a flag, not a keyword"
    assert raised.value.pages == []
    assert sorted(os.listdir(tmp_path)) == ["in.pgm"]


TYPE_CASES = [
    ({"page_sise": "A4"}, "'page_sise'"),
    ({"bogus": 1, "other": 2}, "'bogus', 'other'"),
    ({"output": "x.pdf"}, "'output'"),
    ({"each": "dir"}, "'each'"),
    ({"owner_password_file": "x"}, "'owner_password_file'"),
    ({"no_print": True}, "'no_print'"),
    ({"append": "yes"}, "append= takes True or False"),
    ({"owner_password": 5, "encrypt": True}, "owner_password= takes str"),
    ({"page_size": (595, 842, 1)}, "page_size= takes a name"),
    ({"page_size": ("595", 842)}, "page_size= takes numbers"),
    ({"margin": True}, "margin= takes a text or a number"),
    ({"dpi": True}, "dpi= takes a text or a number"),
    ({"dpi": [300]}, "dpi= takes numbers"),
]


@pytest.mark.parametrize("keywords, message", TYPE_CASES)
def test_unknown_keywords_are_type_errors(tmp_path, monkeypatch, keywords, message):
    path = FILES["pgm"](tmp_path / "in.pgm")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError, match=message):
        vr8pdf.convert(path, "out.pdf", **keywords)
    assert sorted(os.listdir(tmp_path)) == ["in.pgm"]


NUL_PATHS = [
    lambda: vr8pdf.convert("in.pgm\0.png", "out.pdf"),
    lambda: vr8pdf.convert(pathlib.Path("in.pgm\0"), "out.pdf"),
    lambda: vr8pdf.convert(["in.pgm", "in.pgm\0x"], "out.pdf"),
    lambda: vr8pdf.convert("in.pgm", "out.pdf\0.txt"),
    lambda: vr8pdf.describe_output("in.pgm\0"),
    lambda: vr8pdf.each_output_name("dir\0", "in.pgm"),
]


@pytest.mark.parametrize("call", NUL_PATHS)
def test_a_path_holding_a_nul_is_a_value_error(tmp_path, monkeypatch, call):
    """The system would end the path at the NUL and take another file."""
    FILES["pgm"](tmp_path / "in.pgm")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="NUL"):
        call()
    assert sorted(os.listdir(tmp_path)) == ["in.pgm"]


@pytest.mark.parametrize("given", [42, None, object(), ["in.pgm", 3.5]])
def test_inputs_of_other_types_are_type_errors(tmp_path, monkeypatch, given):
    FILES["pgm"](tmp_path / "in.pgm")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError, match="an input is a path, bytes"):
        vr8pdf.convert(given, "out.pdf")
    assert sorted(os.listdir(tmp_path)) == ["in.pgm"]


@pytest.mark.parametrize("given, error, message", [
    ([], vr8pdf.UsageError, "no INPUT given"),
    (io.StringIO("P2 1 1 255 0"), TypeError, "binary mode"),
])
def test_calls_without_a_readable_input_write_nothing(tmp_path, monkeypatch, given, error, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error, match=message):
        vr8pdf.convert(given, "out.pdf")
    assert os.listdir(tmp_path) == []


BAD_INPUTS = [
    (lambda folder: b"not an image at all", "<bytes 1>: "),
    (lambda folder: str(folder / "missing.png"), "missing.png: cannot open"),
    (lambda folder: io.BytesIO(b"P5 4 4 255\n\x00"), "<file 1>: "),
    (lambda folder: b"", "<bytes 1>: "),
]


@pytest.mark.parametrize("make, message", BAD_INPUTS)
def test_an_unreadable_input_is_an_input_error_with_nothing_written(tmp_path, monkeypatch, make,
                                                                     message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(vr8pdf.InputError) as raised:
        vr8pdf.convert(make(tmp_path), "out.pdf")
    assert any(line.startswith(message) or message in line for line in raised.value.messages), \
        raised.value.messages
    assert raised.value.pages == []
    assert os.listdir(tmp_path) == []


class EndlessStream(io.RawIOBase):
    """A stream that never ends: `head`, then `fill` for ever; counts what is read."""

    def __init__(self, head, fill=b"garbage "):
        self.head, self.fill, self.given = head, fill, 0

    def readable(self):
        return True

    def readinto(self, buffer):
        at = self.given
        part = self.head[at:at + len(buffer)] if at < len(self.head) else b""
        while len(part) < len(buffer):
            part += self.fill[(at + len(part) - len(self.head)) % len(self.fill):]
        part = part[:len(buffer)]
        buffer[:len(part)] = part
        self.given += len(part)
        return len(part)


def test_a_file_object_is_read_only_as_far_as_its_format_goes(tmp_path, monkeypatch):
    """Garbage is refused from its first bytes, a picture is kept up to its end:
    neither reads on into an endless stream."""
    monkeypatch.chdir(tmp_path)
    garbage = EndlessStream(b"")
    with pytest.raises(vr8pdf.InputError, 
                       match="<file 1>: not a BMP, PNG, JPEG, TIFF, PNM, GIF, WebP or JPEG 2000 file"):
        vr8pdf.convert(garbage, "out.pdf")
    assert garbage.given == vr8pdf._vr8pdf.STREAM_START_BYTES == 12
    assert os.listdir(tmp_path) == []

    for format in ("png", "jpeg", "pgm"):
        path = FILES[format](tmp_path / ("picture." + format))
        picture = EndlessStream(file_bytes(path), fill=b"\0")
        pages = vr8pdf.convert(picture, "out.pdf", append=True)
        assert len(pages) == 1
        assert picture.given <= 12 + (1 << 20), format
    assert subprocess.run(["qpdf", "--show-npages", "out.pdf"], capture_output=True,
                          text=True).stdout.strip() == "3"


FIFO_SCRIPT = """
import sys, vr8pdf
try:
    vr8pdf.convert("scanner", "out.pdf")
except KeyboardInterrupt:
    sys.exit(3)
"""


def holds_open(pid, path):
    """Whether process `pid` has `path` open (a FIFO once its open returned)."""
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == path:
                return True
        except FileNotFoundError:  # closed meanwhile
            pass
    return False


def test_ctrl_c_ends_the_wait_for_a_fifo_no_program_writes(tmp_path):
    os.mkfifo(tmp_path / "scanner")
    child = subprocess.Popen([sys.executable, "-c", FIFO_SCRIPT], cwd=tmp_path,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    while not holds_open(child.pid, str(tmp_path / "scanner")):
        assert child.poll() is None, child.communicate()[0]
    child.send_signal(signal.SIGINT)
    said, _ = child.communicate(timeout=120)
    assert child.returncode == 3, said
    assert os.listdir(tmp_path) == ["scanner"]


def test_the_pages_of_good_inputs_are_kept_beside_a_bad_one(tmp_path, monkeypatch):
    good = FILES["pgm"](tmp_path / "good.pgm")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(vr8pdf.InputError) as raised:
        vr8pdf.convert([good, b"junk", gray()], "out.pdf")
    assert [page.input for page in raised.value.pages] == [str(good), "<array 3>"]
    assert any(line.startswith("<bytes 2>: ") for line in raised.value.messages)
    qpdf_check("out.pdf")
    assert subprocess.run(["qpdf", "--show-npages", "out.pdf"], capture_output=True,
                          text=True).stdout.strip() == "2"


def test_an_existing_output_follows_the_commands_rule(tmp_path, monkeypatch):
    path = FILES["pgm"](tmp_path / "in.pgm")
    monkeypatch.chdir(tmp_path)
    vr8pdf.convert(path, "out.pdf")
    before = file_bytes("out.pdf")
    with pytest.raises(vr8pdf.UsageError) as raised:
        vr8pdf.convert(rgb(), "out.pdf")
    assert raised.value.messages == [
        "out.pdf exists (a PDF of 1 page written by vr8pdf): give append=True to add pages to "
        "it, or replace=True to overwrite it"]
    assert file_bytes("out.pdf") == before
    assert vr8pdf.describe_output("out.pdf") == "a PDF of 1 page written by vr8pdf"
    vr8pdf.convert(rgb(), "out.pdf", replace=True)
    assert file_bytes("out.pdf") != before
    assert sorted(os.listdir(tmp_path)) == ["in.pgm", "out.pdf"]


@pytest.mark.parametrize("output, message", [
    (".", "a folder"),
    ("missing/out.pdf", "missing"),
    ("in.pgm", "in.pgm"),
])
def test_outputs_the_command_refuses_are_usage_errors(tmp_path, monkeypatch, output, message):
    path = FILES["pgm"](tmp_path / "in.pgm")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(vr8pdf.UsageError) as raised:
        vr8pdf.convert(["in.pgm"], output, replace=True)
    assert any(message in line for line in raised.value.messages), raised.value.messages
    assert sorted(os.listdir(tmp_path)) == ["in.pgm"]
    assert file_bytes(path) == file_bytes("in.pgm")


def test_append_adds_the_commands_pages(tmp_path, monkeypatch):
    first, second = FILES["pgm"](tmp_path / "a.pgm"), pnm_of(rgb(), tmp_path / "b.ppm")
    command_pdf(tmp_path / "command", [], [first])
    expected = command_pdf(tmp_path / "command", ["--append"], [second])
    python_pdf(tmp_path / "python", monkeypatch, first)
    got = python_pdf(tmp_path / "python", monkeypatch, rgb(), append=True)
    assert got == expected
    qpdf_check(str(tmp_path / "python" / "out.pdf"))


def test_skip_existing_leaves_a_complete_pdf(tmp_path, monkeypatch):
    path = FILES["pgm"](tmp_path / "in.pgm")
    monkeypatch.chdir(tmp_path)
    vr8pdf.convert(path, "out.pdf")
    before = file_bytes("out.pdf")
    pages = vr8pdf.convert(rgb(), "out.pdf", skip_existing=True)
    assert pages == [] and pages.skipped
    assert file_bytes("out.pdf") == before


def test_each_output_name_is_the_commands():
    assert vr8pdf.each_output_name("pdfs", "scans/page1.png") == "pdfs/page1.pdf"
    assert vr8pdf.each_output_name("pdfs/", "archive.tar.tif") == "pdfs/archive.tar.pdf"


# ---- Failures while writing -----------------------------------------------------

def test_a_write_that_fails_is_an_export_error_naming_the_page(tmp_path):
    """A file size limit stops the output in the middle of the second page: the
    call raises naming the page, the page is cut back out, and the new file keeps
    the first page, as the command keeps it."""
    script = f"""
import resource, sys, numpy, vr8pdf
resource.setrlimit(resource.RLIMIT_FSIZE, (60000, 60000))
noise = numpy.random.default_rng(1).integers(0, 256, size=(200, 200, 3), dtype=numpy.uint8)
try:
    vr8pdf.convert([noise[:50], noise], "out.pdf", compress="flate")
except vr8pdf.ExportError as error:
    print("\\n".join(error.messages))
    print("pages", len(error.pages))
    sys.exit(3)
"""
    run = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True,
                         text=True)
    assert run.returncode == 3, run.stdout + run.stderr
    assert "<array 2>" in run.stdout and "File too large" in run.stdout, run.stdout
    assert "pages 1" in run.stdout
    assert os.listdir(tmp_path) == ["out.pdf"]
    qpdf_check(str(tmp_path / "out.pdf"))
    assert subprocess.run(["qpdf", "--show-npages", "out.pdf"], cwd=tmp_path, capture_output=True,
                          text=True).stdout.strip() == "1"


TRUNCATE_INPUT = os.environ.get("VR8PDF_TRUNCATE_INPUT_LIBRARY", "")


@pytest.mark.parametrize("name, save_options", [("carried.png", {}), ("carried.jpg", {"quality": 90})])
def test_an_input_cut_short_while_it_is_read_fails_its_page_and_the_interpreter_lives(
        tmp_path, name, save_options):
    """Another program cuts the input when the page's export begins writing: the
    call raises naming it and the interpreter goes on, the document as it was."""
    assert TRUNCATE_INPUT, "run these tests through ctest: they need the truncating library"
    vr8pdf.convert(gray(), str(tmp_path / "doc.pdf"))
    before = file_bytes(tmp_path / "doc.pdf")
    # Small enough for one IDAT chunk, the data the plug-in takes where it lies.
    save(Image.fromarray(noise((100, 100, 3)), "RGB"), tmp_path / name, name[-3:].replace("jpg", "jpeg").upper(),
         **save_options)
    script = f"""
import vr8pdf
try:
    vr8pdf.convert(["{name}"], "doc.pdf", append=True)
except vr8pdf.InputError as error:
    print("\\n".join(error.messages))
print("alive")
"""
    env = dict(os.environ, LD_PRELOAD=f"{FIXED_TICKS} {TRUNCATE_INPUT}", VR8PDF_TRUNCATE_INPUT=name,
               VR8PDF_TRUNCATE_TO="100", VR8PDF_TRUNCATE_WRITING="doc.pdf")
    run = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert f"{name}: changed while it was read; not added to doc.pdf" in run.stdout
    assert run.stdout.endswith("alive\n")
    assert file_bytes(tmp_path / "doc.pdf") == before
    assert os.path.getsize(tmp_path / name) == 100


def test_a_killed_runs_leftover_is_rolled_back_first(tmp_path, monkeypatch):
    """The command is killed in the middle of the second page of an update; the
    next call rolls the file back to its last complete revision, says so, and
    adds its own page."""
    folder = tmp_path / "doc"
    first = pnm_of(rgb(), tmp_path / "a.ppm")
    command_pdf(folder, [], [first])
    start = file_bytes(folder / "out.pdf")
    monkeypatch.chdir(folder)
    for step in range(1, 400):
        with open("out.pdf", "wb") as out:
            out.write(start)
        killed = run_command(folder, ["-c", "flate", "--append"], [first, first],
                             environment={"VR8PDF_HOST_KILL_AT_WRITE": str(step)},
                             command=FAULTY_COMMAND, quiet=False)
        assert killed.returncode in (0, -9), killed.stderr
        if killed.returncode == -9 and os.path.exists(".out.pdf.vr8pdf-undo") and \
                killed.stdout.count(": added ") == 1:
            break
    else:
        pytest.fail("no kill fell in the middle of the second page")
    pages = vr8pdf.convert(gray(), "out.pdf", append=True)
    assert len(pages) == 1
    assert any("rolled back the partial update of an interrupted run" in line
               for line in pages.messages), pages.messages
    qpdf_check("out.pdf")
    assert subprocess.run(["qpdf", "--show-npages", "out.pdf"], capture_output=True,
                          text=True).stdout.strip() == "3"
    assert sorted(os.listdir(folder)) == ["out.pdf"]


# ---- Threads and interruption -------------------------------------------------------

def test_calls_on_threads_write_side_by_side(tmp_path, monkeypatch):
    """The GIL is released while pages are coded: calls on several threads run at
    once and each writes the command's file."""
    import threading
    pictures = {name: ARRAYS[name]() for name in ("rgb", "gray flipped", "bilevel", "rgb planes")}
    expected = {}
    for name, pixels in pictures.items():
        suffix = "pbm" if pixels.dtype == bool else "pgm" if pixels.ndim == 2 else "ppm"
        path = pnm_of(pixels, tmp_path / ("in." + suffix))
        output = tmp_path / name / "out.pdf"
        os.makedirs(output.parent)
        run = run_command(tmp_path, [], [path], output=str(output))
        assert run.returncode == 0, run.stderr
        expected[name] = file_bytes(output)
        os.remove(output)
    failures = []

    def convert(name):
        try:
            vr8pdf.convert(pictures[name], str(tmp_path / name / "out.pdf"))
        except Exception as failure:  # reported below
            failures.append(failure)

    threads = [threading.Thread(target=convert, args=(name,)) for name in pictures]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    for name in pictures:
        assert file_bytes(tmp_path / name / "out.pdf") == expected[name], name


INTERRUPTED_SCRIPT = """
import os, signal, sys, threading, time, numpy, vr8pdf
append = sys.argv[1] == "append"
picture = numpy.random.default_rng(2).integers(0, 256, size=(5000, 5000, 3), dtype=numpy.uint8)
before = set(os.listdir("."))

def interrupt_once_the_export_runs():
    # This thread runs only because the call released the GIL.
    while set(os.listdir(".")) == before:
        time.sleep(0.001)
    time.sleep(0.05)
    os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=interrupt_once_the_export_runs, daemon=True).start()
started = time.monotonic()
try:
    vr8pdf.convert(picture, "out.pdf", append=append, compress="flate", threads=1)
except KeyboardInterrupt:
    print("interrupted after %.2f s" % (time.monotonic() - started))
    sys.exit(3)
"""


@pytest.mark.parametrize("kind", ["new", "append"])
def test_ctrl_c_raises_keyboard_interrupt_with_the_output_restored(tmp_path, kind):
    if kind == "append":
        vr8pdf.convert(gray(), str(tmp_path / "out.pdf"))
    before = {name: file_bytes(tmp_path / name) for name in os.listdir(tmp_path)}
    run = subprocess.run([sys.executable, "-c", INTERRUPTED_SCRIPT, kind], cwd=tmp_path,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 3, run.stdout + run.stderr
    after = {name: file_bytes(tmp_path / name) for name in os.listdir(tmp_path)}
    assert after == before


def test_the_installed_package_converts(tmp_path):
    """cmake --install puts the package, with its plug-in, where Debian's python3
    finds it below the prefix."""
    prefix = tmp_path / "prefix"
    subprocess.run([os.environ["VR8PDF_CMAKE"], "--install", BUILD, "--prefix", str(prefix)],
                   check=True, capture_output=True)
    short = "%d.%d" % sys.version_info[:2]
    relative = os.path.join("lib", "python" + short, "dist-packages")
    # Installed with the prefix /usr/local, Debian's interpreter would find it.
    assert os.path.join("/usr/local", relative) in sys.path, sys.path
    packages = prefix / relative
    assert sorted(os.listdir(packages / "vr8pdf"))[:2] == ["VR8PDF.del", "__init__.py"]
    env = {key: value for key, value in os.environ.items()
           if key not in ("PYTHONPATH", "VR8PDF_PLUGIN")}
    env["PYTHONPATH"] = str(packages)
    script = ("import numpy, vr8pdf; print(vr8pdf.__file__); "
              "vr8pdf.convert(numpy.zeros((8, 8), numpy.uint8), 'out.pdf')")
    run = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env,
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith(str(packages)), run.stdout
    qpdf_check(str(tmp_path / "out.pdf"))


def test_a_page_from_an_array_is_its_pixels_for_poppler(tmp_path):
    """A real reader decodes the page of a flipped, strided view to the view's
    pixels."""
    pixels = noise((40, 90, 3))[::-1, ::3]
    vr8pdf.convert(pixels, str(tmp_path / "out.pdf"))
    subprocess.run(["pdfimages", "-png", str(tmp_path / "out.pdf"), str(tmp_path / "image")],
                   check=True)
    decoded = numpy.asarray(Image.open(tmp_path / "image-000.png").convert("RGB"))
    assert (decoded == pixels).all()


def test_a_coding_a_colour_page_cannot_have_leaves_it_lossless(tmp_path):
    """compress="g4" (as a batch over scans of every kind gives it) codes a
    colour page as the command does without it, never as JPEG."""
    pixels = noise((40, 90, 3))
    pages = vr8pdf.convert(pixels, str(tmp_path / "out.pdf"), compress="g4")
    assert pages[0].coding == "Flate"
    assert "not the CCITT G4 asked for: it codes bilevel pages only" in pages[0].notes
    subprocess.run(["pdfimages", "-png", str(tmp_path / "out.pdf"), str(tmp_path / "image")],
                   check=True)
    decoded = numpy.asarray(Image.open(tmp_path / "image-000.png").convert("RGB"))
    assert (decoded == pixels).all()


@pytest.fixture
def decimal_comma_locale(tmp_path_factory, monkeypatch):
    """The process's locale a German one, as after a GUI program's
    locale.setlocale(LC_ALL, ""): built here, so that no machine lacks it."""
    folder = tmp_path_factory.mktemp("locales")
    subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(folder / "de_DE.UTF-8")],
                   check=False, capture_output=True)
    monkeypatch.setenv("LOCPATH", str(folder))
    monkeypatch.setenv("LC_ALL", "de_DE.UTF-8")
    previous = locale.setlocale(locale.LC_ALL)
    locale.setlocale(locale.LC_ALL, "")
    try:
        assert locale.localeconv()["decimal_point"] == ",", "the locale writes no decimal comma"
        yield
    finally:
        locale.setlocale(locale.LC_ALL, previous)


def test_pages_under_a_decimal_comma_locale_are_the_commands(tmp_path, monkeypatch,
                                                             decimal_comma_locale):
    path = FILES["png"](tmp_path / "photo.png")
    assert_same_pdf(tmp_path, monkeypatch, [path], [path],
                    words=["--page-size", "A5", "--margin", "10.5mm"], environment={"LC_ALL": "C"},
                    page_size="A5", margin="10.5mm")


@pytest.mark.parametrize("plane, message", [
    (("pixels", b"\0" * 15, "gray", 4, 4, 4, 1, 0, None, 0, "<x>"), "beyond their 15 bytes"),
    (("pixels", b"\0" * 16, "gray", 4, 4, -4, 1, 0, None, 0, "<x>"), "beyond their 16 bytes"),
    (("pixels", b"\0" * 48, "rgb", 4, 4, 12, 3, 1, None, 0, "<x>"), None),
    (("pixels", b"\0" * 47, "rgb", 4, 4, 12, 3, 1, None, 0, "<x>"), "beyond their 47 bytes"),
    (("pixels", b"\0" * 8, "packed", 9, 4, 2, 0, 0, None, 0, "<x>"), None),
    (("pixels", b"\0" * 7, "packed", 9, 4, 2, 0, 0, None, 0, "<x>"), "beyond their 7 bytes"),
    (("pixels", numpy.zeros((4, 4, 3), numpy.uint8), "gray", 4, 4, 4, 1, 0, None, 0, "<x>"),
     "shape"),
    (("pixels", numpy.zeros((4, 4), numpy.uint16), "gray", 4, 4, 8, 2, 0, None, 0, "<x>"),
     "items of 2 bytes"),
])
def test_the_module_reads_no_byte_outside_a_buffer(tmp_path, monkeypatch, plane, message):
    """The module's own boundary: a plane's sizes never reach past its buffer, an
    array's layout is taken from the array."""
    monkeypatch.chdir(tmp_path)
    if message is None:
        outcome = vr8pdf._vr8pdf.convert([], "out.pdf", [plane], None, None, vr8pdf._plugin_path())
        assert outcome["result"] == "written", outcome
        return
    with pytest.raises((ValueError, TypeError), match=message):
        vr8pdf._vr8pdf.convert([], "out.pdf", [plane], None, None, vr8pdf._plugin_path())
    assert os.listdir(tmp_path) == []


def test_a_call_prints_nothing(tmp_path, monkeypatch, capfd):
    """Every line goes to the result or the exception, none to the streams."""
    monkeypatch.chdir(tmp_path)
    pages = vr8pdf.convert(gray(), "out.pdf")
    assert pages.messages == [pages[0].message] and ": added " in pages[0].message
    with pytest.raises(vr8pdf.InputError):
        vr8pdf.convert(b"junk", "out.pdf", append=True)
    with pytest.raises(vr8pdf.UsageError):
        vr8pdf.convert(gray(), "out.pdf")
    assert capfd.readouterr() == ("", "")


def test_an_output_another_run_writes_is_busy_without_waiting(tmp_path, monkeypatch):
    import fcntl
    monkeypatch.chdir(tmp_path)
    vr8pdf.convert(gray(), "out.pdf")
    before = file_bytes("out.pdf")
    with open("out.pdf", "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        with pytest.raises(vr8pdf.ExportError) as raised:
            vr8pdf.convert(rgb(), "out.pdf", append=True, no_wait=True)
    assert raised.value.messages and raised.value.messages[0].startswith("out.pdf: "), \
        raised.value.messages
    assert file_bytes("out.pdf") == before
    assert sorted(os.listdir(tmp_path)) == ["out.pdf"]


WAITING_SCRIPT = """
import fcntl, os, signal, sys, threading, numpy, vr8pdf
vr8pdf.convert(numpy.zeros((8, 8), numpy.uint8), "out.pdf")
held = open("out.pdf", "rb")
fcntl.flock(held, fcntl.LOCK_EX)
threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    vr8pdf.convert(numpy.zeros((8, 8), numpy.uint8), "out.pdf", append=True)
except KeyboardInterrupt:
    sys.exit(3)
"""


def test_ctrl_c_ends_the_wait_for_another_runs_lock(tmp_path):
    run = subprocess.run([sys.executable, "-c", WAITING_SCRIPT], cwd=tmp_path, capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == 3, run.stdout + run.stderr
    assert sorted(os.listdir(tmp_path)) == ["out.pdf"]
    assert subprocess.run(["qpdf", "--show-npages", "out.pdf"], cwd=tmp_path, capture_output=True,
                          text=True).stdout.strip() == "1"


# ---- The PDF in memory, in a file object, on standard output -----------------------

MEMORY_CASES = {
    "gray": ([gray], {}),
    "pages of several kinds": ([gray, rgb, bilevel], {"compress": "flate", "page_size": "A5"}),
    "encrypted": ([rgb], {"encrypt": "128", "owner_password": OWNER, "user_password": USER}),
}


@pytest.mark.parametrize("case", sorted(MEMORY_CASES))
def test_a_pdf_in_memory_is_the_file_the_call_writes(tmp_path, monkeypatch, case):
    """output=None gives the bytes of the file the same call writes (under the
    name the identifier is made of), a BytesIO the same bytes."""
    makers, keywords = MEMORY_CASES[case]
    inputs = [make() for make in makers]
    monkeypatch.chdir(tmp_path)
    document = vr8pdf.convert(inputs, **keywords)
    assert type(document) is vr8pdf.Document and isinstance(document, bytes)
    pages = vr8pdf.convert(inputs, vr8pdf.MEMORY_NAME, **keywords)
    assert bytes(document) == file_bytes(vr8pdf.MEMORY_NAME)
    assert [page.input for page in document.pages] == [page.input for page in pages]
    assert document.pages.messages == pages.messages
    memory = io.BytesIO()
    assert len(vr8pdf.convert(inputs, memory, **keywords)) == len(inputs)
    assert memory.getvalue() == bytes(document)
    assert sorted(os.listdir(tmp_path)) == [vr8pdf.MEMORY_NAME]
    qpdf_check(vr8pdf.MEMORY_NAME, OWNER if "encrypt" in keywords else None)


def test_a_named_file_object_gets_the_pdf_of_its_name(tmp_path, monkeypatch):
    path = FILES["png"](tmp_path / "photo.png")
    expected = command_pdf(tmp_path / "command", [], [path])
    (tmp_path / "python").mkdir()
    monkeypatch.chdir(tmp_path / "python")
    with open("out.pdf", "wb") as file:
        pages = vr8pdf.convert(path, file)
    assert [page.input for page in pages] == [str(path)]
    assert file_bytes("out.pdf") == expected
    assert os.listdir(".") == ["out.pdf"]


@pytest.mark.parametrize("keyword", ["append", "skip_existing"])
@pytest.mark.parametrize("output", ["none", "bytesio"])
def test_a_pdf_in_memory_is_always_new(tmp_path, monkeypatch, keyword, output):
    monkeypatch.chdir(tmp_path)
    memory = io.BytesIO()
    with pytest.raises(vr8pdf.UsageError, match=keyword + "=True needs an output file"):
        vr8pdf.convert(gray(), None if output == "none" else memory, **{keyword: True})
    assert memory.getvalue() == b"" and os.listdir(tmp_path) == []


def test_a_pdf_in_memory_keeps_the_pages_of_good_inputs(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    memory = io.BytesIO()
    with pytest.raises(vr8pdf.InputError) as raised:
        vr8pdf.convert([gray(), b"junk", rgb()], memory)
    assert [page.input for page in raised.value.pages] == ["<array 1>", "<array 3>"]
    assert memory.getvalue() == bytes(raised.value.document)
    (tmp_path / "kept.pdf").write_bytes(memory.getvalue())
    qpdf_check("kept.pdf")
    assert subprocess.run(["qpdf", "--show-npages", "kept.pdf"], capture_output=True,
                          text=True).stdout.strip() == "2"


@pytest.mark.parametrize("output", [None, b"bytes.pdf"])
def test_a_text_file_object_or_bytes_output_is_refused(tmp_path, monkeypatch, output):
    monkeypatch.chdir(tmp_path)
    if output is None:
        with open("out.txt", "w") as text, pytest.raises(TypeError, match="binary mode"):
            vr8pdf.convert(gray(), text)
        assert file_bytes("out.txt") == b""
    else:
        vr8pdf.convert(gray(), output)  # a path as bytes, as os takes it
        assert os.listdir(".") == ["bytes.pdf"]


STDOUT_SCRIPT = """
import sys, numpy, vr8pdf
pixels = numpy.arange(24 * 18, dtype=numpy.uint8).reshape(24, 18)
if sys.argv[1] == "dash":
    try:
        vr8pdf.convert(pixels, "-")
    except vr8pdf.UsageError as error:
        sys.stderr.write(str(error))
        sys.exit(2)
vr8pdf.convert(pixels, vr8pdf.STDOUT)
"""


def test_standard_output_only_when_asked_for_by_name(tmp_path):
    """output="-" names no file: the PDF goes to standard output with STDOUT only."""
    pixels = numpy.arange(24 * 18, dtype=numpy.uint8).reshape(24, 18)
    pnm_of(pixels, tmp_path / "in.pgm")
    command = subprocess.run([COMMAND, "-q", "-o", "-", "in.pgm"], cwd=tmp_path,
                             capture_output=True)
    assert command.returncode == 0 and command.stdout.startswith(b"%PDF-")
    runs = {kind: subprocess.run([sys.executable, "-c", STDOUT_SCRIPT, kind], cwd=tmp_path,
                                 capture_output=True) for kind in ("dash", "stdout")}
    assert runs["stdout"].returncode == 0, runs["stdout"].stderr
    assert runs["stdout"].stdout == command.stdout
    assert runs["dash"].returncode == 2 and runs["dash"].stdout == b""
    assert b"output=vr8pdf.STDOUT" in runs["dash"].stderr
    assert sorted(os.listdir(tmp_path)) == ["in.pgm"]


# ---- Exceptions ---------------------------------------------------------------------

def raised_by(call):
    try:
        call()
    except vr8pdf.Error as error:
        return error
    raise AssertionError("no vr8pdf.Error raised")


ERROR_CALLS = {
    "usage": (lambda: vr8pdf.convert(gray(), compress="zip"), "UsageError"),
    "input": (lambda: vr8pdf.convert([gray(), b"junk"], "out.pdf"), "InputError"),
    "missing": (lambda: vr8pdf.convert(["missing.png", gray()], "out.pdf"),
                "InputNotFoundError"),
    "memory": (lambda: vr8pdf.convert([b"junk", rgb()]), "InputError"),
}


@pytest.mark.parametrize("name", sorted(ERROR_CALLS))
def test_exceptions_keep_their_lines_through_pickle(tmp_path, monkeypatch, name):
    import pickle
    monkeypatch.chdir(tmp_path)
    call, kind = ERROR_CALLS[name]
    kind = getattr(vr8pdf, kind)
    error = raised_by(call)
    assert type(error) is kind
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        copy = pickle.loads(pickle.dumps(error, protocol))
        assert type(copy) is kind
        assert str(copy) == str(error) and "\n".join(error.messages) == str(error)
        assert copy.messages == error.messages and copy.pages == error.pages
        assert getattr(copy, "filename", None) == getattr(error, "filename", None)
        assert getattr(copy, "document", None) == getattr(error, "document", None)
    if name == "memory":
        assert error.document.pages == error.pages and len(error.pages) == 1


def test_exceptions_are_pythons_own_kinds(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="compress="):
        vr8pdf.convert(gray(), compress="zip")
    with pytest.raises(FileNotFoundError) as raised:
        vr8pdf.convert([gray(), "missing.png"], "out.pdf")
    error = raised.value
    assert isinstance(error, vr8pdf.InputError)
    assert (error.errno, error.filename) == (errno.ENOENT, "missing.png")
    assert str(error) == "\n".join(error.messages) and "missing.png: cannot open" in str(error)
    assert [page.input for page in error.pages] == ["<array 1>"]
    # A file that is there but cannot be read is no FileNotFoundError.
    pathlib.Path("junk.png").write_bytes(b"junk")
    assert type(raised_by(lambda: vr8pdf.convert("junk.png", "junk.pdf"))) is vr8pdf.InputError


def test_results_survive_pickle(tmp_path, monkeypatch):
    import pickle
    monkeypatch.chdir(tmp_path)
    document = vr8pdf.convert(gray())
    copy = pickle.loads(pickle.dumps(document))
    assert type(copy) is vr8pdf.Document and copy == document
    assert copy.pages == document.pages and copy.pages.messages == document.pages.messages
    assert pickle.loads(pickle.dumps(vr8pdf.STDOUT)) is vr8pdf.STDOUT


# ---- Multi-frame PIL images ---------------------------------------------------------

def frames_of(format):
    frames = [Image.fromarray(noise((13, 17), seed=seed), "L") for seed in (1, 2, 3)]
    buffer = io.BytesIO()
    frames[0].save(buffer, format, save_all=True, append_images=frames[1:])
    buffer.seek(0)
    return Image.open(buffer)


@pytest.mark.parametrize("format", ["GIF", "TIFF"])
def test_every_frame_of_a_pil_image_is_a_page(tmp_path, monkeypatch, format):
    image = frames_of(format)
    assert image.n_frames == 3
    image.seek(1)
    separate = []
    for frame in range(3):
        image.seek(frame)
        separate.append(image.copy())
    image.seek(1)
    monkeypatch.chdir(tmp_path)
    document = vr8pdf.convert(image)
    assert image.tell() == 1, "the image is left at its frame"
    assert [page.input for page in document.pages] == [
        "<image 1, frame %d>" % frame for frame in (1, 2, 3)]
    assert bytes(document) == bytes(vr8pdf.convert(separate))
    pathlib.Path("frames.pdf").write_bytes(document)
    qpdf_check("frames.pdf")
    listed = subprocess.run(["pdfimages", "-list", "frames.pdf"], capture_output=True, text=True)
    assert len(listed.stdout.splitlines()[2:]) == 3, listed.stdout
    first = vr8pdf.convert(image, first_frame=True)
    assert len(first.pages) == 1
    assert bytes(first) == bytes(vr8pdf.convert(separate[1]))


# ---- python3 -m vr8pdf ------------------------------------------------------------------

MODULE_CASES = [
    [],
    ["-c", "g4", "--page-size", "A4", "--margin", "1cm"],
    ["--compress=jpeg", "--quality", "60", "--title", "Harbour", "--creation-date"],
    ["--bogus"],
    ["--replace", "-c", "g3"],
]


@pytest.mark.parametrize("words", MODULE_CASES)
def test_python_m_vr8pdf_is_the_command(tmp_path, words):
    inputs = [FILES["pbm"](tmp_path / "scan.pbm"), FILES["png"](tmp_path / "photo.png")]
    runs = {}
    for name, program in (("command", [COMMAND]), ("module", [sys.executable, "-m", "vr8pdf"])):
        folder = tmp_path / name
        folder.mkdir()
        runs[name] = subprocess.run([*program, "-q", *words, "-o", "out.pdf", *map(str, inputs)],
                                    cwd=folder, capture_output=True, stdin=subprocess.DEVNULL)
    command, module = runs["command"], runs["module"]
    assert (module.returncode, module.stdout, module.stderr) == \
        (command.returncode, command.stdout, command.stderr)
    outputs = [sorted(os.listdir(tmp_path / name)) for name in runs]
    assert outputs[0] == outputs[1]
    if command.returncode == 0:
        assert file_bytes(tmp_path / "module" / "out.pdf") == \
            file_bytes(tmp_path / "command" / "out.pdf")


def test_python_m_vr8pdf_names_its_version(tmp_path):
    run = subprocess.run([sys.executable, "-m", "vr8pdf", "--version"], capture_output=True,
                         text=True)
    assert run.returncode == 0
    assert run.stdout.splitlines()[0] == "vr8pdf " + vr8pdf.__version__
    assert vr8pdf.__version__ == vr8pdf._vr8pdf.__version__
