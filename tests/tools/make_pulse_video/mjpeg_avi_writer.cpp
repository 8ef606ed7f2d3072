/*
 * Muxes ready-made JPEG pictures into an AVI through libavformat, without encoding anything. The
 * constructor sets up one video stream and writes the header, write() adds one packet per picture,
 * and finish() comes last to write the trailer. Negative libavformat results become a
 * std::runtime_error naming the path.
 */
#include "mjpeg_avi_writer.h"

#include <stdexcept>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

namespace pulse_video {
namespace {

// Frames are numbered in ticks of one frame.
AVRational frame_rate(double fps) { return av_d2q(fps, 1001000); }

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  throw std::runtime_error("make_pulse_video: cannot " + what + " " + path + ": " + text);
}

}  // namespace

void MjpegAviWriter::ContextCloser::operator()(AVFormatContext* context) const {
  // Null when avio_open failed or finish() has already closed the file; avformat_free_context
  // would not close it.
  if (context->pb) avio_closep(&context->pb);
  avformat_free_context(context);
}

void MjpegAviWriter::PacketFreer::operator()(AVPacket* packet) const { av_packet_free(&packet); }

MjpegAviWriter::MjpegAviWriter(const std::string& path, int width, int height, double fps) : path_(path) {
  AVFormatContext* context = nullptr;
  const int made = avformat_alloc_output_context2(&context, nullptr, "avi", path.c_str());
  if (made < 0) fail("write", path, made);
  // Owned from here on, so a throw further down still releases the context.
  context_.reset(context);

  AVStream* stream = avformat_new_stream(context, nullptr);
  packet_.reset(av_packet_alloc());
  if (!stream || !packet_) throw std::bad_alloc();
  stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  stream->codecpar->codec_id = AV_CODEC_ID_MJPEG;
  stream->codecpar->codec_tag = MKTAG('M', 'J', 'P', 'G');
  stream->codecpar->width = width;
  stream->codecpar->height = height;
  stream->codecpar->bits_per_coded_sample = 24;
  stream->avg_frame_rate = frame_rate(fps);
  // One tick is one frame: at 15 fps, frame 30 starts at 2 s.
  stream->time_base = av_inv_q(stream->avg_frame_rate);

  const int opened = avio_open(&context->pb, path.c_str(), AVIO_FLAG_WRITE);
  if (opened < 0) fail("write", path, opened);
  const int header = avformat_write_header(context, nullptr);
  if (header < 0) fail("write", path, header);
}

MjpegAviWriter::~MjpegAviWriter() = default;

void MjpegAviWriter::write(const std::vector<unsigned char>& jpeg) {
  AVStream* stream = context_->streams[0];
  AVPacket* packet = packet_.get();
  packet->data = const_cast<unsigned char*>(jpeg.data());  // read, not kept, by the muxer
  packet->size = static_cast<int>(jpeg.size());
  packet->stream_index = 0;
  packet->flags = AV_PKT_FLAG_KEY;
  packet->pts = packet->dts = frames_++;
  packet->duration = 1;
  // The muxer may replace time_base while writing the header, so frame ticks are converted to its
  // choice.
  av_packet_rescale_ts(packet, av_inv_q(stream->avg_frame_rate), stream->time_base);
  const int written = av_write_frame(context_.get(), packet);
  // Cleared before the check can throw, so the reused packet keeps no pointer into the caller's
  // vector.
  packet->data = nullptr;
  packet->size = 0;
  if (written < 0) fail("write", path_, written);
}

void MjpegAviWriter::finish() {
  const int trailer = av_write_trailer(context_.get());
  if (trailer < 0) fail("write", path_, trailer);
  // Closing flushes buffered bytes, so a late write error can still surface here.
  const int closed = avio_closep(&context_->pb);
  if (closed < 0) fail("write", path_, closed);
}

}  // namespace pulse_video
