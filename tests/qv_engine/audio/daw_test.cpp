/*
 * Tests the receiving side of DAW audio from bytes to blocks of samples: the header check, the
 * PCM, FLAC and Opus decoders, and the jitter buffer that orders frames and covers losses. Input
 * is built by hand or by real encoders, so decoded samples can be compared with known ones. The
 * jitter buffer tests push frames, then pull one block per 20 ms step of a clock they move
 * themselves, and read the block's kind and length and the buffer's counters.
 */
#include "qv_engine/audio/daw.hpp"

#include <FLAC/stream_encoder.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "qv_engine/audio/musicsend.hpp"

namespace qv_engine::daw {
namespace {

Bytes frame_bytes(uint8_t codec, uint32_t stream, uint32_t seq, ByteView payload, uint16_t frames = 960,
                  uint8_t channels = 2) {
  Bytes f(kHeaderBytes);
  AudioFrameHeader{.codec = codec,
                   .flag = uint8_t(seq == 0),
                   .stream = stream,
                   .seq = seq,
                   .position = uint64_t(seq) * 960,
                   .frames = frames,
                   .channels = channels}
      .write_to(f.data());
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// 24-bit PCM of a constant level on both channels.
Bytes pcm_payload(int32_t level) {
  Bytes p(kSamples * 3);
  for (size_t i = 0; i < kSamples; ++i) {
    p[3 * i] = uint8_t(level);
    p[3 * i + 1] = uint8_t(level >> 8);
    p[3 * i + 2] = uint8_t(level >> 16);
  }
  return p;
}

// FLAC frames from the reference encoder, with no stream header in front.
std::vector<Bytes> flac_frames(unsigned channels, unsigned bits, unsigned block,
                               const std::vector<int32_t>& interleaved) {
  struct Out {
    std::vector<Bytes> frames;
  } out;
  FLAC__StreamEncoder* enc = FLAC__stream_encoder_new();
  FLAC__stream_encoder_set_channels(enc, channels);
  FLAC__stream_encoder_set_bits_per_sample(enc, bits);
  FLAC__stream_encoder_set_sample_rate(enc, 48000);
  FLAC__stream_encoder_set_blocksize(enc, block);
  FLAC__stream_encoder_set_compression_level(enc, 5);
  auto write = [](const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes, uint32_t samples, uint32_t,
                  void* data) -> FLAC__StreamEncoderWriteStatus {
    // libFLAC reports zero samples when it writes stream metadata, so this test keeps only the
    // audio frames.
    if (samples > 0) static_cast<Out*>(data)->frames.emplace_back(buffer, buffer + bytes);
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  };
  EXPECT_EQ(FLAC__stream_encoder_init_stream(enc, write, nullptr, nullptr, nullptr, &out),
            FLAC__STREAM_ENCODER_INIT_STATUS_OK);
  FLAC__stream_encoder_process_interleaved(enc, interleaved.data(), uint32_t(interleaved.size() / channels));
  // finish flushes the samples the encoder still holds through the callback, so it has to run
  // before out.frames is returned; without it the last frame could be missing.
  FLAC__stream_encoder_finish(enc);
  FLAC__stream_encoder_delete(enc);
  return out.frames;
}

std::vector<int32_t> sine_i32(unsigned channels, unsigned bits, size_t frames) {
  std::vector<int32_t> v(frames * channels);
  // Full scale is 2^(bits - 1) - 1: 32767 for 16 bits, so the sine peaks near 19660. Each channel
  // is 110 Hz above the one before, which makes a swap of left and right visible.
  const double full = double((int64_t(1) << (bits - 1)) - 1);
  for (size_t i = 0; i < frames; ++i)
    for (unsigned c = 0; c < channels; ++c)
      v[i * channels + c] = int32_t(
          std::lround(full * 0.6 * std::sin(2 * std::numbers::pi * (330.0 + 110 * c) * double(i) / 48000.0)));
  return v;
}

TEST(AudioFrameHeader, ReceiverChecks) {
  const Bytes pay(10, 0);
  EXPECT_TRUE(AudioFrameHeader::parse(frame_bytes(2, 1, 5, pay)));
  EXPECT_FALSE(AudioFrameHeader::parse(frame_bytes(2, 1, 5, pay, 480)));
  EXPECT_FALSE(AudioFrameHeader::parse(frame_bytes(2, 1, 5, pay, 960, 1)));
  EXPECT_FALSE(AudioFrameHeader::parse(frame_bytes(3, 1, 5, pay)));
  Bytes v2 = frame_bytes(2, 1, 5, pay);
  v2[1] = 2;
  EXPECT_FALSE(AudioFrameHeader::parse(v2));
  EXPECT_FALSE(AudioFrameHeader::parse(ByteView(frame_bytes(2, 1, 5, {})).first(23)));
  const auto h = AudioFrameHeader::parse(frame_bytes(1, 0xABCDEF01, 7, pay));
  EXPECT_EQ(h->stream, 0xABCDEF01u);
  EXPECT_EQ(h->seq, 7u);
  EXPECT_EQ(h->position, 7u * 960);
}

TEST(PcmDecoder, ScalingAndLengths) {
  PcmDecoder d;
  std::vector<float> out(kSamples, 9.0f);
  // A payload is exactly 1920 samples of 3 bytes, 5760, so one byte either way is refused.
  EXPECT_FALSE(d.decode(Bytes(5759), out));
  EXPECT_FALSE(d.decode(Bytes(5761), out));
  EXPECT_EQ(out[0], 9.0f);  // untouched on refusal
  ASSERT_TRUE(d.decode(pcm_payload(0x800000), out));
  for (float s : out) ASSERT_EQ(s, -1.0f);
  ASSERT_TRUE(d.decode(pcm_payload(0x7FFFFF), out));
  EXPECT_EQ(out[1], 8388607.0f / 8388608.0f);
  // The PCM decoder can't conceal a loss; the jitter buffer does the fading instead, as the PCM
  // loss test below shows.
  EXPECT_FALSE(d.conceal(out, std::nullopt));
}

TEST(FlacDecoder, MatchesReferenceEncoder) {
  struct Case {
    const char* name;
    unsigned channels, bits;
  };
  const Case kCases[] = {
      {"mono16", 1, 16}, {"stereo16", 2, 16}, {"stereo24", 2, 24}, {"stereo8", 2, 8}, {"mono20", 1, 20}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto pcm = sine_i32(c.channels, c.bits, 960 * 4);
    const auto frames = flac_frames(c.channels, c.bits, 960, pcm);
    ASSERT_EQ(frames.size(), 4u);
    FlacDecoder d;
    std::vector<float> out(kSamples);
    for (size_t f = 0; f < frames.size(); ++f) {
      ASSERT_TRUE(d.decode(frames[f], out)) << "frame " << f;
      // The scale is a power of two, 2^-15 for 16 bits, and a float holds 24-bit integers exactly,
      // so the comparison needs no tolerance.
      const float scale = std::ldexp(1.0f, -int(c.bits - 1));
      for (size_t i = 0; i < kFrames; ++i) {
        const int32_t l = pcm[(f * 960 + i) * c.channels];
        const int32_t r = c.channels == 2 ? pcm[(f * 960 + i) * c.channels + 1] : l;
        ASSERT_EQ(out[2 * i], float(l) * scale) << i;
        ASSERT_EQ(out[2 * i + 1], float(r) * scale) << i;
      }
    }
  }
}

TEST(FlacDecoder, Refusals) {
  const auto good = flac_frames(2, 16, 960, sine_i32(2, 16, 960))[0];
  FlacDecoder d;
  std::vector<float> out(kSamples);
  ASSERT_TRUE(d.decode(good, out));

  Bytes flipped = good;
  flipped[flipped.size() / 2] ^= 0x10;  // body damage: CRC-16 mismatch
  EXPECT_FALSE(d.decode(flipped, out));
  Bytes from_stream = good;
  from_stream[3] = uint8_t(from_stream[3] & ~0x0E);  // sample size from the stream header
  EXPECT_FALSE(d.decode(from_stream, out));
  Bytes reserved = good;
  // Bits 1 to 3 of the fourth header byte give the sample size; the code 3 is reserved in FLAC.
  reserved[3] = uint8_t((reserved[3] & ~0x0E) | (3 << 1));
  EXPECT_FALSE(d.decode(reserved, out));
  EXPECT_FALSE(d.decode(ByteView(good).first(5), out));
  EXPECT_FALSE(d.decode(ByteView(good).first(good.size() - 1), out));
  // A valid FLAC frame is still refused if it doesn't fit the block: 1024 samples instead of 960
  // or, on the next line, three channels.
  EXPECT_FALSE(d.decode(flac_frames(2, 16, 1024, sine_i32(2, 16, 1024))[0], out));
  EXPECT_FALSE(d.decode(flac_frames(3, 16, 960, sine_i32(3, 16, 960))[0], out));
  // Still decodes after refusals.
  EXPECT_TRUE(d.decode(good, out));
}

TEST(FlacDecoder, GarbageNeverCrashes) {
  const auto good = flac_frames(2, 24, 960, sine_i32(2, 24, 960))[0];
  FlacDecoder d;
  std::vector<float> out(kSamples);
  // A fixed seed repeats the same damage on each run. One to seven changes are made per round, and
  // the one decoder meets each damaged frame in whatever state the last one left.
  uint32_t x = 12345;
  for (int round = 0; round < 3000; ++round) {
    Bytes b = good;
    for (int k = 0; k < 1 + round % 7; ++k) {
      x = x * 1664525u + 1013904223u;
      b[x % b.size()] ^= uint8_t(x >> 24);
    }
    d.decode(b, out);  // refused or garbage, never undefined behaviour
  }
}

TEST(OpusStereoDecoder, RefusesShortOutputAndConceals) {
  auto made = musicsend::music_encoder(256000, 10);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->bitrate_bps, 256000);
  EXPECT_EQ(musicsend::music_encoder(64000, 10)->bitrate_bps, 128000);
  std::vector<float> in(kSamples, 0.25f);
  Bytes buf;
  ASSERT_TRUE(musicsend::encode_frame(made->encoder.get(), in, buf));
  ASSERT_GT(buf.size(), kHeaderBytes);
  // The encoded buffer begins with room for the frame header; the decoder takes only what follows
  // it.
  const ByteView packet = ByteView(buf).subspan(kHeaderBytes);

  OpusStereoDecoder d;
  std::vector<float> small(kSamples - 1), out(kSamples);
  EXPECT_FALSE(d.decode(packet, small));
  EXPECT_TRUE(d.decode(packet, out));
  EXPECT_TRUE(d.conceal(out, packet));
  EXPECT_TRUE(d.conceal(out, ByteView()));
  EXPECT_TRUE(d.conceal(out, std::nullopt));
  for (float s : out) EXPECT_TRUE(std::isfinite(s) && std::fabs(s) <= 2.0f);
  // Read as an Opus packet, the first byte announces a counted set of 20 ms frames and the second
  // counts 63 of them, or 1260 ms, past the format's limit of 120 ms.
  EXPECT_FALSE(d.decode(Bytes{0xFF, 0xFF, 0xFF}, out));
}

TEST(MakeDecoder, ByCodecByte) {
  std::vector<float> out(kSamples);
  EXPECT_TRUE(make_decoder(0)->decode(pcm_payload(0), out));
  EXPECT_FALSE(make_decoder(1)->decode(pcm_payload(0), out));
  // These values all get the Opus decoder, even 3, which the header check above refuses before a
  // decoder would be chosen.
  for (uint8_t c : {2, 3, 200}) {
    auto d = make_decoder(c);
    EXPECT_NE(dynamic_cast<OpusStereoDecoder*>(d.get()), nullptr) << int(c);
  }
}

// A buffer fed PCM frames one every 20 ms of the caller's clock.
struct Feed {
  JitterBuffer jb;
  std::vector<float> out = std::vector<float>(kSamples);
  double now = 1000;
  uint32_t stream = 1;
  Produced pull() { return jb.produce(out, now); }
  // The default level is 0x100000 / 0x800000 = 0.125. Pushing doesn't move now, so a loop of
  // pushes arrives as a burst at one instant.
  void push_pcm(uint32_t seq, int32_t level = 0x100000) {
    jb.push(frame_bytes(0, stream, seq, pcm_payload(level)), now);
  }
};

TEST(JitterBuffer, StartsAtTargetLess10ms) {
  Feed f;
  f.jb.set_targets(300, 300, 1500.0);
  for (uint32_t s = 0; s < 14; ++s) f.push_pcm(s);
  auto p = f.pull();
  EXPECT_EQ(p.kind, BlockKind::kSilence);  // 14 x 20 = 280 < 290
  EXPECT_EQ(p.frames, 896u);               // the very first block
  // 15 x 20 = 300 ms passes the 290 ms mark. This block and the one before are 896 frames, 64
  // short of the full 960.
  f.push_pcm(14);
  p = f.pull();
  EXPECT_EQ(f.jb.state, PlayState::kPlaying);
  EXPECT_EQ(p.kind, BlockKind::kDecoded);
  EXPECT_TRUE(p.crossfaded);  // fades in from silence
  EXPECT_EQ(p.frames, 896u);
  f.now += 20;
  p = f.pull();
  EXPECT_EQ(p.kind, BlockKind::kDecoded);
  EXPECT_FALSE(p.crossfaded);
  EXPECT_EQ(p.frames, 960u);
}

TEST(JitterBuffer, StreamChangeAndResync) {
  Feed f;
  f.jb.set_targets(300, 300, 1500.0);
  for (uint32_t s = 0; s < 20; ++s) f.push_pcm(s);
  f.pull();
  ASSERT_EQ(f.jb.state, PlayState::kPlaying);
  f.jb.target = 500;  // survives a stream change
  f.stream = 2;
  f.push_pcm(100);
  EXPECT_EQ(f.jb.state, PlayState::kBuffering);
  // The first stream counts as a change too, hence 2 after a single switch.
  EXPECT_EQ(f.jb.stream_changes, 2u);
  EXPECT_EQ(f.jb.target, 500.0);
  EXPECT_EQ(f.jb.play_seq, 100u);

  Feed g;
  g.jb.set_targets(300, 300, 1500.0);
  for (uint32_t s = 4990; s < 5010; ++s) g.push_pcm(s);
  g.pull();
  g.push_pcm(0);  // the sender restarted at 0: a resync, not 5000 late frames
  EXPECT_EQ(g.jb.late, 0u);
  EXPECT_EQ(g.jb.play_seq, 0u);
  EXPECT_EQ(g.jb.state, PlayState::kBuffering);
  g.push_pcm(0);
  EXPECT_EQ(g.jb.duplicates, 1u);
  // uint32_t(-5) is 4294967291. Sequence distance wraps at 2^32, so this is 5 behind play position
  // 0 rather than four billion ahead, and too near to count as a restart.
  g.push_pcm(uint32_t(-5));  // just behind the play position: late
  EXPECT_EQ(g.jb.late, 1u);
}

TEST(JitterBuffer, PcmLossFadesAndCrossfadesBack) {
  Feed g;
  g.jb.set_targets(300, 300, 1500.0);
  for (uint32_t s = 0; s < 15; ++s) g.push_pcm(s);
  for (uint32_t s = 16; s < 30; ++s) g.push_pcm(s);  // 15 never arrives
  Produced p{};
  // Fifteen pulls play 0 to 14 and the sixteenth meets the gap.
  for (int i = 0; i < 16; ++i) {
    p = g.pull();
    g.now += 20;
  }
  EXPECT_EQ(p.kind, BlockKind::kConcealed);  // seq 15 concealed
  EXPECT_EQ(g.jb.concealed, 1u);
  const float level = 0x100000 / 8388608.0f;
  // Frame 100 of 960 has the gain 1 - 0.5 * 100 / 960 = 0.948, so 0.125 becomes about 0.118.
  EXPECT_NEAR(g.out[2 * 100], level * (1.0f - 0.5f * 100.0f / 960.0f), 1e-3);  // fading toward half
  p = g.pull();
  EXPECT_EQ(p.kind, BlockKind::kDecoded);
  EXPECT_TRUE(p.crossfaded);  // back to audio through a crossfade
  EXPECT_EQ(p.frames, 896u);
}

TEST(JitterBuffer, RebufferRaisesTargetAndJumpSkipsGaps) {
  Feed f;
  f.jb.set_targets(300, 300, 1500.0);
  for (uint32_t s = 0; s < 15; ++s) f.push_pcm(s);
  Produced p{};
  for (int i = 0; i < 15; ++i) {
    p = f.pull();
    f.now += 20;
  }
  // Nothing more arrives: four concealed blocks, then a rebuffer into silence.
  for (int i = 0; i < 5; ++i) {
    p = f.pull();
    f.now += 20;
  }
  EXPECT_EQ(f.jb.rebuffers, 1u);
  EXPECT_EQ(f.jb.state, PlayState::kBuffering);
  EXPECT_EQ(p.kind, BlockKind::kSilence);
  EXPECT_TRUE(p.crossfaded);
  // The rebuffer adds 100 ms to the target of 300, so playback restarts with a larger reserve.
  EXPECT_EQ(f.jb.target, 400.0);

  Feed g;
  g.jb.set_targets(300, 300, 1500.0);
  for (uint32_t s = 0; s < 15; ++s) g.push_pcm(s);
  for (int i = 0; i < 15; ++i) {
    g.pull();
    g.now += 20;
  }
  for (uint32_t s = 25; s < 40; ++s) g.push_pcm(s);  // 15..24 lost
  for (int i = 0; i < 5; ++i) {
    p = g.pull();
    g.now += 20;
  }
  // Blocks 15 to 18 are concealed; the fifth pull finds later frames waiting and jumps over 19 to
  // 24, the 6 skipped. In the first half, with nothing waiting, the same fifth pull rebuffered.
  EXPECT_EQ(g.jb.skipped, 10u - 4u);  // four concealed, then a jump to 25
  EXPECT_EQ(p.kind, BlockKind::kDecoded);
  EXPECT_TRUE(p.crossfaded);
}

TEST(JitterBuffer, HostileFramesAreBounded) {
  Feed f;
  f.jb.push(frame_bytes(2, 1, 0, Bytes(9000, 1)), f.now);  // oversized payload
  EXPECT_EQ(f.jb.packets, 0u);
  // Codecs rotate, six of every seven sequence numbers are missing, and payloads stay under 200
  // bytes, so the PCM frames have the wrong length. The test passes by getting through 12 s of
  // pulls.
  for (uint32_t s = 0; s < 5000; ++s)
    f.jb.push(frame_bytes(uint8_t(s % 3), 1, s * 7, Bytes(s % 200, uint8_t(s))), f.now);
  for (int i = 0; i < 600; ++i) {
    f.pull();
    f.now += 20;
  }
  SUCCEED();
}

}  // namespace
}  // namespace qv_engine::daw
