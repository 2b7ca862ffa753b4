/*
 * Pins ffmpeg command lines word for word: the builders of ffm_args.h get a made-up probe and
 * options, and the list they return is joined with spaces and compared with the expected text. The
 * small functions at the top make those inputs: opts turns key and value pairs into convOpts,
 * while audio, surround, tracks and movie fill an ffmInfo as a probe would. Larger groups of cases
 * are tables of rows walked by one loop, so a new case is usually one more row. As the joined text
 * is compared, a change in argument order alone also fails a test.
 */
#include "convert/ffm_args.h"

#include <gtest/gtest.h>

#include "base/str.h"

namespace mq {
namespace {

// Pairs a key with its value, so that a braced list such as {{"fps", num(25)}} can be handed
// straight to opts.
struct opt {
  const char* key;
  optValue value;
};
// Sets the kind together with the one member that belongs to it. The other members keep their
// defaults, as they do in text and yes below.
optValue num(double v) { return {.kind = optValue::Number, .number = v}; }
optValue text(const char* v) { return {.kind = optValue::Text, .text = v}; }
optValue yes() { return {.kind = optValue::Boolean, .boolean = true}; }

// Sets the pairs in list order. An option that a row leaves out stays unset, which is how the rows
// test defaults apart from values asked for.
convOpts opts(std::initializer_list<opt> list) {
  convOpts o;
  for (const auto& x : list) o.set(x.key, x.value);
  return o;
}

// Leaves ACodecs and AChannels empty, so the builder knows the first track only and the expected
// lines have a plain "-c:a" without a stream index. Bits decides the PCM depth: flac with 24 goes
// to wav as pcm_s24le, with 16 as pcm_s16le.
ffmInfo audio(const char* codec, int bits = 16, double duration = 10) {
  return {.Duration = duration, .HasAudio = true, .ACodec = codec, .Bits = bits};
}
// Here the codec of each stream is listed as well. The first entry of streams has to equal codec,
// as both describe the first track.
ffmInfo audio(const char* codec, std::vector<std::string> streams) {
  return {.Duration = 10, .HasAudio = true, .ACodec = codec, .ACodecs = std::move(streams), .Bits = 16};
}
// Six channels are given both for the first track and in the list per track, so the two agree as
// they would in a real probe.
ffmInfo surround(const char* codec) {
  return {.Duration = 10, .HasAudio = true, .ACodec = codec, .ACodecs = {codec}, .AChannels = {6}, .Bits = 16,
          .Channels = 6};
}
// A film with every audio track and subtitle stream of ffprobe's listing.
ffmInfo tracks(const char* vcodec, std::vector<std::string> audio, std::vector<std::string> subs, int channels = 2) {
  // The audio list is copied into ACodecs, not moved, because its size is still needed below. The
  // subtitle list is moved, as nothing reads it afterwards.
  ffmInfo i = {.Duration = 10, .HasVideo = true, .HasAudio = !audio.empty(), .VCodec = vcodec,
               .ACodec = audio.empty() ? "" : audio[0], .ACodecs = audio, .SCodecs = std::move(subs),
               .Width = 1920, .Height = 1080, .Channels = channels};
  // Gives each audio track the same count: two tracks with channels 6 make {6, 6}. The list has to
  // stay as long as ACodecs, since the two are matched by position.
  i.AChannels.assign(audio.size(), channels);
  return i;
}
// The width follows from the height at 16:9 in whole numbers: 1080 gives 1920, and 0 gives 0,
// which stands for an unknown size. HasAudio comes from whether acodec has a first character. The
// track lists stay empty, so the rows expect the single map 0:a:0.
ffmInfo movie(const char* vcodec, const char* acodec, int height = 1080, double duration = 10) {
  return {.Duration = duration, .HasVideo = true, .HasAudio = *acodec != 0, .VCodec = vcodec, .ACodec = acodec,
          .Width = height * 16 / 9, .Height = height};
}

// The part after the fixed head of an audio command line ("-i in -vn -map 0:a:0 -map_metadata 0").
std::string audioTail(std::string_view target, const convOpts& o, const ffmInfo& p) {
  // Checks the fixed head and the output path here, and returns only the codec arguments between
  // them for the table to compare. It suits options without a start or duration: those put "-ss"
  // before "-i" and "-t" after the input, so the head would no longer match.
  ffmArgs a = ffmAudioArgs("/in", "/out", target, o, p);
  // Matroska takes every audio stream.
  ffmArgs head{"-i", "/in", "-vn", "-map", target == "mka" ? "0:a" : "0:a:0", "-map_metadata", "0"};
  // EXPECT lets the test go on after a mismatch, and the joined line is printed because std::equal
  // alone would not show what differed.
  EXPECT_TRUE(std::equal(head.begin(), head.end(), a.begin())) << join(a, " ");
  EXPECT_EQ(a.back(), "/out");
  // Drops the seven head arguments and the output path at the end, so a copied mp3 leaves just
  // "-c:a copy".
  return join(ffmArgs(a.begin() + static_cast<long>(head.size()), a.end() - 1), " ");
}

// A source that fits its target is copied until an option asks for a change. Quality is turned
// into each encoder's own scale: for LAME, where lower is better, 100 gives 0 and 50 gives 5,
// while for Vorbis 100 gives 10. WAV takes little-endian PCM and AIFF big-endian, so pcm_s32be to
// wav becomes pcm_s32le, with depth and float kept.
TEST(FfmArgs, Audio) {
  struct row {
    const char* name;
    const char* target;
    // With several streams of which one does not fit, each gets its own indexed codec: {"aac",
    // "wmapro", "opus"} into mka gives copy, flac, copy. When all of them fit, one "-c:a copy"
    // covers the lot.
    ffmInfo probe;
    // A format's limits win over what is asked for: amr stays at 8000 Hz, one channel and 12.2k
    // although the row asks for 44100, 2 and 64, and wma gets two channels although six are asked
    // for.
    convOpts o;
    const char* want;
  } rows[] = {
      {"mp3 to mp3 is copied", "mp3", audio("mp3"), {}, "-c:a copy"},
      {"a bit rate re-encodes", "mp3", audio("mp3"), opts({{"bitrate", num(192)}}), "-c:a libmp3lame -b:a 192k"},
      {"a bit rate text stays", "mp3", audio("mp3"), opts({{"bitrate", text(" 256000 ")}}), "-c:a libmp3lame -b:a 256000k"},
      {"a bit rate word stays", "mp3", audio("flac"), opts({{"bitrate", text("2M")}}), "-c:a libmp3lame -b:a 2M"},
      {"mp3 quality 100", "mp3", audio("flac"), opts({{"quality", num(100)}}), "-c:a libmp3lame -q:a 0"},
      {"mp3 quality 50", "mp3", audio("flac"), opts({{"quality", num(50)}}), "-c:a libmp3lame -q:a 5"},
      {"mp3 quality 200 counts as 100", "mp3", audio("flac"), opts({{"quality", num(200)}}), "-c:a libmp3lame -q:a 0"},
      {"mp3 without quality", "mp3", audio("flac"), {}, "-c:a libmp3lame -q:a 2"},
      {"ogg without either", "ogg", audio("flac"), {}, "-c:a libvorbis -q:a 5"},
      {"ogg quality 100", "ogg", audio("flac"), opts({{"quality", num(100)}}), "-c:a libvorbis -q:a 10"},
      {"flac 24-bit to wav", "wav", audio("flac", 24), {}, "-c:a pcm_s24le"},
      {"flac 16-bit to wav", "wav", audio("flac", 16), {}, "-c:a pcm_s16le"},
      {"pcm_s24le audio to wav is copied", "wav", audio("pcm_s24le", 24), {}, "-c:a copy"},
      {"pcm_f32le to wav at a sample rate stays float", "wav", audio("pcm_f32le", 32), opts({{"samplerate", num(48000)}}),
       "-c:a pcm_f32le -ar 48000"},
      {"aac to mka is copied", "mka", audio("aac"), {}, "-c:a copy"},
      {"opus to mka is copied", "mka", audio("opus"), {}, "-c:a copy"},
      {"wmapro to mka becomes flac", "mka", audio("wmapro"), {}, "-c:a flac"},
      {"aac to mka with channels lets ffmpeg pick", "mka", audio("aac"), opts({{"channels", num(1)}}), "-ac 1"},
      {"every stream Matroska takes is copied", "mka", audio("aac", {"aac", "vorbis", "opus"}), {}, "-c:a copy"},
      {"a stream it does not take becomes flac", "mka", audio("aac", {"aac", "wmapro", "opus"}), {},
       "-c:a:0 copy -c:a:1 flac -c:a:2 copy"},
      {"amr ignores rate and channels", "amr", audio("flac"),
       opts({{"samplerate", num(44100)}, {"channels", num(2)}, {"bitrate", num(64)}}),
       "-c:a libopencore_amrnb -ar 8000 -ac 1 -b:a 12.2k"},
      {"aac default rate", "aac", audio("mp3"), {}, "-c:a aac -b:a 192k"},
      {"m4a takes aac unchanged", "m4a", audio("aac"), {}, "-c:a copy"},
      {"wma default rate", "wma", audio("mp3"), {}, "-c:a wmav2 -b:a 192k"},
      {"opus default rate", "opus", audio("mp3"), {}, "-c:a libopus -b:a 128k"},
      {"ac3 default rate", "ac3", audio("mp3"), {}, "-c:a ac3 -b:a 384k"},
      {"aiff from wav", "aiff", audio("pcm_s16le"), {}, "-c:a pcm_s16be"},
      {"24-bit sound to aiff stays 24-bit", "aiff", audio("pcm_s24le", 24), {}, "-c:a pcm_s24be"},
      {"32-bit flac to aiff stays 32-bit", "aiff", audio("flac", 32), {}, "-c:a pcm_s32be"},
      {"24-bit aiff to aiff is copied", "aiff", audio("pcm_s24be", 24), {}, "-c:a copy"},
      {"32-bit aiff to wav stays 32-bit", "wav", audio("pcm_s32be", 32), {}, "-c:a pcm_s32le"},
      {"float wav to aiff stays float", "aiff", audio("pcm_f32le", 32), {}, "-c:a pcm_f32be"},
      {"double wav to aiff stays double", "aiff", audio("pcm_f64le", 64), {}, "-c:a pcm_f64be"},
      {"float aiff to wav stays float", "wav", audio("pcm_f32be", 32), {}, "-c:a pcm_f32le"},
      {"float aiff to aiff is copied", "aiff", audio("pcm_f32be", 32), {}, "-c:a copy"},
      {"32-bit wav to mka is copied", "mka", audio("pcm_s32le", 32), {}, "-c:a copy"},
      {"float wav to mka is copied", "mka", audio("pcm_f32le", 32), {}, "-c:a copy"},
      {"big-endian float to mka stays float", "mka", audio("pcm_f32be", 32), {}, "-c:a pcm_f32le"},
      {"a float stream Matroska does not take stays float", "mka", audio("aac", {"aac", "pcm_f64be"}), {},
       "-c:a:0 copy -c:a:1 pcm_f64le"},
      {"5.1 to wma is mixed down to stereo", "wma", surround("flac"), {}, "-c:a wmav2 -b:a 192k -ac 2"},
      {"5.1 to wma asked for six channels still gets two", "wma", surround("flac"), opts({{"channels", num(6)}}),
       "-c:a wmav2 -b:a 192k -ac 2"},
      {"5.1 to ac3 keeps its channels", "ac3", surround("flac"), {}, "-c:a ac3 -b:a 384k"},
      {"flac to flac with a sample rate", "flac", audio("flac"), opts({{"samplerate", num(22050)}, {"channels", num(1)}}),
       "-c:a flac -ar 22050 -ac 1"},
  };
  // The row's name is printed on failure, since every row fails at the same place in the source.
  for (auto& r : rows) EXPECT_EQ(audioTail(r.target, r.o, r.probe), r.want) << r.name;
}

// "-ss" stands before "-i", so ffmpeg seeks in the input, and "-t" after it limits the output. A
// trim alone does not force a re-encoding: the mp3 is still copied.
TEST(FfmArgs, Trims) {
  // Starts at 60 seconds and lasts 30. The same options are tried below on sources of 600, 20 and
  // 0 seconds.
  convOpts o = opts({{"start", text("1:00")}, {"duration", num(30)}});
  ffmArgs a = ffmAudioArgs("/in", "/o.mp3", "mp3", o, audio("mp3", 16, 600));
  EXPECT_EQ(join(a, " "), "-ss 1:00 -i /in -t 30 -vn -map 0:a:0 -map_metadata 0 -c:a copy /o.mp3");
  // After the start 540 of the 600 seconds remain, so the cut of 30 is the shorter and wins.
  EXPECT_EQ(ffmDuration(audio("mp3", 16, 600), o), 30);
  EXPECT_EQ(ffmDuration(audio("mp3", 16, 20), o), 30);  // started past the end: the cut still bounds it
  // Without a cut only the rest of the source counts. 20 - 60 would be negative, so the result is
  // held at 0.
  EXPECT_EQ(ffmDuration(audio("mp3", 16, 20), opts({{"start", text("60")}})), 0);
  // A source duration of 0 means that it is not known, which leaves the cut as the only figure to
  // go by.
  EXPECT_EQ(ffmDuration(audio("mp3", 16, 0), o), 30);
  // With a start and no cut the rest of the source is the answer: 90 - 30 = 60.
  EXPECT_EQ(ffmDuration(audio("mp3", 16, 90), opts({{"start", text("30")}})), 60);
  // Nothing that is no positive time reaches ffmpeg.
  convOpts bad = opts({{"start", text("-5")}, {"duration", text("0")}});
  EXPECT_TRUE(ffmTrimIn(bad).empty());
  EXPECT_TRUE(ffmTrimOut(bad).empty());
  EXPECT_TRUE(ffmTrimIn(opts({{"start", text("x")}})).empty());
}

// A bare number is taken as kilobits and gets a "k", fractions included, while a text that has its
// unit keeps it and only loses the blanks around it. Blank text gives no rate at all.
TEST(FfmArgs, Readers) {
  EXPECT_EQ(ffmBitrate(""), "");
  EXPECT_EQ(ffmBitrate("   "), "");
  EXPECT_EQ(ffmBitrate("128"), "128k");
  EXPECT_EQ(ffmBitrate("12.2"), "12.2k");
  EXPECT_EQ(ffmBitrate(" 320k "), "320k");
  // -1 says that neither crf nor quality was given, and ffmH264Args then uses the encoder's
  // default, 23 for libx264.
  EXPECT_EQ(ffmCRF({}), -1);
  EXPECT_EQ(ffmCRF(opts({{"crf", num(60)}})), 51);
  // 0 is a valid CRF, so a caller has to test for a negative value and not for zero to learn
  // whether one was given.
  EXPECT_EQ(ffmCRF(opts({{"crf", num(0)}})), 0);
  // Quality runs against the CRF: 100 gives 16, the finest it reaches, and 1 gives 51, the
  // coarsest. Values above 100 count as 100.
  EXPECT_EQ(ffmCRF(opts({{"quality", num(100)}})), 16);
  EXPECT_EQ(ffmCRF(opts({{"quality", num(1)}})), 51);
  EXPECT_EQ(ffmCRF(opts({{"quality", num(200)}})), 16);
  // An explicit crf wins over quality: 28 is returned, not the 16 that quality 100 would give.
  EXPECT_EQ(ffmCRF(opts({{"crf", num(28)}, {"quality", num(100)}})), 28);
}

// A bit rate replaces the constant quality, so 18 with 2000k leaves no trace of the 18. Otherwise
// the CRF is carried over to each encoder's own scale. For mpeg4 and wmv2 -1 gives 8, 0 gives 2
// and 51 gives 17. The scale of h264_mf runs the other way, higher being better: -1 gives 54 and
// 40 gives 30.
TEST(FfmArgs, VideoEncoders) {
  struct row {
    const char* enc;
    // -1 stands for no CRF given, as ffmCRF returns it.
    int crf;
    const char* rate;
    const char* want;
  } rows[] = {
      {"libx264", -1, "", "-c:v libx264 -crf 23 -preset medium -pix_fmt yuv420p"},
      {"libx264", 18, "", "-c:v libx264 -crf 18 -preset medium -pix_fmt yuv420p"},
      {"libx264", 18, "2000k", "-c:v libx264 -b:v 2000k -pix_fmt yuv420p"},
      {"mpeg4", 18, "2000k", "-c:v mpeg4 -b:v 2000k"},
      {"flv1", -1, "900k", "-c:v flv1 -b:v 900k"},
      {"wmv2", -1, "900k", "-c:v wmv2 -b:v 900k -pix_fmt yuv420p"},
      {"h264_nvenc", -1, "", "-c:v h264_nvenc -preset p5 -rc vbr -cq 23 -b:v 0 -pix_fmt yuv420p"},
      {"h264_qsv", 20, "", "-c:v h264_qsv -global_quality 20 -preset medium"},
      {"h264_amf", 20, "", "-c:v h264_amf -rc cqp -qp_i 20 -qp_p 20 -pix_fmt yuv420p"},
      {"h264_mf", -1, "", "-c:v h264_mf -rate_control quality -quality 54 -pix_fmt yuv420p"},
      {"h264_mf", 40, "", "-c:v h264_mf -rate_control quality -quality 30 -pix_fmt yuv420p"},
      {"mpeg4", -1, "", "-c:v mpeg4 -q:v 8"},
      {"mpeg4", 0, "", "-c:v mpeg4 -q:v 2"},
      {"wmv2", 51, "", "-c:v wmv2 -q:v 17"},
  };
  for (auto& r : rows) EXPECT_EQ(join(ffmH264Args(r.enc, r.crf, r.rate), " "), r.want) << r.enc << " " << r.crf;
}

// Video is copied if the target takes the codec and nothing asks for a change: maxheight 720
// re-encodes a source of 1080 lines, 2160 does not. In scale=-2:min(ih\,720) the -2 keeps the
// width in proportion and even, and the backslash stops the comma from ending the filter. Without
// maxheight a re-encoding rounds both sides down to even numbers, 1081 to 1080, because yuv420p
// halves the colour planes in both directions.
TEST(FfmArgs, Video) {
  struct row {
    const char* name;
    // The container adds its own arguments. The mp4, mov, m4v and 3gp rows end in "+faststart",
    // which puts the index at the front of the file. Copied hevc in mp4 is tagged hvc1, and copied
    // h264 in avi goes through a filter that rewrites it with start codes.
    const char* target;
    // Probes from tracks name each stream, so codecs are set by index. Maps count input streams
    // and codecs count output streams: in the mp4 row subtitles 0 and 2 are mapped, the picture
    // subtitle between them is left out, and their codecs are set as s:0 and s:1.
    ffmInfo probe;
    // Sound and picture are decided apart. abitrate re-encodes the sound while the picture is
    // copied, bitrate goes to the picture, and mute replaces the audio map and codec with "-an".
    convOpts o;
    // The H.264 encoder the caller found. In the rows without one, mp4 falls back to mpeg4 and flv
    // to flv1, while webm and wmv have encoders of their own.
    const char* h264;
    const char* want;  // between the input and the output
  } rows[] = {
      {"h264 mp4 to mkv copies both", "mkv", movie("h264", "aac"), {}, "libx264",
       "-map 0:v:0 -map 0:a:0 -map_metadata 0 -c:v copy -c:a copy"},
      {"maxheight below the source scales", "mkv", movie("h264", "aac", 1080), opts({{"maxheight", num(720)}}), "libx264",
       "-map 0:v:0 -map 0:a:0 -map_metadata 0 -c:v libx264 -crf 23 -preset medium -pix_fmt yuv420p "
       "-vf scale=-2:min(ih\\,720) -c:a copy"},
      {"maxheight above the source copies", "mkv", movie("h264", "aac", 1080), opts({{"maxheight", num(2160)}}), "libx264",
       "-map 0:v:0 -map 0:a:0 -map_metadata 0 -c:v copy -c:a copy"},
      {"hevc to mp4 is tagged hvc1", "mp4", movie("hevc", "aac"), {}, "libx264",
       "-map 0:v:0 -map 0:a:0 -map_metadata 0 -c:v copy -tag:v hvc1 -c:a copy -movflags +faststart"},
      {"hevc to avi re-encodes", "avi", movie("hevc", "aac"), {}, "libx264",
       "-map 0:v:0 -map 0:a:0 -map_metadata 0 -c:v libx264 -crf 23 -preset medium -pix_fmt yuv420p "
       "-vf scale=trunc(iw/2)*2:trunc(ih/2)*2 -c:a copy"},
      {"h264 to avi is copied as a byte stream", "avi", movie("h264", "aac"), {}, "libx264",
       "-map 0:v:0 -map 0:a:0 -map_metadata 0 -c:v copy -bsf:v h264_mp4toannexb -c:a copy"},
      {"mp3 sound to m4v becomes aac", "m4v", movie("mpeg4", "mp3"), {}, "libx264",
       "-map 0:v:0 -map 0:a:0 -map_metadata 0 -c:v copy -c:a aac -b:a 160k -movflags +faststart"},
      {"gif always re-encodes", "mp4", movie("gif", ""), {}, "libx264",
       "-map 0:v:0 -map_metadata 0 -c:v libx264 -crf 23 -preset medium -pix_fmt yuv420p "
       "-vf scale=trunc(iw/2)*2:trunc(ih/2)*2 -an -movflags +faststart"},
      {"no h264 encoder falls back to mpeg4", "mp4", movie("vp9", "opus"), {}, "",
       "-map 0:v:0 -map 0:a:0 -map_metadata 0 -c:v mpeg4 -q:v 8 -vf scale=trunc(iw/2)*2:trunc(ih/2)*2 "
       "-c:a aac -b:a 160k -movflags +faststart"},
      {"flv falls back to flv1", "flv", movie("vp9", "opus"), {}, "",
       "-map 0:v:0 -map 0:a:0 -map_metadata 0 -c:v flv1 -q:v 8 -vf scale=trunc(iw/2)*2:trunc(ih/2)*2 -c:a aac -b:a 160k"},
      {"webm crf 0", "webm", movie("h264", "aac"), opts({{"crf", num(0)}}), "",
       "-map 0:v:0 -map 0:a:0 -map_metadata 0 -c:v libvpx-vp9 -crf 8 -b:v 0 -row-mt 1 -deadline good -cpu-used 4 "
       "-pix_fmt yuv420p -vf scale=trunc(iw/2)*2:trunc(ih/2)*2 -c:a libopus -b:a 128k"},
      {"webm default and a video bit rate", "webm", movie("h264", "aac"), opts({{"bitrate", num(1500)}}), "",
       "-map 0:v:0 -map 0:a:0 -map_metadata 0 -c:v libvpx-vp9 -b:v 1500k -row-mt 1 -deadline good -cpu-used 4 "
       "-pix_fmt yuv420p -vf scale=trunc(iw/2)*2:trunc(ih/2)*2 -c:a libopus -b:a 128k"},
      {"vp9 webm to webm copies", "webm", movie("vp9", "opus"), {}, "", "-map 0:v:0 -map 0:a:0 -map_metadata 0 -c:v copy -c:a copy"},
      {"wmv takes wmv2", "wmv", movie("h264", "aac"), {}, "",
       "-map 0:v:0 -map 0:a:0 -map_metadata 0 -c:v wmv2 -q:v 8 -vf scale=trunc(iw/2)*2:trunc(ih/2)*2 -c:a wmav2 -b:a 160k"},
      {"mute drops the audio", "mkv", movie("h264", "aac"), opts({{"mute", yes()}}), "libx264",
       "-map 0:v:0 -map_metadata 0 -c:v copy -an"},
      {"an audio bit rate re-encodes the audio only", "mov", movie("h264", "aac"), opts({{"abitrate", num(96)}}), "libx264",
       "-map 0:v:0 -map 0:a:0 -map_metadata 0 -c:v copy -c:a aac -b:a 96k -movflags +faststart"},
      {"fps re-encodes with both filters", "ts", movie("h264", "mp2"), opts({{"fps", num(25)}, {"maxheight", num(480)}}), "libx264",
       "-map 0:v:0 -map 0:a:0 -map_metadata 0 -c:v libx264 -crf 23 -preset medium -pix_fmt yuv420p "
       "-vf scale=-2:min(ih\\,480),fps=25 -c:a copy"},
      {"unknown height with maxheight scales", "3gp", movie("h264", "aac", 0), opts({{"maxheight", num(240)}}), "libx264",
       "-map 0:v:0 -map 0:a:0 -map_metadata 0 -c:v libx264 -crf 23 -preset medium -pix_fmt yuv420p "
       "-vf scale=-2:min(ih\\,240) -c:a copy -movflags +faststart"},
      {"crf 60 counts as 51", "m4v", movie("h264", "aac"), opts({{"crf", num(60)}}), "libx264",
       "-map 0:v:0 -map 0:a:0 -map_metadata 0 -c:v libx264 -crf 51 -preset medium -pix_fmt yuv420p "
       "-vf scale=trunc(iw/2)*2:trunc(ih/2)*2 -c:a copy -movflags +faststart"},
      {"every audio track and the text subtitles go into mp4", "mp4",
       tracks("h264", {"aac", "opus"}, {"subrip", "hdmv_pgs_subtitle", "ass"}), {}, "libx264",
       "-map 0:v:0 -map 0:a -map 0:s:0 -map 0:s:2 -map_metadata 0 -c:v copy -c:a:0 copy -c:a:1 aac -b:a:1 160k "
       "-c:s:0 mov_text -c:s:1 mov_text -movflags +faststart"},
      {"matroska keeps every stream as it is", "mkv", tracks("h264", {"aac", "opus"}, {"mov_text", "hdmv_pgs_subtitle"}),
       {}, "libx264",
       "-map 0:v:0 -map 0:a -map 0:s:0 -map 0:s:1 -map_metadata 0 -c:v copy -c:a:0 copy -c:a:1 copy -c:s:0 ass "
       "-c:s:1 copy"},
      {"webm makes its tracks opus and its subtitles webvtt", "webm", tracks("vp9", {"aac", "opus"}, {"ass"}), {}, "",
       "-map 0:v:0 -map 0:a -map 0:s:0 -map_metadata 0 -c:v copy -c:a:0 libopus -b:a:0 128k -c:a:1 copy -c:s:0 webvtt"},
      {"avi and ts keep every track and no subtitles", "ts", tracks("h264", {"aac", "opus"}, {"subrip"}), {}, "libx264",
       "-map 0:v:0 -map 0:a -map_metadata 0 -c:v copy -c:a:0 copy -c:a:1 aac -b:a:1 160k"},
      {"flv holds one audio track", "flv", tracks("h264", {"aac", "mp3"}, {"subrip"}), {}, "libx264",
       "-map 0:v:0 -map 0:a:0 -map_metadata 0 -c:v copy -c:a copy"},
      {"5.1 into wmv is mixed down to stereo", "wmv", tracks("h264", {"aac"}, {}, 6), {}, "",
       "-map 0:v:0 -map 0:a:0 -map_metadata 0 -c:v wmv2 -q:v 8 -vf scale=trunc(iw/2)*2:trunc(ih/2)*2 -c:a wmav2 -b:a "
       "160k -ac:a:0 2"},
  };
  for (auto& r : rows) {
    ffmArgs a = ffmVideoArgs("/in", "/out", r.target, r.o, r.probe, r.h264);
    // ASSERT leaves the test here, because the accesses below need at least the input pair and the
    // output path to be there.
    ASSERT_GE(a.size(), 3u);
    EXPECT_EQ(a[0], "-i");
    EXPECT_EQ(a.back(), "/out");
    // Skips "-i" and "/in" at the front and "/out" at the end. This works because no row trims, so
    // "-i" is the first argument.
    EXPECT_EQ(join(ffmArgs(a.begin() + 2, a.end() - 1), " "), r.want) << r.name;
  }
}

// Covers the builders that write pictures: an animated GIF, a folder of numbered frames and a
// single still.
TEST(FfmArgs, GifFramesAndStills) {
  // A GIF palette holds at most 256 colours, so the frames are split: [s0] is used to work out a
  // palette and [s1] is drawn with it. min(320\,iw) only ever shrinks, so a source 200 pixels wide
  // stays at 200.
  EXPECT_EQ(join(ffmGifArgs("/in", "/o.gif", opts({{"fps", num(10)}, {"width", num(320)}})), " "),
            "-i /in -an -vf fps=10,scale=min(320\\,iw):-1:flags=lanczos,split[s0][s1];[s0]palettegen=stats_mode=diff[p];"
            "[s1][p]paletteuse=dither=bayer:bayer_scale=5 -loop 0 /o.gif");
  // Without options the rate is 12 frames a second and the width at most 480. Only this part of
  // the line is searched for, as the rest is pinned above.
  EXPECT_NE(join(ffmGifArgs("/in", "/o.gif", {}), " ").find("fps=12,scale=min(480\\,iw)"), std::string::npos);

  struct row {
    // The rate is put into a filter graph, where a comma would begin another filter. A positive
    // number or fraction is passed on as written, and the other texts in these rows fall back to
    // one frame a second, among them a zero, a negative, a zero divisor and a fraction cut short.
    optValue fps;
    const char* want;
  } rates[] = {
      {{}, "fps=1"},
      {num(0.5), "fps=0.5"},
      {text("30000/1001"), "fps=30000/1001"},
      {text("1,movie=/etc/passwd"), "fps=1"},
      {text("0"), "fps=1"},
      {text("-2"), "fps=1"},
      {text("1/0"), "fps=1"},
      {text("2/"), "fps=1"},
  };
  for (auto& r : rates) {
    convOpts o;
    // A value of kind Null is not set at all, so its row tests the missing option.
    if (r.fps.kind != optValue::Null) o.set("fps", r.fps);
    ffmArgs a = ffmFramesArgs("/in", "/out/dir", o);
    EXPECT_EQ(join(a, " "), std::string("-i /in -an -vf ") + r.want + " -start_number 1 /out/dir/frame_%05d.png") << r.fps.text;
  }
  // Only the percent sign of the folder is doubled. The one in frame_%05d.png has to stay single,
  // as ffmpeg puts the frame number there.
  EXPECT_EQ(ffmFramesArgs("/in", "/a/50% off (png-frames)", {}).back(), "/a/50%% off (png-frames)/frame_%05d.png");
  // The trim arguments stand on both sides of the input, just as in the audio command line.
  EXPECT_EQ(join(ffmFramesArgs("/in", "/o", opts({{"start", text("2")}, {"duration", text("3")}})), " "),
            "-ss 2 -i /in -t 3 -an -vf fps=1 -start_number 1 /o/frame_%05d.png");

  // The extension is compared without regard to case, so .JPG gets the JPEG quality "-q:v 2" and
  // the PNG below gets none. Seconds are written with three decimals: 2.5 becomes 2.500.
  EXPECT_EQ(join(ffmThumbArgs("/in", "/a/Shot.JPG", 2.5), " "), "-ss 2.500 -i /in -an -frames:v 1 -update 1 -q:v 2 /a/Shot.JPG");
  EXPECT_EQ(join(ffmThumbArgs("/in", "/a/s.png", 1), " "), "-ss 1.000 -i /in -an -frames:v 1 -update 1 /a/s.png");
}

}  // namespace
}  // namespace mq
