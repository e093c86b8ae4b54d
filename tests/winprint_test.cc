// Printing on Windows through the fake WinApi: RAW documents to the spooler, their sequence of
// calls and failures, and driver printing through GDI in bands of the printable height.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/base/errors.h"
#include "agent/os/os.h"
#include "agent/print/printers.h"
#include "tests/fake_winapi.h"
#include "tests/print_fixtures.h"
#include "tests/render_fixtures.h"

namespace agent {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;
using render_fixtures::bytes_of;
using test::every_byte;
using test::page;

// ---------------------------------------------------------------- Windows spooler (fake)

TEST(Printers, SpoolerDocumentSequence) {
  FakeWinApi win;
  const auto data = every_byte(4096);
  EXPECT_EQ(send_raw(Os::windows, win, "EPSON TM-T20", data), "spooler Windows 'EPSON TM-T20' (RAW)");
  EXPECT_THAT(win.calls,
              ElementsAre("open_printer", "start_doc_printer", "start_page_printer", "write_printer",
                          "end_page_printer", "end_doc_printer", "close_printer"));
  EXPECT_THAT(win.opened, ElementsAre("EPSON TM-T20"));
  EXPECT_THAT(win.doc_names, ElementsAre("Ticket Mirtaven"));
  EXPECT_EQ(win.data, data);
}

TEST(Printers, SpoolerFailures) {
  struct Case {
    const char* fail_at;
    std::vector<std::string> calls;
    const char* message;
  };
  const std::string open_msg = "No se encontró la impresora 'P': no hay ninguna impresora con ese nombre";
  const std::string send_msg = "Error enviando a 'P': no hay ninguna impresora con ese nombre";
  const Case cases[] = {
      {"open_printer", {"open_printer"}, open_msg.c_str()},
      {"start_doc_printer", {"open_printer", "start_doc_printer", "close_printer"}, send_msg.c_str()},
      {"start_page_printer",
       {"open_printer", "start_doc_printer", "start_page_printer", "end_doc_printer", "close_printer"},
       send_msg.c_str()},
      {"write_printer",
       {"open_printer", "start_doc_printer", "start_page_printer", "write_printer", "end_doc_printer",
        "close_printer"},
       send_msg.c_str()},
      {"end_page_printer",
       {"open_printer", "start_doc_printer", "start_page_printer", "write_printer", "end_page_printer",
        "end_doc_printer", "close_printer"},
       send_msg.c_str()},
      {"end_doc_printer",
       {"open_printer", "start_doc_printer", "start_page_printer", "write_printer", "end_page_printer",
        "end_doc_printer", "close_printer"},
       send_msg.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_at);
    FakeWinApi win;
    win.fail_at = c.fail_at;
    EXPECT_THAT([&] { send_raw(Os::windows, win, "P", bytes_of("0123456789")); },
                ThrowsMessage<PrinterError>(c.message));
    EXPECT_EQ(win.calls, c.calls);
  }
  // The spooler's code in words where it has some, else its own text with the code.
  struct Code {
    std::uint32_t code;
    std::string words;
  };
  for (const Code& c : {Code{1801, "no hay ninguna impresora con ese nombre"}, Code{5, "permiso denegado"},
                        Code{1722, "el servicio de impresión no responde"},
                        Code{1803, "[WinError 1803] fallo simulado 1803"}}) {
    SCOPED_TRACE(c.code);
    FakeWinApi win;
    win.fail_at = "open_printer";
    win.error_code = c.code;
    EXPECT_THAT([&] { send_raw(Os::windows, win, "P", bytes_of("x")); },
                ThrowsMessage<PrinterError>("No se encontró la impresora 'P': " + c.words));
  }
  // A failing close changes nothing.
  FakeWinApi closing;
  closing.fail_at = "close_printer";
  EXPECT_EQ(send_raw(Os::windows, closing, "P", bytes_of("x")), "spooler Windows 'P' (RAW)");
}

TEST(Printers, SpoolerShortWrite) {
  FakeWinApi win;
  win.written = 9;
  EXPECT_THAT([&] { send_raw(Os::windows, win, "Caja", bytes_of("0123456789")); },
              ThrowsMessage<PrinterError>("Se escribieron 9 de 10 bytes en 'Caja'"));
  // The message comes after the document was ended and the printer closed.
  EXPECT_THAT(win.calls,
              ElementsAre("open_printer", "start_doc_printer", "start_page_printer", "write_printer",
                          "end_page_printer", "end_doc_printer", "close_printer"));
}

TEST(Printers, SpoolerTakesWhatIsNoOtherForm) {
  for (const char* dest : {"host:1", "host:123456", "[::1]:9100", "TCP://h:9100", "FILE:///tmp/x", "dev/x"}) {
    SCOPED_TRACE(dest);
    FakeWinApi win;
    win.fail_at = "open_printer";
    EXPECT_THAT(
        [&] { send_raw(Os::windows, win, dest, bytes_of("x")); },
        ThrowsMessage<PrinterError>(StartsWith(std::string("No se encontró la impresora '") + dest + "': ")));
    EXPECT_THAT(win.opened, ElementsAre(dest));
  }
}

// ---------------------------------------------------------------- Windows GDI (fake)

std::vector<std::string> gdi_calls(int pages) {
  std::vector<std::string> c = {"create_dc", "get_device_caps(HORZRES)", "get_device_caps(VERTRES)",
                                "start_doc"};
  for (int i = 0; i < pages; ++i) c.insert(c.end(), {"start_page", "stretch_dib", "end_page"});
  c.insert(c.end(), {"end_doc", "delete_dc"});
  return c;
}

TEST(Printers, GdiBandsOfThePrintableHeight) {
  FakeWinApi win;
  const PageImage img = page(576, 2000);
  // The request's PDF plays no part on Windows.
  EXPECT_EQ(print_via_driver(Os::windows, win, "Caja", {img}, bytes_of("%PDF-1.4"), 80),
            "driver Windows 'Caja' (GDI)");
  EXPECT_EQ(win.calls, gdi_calls(3));
  EXPECT_THAT(win.doc_names, ElementsAre("Ticket Mirtaven"));
  ASSERT_EQ(win.draws.size(), 3u);
  const int rows[] = {800, 800, 400};
  int y = 0;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& d = win.draws[i];
    EXPECT_EQ(d.x, 0);
    EXPECT_EQ(d.y, 0);
    EXPECT_EQ(d.dest_width, 576);
    EXPECT_EQ(d.dest_height, rows[i]);
    EXPECT_EQ(d.width, 576);
    EXPECT_EQ(d.height, rows[i]);
    // The band is rows y.. of the page as blue, green, red (576 * 3 is already a multiple of 4).
    ASSERT_EQ(d.bgr_rows.size(), static_cast<std::size_t>(576 * 3 * rows[i]));
    bool same = true;
    for (int r = 0; r < rows[i] && same; ++r) {
      for (int x = 0; x < 576 && same; ++x) {
        const std::uint8_t v = img.pixels[static_cast<std::size_t>(y + r) * 576 + x];
        const std::uint8_t* p = d.bgr_rows.data() + (static_cast<std::size_t>(r) * 576 + x) * 3;
        same = p[0] == v && p[1] == v && p[2] == v;
      }
    }
    EXPECT_TRUE(same);
    y += rows[i];
  }
}

