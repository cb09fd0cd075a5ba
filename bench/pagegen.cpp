// Writes a deterministic HTML-ish test page for bench/run: the same kind, size and seed always
// give the same bytes.
//
//   grelmota_pagegen KIND SIZE OUTFILE [SEED]
//
// KIND is one of
//   typical  ordinary markup with about 5 % of its bytes in comments of 20 to 400 bytes; some
//            comments span lines (LF or CR LF), some are conditional ("<!--[if IE]>...
//            <![endif]-->"), a few nest ("<!-- a <!-- b --> c -->"); the markup holds plenty of
//            "<", "-", "->", near misses like "<!-x" and a "<!DOCTYPE html>" now and then
//   dense    the same markup, with about 50 % of its bytes in short comments (10 to 60 bytes)
//   none     the same markup without a single "<!--"
// SIZE is the exact file size in bytes, optionally with a decimal suffix: 10KB = 10 000,
// 1MB = 1 000 000, 1GB = 1 000 000 000; at least 512 bytes.
//
// Every comment is complete: the file never ends inside one, so that all tools see the same
// comments. Outside comments the text never holds "-->" or "<!--". The file is written to
// OUTFILE.tmp and renamed at the end, so a half-written page never has the final name.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// splitmix64: small, fast, and the same on every platform and compiler.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // A number in [0, n).
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // A number in [lo, hi].
  std::size_t between(std::size_t lo, std::size_t hi) { return lo + below(hi - lo + 1); }
  // True with probability percent / 100.
  bool chance(unsigned percent) { return below(100) < percent; }

 private:
  std::uint64_t state_;
};

constexpr std::string_view kWords[] = {
    "der",      "die",     "das",       "und",      "nicht",   "Seite",  "Kommentar", "Text",
    "lorem",    "ipsum",   "dolor",     "sit",      "amet",    "markup", "Bild",      "Tabelle",
    "schnell",  "langsam", "Datei",     "Zeile",    "Inhalt",  "Wert",   "Liste",     "oben",
    "unten",    "links",   "rechts",    "Version",  "Fenster", "Knopf",  "Menue",     "Start",
    "Ende",     "Beispiel", "Anfang",   "zwischen", "immer",   "selten", "Hinweis",   "Ordner",
    "a",        "b",       "x",         "y",        "1998",    "42",     "3.14",      "100%",
};
constexpr std::string_view kClasses[] = {"main", "nav", "box", "col-2", "hdr", "ftr", "item",
                                         "note", "warn", "x-wide"};
constexpr std::string_view kTags[] = {"b", "i", "em", "strong", "code", "span", "small", "u"};
// Pieces of running text that hold the characters a comment filter must look twice at.
constexpr std::string_view kTricky[] = {
    " a < b ",        " x -> y ",    " 3 - 1 ",    " a -- b ",    " <- ",      " &lt;!-- ",
    " <!-x> ",        " <!> ",       " - ",        " 1 < 2 > 0 ", " -> ",      " p->next ",
    " --- ",          " <!- no -> ", " i-- ",
};

enum class Kind { typical, dense, none };

class PageWriter {
 public:
  PageWriter(Kind kind, std::uint64_t size, std::uint64_t seed, std::FILE* out)
      : kind_(kind), size_(size), random_(seed), out_(out) {
    buffer_.reserve(kFlushAt + 4096);
  }

  // Writes the whole page; false when the output failed.
  bool write() {
    constexpr std::string_view kDivEnd = "</div>\n";
    constexpr std::string_view kTail = "</body>\n</html>\n";
    // Room kept free for closing what is open and the document's end.
    constexpr std::uint64_t kReserve = kMaxOpenDivs * kDivEnd.size() + kTail.size();
    documentStart();
    while (true) {
      const std::size_t mark = buffer_.size();
      const std::uint64_t writtenBefore = written_;
      const std::uint64_t commentsBefore = commentBytes_;
      const std::size_t openDivsBefore = openDivs_;
      if (wantComment()) {
        comment();
      } else {
        markup();
      }
      // A unit that would reach into the tail is taken back; the rest becomes plain text.
      if (written_ + kReserve > size_) {
        buffer_.resize(mark);
        written_ = writtenBefore;
        commentBytes_ = commentsBefore;
        openDivs_ = openDivsBefore;
        break;
      }
      if (buffer_.size() >= kFlushAt && !flush()) return false;
    }
    filler(size_ - written_ - openDivs_ * kDivEnd.size() - kTail.size());
    for (; openDivs_ > 0; --openDivs_) put(kDivEnd);
    put(kTail);
    return flush();
  }

