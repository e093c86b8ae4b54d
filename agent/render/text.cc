#include "agent/render/render.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "agent/base/text.h"

namespace agent {

// The text-page font, embedded at build time.
extern const unsigned char FONT_DEJAVU_SANS_MONO[];
extern const std::size_t FONT_DEJAVU_SANS_MONO_SIZE;

namespace {

// ---------------------------------------------------------------------------------------------
// Text

// Text pages are bounded so that a huge text can't take unbounded memory.
constexpr long long MAX_TEXT_HEIGHT_PX = 200000;
// The largest size looked at when the text is drawn to a number of columns.
constexpr int MAX_COLUMN_FONT_SIZE = 1000;

int text_line_height(int font_size) { return 13 * font_size / 10; }

// The embedded DejaVu Sans Mono on a FreeType library of its own. A face and its library serve
// one thread at a time; text pages draw in parallel, each on a face taken from the pool below.
struct FontFace {
  FT_Library library = nullptr;
  FT_Face face = nullptr;

  FontFace() {
    if (FT_Init_FreeType(&library) != 0) throw std::runtime_error("no se pudo iniciar FreeType");
    if (FT_New_Memory_Face(library, FONT_DEJAVU_SANS_MONO, static_cast<FT_Long>(FONT_DEJAVU_SANS_MONO_SIZE), 0,
                           &face) != 0) {
      FT_Done_FreeType(library);
      throw std::runtime_error("no se pudo cargar la fuente de texto");
    }
  }
  ~FontFace() {
    FT_Done_Face(face);
    FT_Done_FreeType(library);
  }
  FontFace(const FontFace&) = delete;
  FontFace& operator=(const FontFace&) = delete;
};

// Faces not in use. There are never more than the text pages that were drawn at one time; they
// go with the process, once every thread that draws has ended.
struct FontPool {
  std::mutex mutex;
  std::vector<FontFace*> idle;  // guarded by mutex; its capacity is at least `created`
  std::size_t created = 0;      // guarded by mutex

  ~FontPool() {
    for (FontFace* f : idle) delete f;
  }
};

FontPool& font_pool() {
  static FontPool pool;
  return pool;
}

// A face for the use of one text page, given back to the pool when the page is drawn.
class FontLease {
 public:
  FontLease() {
    FontPool& pool = font_pool();
    {
      std::lock_guard lock(pool.mutex);
      if (!pool.idle.empty()) {
        font_ = pool.idle.back();
        pool.idle.pop_back();
        return;
      }
    }
    auto fresh = std::make_unique<FontFace>();  // loaded outside the lock
    std::lock_guard lock(pool.mutex);
    pool.idle.reserve(pool.created + 1);
    ++pool.created;
    font_ = fresh.release();
  }
  ~FontLease() {
    FontPool& pool = font_pool();
    std::lock_guard lock(pool.mutex);
    pool.idle.push_back(font_);  // within the capacity reserved when the face was made
  }
  FontLease(const FontLease&) = delete;
  FontLease& operator=(const FontLease&) = delete;

  FontFace& operator*() const { return *font_; }

 private:
  FontFace* font_ = nullptr;
};

// The text-page font at `size` pixels, or at the default size when FreeType refuses that size.
FT_Face font_at(FontFace& font, int size) {
  if (FT_Set_Pixel_Sizes(font.face, 0, static_cast<FT_UInt>(size)) != 0 &&
      FT_Set_Pixel_Sizes(font.face, 0, DEFAULT_FONT_SIZE) != 0) {
    throw std::runtime_error("la fuente de texto no admite el tamaño " + std::to_string(size));
  }
  return font.face;
}

// One rendered glyph: its coverage bitmap, where it sits against the pen and baseline, and the
// pen's advance.
struct Glyph {
  int left = 0;
  int top = 0;
  int width = 0;
  int rows = 0;
  int advance = 0;
  std::vector<std::uint8_t> coverage;
};

// Glyphs of one text page, each rendered by FreeType once.
class GlyphCache {
 public:
  explicit GlyphCache(FT_Face face) : face_(face) {}

