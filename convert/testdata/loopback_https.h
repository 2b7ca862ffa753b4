// Tests only: the digest of the downloads and an HTTPS server on 127.0.0.1 with a certificate made on the spot, for the download
// tests (no outside network). Each request is answered by the test's handler.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/file.h"

namespace mq::testing {

using mq::sha256Hex;  // the digest the downloads must report

// What the handler returns for one request. The defaults give a 200 with an empty body and its
// length.
struct httpReply {
  int status = 200;
  std::string body{};
  bool length = true;         // send Content-Length
  std::string location{};     // a Location header
  size_t stallAfter = std::string::npos;  // send this much of the body, then hold the line until stopped
  std::string reason{};       // the status line's words; "OK", "Not Found" or "X" when empty
};

// A server that accepts on one thread and answers each connection on a thread of its own, one
// request per connection. The constructor returns with the port already listening, so url() can be
// used at once.
class loopbackHttps {
 public:
  using handler = std::function<httpReply(const std::string& path)>;

  // plain: answers plain HTTP instead (an address the user named may be one).
  loopbackHttps(const std::string& dir, handler h, bool plain = false)
      : handler_(std::move(h)), ssl_(boost::asio::ssl::context::tls_server), plain_(plain) {
    makeCertificate();
    caFile_ = dir + "/ca.pem";
    (void)writeFile(caFile_, certPem_);
    ssl_.use_certificate_chain(boost::asio::buffer(certPem_));
    ssl_.use_private_key(boost::asio::buffer(keyPem_), boost::asio::ssl::context::pem);
    using boost::asio::ip::tcp;
    // Port 0 lets the system pick a free port, which is read back below once the socket is bound.
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    // With a blocking accept the loop could not look at stop_ between connections.
    acceptor_.non_blocking(true);
    port_ = acceptor_.local_endpoint().port();
    // Started last, since the loop uses the acceptor and the certificate set up above.
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~loopbackHttps() {
    {
      // Set under mu_, so a stalled answer() cannot miss the change between testing stop_ and
      // going to sleep.
      std::lock_guard g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // The accept thread goes first: after it ends, conns_ can no longer grow while it is walked.
    thread_.join();
    for (auto& t : conns_) t.join();
  }

  std::string url(const std::string& path) const {
    return (plain_ ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  const std::string& caFile() const { return caFile_; }
  std::string lastUserAgent() {
    std::lock_guard g(mu_);
    return userAgent_;
  }
  int requests() const { return requests_.load(); }

 private:
  // Makes a self-signed P-256 certificate and leaves it and its key as PEM text in certPem_ and
  // keyPem_.
  void makeCertificate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // Versions count from zero, so 2 means X.509 v3, which extensions need.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from an hour ago until a day from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, n);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    // Clients match an IP address against the alternative name; CA:TRUE lets the certificate in
    // caFile() act as its own issuer.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // The signature covers the extensions, so it comes after them.
    X509_sign(x, key, EVP_sha256());
    auto pem = [](auto write) {
      BIO* b = BIO_new(BIO_s_mem());
      write(b);
      char* p = nullptr;
      long len = BIO_get_mem_data(b, &p);
      // p points into the BIO's own memory, so the text is copied before the BIO is freed.
      std::string s(p, static_cast<size_t>(len));
      BIO_free(b);
      return s;
    };
    certPem_ = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
    keyPem_ = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(x);
    EVP_PKEY_free(key);
  }

  void acceptLoop() {
    while (true) {
      {
        std::lock_guard g(mu_);
        if (stop_) return;
      }
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket s(io_);
      acceptor_.accept(s, ec);
      // Usually just no connection waiting: pause 5 ms, then look at stop_ again.
      if (ec) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      // The connection's thread reads and writes synchronously and has to wait for its data.
      s.non_blocking(false);
      conns_.emplace_back([this, sock = std::move(s)]() mutable { serve(std::move(sock)); });
    }
  }

  void serve(boost::asio::ip::tcp::socket sock) {
    boost::system::error_code ec;
    if (plain_) {
      answer(sock);
      sock.close(ec);
      return;
    }
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> st(std::move(sock), ssl_);
    st.handshake(boost::asio::ssl::stream_base::server, ec);
    // A client that refuses the certificate ends here, and is not counted in requests_.
    if (ec) return;
    answer(st);
    SSL_shutdown(st.native_handle());  // close_notify, without waiting for the peer's
    st.next_layer().close(ec);
  }

  // Reads one request from the stream and writes the handler's reply.
  template <class Stream>
  void answer(Stream& st) {
    boost::system::error_code ec;
    boost::asio::streambuf buf;
    boost::asio::read_until(st, buf, "\r\n\r\n", ec);
    if (ec) return;
    std::string head(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
    ++requests_;
    std::string path;
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so two characters from 4 give "/a".
    if (size_t sp = head.find(' '); sp != std::string::npos) path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    if (size_t ua = head.find("User-Agent: "); ua != std::string::npos) {
      std::lock_guard g(mu_);
      userAgent_ = head.substr(ua + 12, head.find("\r\n", ua) - ua - 12);
    }
    // Runs on the connection's thread without mu_, so a handler must guard state it shares between
    // requests.
    httpReply r = handler_(path);
    std::string reason = !r.reason.empty() ? r.reason : r.status == 200 ? "OK" : r.status == 404 ? "Not Found" : "X";
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason + "\r\n";
    // The length is that of the whole body even when stalling; without it, the closing connection
    // marks the end.
    if (r.length) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    if (!r.location.empty()) out += "Location: " + r.location + "\r\n";
    out += "Connection: close\r\n\r\n";
    // A 10-byte body with stallAfter 4 announces 10 bytes and sends 4; the default npos never
    // stalls.
    const bool stall = r.stallAfter < r.body.size();
    out += stall ? r.body.substr(0, r.stallAfter) : r.body;
    boost::asio::write(st, boost::asio::buffer(out), ec);
    if (stall) {
      std::unique_lock g(mu_);
      // Waiting releases mu_, so other connections go on; it ends at stop_ or after 20 seconds.
      cv_.wait_for(g, std::chrono::seconds(20), [&] { return stop_; });
    }
  }

  handler handler_;
  boost::asio::io_context io_;
  boost::asio::ssl::context ssl_;
  bool plain_ = false;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::string certPem_, keyPem_, caFile_;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::thread> conns_;  // touched by the accept thread only, joined after it
  // Guards stop_ and userAgent_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::string userAgent_;
  std::atomic<int> requests_{0};
};

}  // namespace mq::testing
