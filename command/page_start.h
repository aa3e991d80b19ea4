// The start of a page's export: its coding settled (the input's own data copied
// when it is carried), the options the page takes, and the plug-in's begin tried
// again without what it refused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "command/coded.h"
#include "command/export_context.h"
#include "command/export_target.h"
#include "command/geometry.h"
#include "command/input.h"
#include "command/page_coding.h"
#include "host/host.h"
#include "readers/image_source.h"

namespace command {

// One try at starting the page as `coding` says: its options, a copy of the
// input's data where it is carried.
struct PageStart {
    void* session = nullptr;
    int32_t code = 0;  // the plug-in's first report when it refused
    int ioError = 0;
    bool rowsUnread = false;    // the first block of a page coded from its rows failed to read
    bool inputChanged = false;  // no session: the input changed before its data was copied
};

// The plug-in checks carried data and a profile before it touches the output, so
// that a refusal (code 5) leaves it as it was: the page is then started again
// without what was refused, its rows coded exactly. A carried JPEG that its EXIF
// orientation turns gets the header and page of its stored frame in `bitmap` and
// `plan`.
// A page whose first rows cannot be read (a bomb's usual shape: a huge size and
// little data) fails before its export starts, and costs nothing; a carried page
// reads none (`read_first_block` runs only before a page coded from its rows).
PageStart start_page(const ExportContext& context, const Target& target,
                     const reader::ImageInfo& info, const Input& input,
                     const reader::InputFile* file, host::BitmapInfo& bitmap, PagePlan& plan,
                     PageCoding& coding, InputCopy& carried,
                     std::unique_ptr<host::Options>& options,
                     const std::function<bool()>& read_first_block);

}  // namespace command
