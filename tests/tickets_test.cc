// The kept tickets: their files in a real folder (the bounds, the start over missing and extra
// files, a failed write), the history's numbers across restarts and rotations, and the routes that
// show and print them again through the real executable.
#include "agent/jobs/tickets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/jobs/history.h"
#include "agent/os/log.h"
#include "tests/job_fixtures.h"
#include "tests/test_util.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using fixtures::AgentProcess;
using fixtures::base64;
using fixtures::Bytes;
using fixtures::configure;
using fixtures::http;
using fixtures::HttpAnswer;
using fixtures::post_json;
using fixtures::TcpSink;
using render_fixtures::grey_of;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace test;

// A stream of `size` bytes that differs from ticket to ticket.
KeptTicket stream_ticket(long long n, std::size_t size) {
  KeptTicket t;
  t.n = n;
  t.impresora = "tcp://10.0.0.5:9100";
  t.modo = "escpos";
  t.tipo = "pdf";
  t.paginas = 1;
  t.alto_px = 40;
  t.stream.resize(size);
  for (std::size_t i = 0; i < size; ++i) t.stream[i] = static_cast<std::uint8_t>((i * 7 + static_cast<std::size_t>(n)) & 0xFF);
  return t;
}

// The numbers whose files are in the folder, from the names on disk.
std::vector<long long> numbers_on_disk(const fs::path& folder) {
  std::vector<long long> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.ends_with(".ticket")) out.push_back(std::stoll(name.substr(0, name.size() - 7)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<long long> numbers_kept(const TicketStore& store) {
  std::vector<long long> out;
  for (const auto& [n, size] : store.kept()) out.push_back(n);
  return out;
}

std::vector<long long> range(long long from, long long to) {
  std::vector<long long> out;
  for (long long n = from; n <= to; ++n) out.push_back(n);
  return out;
}

class KeptTickets : public ::testing::Test {
 protected:
  std::string log_text() {
    flush_log();
    return read_file(dir.path / "agent.log");
  }
  void SetUp() override { setup_logging(false, (dir.path / "agent.log").string()); }
  TempDir dir;
};

TEST_F(KeptTickets, TheLastTwentyAreKeptOldestRemovedFirst) {
  const fs::path folder = dir.path / "tickets";
  TicketStore store(folder.string());
  // Nothing is made before the first ticket.
  EXPECT_FALSE(fs::exists(folder));
  for (long long n = 1; n <= 25; ++n) ASSERT_TRUE(store.keep(stream_ticket(n, 1000)));
  EXPECT_EQ(numbers_kept(store), range(6, 25));
  EXPECT_EQ(numbers_on_disk(folder), range(6, 25));
  EXPECT_EQ(store.newest(), 25);
  EXPECT_FALSE(store.find(5).has_value());
  const std::optional<KeptTicket> t = store.find(6);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->stream, stream_ticket(6, 1000).stream);
  EXPECT_EQ(t->impresora, "tcp://10.0.0.5:9100");
}

TEST_F(KeptTickets, AllOfThemHoldAtMostTwentyMegabytesAndABiggerOneIsNotKept) {
  const fs::path folder = dir.path / "tickets";
  TicketStore store(folder.string());
  // Five of 4 MB with their first lines are over 20 MB: four stay.
  const std::size_t four_mb = 4 * 1024 * 1024;
  for (long long n = 1; n <= 5; ++n) ASSERT_TRUE(store.keep(stream_ticket(n, four_mb)));
  EXPECT_EQ(numbers_kept(store), range(2, 5));
  EXPECT_EQ(numbers_on_disk(folder), range(2, 5));
  std::uintmax_t total = 0;
  for (const auto& entry : fs::directory_iterator(folder)) total += entry.file_size();
  EXPECT_LE(total, KEPT_TICKETS_BYTES);
  EXPECT_GT(total, 3 * four_mb);

  // One ticket over 20 MB on its own is not kept, and the others stay.
  EXPECT_FALSE(store.keep(stream_ticket(6, KEPT_TICKETS_BYTES)));
  EXPECT_THAT(log_text(), HasSubstr("WARNING agent.jobs: El ticket 6 no se guarda: ocupa "));
  EXPECT_THAT(log_text(), HasSubstr(" bytes, más que los 20971520 de todos los tickets guardados"));
  EXPECT_EQ(numbers_on_disk(folder), range(2, 5));
  // The oldest goes only when the new one does not fit.
  ASSERT_TRUE(store.keep(stream_ticket(7, 1000)));
  EXPECT_EQ(numbers_kept(store), (std::vector<long long>{2, 3, 4, 5, 7}));
  ASSERT_TRUE(store.keep(stream_ticket(8, four_mb)));
  EXPECT_EQ(numbers_kept(store), (std::vector<long long>{3, 4, 5, 7, 8}));
  EXPECT_EQ(numbers_on_disk(folder), (std::vector<long long>{3, 4, 5, 7, 8}));
}

TEST_F(KeptTickets, StreamsAndDriverPagesComeBackAsTheyWere) {
  TicketStore store((dir.path / "tickets").string());
  KeptTicket stream = stream_ticket(3, 5000);
  stream.destino = "Barra";
  ASSERT_TRUE(store.keep(stream));
  KeptTicket pages;
  pages.n = 4;
  pages.impresora = "POS-80";
  pages.modo = "driver";
  pages.tipo = "image";
  pages.ancho_mm = 58;
  pages.paginas = 2;
  pages.alto_px = 7;
  for (const int height : {4, 3}) {
    PageImage page{5, height, {}};
    for (int i = 0; i < 5 * height; ++i) page.pixels.push_back(static_cast<std::uint8_t>(i * 37 + height));
    pages.pages.push_back(page);
  }
  ASSERT_TRUE(store.keep(pages));

  const std::optional<KeptTicket> s = store.find(3);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->stream, stream.stream);
  EXPECT_EQ(s->destino, "Barra");
  EXPECT_TRUE(s->pages.empty());
  const std::optional<KeptTicket> p = store.find(4);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->modo, "driver");
  EXPECT_EQ(p->ancho_mm, 58);
  EXPECT_EQ(p->paginas, 2);
  EXPECT_EQ(p->alto_px, 7);
  EXPECT_EQ(p->destino, std::nullopt);
  ASSERT_EQ(p->pages.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("page " + std::to_string(i + 1));
    EXPECT_EQ(p->pages[i].width, pages.pages[i].width);
    EXPECT_EQ(p->pages[i].height, pages.pages[i].height);
    EXPECT_EQ(p->pages[i].pixels, pages.pages[i].pixels);
  }
  // The driver's pages as one picture, one below the other.
  const PageImage picture = ticket_picture(*p);
  EXPECT_EQ(picture.width, 5);
  EXPECT_EQ(picture.height, 7);
  EXPECT_EQ(std::vector<std::uint8_t>(picture.pixels.begin() + 20, picture.pixels.end()), pages.pages[1].pixels);
  // A stream that draws no raster image has no picture.
  EXPECT_THAT([&] { ticket_picture(*s); },
              ::testing::ThrowsMessage<PayloadError>("El ticket no tiene ninguna imagen que mostrar"));
}

