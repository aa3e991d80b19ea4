#include "command/plugin_options.h"

namespace command {

void build_options(const Settings& settings, const Passwords& passwords, const PageOptions& page,
                   host::Options& options) {
    if (page.compress != nullptr)
        options.text("PDF_COMPRESS", page.compress);
    else if (!settings.compress.empty())
        options.text("PDF_COMPRESS", settings.compress);
    // libpng chooses each row's filter whichever is named; the name only decides
    // the /Predictor number, which readers do not need.
    if (settings.pngFilter != RowFilter::Off) options.text("PNG_FILTER", "PAETH");
    if (page.grayIndexRows) options.number("COLORTYPE", 0);
    if (page.deepSamples) options.flag("DEEP_SAMPLES", 1);
    if (page.cmykSamples) options.flag("CMYK_SAMPLES", 1);
    if (settings.zipLevel) options.number("PNG_COMPRESS", *settings.zipLevel);
    if (!settings.zipText.empty()) options.text("PNG_COMPRESS", settings.zipText);
    if (page.quality)
        options.number("LOSSY_QUALITY", *page.quality);
    else if (settings.quality)
        options.number("LOSSY_QUALITY", *settings.quality);
    if (!settings.dctMethod.empty()) options.text("JPEG_DCT_METHOD", settings.dctMethod);
    if (settings.flateThreads > 0) options.number("FLATE_THREADS", settings.flateThreads);
    // The fast coder, each chunk coded as suits what it holds, unless zlib's
    // chunks are asked for: on the pictures measured in bench/ a third to a
    // tenth of zlib's time, and smaller.
    if (settings.fastDeflate || !settings.zlibDeflate) options.number("FLATE_FAST", 2);
    // Fax pages code the paper as white runs, the short codes, as fax readers
    // expect; the dictionary then says nothing of /BlackIs1.
    options.number("CCITT_WHITE_RUNS", 1);
    if (settings.encryptBits != 0) {
        const int bits = page.encryptBits != 0 ? page.encryptBits : settings.encryptBits;
        const bool asGiven = bits == 256 || page.earlierRc4Passwords;
        const std::string& owner = asGiven ? passwords.owner : passwords.ownerRc4;
        const std::string& user = asGiven ? passwords.user : passwords.userRc4;
        options.text(bits == 256   ? "ENCRYPT_AES256"
                     : bits == 128 ? "ENCRYPT_128"
                                   : "ENCRYPT_40",
                     owner);
        if (!user.empty()) options.text("ENCRYPT_USER", user);
        if (settings.noPrint) options.text("PDF_PRINT", "OFF");
        if (settings.noModify) options.text("PDF_MODIFY", "OFF");
        if (settings.noCopy) options.text("PDF_COPY", "OFF");
        if (settings.noAnnotate) options.text("PDF_FORM_FIELDS", "OFF");
    }
    for (const InfoText& info : settings.infoTexts) options.text(info.key, info.text);
    if (settings.creationDate) options.flag("CREATIONDATE", 1);
}

}  // namespace command
