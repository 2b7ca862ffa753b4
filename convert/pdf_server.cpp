// The loopback server of one PDF rendering (Boost.Beast): the rendering page, the two pdf.js files
// and the PDF, each under a path token of 128 random bits, with single byte ranges for the PDF.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/str.h"
#include "convert/pdfjs.h"

namespace mq {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Loads the document, counts its pages and draws one page at a time on a white canvas, keeping
// the picture's data URL for the program to read in slices.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body>
<script type="module">
import * as pdfjsLib from './pdfjs/pdf.min.mjs';
pdfjsLib.GlobalWorkerOptions.workerSrc = './pdfjs/pdf.worker.min.mjs';
window.pdfReady = pdfjsLib.getDocument('./doc.pdf').promise.then((doc) => {
  window.pdfDoc = doc;
  return doc.numPages;
});
window.pdfReady.catch(() => {});
window.renderPage = async (n, scale, type, quality) => {
  const page = await window.pdfDoc.getPage(n);
  let vp = page.getViewport({scale});
  const k = Math.min(1, 16000 / Math.max(vp.width, vp.height), Math.sqrt(120000000 / (vp.width * vp.height)));
  if (k < 1) vp = page.getViewport({scale: scale * k});
  const canvas = document.createElement('canvas');
  // The scaled viewport may fall a hair short of the limit it was scaled to.
  canvas.width = Math.max(1, Math.floor(vp.width + 1e-6));
  canvas.height = Math.max(1, Math.floor(vp.height + 1e-6));
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#ffffff';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  await page.render({canvasContext: ctx, viewport: vp, background: '#ffffff'}).promise;
  window.__d = canvas.toDataURL(type, quality);
  page.cleanup();
  canvas.width = 0;
  canvas.height = 0;
  return window.__d.length;
};
</script>
</body></html>
)HTML";

// A single range of a file of size bytes: "bytes=a-b", "bytes=a-" or "bytes=-n". 0: no usable range
// (the whole file is sent), -1: unsatisfiable.
int parseRange(std::string_view h, int64_t size, int64_t& first, int64_t& last) {
  // Returns 1 with first and last set, both inclusive. For a file of 2000 bytes, "bytes=100-199"
  // gives 100 and 199, "bytes=1500-" gives 1500 and 1999, and "bytes=-500" gives 1500 and 1999 as
  // well.
  h = trimSpace(h);
  if (!istartsWith(h, "bytes=")) return 0;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return 0;  // several ranges: the whole file instead
  size_t dash = h.find('-');
  if (dash == std::string_view::npos) return 0;
  std::string_view a = trimSpace(h.substr(0, dash)), b = trimSpace(h.substr(dash + 1));
  if (a.empty()) {
    auto n = parseInt(b);
    // A sign is refused even where parseInt takes one. The order of the tests matters: b[0] is
    // read only once b has proved to be a positive number, so never on an empty b.
    if (!n || *n <= 0 || b[0] == '+' || b[0] == '-') return 0;
    if (size == 0) return -1;
    // A suffix longer than the file means all of it: "bytes=-500" of 200 bytes starts at 0.
    first = *n >= size ? 0 : size - *n;
    last = size - 1;
    return 1;
  }
  auto s = parseInt(a);
  if (!s || *s < 0 || a[0] == '+' || a[0] == '-') return 0;
  // Offsets run from 0 to size - 1, so a start equal to size is already past the end. In an empty
  // file this holds for every start.
  if (*s >= size) return -1;
  first = *s;
  last = size - 1;
  if (!b.empty()) {
    auto e = parseInt(b);
    if (!e || *e < *s || b[0] == '+' || b[0] == '-') return 0;
    // An end past the file is cut to its last byte: "bytes=0-1023" of 500 bytes gives 0 and 499.
    if (*e < last) last = *e;
  }
  return 1;
}

}  // namespace

// State shared by the owner, the accepting thread and one thread per connection. The mutex mu
// guards stopping, open and conns. The strings and the port are set before the first thread starts
// and only read afterwards, so they need no lock. All socket calls block, so ioc is never run; it
// comes before acc because acc is built on it.
struct pdfServer::impl {
  std::string dir, pdf, token;
  net::io_context ioc;
  tcp::acceptor acc{ioc};
  int port = 0;
  std::thread acceptor;
  std::mutex mu;
  bool stopping = false;
  std::vector<int> open;  // sockets of live connections
  std::vector<std::thread> conns;

