#include "tests/build_paths.h"

namespace agent::test {

const char* agent_exe() { return AGENT_EXE; }
const char* preview_exe() { return PREVIEW_EXE; }
const char* make_icons_exe() { return MAKE_ICONS_EXE; }
const char* testdata_dir() { return TESTDATA_DIR; }
const char* packaging_dir() { return PACKAGING_DIR; }

}  // namespace agent::test
