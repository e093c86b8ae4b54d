// config.json as the agent reads it at start-up: any bytes give settings that hold every rule,
// the file is never rewritten, and a file that can't be read is kept byte for byte beside itself.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "agent/settings/config.h"
#include "agent/os/log.h"

namespace {

std::filesystem::path folder;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz-config-XXXXXX").string();
  folder = ::mkdtemp(tmpl.data());
  ::setenv(agent::DIR_VARIABLE, folder.c_str(), 1);
  agent::setup_logging(false, (folder / "agent.log").string());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace agent;
  const std::filesystem::path path = folder / "config.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const LoadedConfig loaded = load();
  const Config& c = loaded.cfg;
  // A file that could not be read is kept as it was, beside itself.
  if (loaded.damaged && loaded.damaged->copia) {
    std::ifstream copy(*loaded.damaged->copia, std::ios::binary);
    const std::string kept((std::istreambuf_iterator<char>(copy)), std::istreambuf_iterator<char>());
    if (kept != std::string(reinterpret_cast<const char*>(data), size)) std::abort();
  }
  if (c.copias < 1 || c.copias > 10 || c.umbral < 1 || c.umbral > 254 || !dots_for_width(c.ancho_mm)) std::abort();
  std::ifstream in(path, std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (after != std::string(reinterpret_cast<const char*>(data), size)) std::abort();
  return 0;
}
