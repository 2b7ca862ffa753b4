#include "media/image_register.h"

#include <string>

#include "convcore/converter.h"
#include "media/image_convert.h"
#include "media/image_opts.h"

namespace mq {

namespace {

convRun runTo(std::string target) {
  return [target = std::move(target)](convCtx& ctx, const std::string& in, const std::string& out) {
    return convertImage(ctx.Opts, in, out, target);
  };
}

}  // namespace

// Registration step 4: every source to every other target, then to a data URI; then the GIF frames,
// and last the frames of every other source, each made straight from its pixels. The order breaks
// ties in the chain search.
void registerImageConverters() {
  for (std::string_view source : imgSources) {
    for (std::string_view target : imgTargets) {
      if (target == normExt(source)) continue;
      registerConverter(converter{.From = {std::string(source)},
                                  .To = std::string(target),
                                  .Cost = source == "svg" ? 3 : 2,
                                  .Label = imgLabel(source, target),
                                  .Run = runTo(std::string(target))});
    }
    registerConverter(converter{.From = {std::string(source)},
                                .To = "datauri",
                                .Cost = 4,
                                .Label = imgLabel(source, "datauri"),
                                .Run = runTo("datauri")});
  }
  registerConverter(converter{.From = {"gif"},
                              .To = "png-frames",
                              .Cost = 3,
                              .Label = imgLabel("gif", "png-frames"),
                              .Multi = true,
                              .Run = runTo("png-frames")});
  for (std::string_view source : imgSources) {
    if (source == "gif") continue;
    registerConverter(converter{.From = {std::string(source)},
                                .To = "png-frames",
                                .Cost = 3,
                                .Label = imgLabel(source, "png-frames"),
                                .Multi = true,
                                .Run = runTo("png-frames")});
  }
}

}  // namespace mq
