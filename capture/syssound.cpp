#include "capture/syssound.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "convert/ffm_engine.h"

namespace mq {

namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
uint32_t sat32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(v); }

constexpr const char* kNoDevice = "there is no sound playback device";

Error stepError(std::string_view step, const Error& why) { return Error(sfmt("%s failed (%s)", step, why.text())); }

}  // namespace

uint16_t wavTag(pulseFormat f) { return f == pulseFormat::f32le ? 3 : 1; }

wavFormat wavFormatOf(const pulseSpec& spec) {
  uint16_t bits = spec.format == pulseFormat::s16le ? 16 : 32;
  wavFormat f;
  f.channels = uint16_t(spec.channels);
  f.rate = spec.rate;
  f.blockAlign = uint16_t(spec.channels * (bits / 8));
  f.avgBytes = spec.rate * f.blockAlign;
  f.bits = bits;
  return f;
}

std::array<uint8_t, 44> wavHeader(const wavFormat& format, uint16_t tag, uint64_t size) {
  std::array<uint8_t, 44> h{};
  uint8_t* p = h.data();
  std::copy_n("RIFF", 4, p);
  put32(p + 4, sat32(size + 36));
  std::copy_n("WAVE", 4, p + 8);
  std::copy_n("fmt ", 4, p + 12);
  put32(p + 16, 16);
  put16(p + 20, tag);
  put16(p + 22, format.channels);
  put32(p + 24, format.rate);
  put32(p + 28, format.avgBytes);
  put16(p + 32, format.blockAlign);
  put16(p + 34, format.bits);
  std::copy_n("data", 4, p + 36);
  put32(p + 40, sat32(size));
  return h;
}

namespace {

// Writes the header at offset 0; 0 or the errno of the failure.
int putHeader(int fd, const std::array<uint8_t, 44>& h) {
  size_t done = 0;
  while (done < h.size()) {
    ssize_t n = pwrite(fd, h.data() + done, h.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += size_t(n);
  }
  return 0;
}

}  // namespace

wavWriter::~wavWriter() {
  if (fd_ >= 0) close(fd_);
}

wavWriter::wavWriter(wavWriter&& o) noexcept { *this = std::move(o); }

wavWriter& wavWriter::operator=(wavWriter&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    format_ = o.format_;
    tag_ = o.tag_;
    count_ = o.count_;
    silence_ = std::move(o.silence_);
  }
  return *this;
}

Result<wavWriter> wavWriter::create(const std::string& path, const wavFormat& format, uint16_t tag) {
  wavWriter w;
  w.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (w.fd_ < 0) return fail(sysError("open " + path, errno));
  w.path_ = path;
  w.format_ = format;
  w.tag_ = tag;
  w.silence_.assign(size_t(format.blockAlign) * 4800, 0);
  auto h = wavHeader(format, tag, 0);
  if (int e = fdWriteAll(w.fd_, {reinterpret_cast<const char*>(h.data()), h.size()})) return fail(sysError("write " + path, e));
  return w;
}

Status wavWriter::write(const void* data, size_t bytes) {
  if (fd_ < 0) return fail(sysError("write " + path_, EBADF));
  while (bytes > 0) {
    size_t n = data ? bytes : std::min(bytes, silence_.size());
    if (n == 0) return fail(sysError("write " + path_, EINVAL));
    const char* from = data ? static_cast<const char*>(data) : reinterpret_cast<const char*>(silence_.data());
    if (int e = fdWriteAll(fd_, {from, n})) return fail(sysError("write " + path_, e));
    count_ += n;
    bytes -= n;
    if (data) data = static_cast<const char*>(data) + n;
  }
  return {};
}

Status wavWriter::fill(std::chrono::nanoseconds elapsed) {
  uint64_t a = format_.blockAlign, r = format_.rate;
  if (a == 0 || r == 0 || elapsed.count() <= 0) return {};
  auto frames = uint64_t((unsigned __int128)elapsed.count() * r / 1000000000u);
  uint64_t expected = a * frames;
  uint64_t lead = r * a / 50;  // 20 ms: later sound is still on its way
  while (count_ + lead < expected) {
    uint64_t chunk = std::min<uint64_t>(expected - count_, silence_.size());
    chunk -= chunk % a;
    if (chunk == 0) break;
    if (auto s = write(silence_.data(), size_t(chunk)); !s) return s;
  }
  return {};
}

Status wavWriter::finish() {
  if (fd_ < 0) return {};
  Status s;
  if (int e = putHeader(fd_, wavHeader(format_, tag_, count_))) s = fail(sysError("write " + path_, e));
  if (close(std::exchange(fd_, -1)) != 0 && s) s = fail(sysError("close " + path_, errno));
  return s;
}

namespace {

struct loopState {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  Status err;  // written by the capture thread before it ends, read after the join
  std::thread th;
  std::once_flag once;

