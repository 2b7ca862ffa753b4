#include "capture/recframes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>

#include "base/log.h"
#include "base/proc.h"
#include "capture/recyuv.h"
#include "platform/x11capture.h"
#include "platform/x11conn.h"

// Xlib last: it defines Status and Bool as macros.
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#undef Status

namespace mq {
namespace {

// One shared image made once for the whole segment: each frame is one request into it, no
// allocation; the feeder converts it before the next.
class screenSource : public recFrameSource {
 public:
  ~screenSource() override {
    if (img_) {
      if (attached_) XShmDetach(c_->d(), &si_);
      c_->takeError();
      img_->data = nullptr;
      XDestroyImage(img_);
    }
    if (si_.shmaddr) shmdt(si_.shmaddr);
  }

  Status open(const recRegion& r, bool cursor) {
    r_ = r;
    cursor_ = cursor;
    c_ = threadConn();
    if (!c_) return fail("could not reach the screen");
    Display* d = c_->d();
    vis_ = DefaultVisual(d, DefaultScreen(d));
    if (vis_->c_class != TrueColor && vis_->c_class != DirectColor)
      return fail("could not read the screen's colours (it is not a true-colour screen)");
    int ev = 0, er = 0;
    cursorOK_ = cursor && XFixesQueryExtension(d, &ev, &er);
    c_->takeError();
    if (XShmQueryExtension(d)) attach();
    // Without a shared image in the server's bgr0 the frame is a buffer of ours, filled by a copy.
    if (!img_ || !direct(img_)) buf_.resize(size_t(r.w) * r.h * 4);
    // The first frame proves the area can be read.
    if (auto f = grab(); !f) return fail(f.error());
    return {};
  }

  Result<const uint8_t*> grab() override {
    Display* d = c_->d();
    XImage* img = nullptr;
    if (img_) {
      if (!XShmGetImage(d, c_->root(), img_, r_.x, r_.y, AllPlanes) || c_->takeError() != 0)
        return fail("The desktop would not let Marrowquill copy the screen (is the screen locked?)");
      img = img_;
    } else {
      img = XGetImage(d, c_->root(), r_.x, r_.y, r_.w, r_.h, AllPlanes, ZPixmap);
      c_->takeError();
      if (!img) return fail("The desktop would not let Marrowquill copy the screen (is the screen locked?)");
    }
    uint8_t* frame;
    if (img == img_ && buf_.empty()) {
      // The shared image is the frame itself: no copy on our side.
      frame = reinterpret_cast<uint8_t*>(img->data);
    } else {
      frame = buf_.data();
      copyOut(img, frame);
    }
    if (img != img_) XDestroyImage(img);
    if (cursorOK_) drawPointer(frame);
    return frame;
  }

 private:
  void attach() {
    Display* d = c_->d();
    img_ = XShmCreateImage(d, vis_, DefaultDepth(d, DefaultScreen(d)), ZPixmap, nullptr, &si_, r_.w, r_.h);
    if (!img_) return;
    si_.shmid = shmget(IPC_PRIVATE, size_t(img_->bytes_per_line) * img_->height, IPC_CREAT | 0600);
    if (si_.shmid >= 0) {
      void* addr = shmat(si_.shmid, nullptr, 0);
      // Marked for removal at once: it goes when the last of us and the server lets go.
      shmctl(si_.shmid, IPC_RMID, nullptr);
      if (addr != reinterpret_cast<void*>(-1)) {
        si_.shmaddr = img_->data = static_cast<char*>(addr);
        si_.readOnly = False;
        XShmAttach(d, &si_);
        attached_ = c_->takeError() == 0;
      }
    }
    if (!attached_) {
      img_->data = nullptr;
      XDestroyImage(img_);
      img_ = nullptr;
    }
  }
  bool direct(XImage* img) const { return isDirect(img) && img->bytes_per_line == r_.w * 4; }
  bool isDirect(XImage* img) const {
    return img->bits_per_pixel == 32 && img->byte_order == LSBFirst && vis_->red_mask == 0xff0000 &&
           vis_->green_mask == 0xff00 && vis_->blue_mask == 0xff;
  }
  void copyOut(XImage* img, uint8_t* dst) {
    size_t row = size_t(r_.w) * 4;
    if (isDirect(img)) {
      // The server's own layout is bgr0 already.
      for (int y = 0; y < r_.h; y++) std::memcpy(dst + y * row, img->data + size_t(y) * img->bytes_per_line, row);
      return;
    }
    pixelFormat f{.bytesPerPixel = img->bits_per_pixel / 8,
                  .msbFirst = img->byte_order == MSBFirst,
                  .red = vis_->red_mask,
                  .green = vis_->green_mask,
                  .blue = vis_->blue_mask};
    convertPixels(reinterpret_cast<const uint8_t*>(img->data), img->bytes_per_line, f, r_.w, r_.h, dst, int(row));
    for (size_t i = 0; i < row * r_.h; i += 4) std::swap(dst[i], dst[i + 2]);
  }

