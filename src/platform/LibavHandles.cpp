/*
 * Releases libav objects for their owning handles. Each libav function nulls the pointer it is
 * given, here the operator's own copy, so the handle's pointer is untouched.
 */
#include "platform/LibavHandles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace Libav {

void InputCloser::operator()(AVFormatContext* context) const
{
    avformat_close_input(&context);
}

void CodecFreer::operator()(AVCodecContext* context) const
{
    avcodec_free_context(&context);
}

void PacketFreer::operator()(AVPacket* packet) const
{
    av_packet_free(&packet);
}

void FrameFreer::operator()(AVFrame* frame) const
{
    av_frame_free(&frame);
}

} // namespace Libav
