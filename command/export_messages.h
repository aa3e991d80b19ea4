// The lines about a page: the plug-in's codes and the system's reasons for a
// failure as the user reads them, and the description of a page added.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "command/export_target.h"
#include "command/geometry.h"
#include "command/page_coding.h"
#include "host/host.h"
#include "readers/image_source.h"

namespace command {

// What the plug-in's error `code` means for `target`, with the system's reason
// (`ioError`) where a file operation failed.
std::string code_meaning(int32_t code, const Target& target, int ioError);
std::string with_code(const std::string& meaning, int32_t code);

// The first report is the one that names the cause; the ones after it (code 2
// ending a failed start) only follow from it.
int32_t first_code(const std::vector<host::ErrorReport>& reports);

// Codes that concern the output file rather than one image: the pages after such a
// failure would fail the same way.
bool output_code(int32_t code);

// Why the plug-in refused a block (`blockResult`, the first report's `code`), and
// why it could not end the page.
std::string block_failure(int32_t code, int32_t blockResult, const Target& target, int ioError);
std::string end_failure(int32_t endResult, int32_t code, const Target& target, int ioError);

// "NAME (W x H, N-bit FORMAT, CODING, remarks...) on a page of SIZE".
std::string describe_page(const std::string& inputLabel, const reader::ImageInfo& info,
                          const PageCoding& coding, const PagePlan& plan);

}  // namespace command