  // The pointer's premultiplied ARGB over the frame, its hot spot on the pointer's position.
  void drawPointer(uint8_t* dst) {
    XFixesCursorImage* ci = XFixesGetCursorImage(c_->d());
    if (!ci) return;
    int ox = ci->x - ci->xhot - r_.x, oy = ci->y - ci->yhot - r_.y;
    for (int y = 0; y < ci->height; y++) {
      int fy = oy + y;
      if (fy < 0 || fy >= r_.h) continue;
      for (int x = 0; x < ci->width; x++) {
        int fx = ox + x;
        if (fx < 0 || fx >= r_.w) continue;
        unsigned long p = ci->pixels[size_t(y) * ci->width + x];
        unsigned a = (p >> 24) & 0xff;
        if (!a) continue;
        uint8_t* q = dst + (size_t(fy) * r_.w + fx) * 4;
        unsigned src[3] = {unsigned(p & 0xff), unsigned((p >> 8) & 0xff), unsigned((p >> 16) & 0xff)};
        for (int k = 0; k < 3; k++) q[k] = uint8_t(std::min(255u, src[k] + (q[k] * (255 - a) + 127) / 255));
      }
    }
    XFree(ci);
  }

  recRegion r_;
  bool cursor_ = false, cursorOK_ = false;
  XConn* c_ = nullptr;
  Visual* vis_ = nullptr;
  XImage* img_ = nullptr;
  XShmSegmentInfo si_{};
  bool attached_ = false;
  std::vector<uint8_t> buf_;
};

}  // namespace

Result<std::unique_ptr<recFrameSource>> openScreenSource(const recRegion& r, bool cursor) {
  auto s = std::make_unique<screenSource>();
  if (auto st = s->open(r, cursor); !st) return fail(st.error());
  return std::unique_ptr<recFrameSource>(std::move(s));
}

Status recFeeder::start(const recSourceMaker& make, const recRegion& r, bool cursor, int fps, int fd) {
  fd_ = fd;
  stop_ = false;
  // 4:2:0 takes pixels in pairs of rows and columns.
  if (r.w < 2 || r.h < 2 || r.w % 2 || r.h % 2) {
    stop();
    return fail("the recording area is not valid");
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  // A frame in a few writes rather than in hundreds of 64 KiB pieces (the system's limit holds).
  (void)fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  std::promise<Status> opened;
  auto ready = opened.get_future();
  th_ = std::thread([this, make, r, cursor, fps, &opened] {
    Result<std::unique_ptr<recFrameSource>> src = fail("no picture source");
    try {
      src = make(r, cursor);
    } catch (const std::exception& e) {
      src = fail(std::string("the picture source failed: ") + e.what());
    }
    if (!src) {
      opened.set_value(fail(src.error()));
      return;
    }
    opened.set_value({});
    run(std::move(*src), r, fps);
  });
  Status st = ready.get();
  if (!st) stop();
  return st;
}

void recFeeder::stop(std::chrono::milliseconds stall, std::function<bool()> working) {
  if (th_.joinable()) {
    stall_ = stall;
    working_ = std::move(working);
    gaveUp_ = false;
    stop_ = true;
    th_.join();
  }
  stop_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string recFeeder::error() const {
  std::lock_guard g(mu_);
  return err_;
}

namespace {

// The frames on their way into the pipe. Pages are lent to the pipe rather than copied into it
// where the system allows: a slot is then in use until its reader has taken its last byte, which
// the bytes still in the pipe tell.
class recHandOver {
 public:
  recHandOver(int fd, size_t size, int slots) : fd_(fd), size_(size), ends_(size_t(slots), 0), refs_(size_t(slots), 0) {}

  struct item {
    const uint8_t* data;
    int slot;
    bool repeat;
    size_t off = 0;
  };
  void add(const uint8_t* data, int slot, bool repeat) {
    q_.push_back({data, slot, repeat});
    refs_[size_t(slot)]++;
  }
  size_t waiting() const { return q_.size(); }
  int64_t sent() const { return sent_; }
  // A slot no frame in waiting or in the pipe uses, -1 when none; prefer's first.
  int freeSlot(int prefer) {
    int n = int(refs_.size());
    int64_t taken = -1;
    for (int k = 0; k < n; k++) {
      int s = (prefer + k) % n;
      if (refs_[size_t(s)]) continue;
      if (ends_[size_t(s)] > 0 && taken < 0) {
        int left = 0;
        if (::ioctl(fd_, FIONREAD, &left) != 0) left = 0;
        taken = sent_ - left;
      }
      if (ends_[size_t(s)] <= std::max<int64_t>(taken, 0)) return s;
    }
    return -1;
  }
  // Writes what the pipe takes now. False when the reader has gone; done counts whole frames.
  bool pump(const std::function<void(bool repeat)>& done) {
    while (!q_.empty()) {
      item& it = q_.front();
      ssize_t w;
      if (lend_) {
        iovec v{const_cast<uint8_t*>(it.data + it.off), size_ - it.off};
        w = ::vmsplice(fd_, &v, 1, SPLICE_F_NONBLOCK);
        if (w < 0 && (errno == EINVAL || errno == ENOSYS || errno == EBADF)) {
          lend_ = false;  // not a pipe, or no lending here: copies
          continue;
        }
      } else {
        w = ::write(fd_, it.data + it.off, size_ - it.off);
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) return true;
      if (w <= 0) return false;
      it.off += size_t(w);
      sent_ += w;
      if (lend_) ends_[size_t(it.slot)] = sent_;
      if (it.off < size_) continue;
      refs_[size_t(it.slot)]--;
      bool rep = it.repeat;
      q_.pop_front();
      done(rep);
    }
    return true;
  }

 private:
  int fd_;
  size_t size_;
  bool lend_ = true;
  int64_t sent_ = 0;
  std::vector<int64_t> ends_;  // the byte count of the pipe after a slot's last lent byte
  std::vector<int> refs_;      // frames in waiting per slot
  std::deque<item> q_;
};

// The drain's patience: it lasts while the reader takes bytes or says it is busy, and runs out
// after the stall time of neither.
class drainClock {
 public:
  using clock = std::chrono::steady_clock;
  drainClock(std::chrono::milliseconds stall, const std::function<bool()>& working)
      : stall_(stall), working_(working), last_(clock::now()), asked_(last_) {}
  void progress() { last_ = clock::now(); }
  bool patient() {
    auto now = clock::now();
    // Asked a few times a second (a look at the reader's process is not free), and always before
    // the patience runs out.
    if (working_ && (now - asked_ >= std::chrono::milliseconds(200) || now - last_ >= stall_)) {
      asked_ = now;
      if (working_()) last_ = now;
    }
    return now - last_ < stall_;
  }

 private:
  std::chrono::milliseconds stall_;
  const std::function<bool()>& working_;
  clock::time_point last_, asked_;
};

}  // namespace

void recFeeder::run(std::unique_ptr<recFrameSource> src, const recRegion& r, int fps) {
  SigpipeGuard guard;
  // The converted frames wait for a busy ffmpeg in about 40 MiB of slots, never fewer than two.
  size_t size = recI420Size(r.w, r.h);
  int slots = int(std::clamp<size_t>((size_t(40) << 20) / std::max<size_t>(size, 1), 2, 16));
  size_t room = (size + 4095) / 4096 * 4096;
  std::vector<std::unique_ptr<uint8_t, decltype(&std::free)>> yuv;
  for (int k = 0; k < slots; k++) {
    yuv.emplace_back(static_cast<uint8_t*>(std::aligned_alloc(4096, room)), &std::free);
    if (!yuv.back()) {
      std::lock_guard g(mu_);
      err_ = "not enough memory for the frames";
      return;
    }
  }
  recHandOver out(fd_, size, slots);
  auto done = [this](bool repeat) {
    frames_++;
    if (repeat) repeats_++;
  };
  const uint8_t* frame = nullptr;
  int last = 0;
  auto t0 = clock::now();
  auto slot = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / fps));
  // A reader that takes nothing for a minute: slots beyond that are not kept.
  size_t most = size_t(fps) * 60;
  int64_t queued = 0;
  // The first frame goes even to a segment stopped at once: one that has started holds a picture.
  while (queued == 0 || !stop_) {
    int64_t due = (clock::now() - t0) / slot + 1;
    if (queued < due) {
      // Slots gone by while the last frame was read are filled with that frame.
      for (; frame && queued < due - 1; queued++)
        if (out.waiting() < most) out.add(frame, last, true);
      // A fresh frame into a free slot; with none free (ffmpeg is behind by all of them) the last
      // frame once more.
      int s = frame ? out.freeSlot((last + 1) % slots) : 0;
      if (s >= 0) {
        auto got = src->grab();
        if (!got) {
          std::lock_guard g(mu_);
          err_ = got.error().text();
          break;
        }
        recToI420(*got, size_t(r.w) * 4, r.w, r.h, yuv[size_t(s)].get());
        frame = yuv[size_t(s)].get();
        last = s;
        out.add(frame, s, false);
      } else if (out.waiting() < most) {
        out.add(frame, last, true);
      }
      queued++;
    }
    if (!out.pump(done)) return;
    auto next = t0 + slot * queued;
    auto wait = std::clamp<clock::duration>(next - clock::now(), clock::duration(0), std::chrono::milliseconds(20));
    pollfd pf{fd_, POLLOUT, 0};
    if (out.waiting() > 0) ::poll(&pf, 1, int(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    else if (wait > clock::duration(0)) std::this_thread::sleep_for(wait);
  }
  // A source that failed ends the grabs, not the frames already on their way: they wait for the stop
  // like the others.
  while (!stop_) {
    if (!out.pump(done)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Told to stop: the frames in waiting go, and the slots stay until the reader has taken every
  // byte lent from them.
  drainClock patience(stall_, working_);
  int inPipe = -1;
  while (true) {
    int64_t sent = out.sent();
    if (!out.pump(done)) return;  // the reader has gone
    if (out.sent() != sent) patience.progress();
    int left = 0;
    if (::ioctl(fd_, FIONREAD, &left) != 0) left = 0;
    if (out.waiting() == 0 && left <= 0) return;
    if (inPipe >= 0 && left < inPipe) patience.progress();
    inPipe = left;
    if (!patience.patient()) {
      if (stall_.count() > 0) gaveUp_ = true;
      return;
    }
    pollfd pf{fd_, POLLOUT, 0};
    if (out.waiting() > 0) ::poll(&pf, 1, 20);
    else if (::poll(&pf, 1, 0) > 0 && (pf.revents & (POLLERR | POLLHUP))) return;  // the reader has gone
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace mq
