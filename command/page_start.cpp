// A page's start: its coding, its options and the plug-in's begin.
#include "command/page_start.h"

#include <algorithm>
#include <string>

#include "command/export_messages.h"
#include "command/plugin_options.h"
#include "readers/image_reader.h"

namespace command {
namespace {

// --encrypt alone on an update takes the strength of the file appended to.
int update_strength(const Settings& settings, const Target& target) {
    if (settings.encryptBitsGiven || !target.updating || target.facts == nullptr ||
        !target.facts->encrypted)
        return 0;
    return static_cast<int>(target.facts->keyBits);
}

// An update of an RC4 file that the plug-in refused (code 1, the file as it was)
// may be of a file whose passwords went as UTF-8, as earlier versions sent them.
bool may_be_earlier_rc4_file(const ExportContext& context, const Target& target) {
    const int bits = update_strength(*context.settings, target);
    return target.updating && target.facts != nullptr && target.facts->encrypted &&
           (bits != 0 ? bits : context.settings->encryptBits) != 256 &&
           earlier_rc4_form_differs(*context.passwords);
}

// The strip lies within the copied file (settle_page_coding saw to it).
void add_fax_options(const reader::ImageInfo::CodedFax& fax, const InputCopy& carried,
                     host::Options& options) {
    options.borrowed("CCITT_DATA", 0, carried.data() + fax.offset, fax.length);
    options.number("CCITT_GROUP", static_cast<uint32_t>(fax.group));
    if (fax.twoDimensional) options.flag("CCITT_2D", 1);
    if (fax.byteAligned) options.flag("CCITT_BYTE_ALIGN", 1);
}

PageStart begin_page(const ExportContext& context, const Target& target,
                     const reader::ImageInfo& info, host::BitmapInfo& bitmap, const PagePlan& plan,
                     const PageCoding& coding, const InputCopy& carried, host::Options& options,
                     bool earlierRc4Passwords = false) {
    PageOptions pageOptions = coding.options;
    pageOptions.encryptBits = update_strength(*context.settings, target);
    pageOptions.earlierRc4Passwords = earlierRc4Passwords;
    build_options(*context.settings, *context.passwords, pageOptions, options);
    add_geometry_options(plan, options);
    if (coding.carriesJpeg) options.borrowed("JPEG_DATA", 0, carried.data(), carried.size());
    if (coding.carriesFax) add_fax_options(info.codedFax, carried, options);
    if (coding.carriesPng)
        options.borrowed("PNG_DATA_READER", 0,
                         reinterpret_cast<const uint8_t*>(&coding.png.reader->record()),
                         sizeof(DataReader));
    if (coding.carriesJpx) options.borrowed("JPX_DATA", 0, carried.data(), carried.size());
    if (info.alpha) options.flag("ALPHA_ROWS", 1);
    if (coding.sendsProfile)
        options.borrowed("ICC_PROFILE", 0, info.iccProfile.data(),
                         static_cast<uint32_t>(info.iccProfile.size()));
    else if (coding.sendsCodedProfile)
        options.borrowed("ICC_PROFILE", 0, info.codedProfile.data(),
                         static_cast<uint32_t>(info.codedProfile.size()));
    host::take_errors();
    host::take_io_error();
    PageStart start;
    start.session =
        context.plugin->begin_write(target.openName.c_str(), host::posix_io(), target.shown.c_str(),
                                    bitmap.get(), options.list(), 0);
    if (start.session == nullptr) {
        start.code = first_code(host::take_errors());
        start.ioError = host::take_io_error();
    }
    return start;
}

// The page's coding, with a copy of the input's data when it is carried; a file
// that cannot be copied gets the exact page instead, unless it changed since it
// was opened (`refusals.inputChanged`): its page then fails.
PageCoding settle_page_coding(const ExportContext& context, const reader::ImageInfo& info,
                              const Input& input, const reader::InputFile* file,
                              PageRefusals& refusals, InputCopy& carried) {
    PageCoding coding = choose_page_coding(*context.settings, info, input, refusals);
    if (!coding.carries()) return coding;
    std::string error;
    // A PNG's IDAT data is read out of the file as the plug-in asks for it.
    if (coding.carriesPng && file != nullptr && find_png_data(*file, coding.png, error))
        return coding;
    if (coding.carriesPng) {
        refusals.inputChanged = error == reader::kInputChanged;
        refusals.notCarried = "not carried: " + (file == nullptr ? "not read from a file" : error);
        return refusals.inputChanged ? coding
                                     : choose_page_coding(*context.settings, info, input, refusals);
    }
    if (!carried.copied()) {
        if (file == nullptr) {
            error = "not read from a file";
        } else if (!carried.copy(*file, error) && error == reader::kInputChanged) {
            refusals.inputChanged = true;
            return coding;
        }
        if (!carried.copied()) {
            refusals.notCarried = "not carried: " + error;
            return choose_page_coding(*context.settings, info, input, refusals);
        }
    }
    const uint64_t end = info.codedFax.offset + info.codedFax.length;
    if (coding.carriesFax && (end < info.codedFax.offset || end > carried.size())) {
        refusals.notCarried = "not carried: its strip lies beyond the end of the file";
        return choose_page_coding(*context.settings, info, input, refusals);
    }
    return coding;
}

// Why the plug-in's refusal leaves the input's own data out of the page, or
// nullptr when the page carries none.
const char* carried_data_refused(const PageCoding& coding) {
    if (coding.carriesJpeg) return "not carried: the plug-in refused its JPEG data";
    if (coding.carriesFax) return "not carried: the plug-in refused its fax data";
    if (coding.carriesPng) return "not carried: the plug-in refused its PNG data";
    if (coding.carriesJpx) return "not carried: the plug-in refused its JPEG 2000 data";
    return nullptr;
}

}  // namespace

PageStart start_page(const ExportContext& context, const Target& target,
                     const reader::ImageInfo& info, const Input& input,
                     const reader::InputFile* file, host::BitmapInfo& bitmap, PagePlan& plan,
                     PageCoding& coding, InputCopy& carried,
                     std::unique_ptr<host::Options>& options,
                     const std::function<bool()>& read_first_block) {
    PageRefusals refusals;
    bool firstBlockRead = false;
    const BITMAPINFOHEADER shownHeader = bitmap.header();
    const PagePlan shownPlan = plan;
    for (;;) {
        coding = settle_page_coding(context, info, input, file, refusals, carried);
        if (refusals.inputChanged) {
            PageStart changed;
            changed.inputChanged = true;
            return changed;
        }
        bitmap.header() = shownHeader;
        // The plug-in turns a bilevel table whose first entry is light round in
        // place, also when it then refuses the carried data.
        std::copy(info.palette.begin(), info.palette.end(), bitmap.colors());
        plan = shownPlan;
        if (coding.carriesJpeg &&
            !lay_out_stored_frame(context.settings->page, info, bitmap.header(), plan)) {
            refusals.notCarried = "not carried: its page turned by /Rotate is beyond PDF's limits";
            continue;
        }
        if (!coding.carries() && !firstBlockRead) {
            firstBlockRead = true;
            if (!read_first_block()) {
                PageStart unread;
                unread.rowsUnread = true;
                return unread;
            }
        }
        options = std::make_unique<host::Options>();
        PageStart start =
            begin_page(context, target, info, bitmap, plan, coding, carried, *options);
        if (start.session == nullptr && start.code == VRXDL_ERR_OPEN &&
            may_be_earlier_rc4_file(context, target)) {
            options = std::make_unique<host::Options>();
            start =
                begin_page(context, target, info, bitmap, plan, coding, carried, *options, true);
        }
        if (start.session != nullptr || start.code != VRXDL_ERR_DEPTH) return start;
        if (coding.carriesPng && png_data_changed(coding.png, file)) {
            start.inputChanged = true;
            return start;
        }
        // A carried CMYK JPEG's own profile goes first, then the carried data,
        // then the input's profile.
        const char* notCarried = coding.sendsCodedProfile ? nullptr : carried_data_refused(coding);
        if (notCarried != nullptr)
            refusals.notCarried = notCarried;
        else if (coding.sendsCodedProfile || coding.sendsProfile)
            refusals.profileLeftOut = true;
        else
            return start;
    }
}

}  // namespace command
