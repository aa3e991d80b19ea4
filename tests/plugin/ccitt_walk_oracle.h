// The former walk of CCITT fax codes, one code a step: the verdicts the
// table-driven walk is held to.
#pragma once

#include <cstdint>

#include "encode/ccitt_check.h"

CcittWalk oracle_walk_ccitt_data(const uint8_t* data, uint32_t length, const CcittLayout& layout);
