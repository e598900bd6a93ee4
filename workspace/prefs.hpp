#pragma once
// The preferences file. Its store and readers live in common/prefs.hpp because layers below the
// workspace (the analyzer link, the reports) read it too; this header is the workspace's way in.
#include "common/prefs.hpp"