TEST(Printers, GdiStretchesToThePrintableWidth) {
  struct Case {
    int horzres, vertres, w, h;
    std::vector<std::array<int, 4>> draws;  // dest width, dest height, band rows, band width
  };
  const Case cases[] = {
      {1152, 800, 576, 1000, {{1152, 800, 400, 576}, {1152, 800, 400, 576}, {1152, 400, 200, 576}}},
      // Scale 203 / 576 = 0.3524..., R = floor(800 / scale) = 2269, each band drawn
      // floor(rows * scale) high.
      {203, 800, 576, 3000, {{203, 799, 2269, 576}, {203, 257, 731, 576}}},
      // The printable height below one scaled row still draws one row per page.
      {576, 1, 288, 2, {{576, 2, 1, 288}, {576, 2, 1, 288}}},
      // 3-pixel rows are padded to 12 bytes.
      {6, 100, 3, 2, {{6, 4, 2, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.horzres) + "x" + std::to_string(c.vertres));
    FakeWinApi win;
    win.horzres = c.horzres;
    win.vertres = c.vertres;
    print_via_driver(Os::windows, win, "P", {page(c.w, c.h)}, std::nullopt, 80);
    ASSERT_EQ(win.draws.size(), c.draws.size());
    for (std::size_t i = 0; i < c.draws.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(win.draws[i].dest_width, c.draws[i][0]);
      EXPECT_EQ(win.draws[i].dest_height, c.draws[i][1]);
      EXPECT_EQ(win.draws[i].height, c.draws[i][2]);
      EXPECT_EQ(win.draws[i].width, c.draws[i][3]);
      EXPECT_EQ(win.draws[i].bgr_rows.size(),
                static_cast<std::size_t>((c.draws[i][3] * 3 + 3) / 4 * 4 * c.draws[i][2]));
    }
  }
  // Every page image starts a physical page of its own.
  FakeWinApi win;
  print_via_driver(Os::windows, win, "P", {page(576, 100), page(576, 50), page(576, 900)}, std::nullopt, 80);
  EXPECT_EQ(win.calls, gdi_calls(4));
  ASSERT_EQ(win.draws.size(), 4u);
  EXPECT_EQ(win.draws[0].height, 100);
  EXPECT_EQ(win.draws[1].height, 50);
  EXPECT_EQ(win.draws[2].height, 800);
  EXPECT_EQ(win.draws[3].height, 100);
}

TEST(Printers, GdiRefusesWithoutPrintableArea) {
  for (const auto& [w, h] : {std::pair{0, 800}, std::pair{576, 0}, std::pair{-1, -1}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    FakeWinApi win;
    win.horzres = w;
    win.vertres = h;
    EXPECT_THAT([&] { print_via_driver(Os::windows, win, "Caja", {page(576, 100)}, std::nullopt, 80); },
                ThrowsMessage<PrinterError>("El driver de 'Caja' no reporta área imprimible"));
    EXPECT_THAT(win.calls, ElementsAre("create_dc", "get_device_caps(HORZRES)", "get_device_caps(VERTRES)",
                                       "delete_dc"));
  }
}

TEST(Printers, GdiFailures) {
  const std::string error = "Error imprimiendo por driver en 'P': no hay ninguna impresora con ese nombre";
  struct Case {
    const char* fail_at;
    std::vector<std::string> calls;
    std::string message;
  };
  const std::vector<std::string> head = {"create_dc", "get_device_caps(HORZRES)", "get_device_caps(VERTRES)"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> c = head;
    c.insert(c.end(), tail.begin(), tail.end());
    return c;
  };
  const Case cases[] = {
      {"create_dc",
       {"create_dc"},
       "No se pudo abrir el driver de 'P': no hay ninguna impresora con ese nombre"},
      {"start_doc", with({"start_doc", "delete_dc"}), error},
      {"start_page", with({"start_doc", "start_page", "end_doc", "delete_dc"}), error},
      {"stretch_dib", with({"start_doc", "start_page", "stretch_dib", "end_doc", "delete_dc"}), error},
      {"end_page", with({"start_doc", "start_page", "stretch_dib", "end_page", "end_doc", "delete_dc"}),
       error},
      {"end_doc",
       with({"start_doc", "start_page", "stretch_dib", "end_page", "start_page", "stretch_dib", "end_page",
             "end_doc", "delete_dc"}),
       error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_at);
    FakeWinApi win;
    win.fail_at = c.fail_at;
    EXPECT_THAT([&] { print_via_driver(Os::windows, win, "P", {page(576, 1000)}, std::nullopt, 80); },
                ThrowsMessage<PrinterError>(c.message));
    EXPECT_EQ(win.calls, c.calls);
  }
  // A failing DeleteDC changes nothing.
  FakeWinApi win;
  win.fail_at = "delete_dc";
  EXPECT_EQ(print_via_driver(Os::windows, win, "P", {page(576, 10)}, std::nullopt, 80),
            "driver Windows 'P' (GDI)");
}

}  // namespace
}  // namespace agent