TEST_F(KeptTickets, AStartCopesWithFilesMissingExtraAndDamaged) {
  const fs::path folder = dir.path / "tickets";
  {
    TicketStore store(folder.string());
    for (long long n = 1; n <= 4; ++n) ASSERT_TRUE(store.keep(stream_ticket(n, 100)));
  }
  write_file(folder / "9.ticket.tmp", "a half-written ticket");
  write_file(folder / "notas.txt", "the shop's own");
  write_file(folder / "07.ticket", "not a name the agent gives");
  fs::create_directory(folder / "8.ticket");
  write_file(folder / "2.ticket", "{\"n\": 2}\nbroken");
  TicketStore store(folder.string());
  // The half-written one goes; what the agent never wrote stays and is not counted.
  EXPECT_FALSE(fs::exists(folder / "9.ticket.tmp"));
  EXPECT_TRUE(fs::exists(folder / "notas.txt"));
  EXPECT_TRUE(fs::exists(folder / "07.ticket"));
  EXPECT_EQ(numbers_kept(store), range(1, 4));

  // Removed while the agent runs: not found, no longer counted.
  fs::remove(folder / "3.ticket");
  EXPECT_FALSE(store.find(3).has_value());
  EXPECT_FALSE(store.holds(3));
  EXPECT_THAT(log_text(), HasSubstr("WARNING agent.jobs: No se pudo leer el ticket guardado " +
                                    (folder / "3.ticket").string()));
  // Damaged: not found, and removed.
  EXPECT_FALSE(store.find(2).has_value());
  EXPECT_FALSE(fs::exists(folder / "2.ticket"));
  EXPECT_THAT(log_text(), HasSubstr("(no es un ticket guardado); se descarta"));
  EXPECT_EQ(numbers_kept(store), (std::vector<long long>{1, 4}));
  EXPECT_TRUE(store.find(4).has_value());
  EXPECT_EQ(store.clear(), 2u);
  EXPECT_EQ(numbers_on_disk(folder), std::vector<long long>{7});  // "07.ticket", the shop's own
}