 private:
  static constexpr std::size_t kFlushAt = 1 << 20;
  // Real pages nest a handful of blocks, not thousands; some parsers recurse per level.
  static constexpr std::size_t kMaxOpenDivs = 8;

  void put(std::string_view s) {
    buffer_.append(s);
    written_ += s.size();
  }
  void put(char c) {
    buffer_.push_back(c);
    ++written_;
  }
  bool flush() {
    if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), out_) != buffer_.size())
      return false;
    buffer_.clear();
    return true;
  }

  // The line end of the current stretch of the page: mostly LF, CR LF in some stretches.
  void newline() {
    if (crlf_) put('\r');
    put('\n');
  }
  void word() { put(kWords[random_.below(std::size(kWords))]); }
  void number() { put(static_cast<char>('0' + random_.below(10))); }

  // Plain words, spaces and line ends to fill the last bytes exactly.
  void filler(std::uint64_t n) {
    while (n > 0) {
      std::string_view w = kWords[random_.below(std::size(kWords))];
      if (w.size() + 1 > n) {
        while (n-- > 0) put('.');
        return;
      }
      put(w);
      put(random_.chance(10) ? '\n' : ' ');
      n -= w.size() + 1;
    }
  }

  void documentStart() {
    crlf_ = random_.chance(30);
    put("<!DOCTYPE html>");
    newline();
    put("<html lang=\"de\">");
    newline();
    put("<head><meta charset=\"utf-8\"><title>");
    word();
    put(' ');
    word();
    put("</title>");
    newline();
    put("<style>p > b { color: red; } .a-b { margin: -1px; }</style>");
    newline();
    put("</head>");
    newline();
    put("<body>");
    newline();
  }

  // Keeps the share of comment bytes near the kind's target, so every size of a kind has the
  // same share.
  bool wantComment() {
    switch (kind_) {
      case Kind::none:
        return false;
      case Kind::typical:
        // 5 %: comment when comments are below their share; units are small next to the page.
        return commentBytes_ * 20 < written_;
      case Kind::dense:
        return commentBytes_ * 2 < written_;
    }
    return false;
  }

  void sentence(std::size_t words) {
    for (std::size_t i = 0; i < words; ++i) {
      if (i > 0) put(' ');
      switch (random_.below(12)) {
        case 0:
          put(kTricky[random_.below(std::size(kTricky))]);
          break;
        case 1: {
          std::string_view tag = kTags[random_.below(std::size(kTags))];
          put('<');
          put(tag);
          put('>');
          word();
          put("</");
          put(tag);
          put('>');
          break;
        }
        case 2:
          put("<a href=\"/seite-");
          number();
          number();
          put(".htm\">");
          word();
          put("</a>");
          break;
        default:
          word();
      }
    }
  }

  // One unit of ordinary markup, a few dozen to a few hundred bytes.
  void markup() {
    if (random_.chance(2)) crlf_ = !crlf_;
    switch (random_.below(10)) {
      case 0:
        if (openDivs_ == kMaxOpenDivs) break;
        ++openDivs_;
        put("<div class=\"");
        put(kClasses[random_.below(std::size(kClasses))]);
        put("\" id=\"n");
        number();
        number();
        number();
        put("\">");
        newline();
        break;
      case 1:
        if (openDivs_ == 0) break;
        --openDivs_;
        put("</div>");
        newline();
        break;
      case 2:
        put("<h2>");
        sentence(random_.between(2, 6));
        put("</h2>");
        newline();
        break;
      case 3:
        put("<ul>");
        newline();
        for (std::size_t i = random_.between(1, 4); i > 0; --i) {
          put("  <li>");
          sentence(random_.between(2, 8));
          put("</li>");
          newline();
        }
        put("</ul>");
        newline();
        break;
      case 4:
        put("<table><tr><td>");
        word();
        put("</td><td>-");
        number();
        put("</td><td>a->b</td></tr></table>");
        newline();
        break;
      case 5:
        put("<script>if (a < b && c-- > 0) { n--; x = y - 1; }</script>");
        newline();
        break;
      case 6:
        put("<img src=\"bild-");
        number();
        put(".png\" alt=\"-\" width=\"");
        number();
        number();
        put("\"><br>");
        newline();
        break;
      case 7:
        if (random_.chance(10)) {
          // Pages glued together, as in an archive: a document type in mid-file.
          put("<!DOCTYPE html>");
          newline();
          break;
        }
        [[fallthrough]];
      default:
        put("<p>");
        sentence(random_.between(6, 30));
        put("</p>");
        newline();
    }
  }

  void commentWords(std::size_t bytes, bool multiline) {
    const std::uint64_t end = written_ + bytes;
    while (written_ < end) {
      if (multiline && random_.chance(15)) {
        newline();
      } else {
        put(' ');
      }
      std::string_view w = kWords[random_.below(std::size(kWords))];
      if (random_.chance(8)) {
        // Text inside comments that is not a closer: "- >", "--", "->", "<!".
        constexpr std::string_view kInside[] = {"->", "--", "<!", "- >", "<", "-"};
        w = kInside[random_.below(std::size(kInside))];
      }
      put(w);
    }
    put(' ');
  }

  // One comment; its bytes, delimiters included, count towards the kind's share.
  void comment() {
    const std::uint64_t before = written_;
    if (kind_ == Kind::dense) {
      put("<!--");
      commentWords(random_.between(2, 49), false);
      put("-->");
    } else {
      const std::size_t pick = random_.below(100);
      if (pick < 12) {
        put("<!--[if IE]><link rel=\"stylesheet\" href=\"ie-");
        number();
        put(".css\"><p class=\"ie\">");
        sentence(random_.between(1, 8));
        put("</p><![endif]-->");
      } else if (pick < 16) {
        put("<!-- a");
        commentWords(random_.between(4, 80), false);
        put("<!-- b");
        commentWords(random_.between(4, 80), random_.chance(50));
        put("--> c");
        commentWords(random_.between(4, 80), false);
        put("-->");
      } else {
        const bool multiline = pick < 45;
        put("<!--");
        commentWords(random_.between(6, 380), multiline);
        put("-->");
      }
    }
    commentBytes_ += written_ - before;
    if (random_.chance(60)) newline();
  }

  Kind kind_;
  std::uint64_t size_;
  Random random_;
  std::FILE* out_;
  std::string buffer_;
  std::uint64_t written_ = 0;
  std::uint64_t commentBytes_ = 0;
  bool crlf_ = false;
  std::size_t openDivs_ = 0;
};

