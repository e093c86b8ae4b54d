// Page images as one PDF for the system's printer driver, read back by poppler's tools: a page per
// image at 203 dots per inch, each image stored unscaled and losslessly.
#include "agent/print/pdfwriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/os/os.h"
#include "tests/print_fixtures.h"
#include "tests/test_util.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace test;

TEST(Printers, PdfFromPageImages) {
  TempDir dir;
  const std::vector<PageImage> pages = {page(576, 2000), page(384, 300, 7)};
  const auto pdf = images_to_pdf(pages);
  const fs::path file = dir.path / "p.pdf";
  write_file(file, std::string(pdf.begin(), pdf.end()));

  // 576 x 2000 dots at 203 dpi are 204.296 x 709.360 points, 384 x 300 are 136.197 x 106.404:
  // exactly, not rounded to whole points.
  const std::string info = run_text({"pdfinfo", "-f", "1", "-l", "2", file.string()});
  EXPECT_THAT(info, HasSubstr("Pages:           2"));
  EXPECT_THAT(info, HasSubstr("Page    1 size:  204.296 x 709.36 pts"));
  EXPECT_THAT(info, HasSubstr("Page    2 size:  136.197 x 106.404 pts"));
  // Well formed: the reader has nothing to complain about (a broken cross-reference table or
  // stream length would show here).
  const ProcessResult checked = run_process({"pdfinfo", file.string()}, std::chrono::seconds(30));
  EXPECT_EQ(checked.status, 0);
  EXPECT_EQ(checked.err, "");

  // Each page holds its image unscaled and losslessly: the pixels come back exactly.
  const std::string list = run_text({"pdfimages", "-list", file.string()});
  EXPECT_THAT(list, HasSubstr("576  2000  rgb     3   8  image"));
  EXPECT_THAT(list, HasSubstr("384   300  rgb     3   8  image"));
  run_text({"pdfimages", file.string(), (dir.path / "img").string()});
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i);
    const auto ppm = read_bytes(dir.path / ("img-00" + std::to_string(i) + ".ppm"));
    const std::string header =
        "P6\n" + std::to_string(pages[i].width) + " " + std::to_string(pages[i].height) + "\n255\n";
    ASSERT_EQ(ppm.size(), header.size() + pages[i].pixels.size() * 3);
    EXPECT_EQ(std::string(ppm.begin(), ppm.begin() + header.size()), header);
    bool same = true;
    for (std::size_t p = 0; p < pages[i].pixels.size() && same; ++p) {
      const std::uint8_t* rgb = ppm.data() + header.size() + 3 * p;
      same = rgb[0] == pages[i].pixels[p] && rgb[1] == pages[i].pixels[p] && rgb[2] == pages[i].pixels[p];
    }
    EXPECT_TRUE(same);
  }
}

}  // namespace
}  // namespace agent
