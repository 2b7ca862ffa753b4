#include "capture/recframes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "base/log.h"
#include "base/proc.h"
#include "platform/x11capture.h"
#include "platform/x11conn.h"

// Xlib last: it defines Status and Bool as macros.
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#undef Status

namespace mq {
namespace {

// One shared image for the whole segment: each frame is one request, no allocation.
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
    if (XShmQueryExtension(d)) {
      img_ = XShmCreateImage(d, vis_, DefaultDepth(d, DefaultScreen(d)), ZPixmap, nullptr, &si_, r.w, r.h);
      if (img_) {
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
    }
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
    if (img == img_ && isDirect(img) && img->bytes_per_line == r_.w * 4) {
      // The shared image is the frame itself: no copy on our side.
      frame = reinterpret_cast<uint8_t*>(img->data);
    } else {
      buf_.resize(size_t(r_.w) * r_.h * 4);
      frame = buf_.data();
      copyOut(img, frame);
    }
    if (img != img_) XDestroyImage(img);
    if (cursorOK_) drawPointer(frame);
    return frame;
  }

 private:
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
  bool cursor_ = false, cursorOK_ = false, attached_ = false;
  XConn* c_ = nullptr;
  Visual* vis_ = nullptr;
  XImage* img_ = nullptr;
  XShmSegmentInfo si_{};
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
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  // A frame in a few writes rather than in hundreds of 64 KiB pieces (the system's limit holds).
  (void)fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  std::promise<Status> opened;
  auto ready = opened.get_future();
  size_t size = size_t(r.w) * r.h * 4;
  th_ = std::thread([this, make, r, cursor, fps, size, &opened] {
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
    run(std::move(*src), size, fps);
  });
  Status st = ready.get();
  if (!st) stop();
  return st;
}

void recFeeder::stop(std::chrono::milliseconds drain) {
  stop_ = true;
  if (th_.joinable()) th_.join();
  auto until = clock::now() + drain;
  while (fd_ >= 0 && clock::now() < until) {
    int left = 0;
    if (::ioctl(fd_, FIONREAD, &left) != 0 || left <= 0) break;
    pollfd pf{fd_, POLLOUT, 0};
    if (::poll(&pf, 1, 0) > 0 && (pf.revents & (POLLERR | POLLHUP))) break;  // the reader has gone
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string recFeeder::error() const {
  std::lock_guard g(mu_);
  return err_;
}

bool recFeeder::put(const uint8_t* p, size_t n) {
  while (n > 0) {
    if (stop_) return false;
    ssize_t w = ::write(fd_, p, n);
    if (w > 0) {
      p += w;
      n -= size_t(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      pollfd pf{fd_, POLLOUT, 0};
      ::poll(&pf, 1, 50);
      continue;
    }
    return false;  // the reader has gone
  }
  return true;
}

void recFeeder::run(std::unique_ptr<recFrameSource> src, size_t size, int fps) {
  SigpipeGuard guard;
  const uint8_t* frame = nullptr;
  auto t0 = clock::now();
  auto slot = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / fps));
  int64_t written = 0;
  while (!stop_) {
    // Slots gone by while the last frame was read or written are filled with that frame.
    int64_t due = (clock::now() - t0) / slot;
    if (frame) {
      while (written < due && !stop_) {
        if (!put(frame, size)) return;
        written++;
        repeats_++;
        frames_++;
      }
    }
    if (stop_) break;
    auto got = src->grab();
    if (!got) {
      std::lock_guard g(mu_);
      err_ = got.error().text();
      return;
    }
    frame = *got;
    if (!put(frame, size)) return;
    written++;
    frames_++;
    auto next = t0 + slot * written;
    while (!stop_ && clock::now() < next)
      std::this_thread::sleep_for(std::min<clock::duration>(next - clock::now(), std::chrono::milliseconds(20)));
  }
}

}  // namespace mq
