// The help text, made from the option table: the usage, the options under their
// sections, and the notes on passwords, inputs, pages, codings and the output.
#include "command/help_text.h"

#include <algorithm>
#include <string>

#include "command/option_table.h"
#include "readers/image_reader.h"
#include "vr8pdf/limits.h"

namespace command {
namespace {

// Builds the command's help as one string and prints nothing itself. The option list is generated
// from option_table(), so an option's names and help appear here as the table has them, while the
// notes around it are prose kept by hand. Some limits in the prose are converted from constants
// when the text is built; the other numbers are typed into it. Each section is a function that
// returns finished lines, and help_text joins them in a fixed order. No state is shared, and only
// the installed plug-in's path comes from the caller.
std::string usage() {
    return "Usage: vr8pdf [OPTIONS] -o OUTPUT.pdf INPUT...\n"
           "       vr8pdf [OPTIONS] --append -o OUTPUT.pdf INPUT...\n"
           "       vr8pdf [OPTIONS] --each DIR INPUT...\n"
           "Turns images into PDF pages through the VR8PDF.del plug-in: every page of every\n"
           "INPUT becomes one page, in the order given. INPUT - is standard input.\n";
}

// Its names and value on the left, its help from the 35th column on (or two
// blanks after long names).
std::string option_line(const OptionEntry& entry) {
    // Both branches give six characters, so the long names line up whether or not an entry has a
    // short one; a shortName of 0 means none. The std::string around the literal makes + join
    // text, where a bare literal plus a character would move a pointer.
    std::string left =
        entry.shortName != 0 ? std::string("  -") + entry.shortName + ", " : std::string("      ");
    left += std::string("--") + entry.longName;
    // An option that takes no value has a null valueName, which must be tested first: appending a
    // null pointer as text is undefined.
    if (entry.valueName != nullptr) left += std::string(" ") + entry.valueName;
    // Pads and never cuts, since the new size is at least two more than the old. A left part of 19
    // characters grows to 34, so the help starts in column 35; one of 40 grows to 42, and its help
    // starts in column 43. The size_t is spelled out because std::max cannot deduce one type from
    // size() and 34.
    left.resize(std::max<size_t>(left.size() + 2, 34), ' ');
    // Nothing wraps the help here: an entry whose help needs several lines has to bring its own
    // line breaks and the 34 blanks that keep it in its column.
    return left + entry.help + "\n";
}

// Every option under the heading of its section.
std::string option_lines() {
    std::string text;
    for (const OptionEntry& entry : option_table()) {
        // Only the entry that opens a section names it; those after it have a null section and
        // fall under the last heading printed. The order of the table therefore decides the
        // grouping: an entry moved elsewhere changes heading, and a section named by two entries
        // is printed twice.
        if (entry.section != nullptr) text += std::string("\n") + entry.section + ":\n";
        text += option_line(entry);
    }
    return text;
}

// Where passwords come from and what of them a file keeps.
std::string password_notes() {
    // Adjacent literals merge before any + is applied, so each + here has a std::string from
    // std::to_string on one side. The line breaks are placed by hand around the inserted numbers,
    // and a limit with more digits makes its line longer.
    return "\nPasswords never come from the command line. Without a password file they come\n"
           "from VR8PDF_OWNER_PASSWORD and VR8PDF_USER_PASSWORD, else vr8pdf asks on the\n"
           "terminal. A password is UTF-8: RC4 files keep at most " +
           std::to_string(kMaxPasswordLength) +
           " bytes of it in\n"
           "PDFDocEncoding (ASCII and Latin-1 characters), AES-256 files at most " +
           std::to_string(kMaxPreparedPasswordLength) +
           "\nbytes, without the characters that readers change (non-ASCII spaces,\n"
           "invisible ones, those NFKC changes). The owner password must not be empty,\n"
           "an empty user password lets anyone open the file. Pages appended to an\n"
           "encrypted file need the same --encrypt, passwords and --no-* options as the\n"
           "file's first page. Texts of the document information are UTF-8, written in\n"
           "PDFDocEncoding: a character that it has no place for is refused.\n";
}

// The formats read, what becomes of their samples, and what is refused.
std::string input_notes() {
    // The side and byte limits are printed in full, but the buffer limit is shifted right by 20
    // bits to give MiB: 268435456 would print as 256. The shift drops any remainder, so the figure
    // is exact only while that constant is a whole number of MiB.
    return "\nInputs: BMP (uncompressed, bit fields, RLE4, RLE8), PNG, JPEG, TIFF (every\n"
           "page), PNM (PBM, PGM, PPM; every image of a sequence), JPEG 2000 (JP2 and\n"
           "codestreams, carried as they are unless -c asks otherwise), GIF and WebP (every\n"
           "frame, composed as a viewer shows it; --first-frame: the first only),\n"
           "recognised by their content. A GIF frame of at most 256 colours is 8-bit\n"
           "indexed, lossy WebP is decoded as libwebp decodes it. Gray becomes 8-bit indexed, PNG, "
           "TIFF and BMP alpha goes\n"
           "with the page as a soft mask (--flatten lays it on white), 16-bit samples\n"
           "become 8-bit, an orientation tag is applied, and an ICC profile goes with the\n"
           "page (--to-srgb converts to sRGB instead; CMYK JPEGs and TIFFs keep their\n"
           "inks and profile, --to-rgb converts the TIFFs', and --keep-colors keeps its\n"
           "samples and leaves the profile out). An input is refused when it\n"
           "is wider or higher than " +
           std::to_string(reader::kMaxImageSide) + " pixels, when a page has more than\n" +
           std::to_string(reader::kMaxImageBytes) +
           " bytes of rows, when it must be decoded whole (interlaced PNG,\n"
           "progressive JPEG, some TIFF) and needs more than " +
           std::to_string(reader::kMaxBufferedBytes >> 20) +
           " MiB for that, when its file\n"
           "is far too small to hold a picture of its size (a decoding bomb), or when any\n"
           "of its rows cannot be decoded.\n";
}

// Flate on threads, and runs of --jobs that share the cores.
std::string thread_notes() {
    // Has no leading line break, unlike the other notes, so it reads on as part of the paragraph
    // before it and belongs directly after input_notes.
    return "Flate pages are the same bytes on any number of threads (--threads);\n"
           "several --jobs at once take 1 thread each, so that they share the cores.\n";
}

// The page's size, the picture's place on it and its turn.
std::string page_notes() {
    // The limits are typed into this text: 3 points and 1-100000 dpi repeat kMinPageSidePoints,
    // kMinDotsPerInch and kMaxDotsPerInch of command/geometry.h, so a change there needs the same
    // change here. With 72 points to the inch, a picture 300 pixels wide at 100 dpi gives a page
    // 216 points wide.
    return "\nWithout --page-size a page is the picture's size at its resolution in exact\n"
           "points, which keeps its aspect ratio (--whole-points: in whole points, as\n"
           "earlier versions), plus the margins. With it, the picture is placed inside the\n"
           "margins by --fit: into (whole, centred), fill (the area covered, cut at the\n"
           "page's edges), exact (stretched), shrink or enlarge (only a larger or smaller\n"
           "picture). SIZE is A0-A6, B4, B5, Letter, Legal, Tabloid or WxH with a unit\n"
           "(210x297mm, 8.5x11in); a side left out (x297mm) follows the picture. A side\n"
           "is at most 14400 points. Without a paper size no side is under 3 points or\n"
           "over 14400: another resolution brings the page within, and a file's own\n"
           "resolution is believed within 1-100000 dpi only (else 72 dpi); the added\n"
           "line says so. --rotate auto turns a page by /Rotate when the picture lies\n"
           "the other way than the paper, so that it fills the sheet; the pixels are\n"
           "never turned.\n";
}

// Which coding a page gets, and what is carried as it is.
std::string coding_notes() {
    // All of this is fixed text, the 65500 included, so a change in how a page's coding is chosen
    // has to be written in here as well.
    return "\nLossless unless you ask: a JPEG input's own data is carried into the page\n"
           "as it is, every other page is the input's pixels exactly (G4 for bilevel\n"
           "pages, Flate for the others). A JPEG that its EXIF orientation turns is\n"
           "carried on a page turned by /Rotate; one that it mirrors, or whose data the\n"
           "plug-in does not take, gets an exact Flate page. A TIFF page of Group 3 or 4\n"
           "data in one strip carries it as it is, and so does a PNG of 8-bit gray,\n"
           "palette or RGB samples its IDAT data (Flate options code its rows).\n"
           "-c jpeg or --quality code colour pages as JPEG (Flate when wider than the\n"
           "65500 pixels of the JPEG coder), a JPEG input at the quality estimated from\n"
           "its own tables unless --quality gives one. G3, G4 and RLE apply to bilevel\n"
           "pages only, JPEG to colour pages\n"
           "only; another page gets the coding it gets without -c (never JPEG unless a\n"
           "quality is given), and the added line says why. Flate filters the rows of colour\n"
           "and gray pages as PNG does (libpng chooses a filter for each row), which makes\n"
           "photos and gradients much smaller for a little more time; the index bytes of\n"
           "other 8-bit pages only with --png-filter (dithered pictures grow from it);\n"
           "the default deflater gives such rows None, or Up where that breaks them less.\n";
}

// What becomes of an existing output, and how a failed or killed run leaves it.
std::string output_notes() {
    return "\nAn existing OUTPUT is never changed unless asked: --append adds pages to it\n"
           "(an incremental update), --replace overwrites it; an empty file counts as\n"
           "absent. --skip-existing leaves one that is a complete PDF of vr8pdf's as it\n"
           "is and counts it as done, so that a batch run again converts only the rest.\n"
           "A new file is written beside OUTPUT and renamed into place once\n"
           "complete, with the old file's owner, group and mode where you may give them;\n"
           "another name of the old file (a hard link) keeps the old content.\n"
           "Only one vr8pdf run writes an OUTPUT at a time; another waits for it\n"
           "(with --no-wait, fails). When an export fails, OUTPUT is cut back to what it\n"
           "was before the page; when a run is killed, the next run on OUTPUT first rolls\n"
           "back what it left. No run ever damages a document.\n";
}

// Where the plug-in is looked for, and the exit statuses.
std::string plugin_and_exit_notes(const std::string& installedPlugin) {
    // The path gets an indented line of its own, so its length does not upset the paragraph. The
    // exit statuses are typed digits that must agree with kExitOk, kExitFailed and kExitUsage,
    // which command/job.cpp returns. There a skipped document counts as kExitOk, an interrupted
    // run ends with kExitFailed, and --each returns the numerically highest status among its
    // documents.
    return "\nThe plug-in is VR8PDF_PLUGIN when set, else VR8PDF.del beside vr8pdf, else\n"
           "../lib/vr8pdf/VR8PDF.del from vr8pdf's folder, here\n  " +
           installedPlugin +
           "\nExit status: 0 every page written, 1 an input or an export failed, 2 a usage\n"
           "error (an existing OUTPUT without --append or --replace, or an OUTPUT that is\n"
           "not a regular file).\n";
}

}  // namespace

std::string help_text(const std::string& installedPlugin) {
    // Every part ends its last line, and those that open a new paragraph begin with a line break,
    // which makes the blank line between them. A part added or moved has to keep to this, or
    // paragraphs run together.
    return usage() + option_lines() + password_notes() + input_notes() + thread_notes() +
           page_notes() + coding_notes() + output_notes() + plugin_and_exit_notes(installedPlugin);
}

}  // namespace command
