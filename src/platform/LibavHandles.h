#pragma once

#include <memory>

// Owning handles for the libav objects that more than one part of the platform layer uses. The
// types are only declared here, so a file that includes this needs the libav headers only where
// it touches the objects themselves.
struct AVFormatContext;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace Libav {

struct InputCloser
{
    void operator()(AVFormatContext* context) const;
};
struct CodecFreer
{
    void operator()(AVCodecContext* context) const;
};
struct PacketFreer
{
    void operator()(AVPacket* packet) const;
};
struct FrameFreer
{
    void operator()(AVFrame* frame) const;
};

// An input opened by avformat_open_input.
using Input = std::unique_ptr<AVFormatContext, InputCloser>;
using Codec = std::unique_ptr<AVCodecContext, CodecFreer>;
using Packet = std::unique_ptr<AVPacket, PacketFreer>;
using Frame = std::unique_ptr<AVFrame, FrameFreer>;

} // namespace Libav
