// The host's file callbacks over Win32 files, as a Windows host gives them.
#pragma once

#include "vrxdl.h"

const HostIo* win32_io();

// Files opened through the callbacks and not closed yet.
long open_file_count();
