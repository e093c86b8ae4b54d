// Writes the agent's icon, as the tray draws it, into the files that packages carry:
//   make-icons DIR   ->  DIR/mirtaven-print-agent.ico (16, 24, 32, 48, 64 and 256 pixels)
//                        DIR/mirtaven-print-agent.png (256 pixels)
// The files in packaging/ are its output; a test checks that they still are.
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "agent/os/gui.h"
#include "agent/app/icon.h"

namespace {

QByteArray png_of(int size) {
  const agent::IconImage icon = agent::make_icon_image(size);
  const QImage img(icon.rgba.data(), size, size, size * 4, QImage::Format_RGBA8888);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  img.save(&buffer, "PNG");
  return png;
}

void put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// An ICO file whose images are PNG streams, as Windows Vista and later read them.
std::string ico(const std::vector<int>& sizes) {
  std::vector<QByteArray> images;
  for (int s : sizes) images.push_back(png_of(s));
  std::string out;
  put16(out, 0);
  put16(out, 1);  // an icon
  put16(out, static_cast<unsigned>(sizes.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    out += static_cast<char>(sizes[i] >= 256 ? 0 : sizes[i]);  // 0 stands for 256
    out += static_cast<char>(sizes[i] >= 256 ? 0 : sizes[i]);
    out += '\0';  // no palette
    out += '\0';
    put16(out, 1);   // planes
    put16(out, 32);  // bits per pixel
    put32(out, static_cast<std::uint32_t>(images[i].size()));
    put32(out, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const QByteArray& png : images) out.append(png.constData(), static_cast<std::size_t>(png.size()));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-icons DIR\n");
    return 2;
  }
  const agent::QtApplication qt(agent::QtMode::core);
  const std::string dir = argv[1];
  std::ofstream(dir + "/mirtaven-print-agent.ico", std::ios::binary) << ico({16, 24, 32, 48, 64, 256});
  const QByteArray png = png_of(256);
  std::ofstream(dir + "/mirtaven-print-agent.png", std::ios::binary).write(png.constData(), png.size());
  return 0;
}