  const Glyph& get(char32_t c) {
    const FT_UInt index = FT_Get_Char_Index(face_, c);  // 0, the font's own "missing" glyph, when absent
    auto it = glyphs_.find(index);
    if (it != glyphs_.end()) return it->second;
    Glyph g;
    if (FT_Load_Glyph(face_, index, FT_LOAD_DEFAULT) == 0 &&
        FT_Render_Glyph(face_->glyph, FT_RENDER_MODE_NORMAL) == 0) {
      const FT_GlyphSlot slot = face_->glyph;
      const FT_Bitmap& bm = slot->bitmap;
      g.left = slot->bitmap_left;
      g.top = slot->bitmap_top;
      g.width = static_cast<int>(bm.width);
      g.rows = static_cast<int>(bm.rows);
      g.advance = static_cast<int>(slot->advance.x >> 6);
      g.coverage.resize(static_cast<std::size_t>(g.width) * static_cast<std::size_t>(g.rows));
      for (int row = 0; row < g.rows; ++row) {
        std::memcpy(g.coverage.data() + static_cast<std::size_t>(row) * g.width,
                    bm.buffer + static_cast<std::ptrdiff_t>(row) * bm.pitch, static_cast<std::size_t>(g.width));
      }
    }
    return glyphs_.emplace(index, std::move(g)).first->second;
  }