  void serve(tcp::socket& sock);
  template <class Body>
  void finish(http::response<Body>& res, const http::request<http::empty_body>& req) {
    // The version goes first because the Connection header that keep_alive writes depends on it.
    // prepare_payload takes the length from the body, so callers must fill the body before calling
    // finish.
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    res.set(http::field::cache_control, "no-store");
    res.prepare_payload();
  }
};

// Answers the requests of one connection in turn, until the client closes it, a call fails or a
// request doesn't ask to keep it open. It runs on the connection's own thread and leaves closing
// the socket to the caller.
void pdfServer::impl::serve(tcp::socket& sock) {
  // Lives outside the loop because a read may take in the start of the next request, which the
  // next parser then needs.
  beast::flat_buffer buf;
  for (;;) {
    beast::error_code ec;
    // A parser handles a single message, so each request gets a new one.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16384);
    http::read(sock, buf, parser, ec);
    // Also the way out when the destructor shuts the socket down under a blocked read.
    if (ec) break;
    const auto& req = parser.get();
    std::string target(req.target());
    if (size_t q = target.find_first_of("?#"); q != std::string::npos) target.resize(q);
    const std::string prefix = "/" + token + "/";
    std::string file, type;
    bool page = false;
    // Leaves page false and file empty, which ends in the 404 below, as does a path without the
    // token.
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      // nothing else is served
    } else if (target == prefix + "index.html") {
      page = true;
    } else if (target.starts_with(prefix + "pdfjs/")) {
      // Only the last part of the path counts, and it must equal a name in pdfjsFiles(). The name
      // joined to dir is therefore always one from that list, never free text from the request.
      std::string last = target.substr(target.rfind('/') + 1);
      for (auto n : pdfjsFiles())
        if (last == n) file = joinPath(dir, last), type = "text/javascript";
    } else if (target == prefix + "doc.pdf") {
      file = pdf, type = "application/pdf";
    }
    bool keep = req.keep_alive();
    if (page) {
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "text/html; charset=utf-8");
      if (req.method() == http::verb::get) res.body() = kPage;
      finish(res, req);
      http::write(sock, res, ec);
    } else if (file.empty()) {
      http::response<http::string_body> res{http::status::not_found, req.version()};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "404 page not found\n";
      finish(res, req);
      http::write(sock, res, ec);
    } else {
      int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st{};
      // Only a regular file has an st_size that the length and range sums below can rest on.
      if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        http::response<http::string_body> res{http::status::not_found, req.version()};
        res.body() = "404 page not found\n";
        finish(res, req);
        http::write(sock, res, ec);
      } else {
        const int64_t size = st.st_size;
        int64_t first = 0, last = size - 1;
        int r = 0;
        if (auto h = req.find(http::field::range); h != req.end())
          r = parseRange(std::string_view(h->value().data(), h->value().size()), size, first, last);
        if (r < 0) {
          http::response<http::empty_body> res{http::status::range_not_satisfiable, req.version()};
          res.set(http::field::content_range, sfmt("bytes */%d", size));
          finish(res, req);
          http::write(sock, res, ec);
        } else {
          // buffer_body lets the file go out in blocks of up to 1 MiB, so a large PDF is never
          // held in memory whole.
          http::response<http::buffer_body> res{r > 0 ? http::status::partial_content : http::status::ok,
                                                req.version()};
          res.set(http::field::content_type, type);
          res.set(http::field::accept_ranges, "bytes");
          if (r > 0) res.set(http::field::content_range, sfmt("bytes %d-%d/%d", first, last, size));
          // Both ends are inclusive: 100 to 199 is 100 bytes.
          const int64_t len = size == 0 ? 0 : last - first + 1;
          // Set by hand, as is the rest of what finish does: buffer_body doesn't know its total
          // size, so prepare_payload would pick chunked encoding.
          res.content_length(static_cast<uint64_t>(len));
          res.version(req.version());
          res.keep_alive(keep);
          res.set(http::field::cache_control, "no-store");
          res.body().data = nullptr;
          res.body().more = req.method() == http::verb::get && len > 0;
          http::response_serializer<http::buffer_body> sr{res};
          http::write_header(sock, sr, ec);
          std::vector<char> chunk(1 << 20);
          // With HEAD nothing is left to send, so the loop is skipped though the header still
          // gives the full length.
          int64_t at = first, left = req.method() == http::verb::get ? len : 0;
          while (!ec && left > 0) {
            ssize_t n = ::pread(fd, chunk.data(), static_cast<size_t>(std::min<int64_t>(left, chunk.size())), at);
            // An error, or a file that has become shorter since fstat. The promised length can't
            // be met any more, so the error ends the connection instead of letting it be reused.
            if (n <= 0) {
              ec = beast::error_code(EIO, beast::system_category());
              break;
            }
            at += n, left -= n;
            res.body().data = chunk.data();
            res.body().size = static_cast<size_t>(n);
            res.body().more = left > 0;
            http::write(sock, sr, ec);
            // The serializer's way of saying that it has used up this block and wants the next;
            // not a failure.
            if (ec == http::error::need_buffer) ec = {};
          }
          // With HEAD or an empty file no block was written, so the message may still be
          // unfinished. An empty buffer with more false completes it.
          if (!ec && !sr.is_done()) {
            res.body().data = nullptr;
            res.body().size = 0;
            res.body().more = false;
            http::write(sock, sr, ec);
            if (ec == http::error::need_buffer) ec = {};
          }
        }
        ::close(fd);
      }
    }
    if (ec || !keep) break;
  }
  beast::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
}

