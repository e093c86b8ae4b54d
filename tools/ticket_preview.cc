// ticket-preview: runs a PDF, image or text file through the agent's own rendering and ESC/POS
// encoding, decodes the stream's raster bands back and writes them as a PNG: exactly the dots that
// the printer would burn. Given a raw ESC/POS stream (what a file:// destination wrote, or what was
// caught on port 9100), it draws that stream's bands instead. Either way it prints one line that
// sums up the stream's commands. For people who connect a billing system to the agent.

#include <boost/program_options.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/settings/config.h"
#include "agent/print/escpos.h"
#include "agent/os/gui.h"
#include "agent/base/json.h"
#include "agent/render/payload.h"
#include "agent/render/pdfium.h"
#include "agent/render/render.h"
#include "agent/image/png.h"
#include "agent/image/resize.h"
#include "agent/base/text.h"

namespace po = boost::program_options;

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

const char* const USAGE =
    "Uso: ticket-preview ARCHIVO [--ancho-mm N] [--puntos N] [--umbral N] [--dither] [--margen N]\n"
    "                    [--escpos SALIDA.bin] -o SALIDA.png\n"
    "\n"
    "ARCHIVO es uno de:\n"
    "  - un PDF, una imagen (PNG, JPEG, GIF, BMP, WebP) o un texto UTF-8: se imprime como lo haría el\n"
    "    agente con la configuración dada;\n"
    "  - un flujo ESC/POS crudo (el que escribe un destino file:// o el que llega al puerto 9100): se\n"
    "    dibuja tal cual; las opciones de impresión no se usan.\n"
    "Escribe en SALIDA.png los puntos que quemaría la impresora y muestra un resumen de los comandos.";

// A failure of this tool's own (file access); its message is the finished Spanish text.
struct ToolError : std::runtime_error {
  using runtime_error::runtime_error;
};

struct UsageError : std::runtime_error {
  using runtime_error::runtime_error;
};

// The media type that the file's extension suggests, for kind detection of content without a
// signature (GIF, text).
std::optional<std::string> _media_type_for(const std::filesystem::path& path) {
  struct Row {
    const char* extension;
    const char* media_type;
  };
  static const Row TABLE[] = {
      {".pdf", "application/pdf"}, {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".bmp", "image/bmp"},       {".gif", "image/gif"}, {".webp", "image/webp"}, {".txt", "text/plain"},
  };
  const std::string ext = agent::to_lower(path.extension().string());
  for (const Row& row : TABLE) {
    if (ext == row.extension) return std::string(row.media_type);
  }
  return std::nullopt;
}

std::vector<std::uint8_t> _read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ToolError("No se pudo leer " + path + ": " + std::strerror(errno));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw ToolError("No se pudo leer " + path + ": " + std::strerror(errno));
  return bytes;
}

void _write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (out) out.close();
  if (!out) throw ToolError("No se pudo escribir " + path + ": " + std::strerror(errno));
}

void _write_png(const std::string& path, const agent::PageImage& img) {
  std::vector<std::uint8_t> png;
  try {
    png = agent::encode_png(img);
  } catch (const std::runtime_error&) {
    throw ToolError("No se pudo crear la imagen de " + path);
  }
  _write_file(path, png);
}

// A whole number given on the command line, read as the agent reads whole numbers in text.
long long _whole_number(const po::variables_map& vm, const char* name) {
  const std::string text = vm[name].as<std::string>();
  const std::optional<long long> value = agent::parse_whole_number(text);
  if (!value) throw UsageError(std::string("--") + name + " necesita un número entero, no '" + text + "'");
  return *value;
}

struct Arguments {
  std::string input;
  std::string output_png;
  std::optional<std::string> output_escpos;
  agent::Config cfg;
};