TEST_F(KeptTickets, AFailedWriteIsAWarningAndNoTicket) {
  // A file where the folder should be.
  const fs::path folder = dir.path / "tickets";
  write_file(folder, "no soy una carpeta");
  TicketStore store(folder.string());
  EXPECT_FALSE(store.keep(stream_ticket(1, 100)));
  EXPECT_THAT(log_text(), HasSubstr("WARNING agent.jobs: No se pudo guardar el ticket 1 ("));
  EXPECT_THAT(numbers_kept(store), IsEmpty());
  EXPECT_EQ(read_file(folder), "no soy una carpeta");
}

// ---------------------------------------------------------------------------------------------
// The history's numbers

TEST_F(KeptTickets, HistoryNumbersGrowAndAreNeverUsedAgain) {
  const fs::path file = dir.path / "jobs.jsonl";
  // Entries of an older version have no number, and load all the same.
  write_file(file, R"({"ok":true,"impresora":"POS-80","tipo":"pdf"})" "\n");
  {
    JobHistory history(file.string());
    EXPECT_EQ(history.newest_first().size(), 1u);
    EXPECT_EQ(history.add_failed("pdf", 400, "malo"), 1);
    JobResult r;
    r.tipo = "text";
    EXPECT_EQ(history.add_printed(r), 2);
    EXPECT_EQ(history.add_printed(r, std::nullopt, 1), 3);
    const Json list = history.newest_first();
    EXPECT_EQ(list[0]["reimpresion_de"], 1);
    EXPECT_EQ(list[0]["n"], 3);
    EXPECT_FALSE(list[1].contains("reimpresion_de"));
    EXPECT_FALSE(list[3].contains("n"));
  }
  EXPECT_EQ(JobHistory(file.string()).next_number(), 4);

  // Rotated: the numbers go on from the rotated files too.
  {
    JobHistory history(file.string());
    const std::string long_error(10000, 'e');
    while (!fs::exists(file.string() + ".1")) history.add_failed("pdf", 502, long_error);
  }
  const long long next = JobHistory(file.string()).next_number();
  EXPECT_GT(next, 100);
  fs::remove(file);
  EXPECT_EQ(JobHistory(file.string()).next_number(), next - 1);
  // A damaged file is moved aside, and its numbers stay taken.
  write_file(file, R"({"ok":false,"n":)" + std::to_string(next + 5) + "}\n{roto\n");
  EXPECT_EQ(JobHistory(file.string()).next_number(), next + 6);
  // Never below a kept ticket's.
  JobHistory history(file.string());
  history.number_above(next + 40);
  EXPECT_EQ(history.add_failed("", 403, "x"), next + 41);
  history.number_above(3);
  EXPECT_EQ(history.next_number(), next + 42);
}

