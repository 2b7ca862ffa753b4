#include "platform/pulse.h"

#include <string_view>

#include "modules/sound.h"

namespace mq {

namespace {

using clk = std::chrono::steady_clock;

// The library's table, once client::create has loaded it.
const mqSoundModule& pa() { return **soundModule(); }

// A client loop of our own on the calling thread: the asynchronous API without a thread of the
// library's, so that nothing ever blocks longer than we allow.
struct client {
  pa_mainloop* ml = nullptr;
  pa_context* ctx = nullptr;
  bool late = false;  // a wait ran out of time: that is the error, whatever the context says

  ~client() {
    if (ctx) {
      pa().context_disconnect(ctx);
      pa().context_unref(ctx);
    }
    if (ml) pa().mainloop_free(ml);
  }

  std::string why() const {
    if (late) return pa().strerror(PA_ERR_TIMEOUT);
    return ctx ? pa().strerror(pa().context_errno(ctx)) : pa().strerror(PA_ERR_INTERNAL);
  }

  Status create() {
    if (auto m = soundModule(); !m) return fail(m.error());
    ml = pa().mainloop_new();
    if (!ml) return fail(pa().strerror(PA_ERR_INTERNAL));
    ctx = pa().context_new(pa().mainloop_get_api(ml), "Marrowquill");
    if (!ctx) return fail(pa().strerror(PA_ERR_INTERNAL));
    return {};
  }

  // Runs the loop until done() or the deadline; false on the deadline or a loop failure.
  template <class F>
  bool runUntil(F done, clk::time_point deadline) {
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clk::now()).count();
      if (left <= 0) {
        late = true;
        return false;
      }
      if (pa().mainloop_prepare(ml, int(std::min<long long>(left, 100000))) < 0) return false;
      if (pa().mainloop_poll(ml) < 0) return false;
      if (pa().mainloop_dispatch(ml) < 0) return false;
    }
    return true;
  }

  Status connect(std::chrono::milliseconds limit) {
    // Never start a server of our own: the desktop runs one or there is none.
    if (pa().context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return fail(why());
    auto deadline = clk::now() + limit;
    pa_context_state_t st = PA_CONTEXT_UNCONNECTED;
    bool ok = runUntil([&] {
      st = pa().context_get_state(ctx);
      return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    }, deadline);
    if (st == PA_CONTEXT_READY) return {};
    if (!ok && PA_CONTEXT_IS_GOOD(st)) return fail(pa().strerror(PA_ERR_TIMEOUT));
    return fail(why());
  }

  // Waits for an operation of the context; false when it failed or ran out of time.
  bool finish(pa_operation* op, std::chrono::milliseconds limit) {
    if (!op) return false;
    bool ok = runUntil([&] { return pa().operation_get_state(op) != PA_OPERATION_RUNNING; }, clk::now() + limit);
    ok = ok && pa().operation_get_state(op) == PA_OPERATION_DONE;
    if (!ok) pa().operation_cancel(op);
    pa().operation_unref(op);
    return ok;
  }

  // The server's default sink and source names ("" when it has none).
  Result<std::pair<std::string, std::string>> defaults(std::chrono::milliseconds limit) {
    std::pair<std::string, std::string> names;
    bool got = false;
    auto cb = [](pa_context*, const pa_server_info* i, void* ud) {
      auto* me = static_cast<std::pair<std::pair<std::string, std::string>*, bool*>*>(ud);
      if (i) {
        if (i->default_sink_name) me->first->first = i->default_sink_name;
        if (i->default_source_name) me->first->second = i->default_source_name;
      }
      *me->second = i != nullptr;
    };
    std::pair<std::pair<std::string, std::string>*, bool*> ud{&names, &got};
    if (!finish(pa().context_get_server_info(ctx, cb, &ud), limit) || !got) return fail(why());
    return names;
  }
};

pulseFormat reduce(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_S16LE: return pulseFormat::s16le;
    case PA_SAMPLE_S32LE: return pulseFormat::s32le;
    default: return pulseFormat::f32le;
  }
}

pa_sample_format_t native(pulseFormat f) {
  switch (f) {
    case pulseFormat::s16le: return PA_SAMPLE_S16LE;
    case pulseFormat::s32le: return PA_SAMPLE_S32LE;
    case pulseFormat::f32le: break;
  }
  return PA_SAMPLE_FLOAT32LE;
}

// A step asked for before its turn (the module may not even be loaded then).
std::string badState() {
  auto m = soundModule();
  return m ? (*m)->strerror(PA_ERR_BADSTATE) : m.error().text();
}

}  // namespace

Result<std::vector<pulseSource>> pulseSources(std::chrono::milliseconds limit) {
  auto deadline = clk::now() + limit;
  auto left = [&] { return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clk::now()),
                                    std::chrono::milliseconds(1)); };
  client c;
  if (auto s = c.create(); !s) return fail(s.error());
  if (auto s = c.connect(left()); !s) return fail(s.error());
  auto names = c.defaults(left());
  if (!names) return fail(names.error());
  struct acc {
    std::vector<pulseSource> list;
    bool ended = false;
  } a;
  auto cb = [](pa_context*, const pa_source_info* i, int eol, void* ud) {
    auto* a = static_cast<acc*>(ud);
    if (eol != 0) {
      a->ended = eol > 0;
      return;
    }
    if (!i || i->monitor_of_sink != PA_INVALID_INDEX) return;
    a->list.push_back({i->name ? i->name : "", i->description && *i->description ? i->description : (i->name ? i->name : "")});
  };
  if (!c.finish(pa().context_get_source_info_list(c.ctx, cb, &a), left()) || !a.ended) return fail(c.why());
  std::vector<pulseSource> out;
  for (auto& s : a.list)
    if (s.name == names->second) out.push_back(s);
  for (auto& s : a.list)
    if (s.name != names->second) out.push_back(s);
  return out;
}

