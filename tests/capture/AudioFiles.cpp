/*
 * Turns functions of time and channel into sound files, reads recordings back as interleaved
 * float, and measures where a tone sits in them. Both writers call the generator once per frame
 * and channel, so what tone returns can be passed to either. The measuring functions at the end
 * treat every sample as one frame, so audio with more channels has to go through firstChannel
 * before them, while decode already delivers mono. The writers throw when a file can't be opened;
 * the readers return an empty optional instead, and readRecorded also fails the running test.
 */
#include "AudioFiles.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <complex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cmath>
#include <memory>
#include <numbers>
#include <stdexcept>

#include "capture/CafWriter.h"

namespace kt::test {

void writeSource(const std::filesystem::path& file, double seconds, int rate, int channels,
                 const std::function<float(double, int)>& gen, SampleFormat format) {
  PcmFormat f{double(rate), uint32_t(channels), format, true};
  auto w = CafWriter::create(file, f);
  if (!w) throw std::runtime_error(w.error().description);
  // The length is rounded to the nearest frame, then written in blocks with a short last one: 0.25
  // s at 44100 Hz is 11025 frames, written as 4800, 4800 and 1425.
  const size_t total = size_t(std::llround(seconds * rate)), chunk = 4800;
  std::vector<uint8_t> bytes;
  for (size_t at = 0; at < total; at += chunk) {
    size_t n = std::min(chunk, total - at);
    bytes.assign(n * size_t(channels) * bytesPerSample(format), 0);
    for (size_t i = 0; i < n; ++i)
      for (int c = 0; c < channels; ++c) {
        // Time comes from the frame's position in the whole file, not in the block, so a tone runs
        // on without a phase jump where blocks meet.
        float v = gen(double(at + i) / rate, c);
        size_t k = i * size_t(channels) + size_t(c);
        switch (format) {
          case SampleFormat::Float32:
            reinterpret_cast<float*>(bytes.data())[k] = v;
            break;
          case SampleFormat::Int16:
            // Full scale would round to 32768, one more than int16_t holds, and come out negative;
            // the upper limit makes it 32767.
            reinterpret_cast<int16_t*>(bytes.data())[k] =
                int16_t(std::lround(std::clamp(v, -1.0f, 0.99997f) * 32768));
            break;
          case SampleFormat::Int32:
            // Computed in double with a limit just under 1, because 1.0 would give 2147483648, one
            // past the int32_t range.
            reinterpret_cast<int32_t*>(bytes.data())[k] =
                int32_t(std::llround(std::clamp(double(v), -1.0, 0.9999999) * 2147483648.0));
            break;
          case SampleFormat::Int24: {
            // There is no 24-bit type, so the low three bytes are stored by hand, lowest first:
            // 0.5 becomes 4194304, or 0x400000, stored as 00 00 40.
            int32_t s = int32_t(std::lround(std::clamp(v, -1.0f, 0.9999f) * 8388608));
            for (int b = 0; b < 3; ++b) bytes[k * 3 + size_t(b)] = uint8_t(uint32_t(s) >> (8 * b));
            break;
          }
        }
      }
    const void* block = bytes.data();
    PcmBuffer buf{f, std::span<const void* const>(&block, 1), n};
    auto r = (*w)->write(buf);
    if (!r) throw std::runtime_error(r.error().description);
  }
}

void writeWav(const std::filesystem::path& file, double seconds, int rate, int channels,
              const std::function<float(double, int)>& gen) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(file.c_str(), SFM_WRITE, &info);
  // With no handle to ask, libsndfile reports the error of the failed open when given null.
  if (!f) throw std::runtime_error(sf_strerror(nullptr));
  const size_t frames = size_t(std::llround(seconds * rate));
  std::vector<float> samples(frames * size_t(channels));
  for (size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) samples[i * size_t(channels) + size_t(c)] = gen(double(i) / rate, c);
  sf_writef_float(f, samples.data(), sf_count_t(frames));
  sf_close(f);
}

std::function<float(double, int)> tone(double frequency, float amplitude, double from, double to) {
  return [=](double t, int) {
    // The end is exclusive, and the phase counts from the start of the tone, so it begins at a
    // zero crossing whatever `from` is.
    if (t < from || t >= to) return 0.0f;
    return amplitude * float(std::sin(2 * std::numbers::pi * frequency * (t - from)));
  };
}

std::optional<Audio> readSound(const std::filesystem::path& file) {
  SF_INFO info{};
  SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
  if (!f) return std::nullopt;
  Audio a{info.samplerate, info.channels, std::vector<float>(size_t(info.frames) * size_t(info.channels))};
  sf_count_t got = sf_readf_float(f, a.samples.data(), info.frames);
  sf_close(f);
  // Keeps only the frames really read, which may be fewer than the header announced; a negative
  // count leaves the audio empty.
  a.samples.resize(size_t(std::max<sf_count_t>(got, 0)) * size_t(info.channels));
  return a;
}

Audio firstChannel(const Audio& audio) {
  Audio out{audio.rate, 1, {}};
  for (size_t i = 0; i < audio.samples.size(); i += size_t(audio.channels))
    out.samples.push_back(audio.samples[i]);
  return out;
}