// ---------------------------------------------------------------------------------------------
// Through the real executable

const std::vector<std::string> ALLOWED = {"Origin: https://localhost:3000"};

bool same_pixels(const QImage& a, const QImage& b) {
  if (a.isNull() || b.isNull() || a.size() != b.size()) return false;
  for (int y = 0; y < a.height(); ++y) {
    if (!std::equal(a.constScanLine(y), a.constScanLine(y) + a.width(), b.constScanLine(y))) return false;
  }
  return true;
}

Json jobs_of(const AgentProcess& agent) { return http(agent.port(), "GET", "/trabajos").json()["trabajos"]; }

TEST(KeptTicketsHttp, AReprintSendsTheFirstPrintsBytesAgainAndThePictureIsThePreview) {
  TcpSink till;
  TcpSink bar;
  AgentProcess agent;
  configure(agent, {{"impresora", till.destination()},
                    {"margen_izq_puntos", 5},
                    {"destinos", {{"Barra", {{"impresora", bar.destination()}, {"ancho_mm", 58}}}}}});
  const Json receipt = {{"archivo", "data:text/plain;base64," + base64("TOTAL 12,50\nGracias por su compra")},
                        {"copias", 2}};
  Json named = {{"archivo", base64(fixtures::make_png(192, 100, {{0, 0, 96, 100}}))}, {"tipo", "image/png"},
                {"impresora", "Barra"}};
  ASSERT_EQ(200, post_json(agent.port(), "/imprimir", receipt).status);
  ASSERT_EQ(200, post_json(agent.port(), "/imprimir", named).status);
  const std::vector<TcpSink::Connection> first = till.wait_for(2);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(bar.wait_for(1).size(), 1u);

  Json jobs = jobs_of(agent);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1]["n"], 1);
  EXPECT_EQ(jobs[1]["ticket_guardado"], "escpos");
  EXPECT_EQ(jobs[0]["n"], 2);

  // Printed again: the same bytes as one copy of the first print, to the same printer, after the
  // settings changed; the answer is a JobResult that says which ticket it printed again.
  configure(agent, {{"impresora", bar.destination()}, {"margen_izq_puntos", 0}});
  const HttpAnswer again = post_json(agent.port(), "/trabajos/1/reimprimir", Json::object());
  ASSERT_EQ(200, again.status) << again.body;
  const std::vector<TcpSink::Connection> sent = till.wait_for(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].data, first[0].data);
  const Json r = again.json();
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["impresora"], till.destination());
  EXPECT_EQ(r["tipo"], "text");
  EXPECT_EQ(r["copias"], 1);
  EXPECT_EQ(r["bytes"], first[0].data.size());
  EXPECT_EQ(r["reimpresion_de"], 1);
  // The named destination's ticket goes back there.
  ASSERT_EQ(200, http(agent.port(), "POST", "/trabajos/2/reimprimir").status);
  const std::vector<TcpSink::Connection> at_bar = bar.wait_for(2);
  ASSERT_EQ(at_bar.size(), 2u);
  EXPECT_EQ(at_bar[1].data, at_bar[0].data);

  jobs = jobs_of(agent);
  ASSERT_EQ(jobs.size(), 4u);
  EXPECT_EQ(jobs[0]["n"], 4);
  EXPECT_EQ(jobs[0]["reimpresion_de"], 2);
  EXPECT_EQ(jobs[0]["destino"], "Barra");
  EXPECT_FALSE(jobs[0].contains("ticket_guardado"));
  EXPECT_EQ(jobs[1]["reimpresion_de"], 1);

  // The picture of a kept ticket is the preview of the request that printed it.
  for (const auto& [n, request] : std::vector<std::pair<int, Json>>{{1, receipt}, {2, named}}) {
    SCOPED_TRACE(n);
    const HttpAnswer picture = http(agent.port(), "GET", "/trabajos/" + std::to_string(n) + "/vista.png");
    ASSERT_EQ(200, picture.status) << picture.body;
    EXPECT_EQ("image/png", picture.header("Content-Type").value_or(""));
    // The preview with the settings as they were.
    configure(agent, {{"impresora", till.destination()}, {"margen_izq_puntos", 5}});
    const HttpAnswer preview = post_json(agent.port(), "/vista-previa", request);
    ASSERT_EQ(200, preview.status);
    EXPECT_TRUE(same_pixels(grey_of(preview.body), grey_of(picture.body)));
  }

  // Numbers that name no kept ticket, and paths that name no number.
  for (const std::string n : {"3", "99"}) {
    SCOPED_TRACE(n);
    for (const auto& [method, path] : {std::pair<std::string, std::string>{"GET", "/trabajos/" + n + "/vista.png"},
                                       {"POST", "/trabajos/" + n + "/reimprimir"}}) {
      const HttpAnswer a = http(agent.port(), method, path);
      EXPECT_EQ(404, a.status);
      EXPECT_EQ(a.json(), Json({{"ok", false}, {"error", "No hay ningún ticket guardado con el número " + n}}));
    }
  }
  for (const std::string path : {"/trabajos/01/vista.png", "/trabajos/uno/vista.png", "/trabajos//vista.png",
                                 "/trabajos/1/vista", "/trabajos/1234567890123456789/vista.png"}) {
    SCOPED_TRACE(path);
    const HttpAnswer a = http(agent.port(), "GET", path);
    EXPECT_EQ(404, a.status);
    EXPECT_EQ(a.json()["error"], "Ruta no encontrada: " + path);
  }
  // The agent's own page only: a billing site may neither see nor print them.
  EXPECT_EQ(403, http(agent.port(), "GET", "/trabajos/1/vista.png", "", ALLOWED).status);
  EXPECT_EQ(403, http(agent.port(), "POST", "/trabajos/1/reimprimir", "{}", ALLOWED).status);
  EXPECT_EQ(till.wait_for(3).size(), 3u);
  // The refusal is listed as a failed reprint of that ticket.
  jobs = jobs_of(agent);
  EXPECT_EQ(jobs[0]["status"], 403);
  EXPECT_EQ(jobs[0]["reimpresion_de"], 1);
}

