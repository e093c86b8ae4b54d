#pragma once
// Where this build put the programs that the tests and benchmarks start, and where the clone's
// test data and packaging files are. Only build_paths.cc is compiled with them: the other test
// sources name no folder of the clone or its build, so their objects are the same in every clone
// and a fresh clone's build takes them from the compiler cache.

namespace agent::test {

const char* agent_exe();       // MirtavenPrintAgent
const char* preview_exe();     // ticket-preview
const char* make_icons_exe();  // make-icons
const char* testdata_dir();    // tests/testdata
const char* packaging_dir();   // packaging

}  // namespace agent::test
