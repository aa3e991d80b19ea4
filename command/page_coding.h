// How a page is coded: the coding the plug-in is asked for, or the input's own
// coded data carried as it is, and the remarks that tell the user why.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "command/coded.h"
#include "command/input.h"
#include "command/plugin_options.h"
#include "command/settings.h"
#include "readers/image_reader.h"
#include "vr8pdf/codings.h"

namespace command {

struct PageCoding {
    PageOptions options;
    uint32_t compression = 0;
    bool carriesJpeg = false;  // the input file's own data is the image stream
    bool carriesFax = false;   // a TIFF page's own strip of fax data is
    bool carriesPng = false;   // a PNG's IDAT data is
    PngData png;               // that data, found once the file is copied
    bool carriesJpx = false;   // the input's JPEG 2000 file is the image stream
    bool carries() const { return carriesJpeg || carriesFax || carriesPng || carriesJpx; }
    bool sendsProfile = false;         // the input's ICC profile goes with the page
    bool sendsCodedProfile = false;    // the carried data's own (a CMYK JPEG's)
    std::vector<std::string> remarks;  // for the "added" line
};

// What the plug-in refused of a page's first choice, for the next one.
struct PageRefusals {
    std::string notCarried;  // why the input's coded data is not carried after all
    bool profileLeftOut = false;
    bool inputChanged = false;  // the file changed before its data was copied whole
};

// The coding as the user knows it.
const char* coding_name(uint32_t compression);

// The coding the plug-in gives the page and what the command adds to the run's
// options for it.
PageCoding choose_page_coding(const Settings& settings, const reader::ImageInfo& info,
                              const Input& input, const PageRefusals& refusals);

}  // namespace command