TEST(KeptTicketsHttp, NumbersAndTicketsOutliveARestartAndAFailedReprintIsListed) {
  TcpSink sink;
  TempDir data;
  long long last = 0;
  {
    AgentProcess agent(AgentProcess::Options{{}, data.path, std::nullopt});
    configure(agent, {{"impresora", sink.destination()}});
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(200, post_json(agent.port(), "/imprimir", {{"archivo", base64("hola " + std::to_string(i))},
                                                           {"tipo", "text/plain"}})
                         .status);
    }
    last = jobs_of(agent)[0]["n"].get<long long>();
    EXPECT_EQ(last, 3);
  }
  ASSERT_EQ(sink.wait_for(3).size(), 3u);
  // The history gone (a shop owner cleaning up): the kept tickets still hold their numbers.
  fs::remove(data.path / "jobs.jsonl");
  AgentProcess agent(AgentProcess::Options{{}, data.path, std::nullopt});
  ASSERT_EQ(200, post_json(agent.port(), "/trabajos/3/reimprimir", Json::object()).status);
  ASSERT_EQ(sink.wait_for(4).size(), 4u);
  EXPECT_EQ(sink.connections()[3].data, sink.connections()[2].data);
  Json jobs = jobs_of(agent);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["n"], last + 1);

  // A printer that can't be reached: the answer /imprimir would give, listed as a failed reprint.
  const int closed = free_port();
  const fs::path kept = data.path / "tickets" / "2.ticket";
  std::optional<KeptTicket> t = fixtures::kept_ticket(data.path, 2);
  ASSERT_TRUE(t.has_value());
  t->impresora = "127.0.0.1:" + std::to_string(closed);
  const Bytes moved = ticket_file(*t);
  write_file(kept, std::string(moved.begin(), moved.end()));
  const HttpAnswer failed = post_json(agent.port(), "/trabajos/2/reimprimir", Json::object());
  EXPECT_EQ(502, failed.status);
  EXPECT_THAT(failed.json()["error"].get<std::string>(), HasSubstr("No se pudo conectar con 127.0.0.1:"));
  jobs = jobs_of(agent);
  EXPECT_EQ(jobs[0]["ok"], false);
  EXPECT_EQ(jobs[0]["status"], 502);
  EXPECT_EQ(jobs[0]["tipo"], "text");
  EXPECT_EQ(jobs[0]["reimpresion_de"], 2);
  EXPECT_EQ(jobs[0]["n"], last + 2);
}