  void end() {
    std::call_once(once, [this] {
      {
        std::lock_guard l(mu);
        stop = true;
      }
      cv.notify_all();
      if (th.joinable()) th.join();
    });
  }
};

// The stop operation's handle: when every copy of the operation is gone, the capture ends with it,
// so a forgotten capture cannot go on writing silence.
struct loopHandle {
  std::shared_ptr<loopState> s;
  ~loopHandle() { s->end(); }
};

void loopbackRun(const std::string& path, loopState& st, std::promise<Status>& ready) {
  pulseMonitor m;
  if (auto s = m.create(); !s) return ready.set_value(fail(stepError("creating the audio device list", s.error())));
  if (auto s = m.connect(); !s) {
    logf("INFO", "system sound: no sound server (%s)", s.error().text());
    return ready.set_value(fail(kNoDevice));
  }
  auto spec = m.monitorSpec();
  if (!spec) return ready.set_value(fail(stepError("opening the playback device", spec.error())));
  if (!*spec) return ready.set_value(fail(kNoDevice));
  bool streamStep = false;
  if (auto s = m.open(**spec, streamStep); !s)
    return ready.set_value(fail(stepError(streamStep ? "opening the sound capture" : "starting the sound capture", s.error())));
  wavFormat fmt = wavFormatOf(**spec);
  auto w = wavWriter::create(path, fmt, wavTag((*spec)->format));
  if (!w) return ready.set_value(fail(w.error()));
  if (auto s = m.start(); !s) {
    (void)w->finish();
    unlink(path.c_str());
    return ready.set_value(fail(stepError("starting the sound capture", s.error())));
  }
  ready.set_value({});
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };

  // Until stopped: what the device played, and silence for the time it delivers nothing. A device
  // that goes away only leaves silence; a file that cannot be written ends the capture. The fill
  // waits for a gap of kGap without sound: a piece that is only late (a busy machine, the server
  // stalled for a moment) must not find silence in its place, or the sound would fall behind the
  // picture by every such delay.
  constexpr auto kGap = std::chrono::milliseconds(200);
  auto lastSound = start;
  auto bytesSpan = [&](size_t bytes) {
    uint64_t perSecond = uint64_t(fmt.blockAlign) * fmt.rate;
    return std::chrono::nanoseconds(perSecond ? int64_t((unsigned __int128)bytes * 1000000000u / perSecond) : 0);
  };
  std::string batch;
  bool deviceGone = false;
  Status failed;
  for (;;) {
    {
      std::unique_lock l(st.mu);
      if (st.cv.wait_for(l, std::chrono::milliseconds(10), [&] { return st.stop; })) break;
    }
    bool got = false;
    if (!deviceGone) {
      // What this round delivered, taken whole: after a stall of this thread it is sound that
      // played while we slept, so the silence before it ends where it begins, not at the wake-up.
      batch.clear();
      auto r = m.poll([&](const void* data, size_t n) -> Status {
        if (data) batch.append(static_cast<const char*>(data), n);
        else batch.append(n, '\0');
        return {};
      });
      if (!batch.empty()) {
        got = true;
        auto now = std::chrono::steady_clock::now();
        Status s;
        if (now - lastSound >= kGap) s = w->fill(now - start - bytesSpan(batch.size()));
        lastSound = now;
        if (s) s = w->write(batch.data(), batch.size());
        if (!s) {
          failed = s;
          break;
        }
      }
      if (!r) {
        logf("WARN", "system sound: the capture stopped delivering (%s); silence follows", r.error().text());
        deviceGone = true;
      }
    }
    if (!got && std::chrono::steady_clock::now() - lastSound >= kGap) {
      if (auto s = w->fill(elapsed()); !s) {
        failed = s;
        break;
      }
    }
  }
  Status last = failed ? w->fill(elapsed()) : Status{};
  // The header gets the count also after a failed write, so the file holds a valid WAV of what
  // was kept.
  Status fin = w->finish();
  if (!failed) st.err = failed;
  else if (!last) st.err = last;
  else st.err = fin;
}

}  // namespace

Result<loopbackStop> startLoopback(const std::string& path) {
  auto st = std::make_shared<loopState>();
  std::promise<Status> ready;
  auto started = ready.get_future();
  st->th = std::thread([st = st.get(), path, ready = std::move(ready)]() mutable { loopbackRun(path, *st, ready); });
  Status s = started.get();
  if (!s) {
    st->end();
    return fail(s.error());
  }
  std::shared_ptr<loopHandle> h(new loopHandle{st});
  return loopbackStop([h]() -> Status {
    h->s->end();
    return h->s->err;
  });
}

Json recDevices() {
  Json audio = Json::array();
  if (auto list = pulseSources()) {
    std::vector<std::string> seen;
    for (auto& s : *list) {
      if (std::find(seen.begin(), seen.end(), s.description) != seen.end()) continue;
      seen.push_back(s.description);
      audio.push_back(s.description);
    }
  } else {
    logf("INFO", "recording: no microphones listed (%s)", list.error().text());
  }
  Json out = Json::object();
  out["audio"] = std::move(audio);
  out["ffmpeg"] = ffmAvailable();
  out["system"] = true;
  return out;
}

std::string recMicSource(const std::string& device) {
  if (auto list = pulseSources())
    for (auto& s : *list)
      if (s.description == device) return s.name;
  return device;
}

}  // namespace mq
