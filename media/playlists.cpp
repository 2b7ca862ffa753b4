/*
 * Reads M3U, PLS and XSPF text into a list of entries and writes such a list in any of these
 * formats. parsePlaylist evens out line ends, then runs a line reader or, for XSPF, expat with
 * handlers that share one state struct. Paths are kept in plain form in the list, so XSPF
 * locations pass through urlToPath when read and pathToURL when written. Unknown lengths travel as
 * -1. The converters registered at the end chain reading, decoding, parsing, formatting and
 * writing.
 */
#include "media/playlists.h"

#include <expat.h>
#include <glib.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>

#include "base/file.h"
#include "base/format.h"
#include "base/str.h"
#include "convcore/converter.h"
#include "media/contacts.h"
#include "media/textcodec.h"

namespace mq {

namespace {

// Rounds 123.6 to 124 and 2.5 to 3. The limit is tested before the cast because converting a
// double outside the 64-bit range is undefined; as a double, the constant is exactly 2^63.
int64_t roundHalfUp(double v) {
  double r = std::floor(v + 0.5);
  if (r >= 9223372036854775807.0) return INT64_MAX;
  return static_cast<int64_t>(r);
}

// A whole number with an optional sign, of any length (the 64-bit limits past it).
std::optional<int64_t> wholeNumber(std::string_view s) {
  if (auto v = parseInt(s)) return v;
  std::string_view d = s;
  bool neg = d.starts_with('-');
  if (d.starts_with('-') || d.starts_with('+')) d.remove_prefix(1);
  // Reached when parseInt refuses the text. If digits alone remain after the sign, the number was
  // merely too long: twenty nines become INT64_MAX, while "1.5" or a lone "-" gives nothing.
  if (d.empty() || d.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return neg ? INT64_MIN : INT64_MAX;
}

// pending gathers what #EXTINF says until a path line completes the entry. An #EXTINF with no path
// after it therefore yields no entry.
std::vector<plItem> readM3U(std::string_view text) {
  std::vector<plItem> out;
  plItem pending;
  for (const std::string& raw : split(text, "\n")) {
    std::string_view line = trimSpace(raw);
    if (line.empty()) continue;
    if (istartsWith(line, "#EXTINF:")) {
      std::string_view rest = line.substr(8);
      size_t comma = rest.find(',');
      std::string_view head = rest.substr(0, comma);
      size_t a = head.find_first_not_of(" \t\v\f\r");
      if (a != std::string_view::npos) {
        // The length ends at the first blank, since attributes may follow it: "-1 tvg-id=x" gives
        // "-1". If no blank follows, the npos count simply takes the rest.
        std::string_view field = head.substr(a, head.find_first_of(" \t\v\f\r", a) - a);
        auto v = parseDouble(field);
        // A negative, non-finite or unreadable length is not stored, so Secs normally stays at -1,
        // unknown.
        if (v && std::isfinite(*v) && *v >= 0) pending.Secs = roundHalfUp(*v);
      }
      // The title is all that follows the first comma, so commas inside it survive.
      pending.Title = comma == std::string_view::npos ? "" : std::string(trimSpace(rest.substr(comma + 1)));
      continue;
    }
    if (line.starts_with('#')) continue;
    pending.Path = std::string(line);
    out.push_back(std::move(pending));
    // Starts afresh, so a path without its own #EXTINF does not inherit the previous title or
    // length.
    pending = plItem{};
  }
  return out;
}

// The lines of one entry may come in any order and be spread out, so they are joined by their
// number. The map also puts the result in numeric order: File5 before file2 still yields entry 2
// first.
std::vector<plItem> readPLS(std::string_view text) {
  std::map<int64_t, plItem> byNum;
  for (const std::string& raw : split(text, "\n")) {
    std::string_view line = trimSpace(raw);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = toLowerAscii(trimSpace(line.substr(0, eq)));
    std::string_view value = trimSpace(line.substr(eq + 1));
    for (std::string_view k : {"file", "title", "length"}) {
      if (!std::string_view(key).starts_with(k)) continue;
      // What follows the prefix must be a whole number above zero. "file2" and "file+3" pass;
      // "file0" and "filename" are dropped.
      auto n = wholeNumber(std::string_view(key).substr(k.size()));
      if (!n || *n <= 0) break;
      // A title or length alone also creates an entry here; those that never get a path are
      // filtered out at the end.
      plItem& it = byNum[*n];
      if (k == "file") it.Path = std::string(value);
      else if (k == "title") it.Title = std::string(value);
      else if (auto len = wholeNumber(value); len && *len >= 0) it.Secs = *len;
      break;
    }
  }
  std::vector<plItem> out;
  for (auto& [n, it] : byNum)
    if (!it.Path.empty()) out.push_back(std::move(it));
  return out;
}

// XSPF through expat: strict XML, and no document type declaration (so no entities of its own).
struct xspfState {
  XML_Parser p = nullptr;
  int depth = 0;
  bool inList = false, inTrack = false;
  std::string field, text;
  std::string location, title, creator, duration;
  std::vector<plItem> items;
  std::string err;
};

std::string_view localOf(const char* name) {
  std::string_view n(name);
  // Names come as "uri|local" with namespace processing.
  if (size_t bar = n.rfind('|'); bar != std::string_view::npos) n.remove_prefix(bar + 1);
  return n;
}

// The first message wins, as expat may still call handlers after a stop. XML_FALSE makes the stop
// final, so XML_Parse returns an error and readXSPF reports this message.
void stopWith(xspfState* s, std::string msg) {
  if (s->err.empty()) s->err = std::move(msg);
  XML_StopParser(s->p, XML_FALSE);
}

void XMLCALL onStart(void* ud, const XML_Char* name, const XML_Char**) {
  auto* s = static_cast<xspfState*>(ud);
  std::string_view n = localOf(name);
  // The root is at depth 1, trackList at 2, track at 3 and its fields at 4. Testing the depth as
  // well as the name keeps equally named elements inside extensions from being taken for real
  // ones.
  ++s->depth;
  if (s->depth == 2 && n == "trackList") s->inList = true;
  else if (s->depth == 3 && s->inList && n == "track") {
    s->inTrack = true;
    s->location.clear(), s->title.clear(), s->creator.clear(), s->duration.clear();
  } else if (s->depth == 4 && s->inTrack) {
    s->field = std::string(n);
    s->text.clear();
  }
}

void XMLCALL onEnd(void* ud, const XML_Char*) {
  auto* s = static_cast<xspfState*>(ud);
  // The depth still includes the element being closed, so the numbers match those in onStart. A
  // field that appears twice in a track keeps its last value.
  if (s->depth == 4 && s->inTrack && !s->field.empty()) {
    if (s->field == "location") s->location = s->text;
    else if (s->field == "title") s->title = s->text;
    else if (s->field == "creator") s->creator = s->text;
    else if (s->field == "duration") {
      std::string_view d = trimSpace(s->text);
      if (!d.empty() && !wholeNumber(d)) return stopWith(s, sfmt("the XSPF duration %q is not a whole number", d));
      s->duration = std::string(d);
    }
    s->field.clear();
  } else if (s->depth == 3 && s->inTrack) {
    s->inTrack = false;
    plItem it;
    it.Path = urlToPath(trimSpace(s->location));
    it.Title = std::string(trimSpace(s->title));
    std::string creator(trimSpace(s->creator));
    // A creator is used only in front of a title: "Band" and "Song" give "Band - Song", while a
    // creator alone leaves the title empty.
    if (!creator.empty() && !it.Title.empty()) it.Title = creator + " - " + it.Title;
    // The dereference relies on the check made when the duration element closed; text that is not
    // a number has already stopped the parser.
    int64_t ms = s->duration.empty() ? 0 : *wholeNumber(s->duration);
    // Rounds to the nearest second: 1499 ms gives 1 and 1500 ms gives 2. The guard keeps the added
    // 500 from overflowing, and zero or negative values leave the length unknown.
    if (ms > 0) it.Secs = ms > INT64_MAX - 500 ? INT64_MAX / 1000 : (ms + 500) / 1000;
    if (!it.Path.empty()) s->items.push_back(std::move(it));
  } else if (s->depth == 2) {
    s->inList = false;
  }
  --s->depth;
}

void XMLCALL onText(void* ud, const XML_Char* t, int len) {
  auto* s = static_cast<xspfState*>(ud);
  // expat may deliver the text of one element in several pieces, so they are appended. Text in
  // elements nested deeper is skipped.
  if (s->depth == 4 && s->inTrack && !s->field.empty()) s->text.append(t, static_cast<size_t>(len));
}

void XMLCALL onDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  stopWith(static_cast<xspfState*>(ud), "the XSPF has a document type declaration, which is not read");
}

Result<std::vector<plItem>> readXSPF(std::string_view text) {
  // Naming UTF-8 here overrides the encoding in the XML declaration, which may no longer be true
  // once the converter has decoded the file.
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> p(XML_ParserCreateNS("UTF-8", '|'), XML_ParserFree);
  if (!p) return fail("could not start the XML reader");
  xspfState s;
  s.p = p.get();
  XML_SetUserData(p.get(), &s);
  XML_SetElementHandler(p.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(p.get(), onText);
  XML_SetStartDoctypeDeclHandler(p.get(), onDoctype);
  XML_SetParamEntityParsing(p.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  if (text.size() > INT32_MAX) return fail("the XSPF is too large to read");
  if (XML_Parse(p.get(), text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_ERROR) {
    // A stop by a handler reaches expat as a plain abort, so the handler's own message has to be
    // looked at first.
    if (!s.err.empty()) return fail(s.err);
    if (XML_GetErrorCode(p.get()) == XML_ERROR_NO_ELEMENTS && trimSpace(text).empty())
      return fail("the XSPF holds no playlist: it has no XML in it");
    // expat counts columns from 0, hence the 1 added for the reader.
    return fail(sfmt("the XSPF is not well-formed XML: %s at line %d, column %d", XML_ErrorString(XML_GetErrorCode(p.get())),
                     static_cast<int64_t>(XML_GetCurrentLineNumber(p.get())),
                     static_cast<int64_t>(XML_GetCurrentColumnNumber(p.get())) + 1));
  }
  return std::move(s.items);
}

// Control characters (line ends among them) would start new entries in the line formats.
std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return out;
}

}  // namespace

Result<std::vector<plItem>> parsePlaylist(std::string_view text, std::string_view format) {
  std::string t = normalizeNewlines(text, false);
  std::string_view v = t;
  // Left in place, the byte order mark would hide the '#' of a first line "#EXTM3U", which would
  // then be read as a path.
  if (v.starts_with("\xEF\xBB\xBF")) v.remove_prefix(3);
  std::vector<plItem> items;
  if (format == "m3u" || format == "m3u8") items = readM3U(v);
  else if (format == "pls") items = readPLS(v);
  else if (format == "xspf") {
    auto r = readXSPF(v);
    if (!r) return std::unexpected(r.error());
    items = std::move(*r);
  } else
    return fail("unknown playlist format " + std::string(format));
  if (items.empty()) return fail("the playlist has no entries");
  return items;
}

std::string formatPlaylist(const std::vector<plItem>& items, std::string_view format) {
  std::string out;
  if (format == "m3u" || format == "m3u8") {
    out = "#EXTM3U\n";
    for (auto& it : items) {
      // An entry with neither title nor length gets no #EXTINF line; one with just a title is
      // written with -1.
      if (!it.Title.empty() || it.Secs >= 0) out += sfmt("#EXTINF:%d,%s\n", it.Secs < 0 ? -1 : it.Secs, oneLine(it.Title));
      out += oneLine(it.Path) + "\n";
    }
  } else if (format == "pls") {
    out = "[playlist]\n";
    size_t n = 0;
    for (auto& it : items) {
      // Entries are numbered from 1 without gaps, whatever numbers they had when read.
      ++n;
      out += sfmt("File%d=%s\n", n, oneLine(it.Path));
      if (!it.Title.empty()) out += sfmt("Title%d=%s\n", n, oneLine(it.Title));
      out += sfmt("Length%d=%d\n", n, it.Secs < 0 ? -1 : it.Secs);
    }
    out += sfmt("NumberOfEntries=%d\nVersion=2\n", n);
  } else {
    out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<playlist version=\"1\" xmlns=\"http://xspf.org/ns/0/\">\n  <trackList>\n";
    for (auto& it : items) {
      out += "    <track>\n      <location>" + xmlEsc(pathToURL(it.Path)) + "</location>\n";
      if (!it.Title.empty()) out += "      <title>" + xmlEsc(it.Title) + "</title>\n";
      // An unknown length is left out. The test before multiplying keeps seconds turned into
      // milliseconds from overflowing.
      if (it.Secs >= 0)
        out += sfmt("      <duration>%d</duration>\n", it.Secs > INT64_MAX / 1000 ? INT64_MAX : it.Secs * 1000);
      out += "    </track>\n";
    }
    out += "  </trackList>\n</playlist>\n";
  }
  return out;
}

std::string urlToPath(std::string_view location) {
  std::string loc(location);
  // A relative reference has no scheme: its segments are percent-encoded as in any URL.
  if (!g_uri_peek_scheme(loc.c_str())) {
    std::unique_ptr<char, decltype(&g_free)> plain(g_uri_unescape_string(loc.c_str(), nullptr), g_free);
    // Unescaping fails on a malformed escape such as the one in "100% pure.mp3"; the text is then
    // kept as it stands.
    return plain ? std::string(plain.get()) : loc;
  }
  // Without flags GLib returns the parts already percent-decoded, so the path needs no second
  // decoding, which would spoil names that contain a literal "%20".
  GUri* u = g_uri_parse(loc.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!u) return loc;
  std::unique_ptr<GUri, decltype(&g_uri_unref)> hold(u, g_uri_unref);
  const char* scheme = g_uri_get_scheme(u);
  if (!scheme || !iequalsAscii(scheme, "file")) return loc;
  std::string path = g_uri_get_path(u) ? g_uri_get_path(u) : "";
  const char* host = g_uri_get_host(u);
  // "/C:/My Music/a.mp3" loses its leading slash and becomes "C:\My Music\a.mp3". This comes
  // before the host test, so a host is ignored for drive paths.
  if (path.size() > 2 && path[0] == '/' && path[2] == ':') return replaceAll(path.substr(1), "/", "\\");
  if (!host || !*host) return path;
  return "\\\\" + std::string(host) + replaceAll(path, "/", "\\");
}

std::string escapeSegs(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  auto segs = split(path, "/");
  for (size_t i = 0; i < segs.size(); ++i) {
    if (i) out += '/';
    const std::string& s = segs[i];
    if (i == 0 && s.size() == 2 && s[1] == ':') {
      out += s;
      continue;
    }
    // Works byte by byte, so a two-byte UTF-8 letter becomes two escapes, as in "%C3%A9". A
    // literal '%' becomes "%25", which lets "a%20b.mp3" come back unchanged.
    for (unsigned char c : s) {
      if (isAsciiAlnum(static_cast<char>(c))) out += static_cast<char>(c);
      else if (std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) out += static_cast<char>(c);
      else out += '%', out += hex[c >> 4], out += hex[c & 15];
    }
  }
  return out;
}

std::string pathToURL(std::string_view path) {
  if (path.find("://") != std::string_view::npos) return std::string(path);
  std::string slashed = replaceAll(path, "\\", "/");
  bool drive = path.size() >= 3 && isAsciiAlpha(path[0]) &&
               path[1] == ':' && (path[2] == '/' || path[2] == '\\');
  if (drive) return "file:///" + escapeSegs(slashed);
  // After the slashes are turned, "\\nas\share" already begins with the "//" that introduces the
  // host, so only the scheme is added.
  if (path.starts_with("\\\\")) return "file:" + escapeSegs(slashed);
  // Uses path and not slashed: after a leading '/' a backslash is part of a name and is escaped as
  // %5C.
  if (path.starts_with('/')) return "file://" + escapeSegs(path);
  // A colon in the first segment would make it read as a scheme.
  std::string rel = escapeSegs(slashed);
  const size_t end = std::min(rel.find('/'), rel.size());
  if (end == 2 && rel[1] == ':') return rel;
  // "Track: 1.mp3" becomes "Track%3A%201.mp3". Colons in later segments cannot be mistaken for a
  // scheme and stay.
  return replaceAll(std::string_view(rel).substr(0, end), ":", "%3A") + rel.substr(end);
}

std::string xmlEsc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    char32_t c = utf8Next(s, i);
    // utf8Next also gives U+FFFD for broken bytes, so the bytes consumed tell a real one from a
    // failure. Otherwise the broken bytes would be copied into the XML.
    bool bad = c == 0xFFFD && s.substr(at, i - at) != "\xEF\xBF\xBD";
    switch (c) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&#34;"; continue;
      case '\'': out += "&#39;"; continue;
      case '\t': out += "&#x9;"; continue;
      case '\n': out += "&#xA;"; continue;
      case '\r': out += "&#xD;"; continue;
      default: break;
    }
    // These are the characters XML 1.0 permits. Others, such as most control characters, may not
    // appear even as references, so they are replaced.
    bool allowed = (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
    if (bad || !allowed) out += "\xEF\xBF\xBD";
    else out.append(s.substr(at, i - at));
  }
  return out;
}

void registerListConverters() {
  registerConverter(converter{.From = {"vcf"}, .To = "csv", .Cost = 2, .Label = "first 3 phones and e-mails kept", .Run = vcfToCsv});
  registerConverter(converter{
      .From = {"csv"}, .To = "vcf", .Cost = 3, .Label = "needs a header row (Name, Phone, Email ...)", .Run = csvToVcf});
  registerConverter(converter{.From = {"ics"}, .To = "csv", .Cost = 2, .Label = "events only", .Run = icsToCsv});
  registerConverter(converter{.From = {"csv"}, .To = "ics", .Cost = 3, .Label = "needs Summary and Start columns", .Run = csvToIcs});
  static constexpr std::string_view kFormats[] = {"m3u", "m3u8", "pls", "xspf"};
  for (std::string_view s : kFormats)
    for (std::string_view t : kFormats) {
      // Each ordered pair of different formats gets its own converter: four formats make twelve.
      // m3u and m3u8 are read and written alike, yet count as separate formats.
      if (s == t) continue;
      registerConverter(converter{
          .From = {std::string(s)},
          .To = std::string(t),
          .Cost = 1,
          .Label = "lossless for path, title and length",
          .Run = [s = std::string(s), t = std::string(t)](convCtx&, const std::string& in, const std::string& out) -> Status {
            // The format names are captured as owned strings because the function runs long after
            // the loop has ended.
            auto data = readFile(in);
            if (!data) return std::unexpected(data.error());
            auto items = parsePlaylist(decodeText(*data).text, s);
            if (!items) return std::unexpected(items.error());
            return writeFile(out, formatPlaylist(*items, t));
          }});
    }
}

}  // namespace mq