// Listens before the thread starts, so a client may connect as soon as this returns. A failure
// returns before any thread exists.
Result<std::unique_ptr<pdfServer>> pdfServer::start(std::string dir, std::string pdf) {
  auto p = std::make_unique<impl>();
  p->dir = std::move(dir);
  p->pdf = std::move(pdf);
  auto tok = randomToken(16);
  if (!tok) return fail(tok.error());
  p->token = *tok;
  beast::error_code ec;
  // Port 0 lets the system choose a free one, which local_endpoint reports after the bind.
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), 0);
  p->acc.open(ep.protocol(), ec);
  if (!ec) p->acc.bind(ep, ec);
  if (!ec) p->acc.listen(16, ec);
  if (ec) return fail("listen on 127.0.0.1: " + ec.message());
  p->port = p->acc.local_endpoint(ec).port();
  // The impl stays at this address when p moves into the pdfServer, and the destructor joins the
  // threads before it is freed.
  impl* self = p.get();
  p->acceptor = std::thread([self] {
    for (;;) {
      tcp::socket s(self->ioc);
      beast::error_code aec;
      self->acc.accept(s, aec);
      std::lock_guard lk(self->mu);
      // Tested under the lock the destructor sets it with. A new connection is thus either in open
      // before the destructor walks that list, or dropped here.
      if (self->stopping) break;
      if (aec) {
        if (aec == net::error::operation_aborted || aec == net::error::bad_descriptor) break;
        continue;
      }
      self->open.push_back(s.native_handle());
      // Finished threads stay in conns until the destructor joins them.
      self->conns.emplace_back([self, sock = std::move(s)]() mutable {
        self->serve(sock);
        // Forgotten before it closes: its number may be reused by any file of the program.
        std::lock_guard lk2(self->mu);
        std::erase(self->open, sock.native_handle());
        beast::error_code ignored;
        sock.close(ignored);
      });
    }
  });
  return std::unique_ptr<pdfServer>(new pdfServer(std::move(p)));
}

pdfServer::pdfServer(std::unique_ptr<impl> p) : p_(std::move(p)) {}

// The order matters: raise the flag and wake the threads, join the acceptor so that conns can't
// grow, then join the connections. The listening socket is closed last, when no thread uses it.
pdfServer::~pdfServer() {
  {
    std::lock_guard lk(p_->mu);
    p_->stopping = true;
    // Wakes the blocked accept and every connection's read.
    ::shutdown(p_->acc.native_handle(), SHUT_RDWR);
    for (int fd : p_->open) ::shutdown(fd, SHUT_RDWR);
  }
  if (p_->acceptor.joinable()) p_->acceptor.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lk(p_->mu);
    // Moved out so that the joins run without the lock, which each connection thread takes on its
    // way out.
    conns = std::move(p_->conns);
  }
  for (auto& t : conns)
    if (t.joinable()) t.join();
  beast::error_code ec;
  p_->acc.close(ec);
}

// Ends in a slash, so the page's relative paths such as ./doc.pdf resolve under the token.
std::string pdfServer::base() const { return sfmt("http://127.0.0.1:%d/%s/", p_->port, p_->token); }
int pdfServer::port() const { return p_->port; }
const std::string& pdfServer::token() const { return p_->token; }

}  // namespace mq