 private:
  FT_Face face_;
  std::unordered_map<FT_UInt, Glyph> glyphs_;
};

// Draws one line in black with its top-left corner at (x, top); glyphs past the edges are cut.
// The pen moves by each glyph's whole-pixel advance, or by `cell_26_6` (in 1/64 pixel) when that is
// not 0, each glyph then standing at the nearest pixel. True when some of the line's ink fell past
// the right edge: a character that draws nothing (a space) loses nothing there.
bool draw_line(GlyphCache& glyphs, int ascender, std::u32string_view line, int x, int top, PageImage& page,
               long long cell_26_6) {
  const int baseline = top + ascender;
  long long pen_26_6 = 64LL * x;
  bool cut = false;
  for (char32_t c : line) {
    const long long pen = cell_26_6 == 0 ? pen_26_6 >> 6 : (pen_26_6 + 32) >> 6;
    if (cut && pen >= page.width) break;  // nothing further can show
    const Glyph& g = glyphs.get(c);
    const long long advance_26_6 = cell_26_6 == 0 ? 64LL * g.advance : cell_26_6;
    if (pen >= page.width || pen + g.left >= page.width) {
      if (g.width > 0 && g.rows > 0) cut = true;
      pen_26_6 += advance_26_6;
      continue;
    }
    const int left = static_cast<int>(pen) + g.left;
    if (g.width > 0 && g.rows > 0 && left + g.width > page.width) cut = true;
    const int glyph_top = baseline - g.top;
    const int col_begin = std::max(0, -left);
    const int col_end = std::min(g.width, page.width - left);
    for (int row = 0; row < g.rows; ++row) {
      const int y = glyph_top + row;
      if (y < 0 || y >= page.height) continue;
      const std::uint8_t* src = g.coverage.data() + static_cast<std::size_t>(row) * g.width;
      std::uint8_t* dst = page.pixels.data() + static_cast<std::size_t>(y) * page.width;
      for (int col = col_begin; col < col_end; ++col) {
        const unsigned coverage = src[col];
        std::uint8_t& px = dst[left + col];
        if (coverage != 0) px = static_cast<std::uint8_t>((px * (255 - coverage) + 127) / 255);
      }
    }
    pen_26_6 += advance_26_6;
  }
  return cut;
}

// The exact advance of one cell of the monospace font at the face's current size, in 1/64 pixel:
// FreeType's unhinted advance, which hinting would round to a whole pixel.
long long cell_advance_26_6(FT_Face face) {
  if (FT_Load_Glyph(face, FT_Get_Char_Index(face, U'0'), FT_LOAD_NO_HINTING) != 0) {
    throw std::runtime_error("la fuente de texto no tiene el carácter 0");
  }
  return face->glyph->advance.x;
}

}  // namespace

long long text_cell_26_6(int font_size) {
  if (font_size < 1) throw std::invalid_argument("font_size must be at least 1");
  const FontLease font;
  return cell_advance_26_6(font_at(*font, font_size));
}

int font_size_for_columns(int columns, int width_px) {
  if (columns < 1) throw std::invalid_argument("columns must be at least 1");
  const long long room_26_6 = 64LL * (static_cast<long long>(width_px) - 2LL * TEXT_MARGIN_PX);
  const FontLease font;
  // The advance grows with the size, so the sizes that fit come first; the smallest size serves
  // a page too narrow for any.
  int best = 1;
  for (int size = 1; size <= MAX_COLUMN_FONT_SIZE; ++size) {
    if (columns * cell_advance_26_6(font_at(*font, size)) > room_26_6) break;
    best = size;
  }
  return best;
}

std::vector<PageImage> text_to_images(std::string_view text, int width_px, int font_size) {
  std::vector<PageImage> pages;
  pages.push_back(draw_text(text, width_px, font_size).page);
  return pages;
}

TextPage draw_text(std::string_view text, int width_px, int font_size, TextCells cells) {
  if (width_px < 1) throw std::invalid_argument("width_px must be at least 1");
  if (font_size < 1) throw std::invalid_argument("font_size must be at least 1");

  const std::u32string chars = is_valid_utf8(text)
                                   ? to_u32(text)
                                   : to_u32(utf8_with_replacement(std::span<const std::uint8_t>(
                                         reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));

  // CR LF counts as LF; every LF ends a line; a lone CR stays inside its line. The page size
  // is checked before any line is kept, so a huge text costs one pass over it.
  const std::size_t line_count =
      1 + static_cast<std::size_t>(std::count(chars.begin(), chars.end(), U'\n'));
  const int line_height = text_line_height(font_size);
  const long long height =
      2LL * TEXT_MARGIN_PX + static_cast<long long>(line_height) * static_cast<long long>(line_count);
  if (height > MAX_TEXT_HEIGHT_PX) {
    const long long max_lines = line_height > 0 ? (MAX_TEXT_HEIGHT_PX - 2 * TEXT_MARGIN_PX) / line_height : 0;
    throw PayloadError("El texto tiene " + std::to_string(line_count) + " líneas; el máximo es " +
                       std::to_string(max_lines));
  }

  TextPage drawn;
  PageImage& page = drawn.page;
  page.width = width_px;
  page.height = static_cast<int>(height);
  page.pixels.assign(static_cast<std::size_t>(width_px) * static_cast<std::size_t>(height), 255);

  {
    const FontLease font;
    FT_Face face = font_at(*font, font_size);
    // The line's top is its ascender line: the baseline lies the ascender below it.
    const int ascender = static_cast<int>((face->size->metrics.ascender + 63) >> 6);
    const long long cell_26_6 = cells == TextCells::exact ? cell_advance_26_6(face) : 0;
    GlyphCache glyphs(face);
    const std::u32string_view all(chars);
    std::size_t start = 0;
    for (std::size_t i = 0; i < line_count; ++i) {
      std::size_t end = all.find(U'\n', start);
      if (end == std::u32string_view::npos) end = all.size();
      std::size_t stop = end;
      if (stop > start && all[stop - 1] == U'\r' && end < all.size()) --stop;  // the CR of CR LF
      if (draw_line(glyphs, ascender, all.substr(start, stop - start), TEXT_MARGIN_PX,
                    TEXT_MARGIN_PX + static_cast<int>(i) * line_height, page, cell_26_6)) {
        ++drawn.cut_lines;
      }
      start = end + 1;
    }
  }
  return drawn;
}

}  // namespace agent