// Throws UsageError, or returns nothing when help was asked for and printed.
std::optional<Arguments> _parse(int argc, char** argv) {
  po::options_description options("Opciones");
  options.add_options()                                                                        //
      ("help,h", "muestra esta ayuda")                                                         //
      ("ancho-mm", po::value<std::string>(), "ancho del papel en mm (44, 57, 58, 76, 80)")     //
      ("puntos", po::value<std::string>(), "ancho en puntos (0: el del papel)")                //
      ("umbral", po::value<std::string>(), "gris por debajo del cual se imprime (1-254)")      //
      ("dither", "tramado Floyd-Steinberg en lugar del umbral")                                //
      ("margen", po::value<std::string>(), "puntos blancos a la izquierda (0-200)")            //
      ("escpos", po::value<std::string>(), "guarda también el flujo ESC/POS en este archivo")  //
      ("salida,o", po::value<std::string>(), "PNG de salida");
  po::options_description hidden;
  hidden.add_options()("archivo", po::value<std::vector<std::string>>());
  po::options_description all;
  all.add(options).add(hidden);
  po::positional_options_description positional;
  positional.add("archivo", -1);

  po::variables_map vm;
  try {
    po::store(po::command_line_parser(argc, argv).options(all).positional(positional).run(), vm);
    po::notify(vm);
  } catch (const po::error& e) {
    throw UsageError(e.what());
  }
  if (vm.count("help")) {
    std::cout << USAGE << "\n\n" << options;
    return std::nullopt;
  }
  if (!vm.count("archivo") || vm["archivo"].as<std::vector<std::string>>().size() != 1) {
    throw UsageError("hace falta exactamente un ARCHIVO de entrada");
  }
  if (!vm.count("salida")) throw UsageError("hace falta -o SALIDA.png");

  Arguments args;
  args.input = vm["archivo"].as<std::vector<std::string>>().front();
  args.output_png = vm["salida"].as<std::string>();
  if (vm.count("escpos")) args.output_escpos = vm["escpos"].as<std::string>();

  // The same record and normalisation as config.json, so every value gets the agent's ranges.
  agent::Json record = agent::Json::object();
  if (vm.count("ancho-mm")) record["ancho_mm"] = _whole_number(vm, "ancho-mm");
  if (vm.count("puntos")) record["puntos"] = _whole_number(vm, "puntos");
  if (vm.count("umbral")) record["umbral"] = _whole_number(vm, "umbral");
  if (vm.count("margen")) record["margen_izq_puntos"] = _whole_number(vm, "margen");
  if (vm.count("dither")) record["dither"] = true;
  args.cfg = agent::normalize(record);
  return args;
}

std::vector<agent::PageImage> _render(const std::string& path, const std::vector<std::uint8_t>& bytes,
                                      int width) {
  switch (agent::detect_kind(bytes, _media_type_for(path))) {
    case agent::ContentKind::pdf: return agent::pdf_to_images(bytes, width);
    case agent::ContentKind::image: return agent::image_to_images(bytes, width);
    case agent::ContentKind::text: break;
  }
  return agent::text_to_images(agent::utf8_with_replacement(bytes), width);
}

void _write_preview(const std::string& path, std::span<const std::uint8_t> stream) {
  const std::optional<agent::PageImage> preview = agent::decode_raster_preview(stream);
  if (!preview || preview->width == 0 || preview->height == 0) {
    throw ToolError("El ticket no tiene ninguna imagen que mostrar");
  }
  _write_png(path, *preview);
}

int _run(const Arguments& args) {
  const std::vector<std::uint8_t> bytes = _read_file(args.input);
  if (agent::looks_like_escpos(bytes)) {
    // What reached a printer: drawn as it stands.
    std::cout << agent::describe(agent::summarize_stream(bytes)) << "\n";
    if (args.output_escpos) _write_file(*args.output_escpos, bytes);
    _write_preview(args.output_png, bytes);
    return 0;
  }
  const std::vector<agent::PageImage> pages = _render(args.input, bytes, agent::ancho_puntos(args.cfg));

  agent::TicketOptions options;
  options.threshold = args.cfg.umbral;
  options.dither = args.cfg.dither;
  options.left_pad = args.cfg.margen_izq_puntos;
  options.feed_lines = args.cfg.lineas_avance;
  options.do_cut = args.cfg.cortar;
  options.drawer = args.cfg.abrir_gaveta;
  const agent::Bytes ticket = agent::build_ticket(pages, options);
  if (args.output_escpos) _write_file(*args.output_escpos, ticket);
  std::cout << agent::describe(agent::summarize_stream(ticket)) << "\n";
  _write_preview(args.output_png, ticket);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Arguments> args;
  try {
    args = _parse(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "ticket-preview: " << e.what() << "\n" << USAGE << "\n";
    return EXIT_USAGE;
  }
  if (!args) return 0;
  const agent::QtApplication qt(agent::QtMode::core);
  // PDFium set up once, as in the agent's render workers.
  const agent::PdfLibrary pdf_library;
  try {
    return _run(*args);
  } catch (const agent::PayloadError& e) {
    std::cerr << e.what() << "\n";
  } catch (const ToolError& e) {
    std::cerr << e.what() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "Error interno: " << e.what() << "\n";
  }
  return EXIT_FAILED;
}