TEST(KeptTicketsHttp, TurnedOffNoneIsKeptAndThoseKeptAreRemoved) {
  TcpSink sink;
  AgentProcess agent;
  configure(agent, {{"impresora", sink.destination()}});
  ASSERT_EQ(200, post_json(agent.port(), "/imprimir", {{"archivo", base64("uno")}, {"tipo", "text/plain"}}).status);
  // A test ticket is no receipt: never kept.
  ASSERT_EQ(200, http(agent.port(), "POST", "/prueba").status);
  EXPECT_EQ(numbers_on_disk(agent.dir() / "tickets"), std::vector<long long>{1});
  EXPECT_FALSE(jobs_of(agent)[0].contains("ticket_guardado"));
  // On by default, and then not written in config.json.
  EXPECT_FALSE(http(agent.port(), "GET", "/config").json()["config"].contains("guardar_tickets"));

  const Json saved = configure(agent, {{"guardar_tickets", false}});
  std::vector<std::string> keys;
  for (const auto& item : saved["config"].items()) keys.push_back(item.key());
  EXPECT_EQ(keys.back(), "guardar_tickets");
  EXPECT_EQ(saved["config"]["guardar_tickets"], false);
  EXPECT_EQ(Json::parse(fixtures::with_lf_line_ends(read_file(agent.dir() / "config.json")))["guardar_tickets"],
            false);
  EXPECT_THAT(numbers_on_disk(agent.dir() / "tickets"), IsEmpty());
  EXPECT_THAT(agent.log_text(), HasSubstr("INFO    agent.jobs: Se borraron los tickets guardados (1): "
                                          "guardar_tickets está desactivado"));
  // The entry no longer says it is kept, and it can't be seen or printed again.
  EXPECT_FALSE(jobs_of(agent)[1].contains("ticket_guardado"));
  EXPECT_EQ(404, http(agent.port(), "GET", "/trabajos/1/vista.png").status);
  ASSERT_EQ(200, post_json(agent.port(), "/imprimir", {{"archivo", base64("dos")}, {"tipo", "text/plain"}}).status);
  EXPECT_THAT(numbers_on_disk(agent.dir() / "tickets"), IsEmpty());
  EXPECT_FALSE(jobs_of(agent)[0].contains("ticket_guardado"));

  // On again: kept from the next ticket on.
  EXPECT_FALSE(configure(agent, {{"guardar_tickets", true}})["config"].contains("guardar_tickets"));
  ASSERT_EQ(200, post_json(agent.port(), "/imprimir", {{"archivo", base64("tres")}, {"tipo", "text/plain"}}).status);
  EXPECT_EQ(numbers_on_disk(agent.dir() / "tickets"), std::vector<long long>{4});
}

}  // namespace
}  // namespace agent