std::optional<RecordedFiles> readRecorded(const std::filesystem::path& folder, int micChannels) {
  auto sys = readSound(folder / "system.caf"), mic = readSound(folder / "mic.caf");
  // gtest's ASSERT macros need a void function, so these are EXPECTs and the empty result tells
  // the caller to stop. Both files are checked before returning, so both can be reported.
  EXPECT_TRUE(sys) << "no system.caf in " << folder;
  EXPECT_TRUE(mic) << "no mic.caf in " << folder;
  if (!sys || !mic) return std::nullopt;
  const bool right =
      sys->rate == 48000 && sys->channels == 2 && mic->rate == 48000 && mic->channels == micChannels;
  EXPECT_TRUE(right) << "system.caf: " << sys->rate << " Hz, " << sys->channels
                     << " channels; mic.caf: " << mic->rate << " Hz, " << mic->channels
                     << " channels, expected " << micChannels;
  if (!right) return std::nullopt;
  return RecordedFiles{std::move(*sys), std::move(*mic)};
}

std::optional<Decoded> decode(const std::filesystem::path& file) {
  AVFormatContext* raw = nullptr;
  // FFmpeg frees the context itself when opening fails, so the owning pointer is only made
  // afterwards.
  if (avformat_open_input(&raw, file.c_str(), nullptr, nullptr) < 0) return std::nullopt;
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> fmt(
      raw, [](AVFormatContext* c) { avformat_close_input(&c); });
  if (avformat_find_stream_info(fmt.get(), nullptr) < 0) return std::nullopt;
  int idx = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (idx < 0) return std::nullopt;
  AVCodecParameters* par = fmt->streams[idx]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctx(
      avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
  avcodec_parameters_to_context(ctx.get(), par);
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return std::nullopt;
  Decoded d;
  d.codec = codec->name;
  d.channels = par->ch_layout.nb_channels;
  d.bitRate = par->bit_rate;
  d.audio.rate = par->sample_rate;
  d.audio.channels = 1;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // One packet may yield no frame or several, so this empties the decoder after each packet sent.
  // It appends the mean of the channels: a 0.3 tone in one of two channels comes out at 0.15.
  auto take = [&] {
    while (avcodec_receive_frame(ctx.get(), frame) == 0) {
      const int c = frame->ch_layout.nb_channels;
      // Samples the container marks as encoder delay or padding are skipped by the decoder itself.
      for (int i = 0; i < frame->nb_samples; ++i) {
        float sum = 0;
        for (int ch = 0; ch < c; ++ch) {
          if (frame->format == AV_SAMPLE_FMT_FLTP)
            sum += reinterpret_cast<float*>(frame->extended_data[ch])[i];
          else if (frame->format == AV_SAMPLE_FMT_FLT)
            sum += reinterpret_cast<float*>(frame->data[0])[i * c + ch];
        }
        d.audio.samples.push_back(sum / float(c));
      }
    }
  };
  while (av_read_frame(fmt.get(), pkt) >= 0) {
    if (pkt->stream_index == idx) {
      avcodec_send_packet(ctx.get(), pkt);
      take();
    }
    av_packet_unref(pkt);
  }
  // A null packet puts the decoder into draining; without it the last frames it still holds would
  // be lost.
  avcodec_send_packet(ctx.get(), nullptr);
  take();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  return d;
}

double toneLevel(const Audio& mono, double frequency, double from, double window) {
  const size_t start = size_t(std::max(0.0, from * mono.rate)), n = size_t(window * mono.rate);
  // A window reaching past the end counts as silence rather than being shortened.
  if (start + n > mono.samples.size() || n == 0) return 0;
  const double w = 2 * std::numbers::pi * frequency / mono.rate, coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = 0; i < n; ++i) {
    double s0 = mono.samples[start + i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  // A sine of amplitude A over n samples gives a magnitude near A * n / 2, so this scales it to
  // RMS: 0.3 reads as about 0.212.
  return std::sqrt(std::max(power, 0.0)) * std::sqrt(2.0) / double(n);
}

std::optional<double> toneOnset(const Audio& mono, double frequency) {
  const double stepSec = 0.002, window = 0.01, length = double(mono.samples.size()) / mono.rate;
  double peak = 0;
  for (double t = 0; t + window <= length; t += stepSec)
    peak = std::max(peak, toneLevel(mono, frequency, t, window));
  if (peak <= 1e-4) return std::nullopt;
  // A second pass, since the threshold depends on the peak of the whole file. A tone starting at
  // 1.0 s half fills the window starting at 0.995 s, which reads about half the peak, hence the
  // window's centre is returned.
  for (double t = 0; t + window <= length; t += stepSec)
    if (toneLevel(mono, frequency, t, window) >= peak / 2) return t + window / 2;
  return std::nullopt;
}

double toneShift(const Audio& mono, double frequency, double startedAt, double from, double window) {
  const size_t start = size_t(std::max(0.0, from * mono.rate)), n = size_t(window * mono.rate);
  const double w = 2 * std::numbers::pi * frequency;
  std::complex<double> heard, expected;
  for (size_t i = start; i < std::min(start + n, mono.samples.size()); ++i) {
    const double t = double(i) / mono.rate;
    const std::complex<double> basis = std::polar(1.0, -w * t);
    heard += double(mono.samples[i]) * basis;
    // The ideal sine is summed over the very same frames as the recording, so the window's edges
    // affect both phases nearly alike.
    expected += std::sin(w * (t - startedAt)) * basis;
  }
  // A late tone has a smaller phase, hence the minus sign: 0.2 ms late at 1000 Hz is -1.257 rad,
  // giving +0.0002. The phase wraps beyond 0.5 ms at that frequency. With no frames in the window
  // the result is 0.
  return -std::arg(heard * std::conj(expected)) / w;
}

}  // namespace kt::test