bool parseSize(const char* text, std::uint64_t& size) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text) return false;
  std::uint64_t unit = 1;
  const std::string_view suffix(end);
  if (suffix == "KB") {
    unit = 1000;
  } else if (suffix == "MB") {
    unit = 1000 * 1000;
  } else if (suffix == "GB") {
    unit = 1000 * 1000 * 1000;
  } else if (!suffix.empty()) {
    return false;
  }
  size = value * unit;
  // Below this the document's head and tail alone would not fit.
  return size >= 512;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: %s typical|dense|none SIZE OUTFILE [SEED]\n", argv[0]);
    return 2;
  }
  const std::string_view kindName = argv[1];
  Kind kind{};
  if (kindName == "typical") {
    kind = Kind::typical;
  } else if (kindName == "dense") {
    kind = Kind::dense;
  } else if (kindName == "none") {
    kind = Kind::none;
  } else {
    std::fprintf(stderr, "unknown kind: %s\n", argv[1]);
    return 2;
  }
  std::uint64_t size = 0;
  if (!parseSize(argv[2], size)) {
    std::fprintf(stderr, "bad size: %s\n", argv[2]);
    return 2;
  }
  // The seed defaults to one per kind, so the kinds differ even when they are made alike.
  std::uint64_t seed = std::uint64_t{0x6772656C} + static_cast<std::uint64_t>(kind);
  if (argc == 5) seed = std::strtoull(argv[4], nullptr, 10);

  const std::string target = argv[3];
  const std::string temporary = target + ".tmp";
  std::FILE* out = std::fopen(temporary.c_str(), "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "cannot create %s: %s\n", temporary.c_str(), std::strerror(errno));
    return 1;
  }
  PageWriter writer(kind, size, seed, out);
  const bool written = writer.write();
  if (std::fclose(out) != 0 || !written) {
    std::fprintf(stderr, "cannot write %s: %s\n", temporary.c_str(), std::strerror(errno));
    std::remove(temporary.c_str());
    return 1;
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    std::fprintf(stderr, "cannot rename %s: %s\n", temporary.c_str(), std::strerror(errno));
    return 1;
  }
  return 0;
}
