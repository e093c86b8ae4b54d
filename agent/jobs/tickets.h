#pragma once
// The last printed tickets, kept in tickets/ of the data folder so that the shop can look at them
// and print them again: one file each, named by its history number alone, at most KEPT_TICKETS
// files and KEPT_TICKETS_BYTES in all, the oldest removed first. And the picture of a ticket, as
// the preview and the kept tickets show it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/image/page.h"

namespace agent {

inline constexpr std::size_t KEPT_TICKETS = 20;
inline constexpr std::uintmax_t KEPT_TICKETS_BYTES = 20 * 1024 * 1024;

// How a kept ticket holds what went out (the history entry's `ticket_guardado`).
inline constexpr const char* KEPT_STREAM = "escpos";  // the exact bytes of one copy
inline constexpr const char* KEPT_PAGES = "paginas";  // the system driver's page images

// One kept ticket: where and how it printed, and what went out.
struct KeptTicket {
  long long n = 0;                     // the history entry's number
  std::string impresora;               // the destination it went to, as the job resolved it
  std::optional<std::string> destino;  // the settings' named destination it went to
  std::string modo;                    // "escpos" or "driver"
  std::string tipo;                    // the job's kind: "pdf", "image", "text", "escpos"
  int ancho_mm = 80;                   // the driver's paper width
  int paginas = 0;                     // as the job's JobResult said
  long long alto_px = 0;
  std::vector<std::uint8_t> stream;    // escpos: the bytes sent for each copy
  std::vector<PageImage> pages;        // driver: the page images
};

// A kept ticket's file: one line of JSON (the record without its contents, and the layout of
// what follows), then the stream, or each page as an 8-bit grey PNG, one after the other.
std::vector<std::uint8_t> ticket_file(const KeptTicket& t);
// The ticket of such a file; nothing when the bytes are no such file.
std::optional<KeptTicket> parse_ticket_file(std::span<const std::uint8_t> data);
// "{n}.ticket": a kept ticket's file name comes from its number and nothing else.
std::string ticket_file_name(long long n);

class TicketStore {
 public:
  // The tickets kept in `folder` from earlier runs. Only files named as tickets count; other files
  // are left alone, a half-written one (a ".tmp") is removed. The folder itself is made by the
  // first ticket kept. Any thread.
  explicit TicketStore(std::string folder);
  TicketStore(const TicketStore&) = delete;
  TicketStore& operator=(const TicketStore&) = delete;

  // Writes the ticket whole (a temporary file renamed into place), then removes the oldest until
  // both bounds hold. A ticket bigger than KEPT_TICKETS_BYTES on its own is not kept. Never throws:
  // a failure is a WARNING, and false. True when kept.
  bool keep(const KeptTicket& t);
  // The ticket numbered `n`; nothing when none is kept by that number, or its file is gone or
  // can't be read (a WARNING then; the number is no longer counted as kept).
  std::optional<KeptTicket> find(long long n);
  bool holds(long long n) const;
  // The newest kept ticket's number.
  std::optional<long long> newest() const;
  // The numbers kept, oldest first, with the size of each file in bytes.
  std::map<long long, std::uintmax_t> kept() const;
  // Removes every kept ticket; how many there were.
  std::size_t clear();
  const std::string& folder() const { return folder_; }

 private:
  void remove_locked(long long n);
  void prune_locked();

  std::string folder_;
  mutable std::mutex mutex_;
  std::map<long long, std::uintmax_t> files_;  // number -> file size; guarded by mutex_
};

// What a ticket puts on paper, dot for dot: an ESC/POS stream's raster bands one below the
// other, as wide as the stream says. Throws PayloadError when the stream draws no image.
PageImage stream_picture(std::span<const std::uint8_t> stream);
// The system driver's pages one below the other, as wide as the widest. Throws PayloadError when
// there is nothing to show.
PageImage pages_picture(const std::vector<PageImage>& pages);
// A kept ticket's picture, as above by how it is kept.
PageImage ticket_picture(const KeptTicket& t);

}  // namespace agent