struct pulseMonitor::impl {
  client c;
  pa_stream* st = nullptr;

  ~impl() {
    if (st) {
      pa().stream_disconnect(st);
      pa().stream_unref(st);
    }
  }

  Status streamError() const {
    auto s = st ? pa().stream_get_state(st) : PA_STREAM_FAILED;
    if (!PA_STREAM_IS_GOOD(s)) return fail(c.why());
    auto cs = pa().context_get_state(c.ctx);
    if (!PA_CONTEXT_IS_GOOD(cs)) return fail(c.why());
    return {};
  }
};

pulseMonitor::pulseMonitor() : p_(std::make_unique<impl>()) {}
pulseMonitor::~pulseMonitor() = default;

Status pulseMonitor::create() { return p_->c.create(); }

Status pulseMonitor::connect(std::chrono::milliseconds limit) { return p_->c.connect(limit); }

Result<std::optional<pulseSpec>> pulseMonitor::monitorSpec() {
  auto& c = p_->c;
  auto names = c.defaults(std::chrono::seconds(5));
  if (!names) return fail(names.error());
  if (names->first.empty()) return std::optional<pulseSpec>{};
  struct acc {
    pa_sample_spec spec{};
    bool found = false, ended = false;
  } a;
  auto cb = [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
    auto* a = static_cast<acc*>(ud);
    if (eol != 0) {
      a->ended = true;
      return;
    }
    if (i) {
      a->spec = i->sample_spec;
      a->found = true;
    }
  };
  bool ok = c.finish(pa().context_get_sink_info_by_name(c.ctx, names->first.c_str(), cb, &a), std::chrono::seconds(5));
  // The default sink can vanish between the two questions: that is no sink either.
  if (!a.found) {
    if (pa().context_errno(c.ctx) == PA_ERR_NOENTITY) return std::optional<pulseSpec>{};
    if (!ok) return fail(c.why());
    return std::optional<pulseSpec>{};
  }
  if (!pa().sample_spec_valid(&a.spec)) return fail(pa().strerror(PA_ERR_INVALID));
  return std::optional<pulseSpec>{pulseSpec{reduce(a.spec.format), a.spec.rate, a.spec.channels}};
}

Status pulseMonitor::open(const pulseSpec& spec, bool& streamStep) {
  auto& c = p_->c;
  pa_sample_spec ss{native(spec.format), spec.rate, uint8_t(spec.channels)};
  streamStep = true;
  p_->st = pa().stream_new(c.ctx, "Recording the computer's sound", &ss, nullptr);
  if (!p_->st) return fail(c.why());
  streamStep = false;
  // Pieces of 10 ms, with the device's latency brought down to match, so that the sound arrives
  // about when it plays; at most 2 s are held for us.
  pa_buffer_attr attr{};
  attr.maxlength = uint32_t(pa().usec_to_bytes(2 * PA_USEC_PER_SEC, &ss));
  attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
  attr.fragsize = uint32_t(pa().usec_to_bytes(10 * PA_USEC_PER_MSEC, &ss));
  auto flags = pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
  if (pa().stream_connect_record(p_->st, "@DEFAULT_MONITOR@", &attr, flags) < 0) return fail(c.why());
  pa_stream_state_t s = PA_STREAM_UNCONNECTED;
  bool ok = c.runUntil([&] {
    s = pa().stream_get_state(p_->st);
    return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
  }, clk::now() + std::chrono::seconds(5));
  if (s == PA_STREAM_READY) return {};
  if (!ok && PA_STREAM_IS_GOOD(s)) return fail(pa().strerror(PA_ERR_TIMEOUT));
  return fail(c.why());
}

Status pulseMonitor::start() {
  auto& c = p_->c;
  if (!p_->st) return fail(badState());
  if (!c.finish(pa().stream_cork(p_->st, 0, nullptr, nullptr), std::chrono::seconds(5))) return fail(c.why());
  return {};
}

Status pulseMonitor::poll(const std::function<Status(const void*, size_t)>& take) {
  auto& c = p_->c;
  if (!p_->st) return fail(badState());
  // Everything that is ready, without waiting; a bounded number of rounds keeps a flood from
  // holding the caller.
  for (int i = 0; i < 64; i++) {
    int n = pa().mainloop_iterate(c.ml, 0, nullptr);
    if (n < 0) return fail(c.why());
    if (n == 0) break;
  }
  if (auto e = p_->streamError(); !e) return e;
  while (pa().stream_readable_size(p_->st) > 0) {
    const void* data = nullptr;
    size_t n = 0;
    if (pa().stream_peek(p_->st, &data, &n) < 0) return fail(c.why());
    if (n == 0) break;
    Status t = take(data, n);
    pa().stream_drop(p_->st);
    if (!t) return t;
  }
  return {};
}

}  // namespace mq
